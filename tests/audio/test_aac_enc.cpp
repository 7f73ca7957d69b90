// The AAC encoder wrapper against the ffmpeg command-line tool: tones encoded to an ADTS file,
// probed and decoded by ffmpeg, come back at their frequency and level.
#include "aac_enc.h"
#include "aac_header.h"
#include "oballoc.h"
#include "peer.h"
#include "tone_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrameSamples = 1024;
constexpr int kFrames = 47;  // about three seconds
// The decoder's output starts with the encoder's look-ahead and the decoder's priming; the last
// frames stay inside the encoder (it is never flushed).
constexpr std::size_t kSkip = 4 * kFrameSamples;
constexpr std::size_t kWindow = 32 * kFrameSamples;

class TempDir {
public:
    TempDir() {
        const char* szTmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(szTmp != nullptr && *szTmp != '\0' ? szTmp : "/tmp") + "/doccam-aac-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !m_path.empty(); }
    std::string file(const std::string& szName) const { return (m_path / szName).string(); }

private:
    std::filesystem::path m_path;
};

int adts_length(const std::uint8_t* p) { return ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5); }

// Encodes a sine tone frame by frame into one ADTS stream; empty when a frame is refused.
std::vector<std::uint8_t> encode_tone(double fHz, double fAmp) {
    const AacEncParams prm{kRate, 1, 32000};
    AacEnc* h = aacenc_open(&prm);
    if (h == nullptr) return {};
    std::vector<std::uint8_t> stream;
    std::vector<std::int16_t> pcm(kFrameSamples);
    std::vector<std::uint8_t> out(2048);
    for (int f = 0; f < kFrames; ++f) {
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            const double t = static_cast<double>(static_cast<std::size_t>(f) * kFrameSamples + i) / kRate;
            pcm[i] = static_cast<std::int16_t>(std::lround(fAmp * std::sin(2 * M_PI * fHz * t)));
        }
        AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), 2048, out.data(), 2048};
        aacenc_encode(h, &io);
        if (io.nOutLen <= 7 || io.nOutLen > out.size() || adts_length(out.data()) != static_cast<int>(io.nOutLen)) {
            ADD_FAILURE() << "frame " << f << ": " << io.nOutLen << " bytes, not one whole ADTS frame";
            aacenc_close(h);
            return {};
        }
        stream.insert(stream.end(), out.begin(), out.begin() + io.nOutLen);
    }
    aacenc_close(h);
    return stream;
}

bool write_file(const std::string& szPath, std::span<const std::uint8_t> data) {
    std::ofstream f(szPath, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

class AacEncFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK));
        ASSERT_TRUE(dir.ok());
    }
    TempDir dir;
};

TEST_F(AacEncFile, FfprobeSeesAacLc16kHzMono) {
    const auto stream = encode_tone(1000, 8000);
    ASSERT_FALSE(stream.empty());
    const std::string szAac = dir.file("tone.aac");
    ASSERT_TRUE(write_file(szAac, stream));
    const RunResult r = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_name,profile,sample_rate,channels,nb_read_frames", "-of", "default=nw=1",
                             szAac},
                            30);
    ASSERT_EQ(0, r.nExit) << r.szOutput;
    for (const char* sz : {"codec_name=aac\n", "profile=LC\n", "sample_rate=16000\n", "channels=1\n"})
        EXPECT_NE(std::string::npos, r.szOutput.find(sz)) << sz << "\n" << r.szOutput;
    EXPECT_NE(std::string::npos, r.szOutput.find("nb_read_frames=" + std::to_string(kFrames) + "\n"))
        << "every frame read\n" << r.szOutput;
}

struct Tone {
    double fHz;
    double fAmp;  // peak, of 32767
};

void PrintTo(const Tone& t, std::ostream* os) { *os << t.fHz << " Hz, peak " << t.fAmp; }

// Low, middle and high tones below the encoder's band limit, loud and quiet.
constexpr Tone kTones[] = {
    {220, 16000}, {1000, 16000}, {3150, 16000}, {5000, 16000},
    {220, 1000},  {1000, 1000},  {5000, 1000},
};

class AacEncTone : public AacEncFile, public ::testing::WithParamInterface<Tone> {};

