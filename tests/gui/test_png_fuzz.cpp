// Randomised input for the PNG loading path that fuzz/fuzz_png.cpp fuzzes: valid files of
// every kind, mutated byte-wise and chunk-wise (with the chunk checksums made right again, so
// the mutations reach the decoder and not only the checksum test), cut and extended. Fixed
// seeds, so a failure repeats; the sanitizers catch what the checks here do not.
#include "gui_test_util.h"

#include <zlib.h>

#include <random>

using namespace guitest;

namespace {

// A single generator drives the seed sizes, the edits and the raw inputs in turn, so any change in
// the order of calls changes every later input.
class PngFuzz : public GuiTest {
protected:
    std::mt19937 rng{20241215};
    // Gives a value from 0 to n-1 by taking the remainder; n must be positive.
    int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    // Twelve colour types and depths, each plain and interlaced, make 24 valid files of 3 to 22 by
    // 1 to 12 pixels.
    std::vector<std::vector<std::uint8_t>> seeds() {
        std::vector<std::vector<std::uint8_t>> out;
        const int kinds[][2] = {{PNG_COLOR_TYPE_RGB, 8},       {PNG_COLOR_TYPE_RGB_ALPHA, 8}, {PNG_COLOR_TYPE_RGB, 16},
                                {PNG_COLOR_TYPE_GRAY, 1},      {PNG_COLOR_TYPE_GRAY, 2},      {PNG_COLOR_TYPE_GRAY, 4},
                                {PNG_COLOR_TYPE_GRAY, 8},      {PNG_COLOR_TYPE_GRAY, 16},     {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                                {PNG_COLOR_TYPE_PALETTE, 1},   {PNG_COLOR_TYPE_PALETTE, 4},   {PNG_COLOR_TYPE_PALETTE, 8}};
        for (const auto& k : kinds) {
            for (bool bInterlace : {false, true}) {
                PngShape s;
                s.nWidth = 3 + below(20);
                s.nHeight = 1 + below(12);
                s.nColorType = k[0];
                s.nBitDepth = k[1];
                s.bInterlace = bInterlace;
                // The largest sample for the depth: 15 at depth 4, 1 for palettes so each index
                // picks one of the two entries; alpha is always this maximum.
                const unsigned nMax = k[0] == PNG_COLOR_TYPE_PALETTE ? 1u : (1u << k[1]) - 1;
                s.sample = [nMax](int x, int y) {
                    return std::array<unsigned, 4>{(x * 3u + y) % (nMax + 1), (x + 5u * y) % (nMax + 1), (x * y + 1u) % (nMax + 1), nMax};
                };
                if (k[0] == PNG_COLOR_TYPE_PALETTE) s.palette = {{255, 0, 0}, {0, 0, 255}};
                out.push_back(make_png(s));
            }
        }
        return out;
    }

    // Makes every chunk's CRC right again after a mutation; stops at a chunk that does not fit.
    static void fix_crcs(std::vector<std::uint8_t>& b) {
        // Chunks begin after the 8-byte signature.
        std::size_t p = 8;
        // Each chunk needs at least 12 bytes: length, type and CRC.
        while (p + 12 <= b.size()) {
            // Chunk lengths are big-endian.
            const std::uint32_t len = std::uint32_t{b[p]} << 24 | std::uint32_t{b[p + 1]} << 16 | std::uint32_t{b[p + 2]} << 8 | b[p + 3];
            // Written as a subtraction so that a huge length cannot overflow the sum.
            if (len > b.size() - p - 12) return;
            // The CRC covers the 4 type bytes and the len data bytes.
            const uLong crc = crc32(0L, b.data() + p + 4, static_cast<uInt>(len + 4));
            for (int i = 0; i < 4; ++i) b[p + 8 + len + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
            p += 12 + len;
        }
    }

    std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b) {
        // Makes one to four edits, each one of six kinds.
        const int nEdits = 1 + below(4);
        for (int i = 0; i < nEdits && !b.empty(); ++i) {
            const auto p = static_cast<std::size_t>(below(static_cast<int>(b.size())));
            switch (below(6)) {
                case 0: b[p] = static_cast<std::uint8_t>(b[p] ^ (1u << below(8))); break;
                case 1: b[p] = static_cast<std::uint8_t>(rng()); break;
                // Truncating can empty the buffer, which ends the loop early.
                case 2: b.resize(p); break;
                case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(p), static_cast<std::uint8_t>(rng())); break;
                case 4: b.erase(b.begin() + static_cast<std::ptrdiff_t>(p)); break;
                default:
                    // The header's width, height, depth, colour type or interlace byte.
                    if (b.size() > 28) b[16 + static_cast<std::size_t>(below(13))] = static_cast<std::uint8_t>(rng());
                    break;
            }
        }
        // Two times in three the CRCs are made right again; otherwise they stay wrong, so the
        // checksum refusal is exercised too.
        if (below(3) != 0) fix_crcs(b);
        return b;
    }
};

}  // namespace

