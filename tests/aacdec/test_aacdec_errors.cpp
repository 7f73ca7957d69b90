// Refused and damaged input: each case gives its result, keeps the position inside the input
// and touches nothing outside the input, the state and the output buffer (AddressSanitizer).
#include "aacdec_bits.h"
#include "aacdec_streams.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// AudioSpecificConfig of AAC LC, 44.1 kHz, one channel.
const std::vector<std::uint8_t> kAscMono44 = {0x12, 0x08};

// Describes the single coded band that put_sce writes: how long its section is, the escape of its
// first value, and optional pulse data; the defaults give the largest magnitude the escape can
// carry.
struct Spectrum {
    int nSectionLength = 1;     // band 0 coded with codebook 11
    int nEscapePrefix = 8;      // leading 1s of the escape of the first value: N = 4 + prefix
    // Written in 4 + nEscapePrefix bits after the prefix; the value is 2^N plus these bits, so the
    // default 4095 with N 12 fills every bit.
    std::uint32_t nEscapeBits = 4095;
    bool bPulse = false;
    int nPulseStart = 0;
    std::vector<std::pair<int, int>> pulses;    // offset, amplitude
};

// One single channel element: max_sfb 1, band 0 with codebook 11 holding (escape, 0), (0, 0).
void put_sce(BitWriter& w, const Spectrum& s)
{
    // Loaded once for every call; index 10 holds codebook 11, and each entry is used with element
    // 1 as the bit length and element 2 as the codeword.
    static const auto cb = read_codebooks("spectrum_codebooks.json");
    const auto& cb11 = cb.at(10);
    w.put(0, 3);                // SCE
    // element_instance_tag 0.
    w.put(0, 4);
    w.put(100, 8);              // global_gain
    w.put(0, 1);                // ics_reserved_bit
    w.put(0, 2);                // only long
    // window_shape 0.
    w.put(0, 1);
    w.put(1, 6);                // max_sfb
    w.put(0, 1);                // predictor_data_present
    // Section codebook 11, then its length in the 5-bit field of long windows.
    w.put(11, 4);
    w.put(std::uint32_t(s.nSectionLength), 5);
    // The one-bit codeword 0 is a difference of 0, so band 0 keeps global_gain 100 as its scale
    // factor.
    w.put(0, 1);                // scale factor delta 0
    w.put(s.bPulse ? 1 : 0, 1);
    if (s.bPulse) {
        // number_pulse is stored as count minus one, so bPulse needs at least one entry in pulses.
        w.put(std::uint32_t(s.pulses.size() - 1), 2);
        w.put(std::uint32_t(s.nPulseStart), 6);
        for (auto [nOffset, nAmp] : s.pulses) {
            w.put(std::uint32_t(nOffset), 5);
            w.put(std::uint32_t(nAmp), 4);
        }
    }
    w.put(0, 1);                // tns
    w.put(0, 1);                // gain control
    // Codebook 11 indexes pairs as y * 17 + z, so 16 * 17 is the pair (escape, 0).
    const auto& esc = cb11.at(16 * 17);
    w.put(std::uint32_t(esc[2]), int(esc[1]));
    // Codebook 11 is unsigned: a sign bit follows each nonzero value only, and the second value is
    // zero.
    w.put(0, 1);                // sign of the first value
    // Escape: nEscapePrefix ones, a terminating zero, then N = 4 + prefix bits of value.
    for (int i = 0; i < s.nEscapePrefix; ++i)
        w.put(1, 1);
    w.put(0, 1);
    w.put(s.nEscapeBits, 4 + s.nEscapePrefix);
    // Band 0 spans four lines at 44.1 kHz, so this second pair (0, 0) completes it.
    const auto& zero = cb11.at(0);
    w.put(std::uint32_t(zero[2]), int(zero[1]));
}

// A raw data block: the element above, END (id 7) and padding to a byte boundary.
std::vector<std::uint8_t> block(const Spectrum& s)
{
    BitWriter w;
    put_sce(w, s);
    w.put(7, 3);
    w.align();
    return w.bytes;
}