TEST_P(AacEncTone, FfmpegDecodesTheToneAtItsFrequencyAndLevel) {
    const Tone t = GetParam();
    const auto stream = encode_tone(t.fHz, t.fAmp);
    ASSERT_FALSE(stream.empty());
    const std::string szAac = dir.file("tone.aac");
    const std::string szRaw = dir.file("tone.raw");
    ASSERT_TRUE(write_file(szAac, stream));
    const RunResult r = run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", szAac, "-f", "s16le",
                             "-ac", "1", "-ar", "16000", szRaw},
                            30);
    ASSERT_EQ(0, r.nExit) << r.szOutput;
    EXPECT_TRUE(r.szOutput.empty()) << "ffmpeg complains:\n" << r.szOutput;
    const auto pcm = read_s16(szRaw);
    ASSERT_GE(pcm.size(), kSkip + kWindow) << "decoded samples";
    const std::span<const std::int16_t> w(pcm.data() + kSkip, kWindow);
    const double fHz = tone_hz(w, kRate);
    EXPECT_NEAR(t.fHz, fHz, t.fHz * 0.01) << "decoded tone frequency";
    const double fDb = 20 * std::log10(rms(w) / (t.fAmp / std::sqrt(2.0)));
    EXPECT_NEAR(0.0, fDb, 1.0) << "decoded level against the input, dB";
    std::printf("%7.1f Hz peak %5.0f: decoded %8.2f Hz, level %+.2f dB\n", t.fHz, t.fAmp, fHz, fDb);
}

INSTANTIATE_TEST_SUITE_P(Tones, AacEncTone, ::testing::ValuesIn(kTones), [](const auto& info) {
    return std::to_string(static_cast<int>(info.param.fHz)) + "Hz_" + std::to_string(static_cast<int>(info.param.fAmp));
});

// What the fuzzer found: the encoder library writes a whole frame whatever the output's capacity,
// and keeps a reference to input it has not used up. The wrapper takes one frame of PCM at a time
// and never lets a frame run past the caller's buffer.
class AacEncInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK));
        const AacEncParams prm{kRate, 1, 32000};
        h = aacenc_open(&prm);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { aacenc_close(h); }
    // Encodes the bytes into a buffer of the given capacity with a guard zone behind it; returns
    // the bytes produced, and fails when anything behind the capacity changed.
    std::uint32_t encode(std::vector<std::uint8_t> in, std::uint32_t nCapacity) {
        std::vector<std::uint8_t> out(nCapacity + 4096, 0xA5);
        AacEncIo io{in.data(), static_cast<std::uint32_t>(in.size()), out.data(), nCapacity};
        aacenc_encode(h, &io);
        EXPECT_LE(io.nOutLen, nCapacity);
        for (std::size_t i = nCapacity; i < out.size(); ++i) {
            if (out[i] != 0xA5) {
                ADD_FAILURE() << "written at " << i << " behind a capacity of " << nCapacity;
                break;
            }
        }
        return io.nOutLen;
    }
    static std::vector<std::uint8_t> tone_frame() {
        std::vector<std::uint8_t> v(2 * kFrameSamples);
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            const auto x = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * i / kRate)));
            v[2 * i] = static_cast<std::uint8_t>(x);
            v[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(x) >> 8);
        }
        return v;
    }
    AacEnc* h = nullptr;
};

TEST_F(AacEncInput, AFrameThatDoesNotFitTheCapacityIsNotProduced) {
    for (std::uint32_t nCapacity : {0u, 7u, 200u}) EXPECT_EQ(encode(tone_frame(), nCapacity), 0u) << nCapacity;
    EXPECT_GT(encode(tone_frame(), 2048), 7u) << "the encoder still works";
}

TEST_F(AacEncInput, BlocksOtherThanOneFrameProduceNothingAndLeaveNoReference) {
    // Each block is freed right after its call: a reference kept into it would be read at the
    // next call (the sanitizer build stops there).
    for (std::size_t nLen : {std::size_t{0}, std::size_t{11}, std::size_t{2047}, std::size_t{2049}, std::size_t{4096},
                             std::size_t{9000}}) {
        EXPECT_EQ(encode(std::vector<std::uint8_t>(nLen, 0x11), 2048), 0u) << nLen;
        EXPECT_GT(encode(tone_frame(), 2048), 7u) << "after a block of " << nLen;
    }
}

// The fuzzer's entry point, randomised, in the sanitizer build: any length, any capacity.
TEST_F(AacEncInput, RandomBlocksAndCapacities) {
    std::mt19937 rng(20261214);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t nLen = rng() % 4 == 0 ? rng() % 5000 : 2048;
        std::vector<std::uint8_t> in(nLen);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        encode(std::move(in), static_cast<std::uint32_t>(rng() % 2100));
        std::uint8_t aHeader[7];
        aac_make_adts_header(aHeader, static_cast<std::uint32_t>(rng()), rng() % 16, static_cast<std::uint32_t>(rng()));
        ASSERT_EQ(aHeader[0], 0xFF);
    }
}

} // namespace