TEST_F(PngFuzz, RandomAndMutatedInputsNeverBreakTheLoader) {
    const auto base = seeds();
    Frame frame;
    // The baseline that every released load must return to.
    const std::size_t nBefore = oballoc_bytes_in_use();
    int nDecoded = 0;
    // Captured only to keep the loader's messages out of the test output.
    testing::internal::CaptureStdout();
    for (int nRound = 0; nRound < 20000; ++nRound) {
        std::vector<std::uint8_t> input;
        // One round in ten is up to 199 random bytes, one in ten an unchanged seed, and the rest
        // mutated seeds.
        if (nRound % 10 == 0) {
            input.resize(static_cast<std::size_t>(below(200)));
            for (auto& v : input) v = static_cast<std::uint8_t>(rng());
        } else if (nRound % 10 == 1) {
            input = base[static_cast<std::size_t>(below(static_cast<int>(base.size())))];
        } else {
            input = mutate(base[static_cast<std::size_t>(below(static_cast<int>(base.size())))]);
        }
        GraphPng* png = graph_load_png_from_memory(input);
        if (png != nullptr) {
            ++nDecoded;
            ASSERT_GT(png->nWidth, 0);
            ASSERT_GT(png->nHeight, 0);
            // An accepted image's RGB565 form, two bytes a pixel, must fit the scratch buffer.
            ASSERT_LE(static_cast<long long>(png->nWidth) * png->nHeight * 2, GRAPH_SCRATCH_SIZE);
            // Offsets from -300 up to 699 and up to 499 push the blit partly off the frame.
            graph_blit_png(png, below(1000) - 300, below(800) - 300, frame.hbuf(), GRAPH_STRIDE);
            graph_free_png(png);
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(oballoc_bytes_in_use(), nBefore) << "every failure released what it took";
    EXPECT_GT(nDecoded, 2000) << "the mutations still reach the decoder's success path";
}

TEST_F(PngFuzz, SeedsThroughTheFilePath) {
    // The product path opens files: a few mutated files through it, as the slots load them.
    GraphContext* ctx = graph_create_context();
    ASSERT_NE(ctx, nullptr);
    const auto base = seeds();
    testing::internal::CaptureStdout();
    for (int nRound = 0; nRound < 300; ++nRound) {
        // Each round overwrites the same file.
        put("/pngs/f.png", mutate(base[static_cast<std::size_t>(below(static_cast<int>(base.size())))]));
        const int nSlot = graph_add_image_slot(ctx, "/pngs/f.png");
        if (nSlot >= 0) {
            // An accepted slot's size is its RGB565 area, two bytes a pixel.
            EXPECT_EQ(graph_get_slot_size(ctx, nSlot), graph_get_slot_width(ctx, nSlot) * graph_get_slot_height(ctx, nSlot) * 2);
        }
        graph_reload_image_slot(ctx, 0, "/pngs/f.png");
        oballoc_free(graph_load_background(ctx, "/pngs/f.png"));
        // Each accepted file takes a slot, so the loop stops once they are all used.
        if (ctx->nSlots >= GRAPH_MAX_SLOTS) break;
    }
    testing::internal::GetCapturedStdout();
    graph_destroy_context(ctx);
}