// max_sfb 0 leaves no sections, scale factors or spectral data, so the block decodes to silence.
std::vector<std::uint8_t> silent_sce_block()
{
    BitWriter w;
    w.put(0, 3); w.put(0, 4); w.put(100, 8); w.put(0, 1); w.put(0, 2); w.put(0, 1);
    w.put(0, 6); w.put(0, 1);   // max_sfb 0, no prediction
    w.put(0, 1); w.put(0, 1); w.put(0, 1);  // pulse, tns, gain control
    w.put(7, 3);
    w.align();
    return w.bytes;
}

// A decoder configured for raw blocks.
struct RawDecoder : Decoder {
    // The two-byte AudioSpecificConfig puts the decoder in raw-block mode before any frame call.
    RawDecoder()
    {
        ext.pInput = kAscMono44.data();
        ext.nInputBytes = 2;
        EXPECT_EQ(AACDEC_OK, aacdec_config(&ext, dec()));
    }
    std::int32_t raw(const std::vector<std::uint8_t>& b)
    {
        // Each call hands one whole block, so the position is reset to read it from its first bit.
        ext.nInputUsed = 0;
        ext.nInputBitsLeft = 0;
        const std::int32_t r = frame(b.data(), b.size());
        EXPECT_LE(ext.nInputUsed, std::int32_t(b.size()));
        return r;
    }
};

// The bad rows expect the bare results -1 and 1 rather than named codes; a fresh decoder per row
// keeps one failure from reaching the next row.
TEST(AacdecErrors, SpectralLimitsAndPulses)
{
    struct Row {
        const char* szWhat;
        Spectrum s;
        std::int32_t nResult;
    };
    Spectrum top;                                   // 2^12 + 4095 = 8191, the largest magnitude
    Spectrum overPrefix = top;
    overPrefix.nEscapePrefix = 9;                   // N = 13: past the escape's range
    overPrefix.nEscapeBits = 0;
    Spectrum pulseOver = top;                       // 8191 + 1 reads past the cube-root table
    pulseOver.bPulse = true;
    pulseOver.pulses = {{0, 1}};
    Spectrum pulseOk;
    pulseOk.nEscapeBits = 100;
    pulseOk.bPulse = true;
    pulseOk.pulses = {{1, 3}};
    Spectrum pulseBand = pulseOk;
    pulseBand.nPulseStart = 49;                     // 44.1 kHz has 49 long bands
    Spectrum pulseFar = pulseOk;
    pulseFar.nPulseStart = 48;                      // starts at 928; 928 + 4 * 31 passes 1024
    pulseFar.pulses = {{31, 1}, {31, 1}, {31, 1}, {31, 1}};
    Spectrum zeroSection;
    zeroSection.nSectionLength = 0;                 // would never advance
    for (const Row& row : {Row{"escape 8191", top, AACDEC_OK}, Row{"escape prefix of 9", overPrefix, -1},
                           Row{"pulse to 8192", pulseOver, -1}, Row{"pulse inside", pulseOk, AACDEC_OK},
                           Row{"pulse start band 49", pulseBand, -1}, Row{"pulse past 1024", pulseFar, -1},
                           Row{"zero-length section", zeroSection, 1}}) {
        SCOPED_TRACE(row.szWhat);
        RawDecoder d;
        EXPECT_EQ(row.nResult, d.raw(block(row.s)));
    }
}

TEST(AacdecErrors, BlocksWithoutAudioSaySo)
{
    RawDecoder d;
    // Second call (counter 1) starting with END: one byte consumed, no PCM.
    EXPECT_EQ(AACDEC_NO_OUTPUT, d.raw({0xE0}));
    // END alone still uses up its byte, so a caller's position moves past it.
    EXPECT_EQ(1, d.ext.nInputUsed);
    // A block of only a fill element.
    BitWriter w;
    // Fill element: id 6, count 2, the two bytes of fill, then END.
    w.put(6, 3); w.put(2, 4); w.put(0, 16); w.put(7, 3); w.align();
    EXPECT_EQ(AACDEC_NO_OUTPUT, d.raw(w.bytes));
    EXPECT_EQ(AACDEC_OK, d.raw(silent_sce_block()));
    // Only every second sample, index 2 * i, is checked.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(0, d.pcm[std::size_t(2 * i)]);
}

