// Randomised input for the playback engine's file path that fuzz/fuzz_demuxer.cpp fuzzes: the
// fixtures the engine takes and refuses, mutated byte-wise and box-wise (MP4 box sizes and types
// changed, boxes cut, dropped or repeated), cut and extended. Each goes through demuxer_open_file
// and, when taken, is read to its end with the signature test on every packet. Fixed seeds, so a
// failure repeats; the sanitizers catch what the checks here do not.
#include "demuxer_internal.h"

#include "demux_fixtures.h"
#include "oballoc.h"
#include "test_board.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using demuxtest::FixtureShape;

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    const std::string s = read_text_file(path);
    return {s.begin(), s.end()};
}

class DemuxerFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{16} << 20, OBALLOC_FLAG_FALLBACK));
        demuxer_state_init(&engine);
    }
    void TearDown() override { oballoc_exit(); }

    // The fuzz target's step: open, read every packet, close. 1 when the engine took the file.
    int feed(const std::vector<std::uint8_t>& b) {
        std::ofstream(board.path("/mnt/fuzz.mp4"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        DemuxerPlayCtx* p = demuxer_open_file("/mnt/fuzz.mp4");
        if (p == nullptr) return 0;
        AVPacket* pkt = av_packet_alloc();
        for (int n = 0; n < 100000 && av_read_frame(p->pFmt, pkt) >= 0; ++n) {
            demuxer_check_signature(pkt);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        demuxer_close_file(&p);
        return 1;
    }

    int below(std::size_t n) { return n == 0 ? 0 : static_cast<int>(rng() % n); }

    // Offsets of the top-level boxes and those inside moov/trak/mdia/minf/stbl.
    static std::vector<std::size_t> boxes(const std::vector<std::uint8_t>& b) {
        std::vector<std::size_t> out;
        std::vector<std::pair<std::size_t, std::size_t>> spans{{0, b.size()}};
        while (!spans.empty()) {
            auto [p, end] = spans.back();
            spans.pop_back();
            while (p + 8 <= end) {
                const std::size_t n = std::size_t{b[p]} << 24 | std::size_t{b[p + 1]} << 16 | std::size_t{b[p + 2]} << 8 | b[p + 3];
                if (n < 8 || n > end - p) break;
                out.push_back(p);
                const std::string type(reinterpret_cast<const char*>(&b[p + 4]), 4);
                if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") spans.push_back({p + 8, p + n});
                p += n;
            }
        }
        return out;
    }

    std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b) {
        const auto box = boxes(b);
        const int nEdits = 1 + below(3);
        for (int i = 0; i < nEdits && b.size() > 16; ++i) {
            const std::size_t at = box.empty() ? 0 : box[static_cast<std::size_t>(below(box.size()))];
            switch (below(7)) {
            case 0:  // flip bytes anywhere
                for (int k = 0; k < 1 + below(8); ++k) b[static_cast<std::size_t>(below(b.size()))] ^= static_cast<std::uint8_t>(1 + below(255));
                break;
            case 1:  // a box size too large, too small or zero
                if (at + 4 <= b.size()) {
                    const std::uint32_t v[] = {0, 1, 7, 0xFFFFFFFFu, static_cast<std::uint32_t>(rng())};
                    const std::uint32_t n = v[below(5)];
                    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
                }
                break;
            case 2:  // a box of another type
                if (at + 8 <= b.size()) {
                    const char* kTypes[] = {"moov", "mdat", "trak", "stsz", "stco", "co64", "stsd", "ftyp", "free"};
                    std::memcpy(&b[at + 4], kTypes[below(9)], 4);
                }
                break;
            case 3:  // cut
                b.resize(static_cast<std::size_t>(below(b.size())) + 1);
                break;
            case 4:  // drop a box's body bytes
                if (at + 16 < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at + 8), b.begin() + static_cast<std::ptrdiff_t>(at + 8 + static_cast<std::size_t>(below(std::min<std::size_t>(64, b.size() - at - 8)))));
                break;
            case 5:  // repeat a stretch
                if (at + 32 < b.size()) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 32));
                break;
            default:  // numbers inside a box: counts and offsets
                if (at + 24 < b.size())
                    for (int k = 12; k < 24; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(rng());
                break;
            }
        }
        return b;
    }

    TestBoard board;
    DemuxerCtx engine{};
    std::mt19937 rng{20261214};
};

// The 3000 mutations in six shards of their own seeds, each a test that fits its time on a
// loaded machine.
class DemuxerFuzzShard : public DemuxerFuzz, public ::testing::WithParamInterface<int> {};

TEST_P(DemuxerFuzzShard, MutatedRecordingsNeverCrashTheFilePath) {
    const int nShard = GetParam();
    rng.seed(20261214u + static_cast<unsigned>(nShard));
    const FixtureShape kSeeds[] = {
        {"seed_h264_aac_text.mp4", "libx264", "aac", true, 1},
        {"seed_h264_aac_text.mov", "libx264", "aac", true, 1},
        {"seed_h264_aac.mp4", "libx264", "aac", false, 1},
        {"seed_mpeg4_aac_text.mp4", "mpeg4", "aac", true, 1},
    };
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& s : kSeeds) {
        const std::string path = demuxtest::make_fixture(s);
        ASSERT_FALSE(path.empty()) << s.szName;
        seeds.push_back(bytes_of(path));
    }
    ASSERT_EQ(1, feed(seeds[0]));
    ASSERT_EQ(0, feed(seeds[2]));
    int nTaken = 0;
    constexpr int kRounds = 500;
    for (int i = 0; i < kRounds; ++i) {
        auto b = mutate(seeds[static_cast<std::size_t>(below(seeds.size()))]);
        if (below(10) == 0) b.insert(b.end(), static_cast<std::size_t>(below(4096)), static_cast<std::uint8_t>(rng()));
        nTaken += feed(b);
    }
    // Plain noise of every small size too.
    for (int i = 0; i < 200 && nShard == 0; ++i) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(below(600)));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        feed(b);
    }
    EXPECT_GT(nTaken, kRounds / 20) << "enough mutations still open to reach the packet reads";
}

INSTANTIATE_TEST_SUITE_P(Shards, DemuxerFuzzShard, ::testing::Range(0, 6));

} // namespace