TEST(AacdecErrors, ElementsTheStreamDoesNotAllow)
{
    RawDecoder d;
    // Two frames first, so the PCE row comes after the first frames and not before them.
    ASSERT_EQ(AACDEC_OK, d.raw(silent_sce_block()));
    ASSERT_EQ(AACDEC_OK, d.raw(silent_sce_block()));
    struct Row {
        const char* szWhat;
        std::uint32_t nBits;
        int n;
        std::int32_t nResult;
    };
    // The pair row writes id 1, tag 0 and one more bit, 8 bits in all; the others write the 3-bit
    // id alone.
    for (const Row& row : {Row{"pair in a mono stream", 0b001'0000'0u, 8, 1}, Row{"coupling element", 0b010u, 3, -1},
                           Row{"LFE element", 0b011u, 3, -1}, Row{"PCE after the first frames", 0b101u, 3, AACDEC_INVALID_FRAME}}) {
        SCOPED_TRACE(row.szWhat);
        BitWriter w;
        w.put(row.nBits, row.n);
        // Thirty-two zero bits follow the id, so each result comes from the element kind rather
        // than from running short of input.
        w.put(0, 32);
        EXPECT_EQ(row.nResult, d.raw(w.bytes));
    }
    // Short of bytes: the element id itself lies beyond the input.
    EXPECT_EQ(AACDEC_INCOMPLETE_FRAME, d.raw(std::vector<std::uint8_t>{0x00, 0x00}));
}

// About 12 kB in one frame: bits 99720, and 44100 * 99720 = 4397652000 passes 2^32, while the bit
// rate 4397652000 >> 10 = 4294582 still fits an int32.
TEST(AacdecErrors, BitRateOfALargeFrameNeedsSixtyFourBits)
{
    RawDecoder d;
    BitWriter w;
    w.put(0, 3); w.put(0, 4); w.put(100, 8); w.put(0, 1); w.put(0, 2); w.put(0, 1); w.put(0, 6); w.put(0, 1);
    // pulse_data_present, tns_data_present and gain_control_data_present, all 0.
    w.put(0, 3);
    for (int i = 0; i < 46; ++i) {              // 46 fill elements of 270 bytes
        // count 15 adds esc_count 255 minus one: 269 fill bytes after the escape byte, 270 in all.
        w.put(6, 3); w.put(15, 4); w.put(255, 8);
        for (int k = 0; k < 269; ++k)
            w.put(0xA5, 8);
    }
    w.put(7, 3);
    w.align();
    ASSERT_EQ(AACDEC_OK, d.raw(w.bytes));
    const std::uint64_t nBits = std::uint64_t(w.bytes.size()) * 8;
    // The rate is sample rate times bits per 1024-sample frame, so the shift by 10 divides by the
    // frame length.
    EXPECT_EQ(std::int32_t((44100ull * nBits) >> 10), d.ext.nBitRate);
    EXPECT_GT(44100ull * nBits, 0xFFFFFFFFull);
}

// The stream is encoded once per suite; only its bytes are kept, in s_stream.
class AacdecAdtsErrors : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string szFile = dir.file("mono.aac");
        ASSERT_EQ("", ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=0.3", "-c:a", "aac", "-b:a", "64k", szFile}));
        s_stream = read_bytes(szFile);
    }
    // aac_frame_length is 13 bits: the low 2 bits of byte 3, all of byte 4 and the top 3 bits of
    // byte 5.
    static int frame_length(const std::uint8_t* p) { return ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5); }
    // The encoder's output starts with a header, so the first frame begins at byte 0.
    static std::vector<std::uint8_t> first_frame() { return {s_stream.begin(), s_stream.begin() + frame_length(s_stream.data())}; }
    static inline std::vector<std::uint8_t> s_stream;
};

TEST_F(AacdecAdtsErrors, DamagedInputGivesItsResult)
{
    ASSERT_GT(s_stream.size(), 100u);
    const std::vector<std::uint8_t> one = first_frame();
    struct Row {
        const char* szWhat;
        std::vector<std::uint8_t> in;
        std::int32_t nResult;
        std::int32_t nUsed;     // reported position afterwards
    };
    std::vector<std::uint8_t> noSync(700);
    std::mt19937 rng(7);
    for (auto& b : noSync)
        b = std::uint8_t(rng() % 0xF0);
    std::vector<std::uint8_t> reserved = one;
    // The sampling index sits in bits 2 to 5 of byte 2; 13 is a reserved index.
    reserved[2] = std::uint8_t((reserved[2] & 0xC3) | (13 << 2));
    std::vector<std::uint8_t> threeChannels = one;
    // channel_configuration spans bit 0 of byte 2 and the top two bits of byte 3; 0 then 11 gives
    // 3.
    threeChannels[2] = std::uint8_t((threeChannels[2] & 0xFE));
    threeChannels[3] = std::uint8_t((threeChannels[3] & 0x3F) | 0xC0);
    const std::vector<std::uint8_t> truncated(one.begin(), one.end() - 10);
    const std::vector<std::uint8_t> headerOnly(one.begin(), one.begin() + 5);
    for (const Row& row : {Row{"no sync", noSync, AACDEC_LOST_SYNC, 700}, Row{"reserved sampling index", reserved, AACDEC_LOST_SYNC, -1},
                           Row{"three channels", threeChannels, AACDEC_LOST_SYNC, -1},
                           Row{"truncated frame", truncated, AACDEC_INCOMPLETE_FRAME, 0},
                           Row{"truncated header", headerOnly, AACDEC_INCOMPLETE_FRAME, 0}}) {
        SCOPED_TRACE(row.szWhat);
        Decoder d;
        EXPECT_EQ(row.nResult, d.frame(row.in.data(), row.in.size()));
        // A negative nUsed leaves the position unchecked except for its bound.
        if (row.nUsed >= 0) {
            EXPECT_EQ(row.nUsed, d.ext.nInputUsed);
        }
        EXPECT_LE(d.ext.nInputUsed, std::int32_t(row.in.size()));
    }
}

TEST_F(AacdecAdtsErrors, IncompleteFrameResumesWithMoreBytes)
{
    const std::vector<std::uint8_t> one = first_frame();
    // Twenty bytes hold the header but not the whole frame; nothing is consumed, so the same start
    // is offered again with the full frame.
    std::vector<std::uint8_t> window(one.begin(), one.begin() + 20);
    Decoder d;
    ASSERT_EQ(AACDEC_INCOMPLETE_FRAME, d.frame(window.data(), window.size()));
    ASSERT_EQ(0, d.ext.nInputUsed);
    window = one;
    EXPECT_EQ(AACDEC_OK, d.frame(window.data(), window.size()));
    EXPECT_EQ(std::int32_t(one.size()), d.ext.nInputUsed);
}

TEST_F(AacdecAdtsErrors, GarbageAfterAValidFrame)
{
    std::vector<std::uint8_t> in = first_frame();
    in.insert(in.end(), 64, 0x5A);
    Decoder d;
    ASSERT_EQ(AACDEC_OK, d.frame(in.data(), in.size()));
    // The second call resumes after the frame: the 64 bytes have no syncword, so all are consumed,
    // and a third call stays at the end.
    EXPECT_EQ(AACDEC_LOST_SYNC, d.frame(in.data(), in.size()));
    EXPECT_EQ(std::int32_t(in.size()), d.ext.nInputUsed);
    EXPECT_EQ(AACDEC_LOST_SYNC, d.frame(in.data(), in.size()));
    EXPECT_EQ(std::int32_t(in.size()), d.ext.nInputUsed);
}

TEST_F(AacdecAdtsErrors, CrcProtectedFramesDecodeAlike)
{
    // Rewrite every frame with protection_absent 0 and a (never checked) CRC word.
    std::vector<std::uint8_t> crc;
    // Stops when fewer than seven bytes remain, so every frame_length call reads a whole header.
    for (std::size_t at = 0; at + 7 <= s_stream.size();) {
        const int n = frame_length(s_stream.data() + at);
        ASSERT_GT(n, 7);
        std::vector<std::uint8_t> f(s_stream.begin() + std::ptrdiff_t(at), s_stream.begin() + std::ptrdiff_t(at) + n);
        const int m = n + 2;
        // Clearing protection_absent (bit 0 of byte 1) announces a CRC, which lengthens the frame
        // by 2.
        f[1] &= 0xFE;
        // The new length m is spread back over the same 13 bits that frame_length reads.
        f[3] = std::uint8_t((f[3] & 0xFC) | ((m >> 11) & 3));
        f[4] = std::uint8_t(m >> 3);
        f[5] = std::uint8_t((f[5] & 0x1F) | ((m & 7) << 5));
        // The two-byte CRC goes right after the 7-byte header.
        f.insert(f.begin() + 7, {0x12, 0x34});
        crc.insert(crc.end(), f.begin(), f.end());
        at += std::size_t(n);
    }
    const Decoded plain = decode_stream(s_stream);
    const Decoded withCrc = decode_stream(crc);
    EXPECT_EQ(0, withCrc.nFailures);
    EXPECT_EQ(plain.pcm, withCrc.pcm);
}

TEST_F(AacdecAdtsErrors, MonoComesAsPairsOrPacked)
{
    Decoder pairs(2), packed(1);
    ASSERT_EQ(AACDEC_OK, pairs.frame(s_stream.data(), s_stream.size()));
    ASSERT_EQ(AACDEC_OK, packed.frame(s_stream.data(), s_stream.size()));
    for (int i = 0; i < 1024; ++i) {
        // Pairs repeats the mono sample in both slots; packed holds one sample per output
        // position.
        ASSERT_EQ(pairs.pcm[std::size_t(2 * i)], pairs.pcm[std::size_t(2 * i + 1)]);
        ASSERT_EQ(pairs.pcm[std::size_t(2 * i)], packed.pcm[std::size_t(i)]);
    }
}

// Mutated streams (bit flips, cuts, inserted bytes) and random bytes, ADTS and raw: every call
// returns one of the decoder's results and reports a position inside the input.
TEST_F(AacdecAdtsErrors, RandomisedInputNeverEscapesTheInput)
{
    // A fixed seed makes every mutation the same on each run.
    std::mt19937 rng(12345);
    const std::vector<std::uint8_t> base(s_stream.begin(), s_stream.begin() + std::min<std::size_t>(s_stream.size(), 1500));
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<std::uint8_t> in = base;
        // The four mutations by turn are bit flips, a cut, an inserted run of one byte, and fresh
        // random bytes.
        switch (iter % 4) {
        case 0:
            for (int k = int(rng() % 24) + 1; k > 0; --k)
                in[rng() % in.size()] ^= std::uint8_t(1u << (rng() % 8));
            break;
        case 1:
            in.resize(rng() % in.size());
            break;
        case 2:
            in.insert(in.begin() + std::ptrdiff_t(rng() % in.size()), rng() % 64, std::uint8_t(rng()));
            break;
        default:
            in.resize(rng() % 600);
            for (auto& b : in)
                b = std::uint8_t(rng());
            // Half of the random inputs start like an ADTS header without CRC, so the header
            // parser sees them and not only the sync search.
            if (in.size() > 2 && rng() % 2) {
                in[0] = 0xFF;
                in[1] = 0xF1;
            }
        }
        // Every seventh input, from iteration 3 on, is read as raw blocks after a config parsed
        // from the same bytes.
        const bool bRaw = iter % 7 == 3;
        // Channel counts 0, 1 and 2 are all tried.
        Decoder d(int(rng() % 3));
        if (bRaw) {
            d.ext.pInput = in.data();
            d.ext.nInputBytes = std::int32_t(in.size());
            aacdec_config(&d.ext, d.dec());
            ASSERT_LE(d.ext.nInputUsed, std::int32_t(in.size()));
        }
        for (int call = 0; call < 64 && d.ext.nInputUsed < std::int32_t(in.size()); ++call) {
            const std::int32_t nBefore = d.ext.nInputUsed;
            const std::int32_t r = d.frame(in.data(), in.size());
            ASSERT_TRUE(r == AACDEC_OK || r == AACDEC_INVALID_FRAME || r == AACDEC_INCOMPLETE_FRAME || r == AACDEC_LOST_SYNC ||
                        r == AACDEC_NO_OUTPUT || r == 1 || r == -1) << r;
            ASSERT_GE(d.ext.nInputUsed, 0);
            ASSERT_LE(d.ext.nInputUsed, std::int32_t(in.size()));
            // Stops on a wait for more bytes or on a call that consumed nothing, which would
            // otherwise repeat until the 64-call limit.
            if (r == AACDEC_INCOMPLETE_FRAME || d.ext.nInputUsed == nBefore)
                break;
        }
    }
}

}  // namespace
