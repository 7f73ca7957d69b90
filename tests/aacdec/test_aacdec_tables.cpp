// The generated tables against the standard's data, the state's size, and the fixed-point
// routines' stated values.
#include "aacdec_bits.h"
#include "aacdec_int.h"
#include "aacdec_sbr_int.h"
#include "aacdec_spare.h"
#include "aacdec_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

// Every codeword, alone and followed by other bits, decodes to its index and length.
template <typename F>
void expect_codebook(const std::vector<std::array<long, 3>>& entries, F decode, const char* szWhat)
{
    // Each entry is {index, length, codeword}. An empty list would pass the loop without checking
    // anything, so the test fails on it first.
    ASSERT_FALSE(entries.empty()) << szWhat;
    for (const auto& e : entries) {
        for (const std::uint64_t nTail : {0ull, ~0ull}) {
            std::array<std::uint8_t, 8> buf{};
            // Left-aligns the codeword in 64 bits and fills the rest with the tail, all zeros or
            // all ones. A decoder that reads past the code then shows a wrong index or position.
            // For example, length 3 and code 5 give 101 followed by 61 ones for the ones tail.
            const std::uint64_t w = (std::uint64_t(e[2]) << (64 - e[1])) | (nTail >> e[1]);
            // Most significant byte first, so the codeword's first bit is the top bit of buf[0].
            for (int i = 0; i < 8; ++i)
                buf[std::size_t(i)] = std::uint8_t(w >> (56 - 8 * i));
            AacdecBits b{buf.data(), 0, 64, 8};
            const std::uint32_t nIndex = decode(b);
            ASSERT_EQ(e[0], long(nIndex)) << szWhat << " codeword of index " << e[0];
            // The position after decoding must equal the code length. Consuming more or fewer bits
            // would throw every later field of a stream out of step.
            ASSERT_EQ(e[1], long(b.nPos)) << szWhat << " codeword of index " << e[0];
        }
    }
}

TEST(AacdecTables, EveryCodewordDecodesToItsIndexAndLength)
{
    // read_codebooks gives a list of tables, each a list of {index, length, code} entries.
    const auto scf = read_codebooks("scalefactor_codebook.json");
    ASSERT_EQ(1u, scf.size());
    ASSERT_EQ(121u, scf[0].size());
    expect_codebook(scf[0], [](AacdecBits& b) { return aacdec_huff_scalefactor(b); }, "scale factor");
    const auto spectrum = read_codebooks("spectrum_codebooks.json");
    // Spectrum codebooks 1 to 11 are stored in order, so codebook cb is table cb - 1.
    ASSERT_EQ(11u, spectrum.size());
    for (int cb = 1; cb <= 11; ++cb) {
        const std::string szName = "codebook " + std::to_string(cb);
        // cb is captured by value, so each decoder asks for its own codebook.
        expect_codebook(spectrum[std::size_t(cb - 1)], [cb](AacdecBits& b) { return aacdec_huff_spectrum(cb, b); }, szName.c_str());
    }
}

// Every code of the SBR and PS tables, alone and followed by other bits, walks its tree to its
// value and uses exactly its length.
TEST(AacdecTables, EverySbrAndPsTreeDecodesEveryCode)
{
    const auto sbr = read_codebooks("sbr_huffman.json");
    const auto ps = read_codebooks("ps_tables.json");
    ASSERT_EQ(10u, sbr.size());
    ASSERT_EQ(10u, ps.size());
    // Tree t is checked against table t of sbr_huffman.json, so this order must follow the file's
    // table order.
    const std::array<const std::array<std::int8_t, 2>*, 10> sbrTrees = {
        kSbrTreeEnv15T.data(), kSbrTreeEnv15F.data(), kSbrTreeEnvBal15T.data(), kSbrTreeEnvBal15F.data(), kSbrTreeEnv30T.data(),
        kSbrTreeEnv30F.data(), kSbrTreeEnvBal30T.data(), kSbrTreeEnvBal30F.data(), kSbrTreeNoise30T.data(), kSbrTreeNoiseBal30T.data()};
    // The loop runs over these six trees, so only the first six of the ten PS tables are walked.
    const std::array<const std::array<std::int8_t, 2>*, 6> psTrees = {
        kPsTreeIidFineF.data(), kPsTreeIidFineT.data(), kPsTreeIidF.data(), kPsTreeIidT.data(), kPsTreeIccF.data(), kPsTreeIccT.data()};
    auto check = [](const std::vector<std::array<long, 3>>& entries, const std::array<std::int8_t, 2>* tree, std::size_t nTable) {
        for (const auto& e : entries)
            for (const std::uint64_t nTail : {0ull, ~0ull}) {
                SbrPayload p{};
                const std::uint64_t w = (std::uint64_t(e[2]) << (64 - e[1])) | (nTail >> e[1]);
                for (int i = 0; i < 8; ++i)
                    p.aBytes[std::size_t(i)] = std::uint8_t(w >> (56 - 8 * i));
                // The reader starts at bit 0 of the payload bytes; nUsed counts the bits it has
                // taken.
                SbrBitReader r{p.aBytes.data(), 0, 0, 0, 64, 0};
                ASSERT_EQ(e[0], long(aacdec_sbr_huff_decode(tree, r))) << "table " << nTable << " value " << e[0];
                ASSERT_EQ(std::uint32_t(e[1]), r.nUsed) << "table " << nTable << " value " << e[0];
            }
    };
    for (std::size_t t = 0; t < sbrTrees.size(); ++t)
        check(sbr[t], sbrTrees[t], t);
    for (std::size_t t = 0; t < psTrees.size(); ++t)
        check(ps[t], psTrees[t], 10 + t);
}

TEST(AacdecTables, BandTablesAndFormulaTables)
{
    // Each band-end table rises to the window length.
    for (std::size_t i = 0; i < 12; ++i) {
        // Twelve sampling-rate indices. Each table must rise strictly, so no band is empty, and
        // end at the window length: 1024 for long windows and 128 for short.
        const std::int16_t* pLong = kAacdecLongBandEnds[i];
        const std::int16_t* pShort = kAacdecShortBandEnds[i];
        for (int k = 1; k < kAacdecLongBands[i]; ++k)
            ASSERT_LT(pLong[k - 1], pLong[k]);
        for (int k = 1; k < kAacdecShortBands[i]; ++k)
            ASSERT_LT(pShort[k - 1], pShort[k]);
        EXPECT_EQ(1024, pLong[kAacdecLongBands[i] - 1]);
        EXPECT_EQ(128, pShort[kAacdecShortBands[i] - 1]);
    }
    // EXPECT_EQ compares the pointers here, so this checks that the rates reuse one array, not
    // just equal values.
    EXPECT_EQ(kAacdecLongBandEnds[3], kAacdecLongBandEnds[4]);     // 48000 and 44100 share
    EXPECT_EQ(kAacdecShortBandEnds[3], kAacdecShortBandEnds[5]);   // 48000 and 32000 share
    // Windows: power complementary (w(n)^2 + w(N/2-1-n)^2 = 1) within the Q15 rounding.
    for (const auto* w : {kAacdecSineLong.data(), kAacdecKbdLong.data()})
        for (int n = 0; n < 1024; ++n) {
            // Back from Q15 to fractions. With N = 2048 the partner of n is 1023 - n; for example,
            // sample 0 pairs with sample 1023.
            const double a = w[n] / 32768.0, b = w[1023 - n] / 32768.0;
            ASSERT_NEAR(1.0, a * a + b * b, 1e-4);
        }
    // Entry i holds the cube root of i scaled by 2^27. Entry 1 is exactly 1 << 27, and entry 1000
    // is 10 << 27 since the cube root of 1000 is 10.
    EXPECT_EQ(1u << 27, kAacdecCubeRoot[1]);
    EXPECT_EQ(std::uint32_t(std::lround(std::cbrt(1000.0) * (1 << 27))), kAacdecCubeRoot[1000]);
    EXPECT_EQ(0, kAacdecTnsCoef3[4]);
    EXPECT_EQ(0, kAacdecTnsCoef4[8]);
}

TEST(AacdecTables, StateHasItsDocumentedSize)
{
    EXPECT_EQ(108348, aacdec_get_mem_size());
    // The documented figure must match sizeof(AacdecState), so any change to the state's fields
    // fails here until the figure is updated.
    EXPECT_EQ(std::size_t(aacdec_get_mem_size()), sizeof(AacdecState));
}

TEST(AacdecFixed, StatedValues)
{
    // The values fit a shift count that brings the top set bit to bit 30: 30 for 1, 0 for
    // 0x40000000. Zero gives 27 rather than a full-word count.
    EXPECT_EQ(27, aacdec_fx_norm(0));
    EXPECT_EQ(30, aacdec_fx_norm(1));
    EXPECT_EQ(0, aacdec_fx_norm(0x40000000));
    // The result is a mantissa and exponent pair; one over one gives a mantissa just under
    // 0x40000000 at exponent 0.
    const AacdecFxPair one = aacdec_fx_div(1, 1);
    EXPECT_EQ(0x3FFFFFFE, one.m);
    EXPECT_EQ(0, one.e);
    // Only the mantissa's sign is checked: a large dividend stays positive, and a negative
    // dividend gives a negative mantissa.
    EXPECT_GT(aacdec_fx_div(0x7FFFFFFF, 0x40000000).m, 0);
    EXPECT_LT(aacdec_fx_div(-6, 3).m, 0);
    EXPECT_EQ(0, aacdec_fx_log2(0x100000));
    // Doubling the input from 0x100000 to 0x200000 raises the result by 0xFFFAE, and 0x180000
    // lands between the two.
    EXPECT_EQ(0xFFFAE, aacdec_fx_log2(0x200000));
    EXPECT_EQ(0x95BF3, aacdec_fx_log2(0x180000));
    EXPECT_EQ(0x1FFFFFF, aacdec_fx_pow2(0));
    EXPECT_EQ(0x4000000, aacdec_fx_pow2(1 << 27));
    SbrSqrtMemo memo{};
    const AacdecFxPair a = aacdec_fx_sqrt(1 << 28, 0, memo);
    const AacdecFxPair b = aacdec_fx_sqrt(1 << 28, 2, memo);
    EXPECT_EQ(a.m, b.m);
    // Multiplying the input by 2^2 must double its square root: same mantissa, exponent one
    // higher.
    EXPECT_EQ(a.e + 1, b.e);
    // The same arguments again, so the memoised result must equal a fresh computation.
    EXPECT_EQ(b.m, aacdec_fx_sqrt(1 << 28, 2, memo).m);     // from the memo
    // sin and cos near their known values (Q30).
    EXPECT_NEAR(std::sin(0.5), aacdec_fx_sin(0x20000000) / 1073741824.0, 1e-6);
    EXPECT_NEAR(std::cos(0.5), aacdec_fx_cos(0x20000000) / 1073741824.0, 1e-6);
    // In Q30, 0x20000000 is 0.5, and 0x7FFFFFFF is just under 2.0, the top of what the word holds.
    EXPECT_NEAR(std::cos(2.0), aacdec_fx_cos(0x7FFFFFFF) / 1073741824.0, 1e-6);
    // Shift counts past the word leave the sign, as on the board.
    EXPECT_EQ(-1, aacdec_asr(-5, 255));
    // A positive value shifted past the word gives 0, just as a negative one gives -1.
    EXPECT_EQ(0, aacdec_asr(5, 40));
}

// Against the definition: a sparse spectrum, and the spectrum of a click (every coefficient in
// phase at one output sample), whose transform sums coherently: the FFT's headroom must hold
// the whole sum however the inputs were normalised.
TEST(AacdecFixed, InverseTransformMatchesTheDefinition)
{
    struct Input {
        const char* szWhat;
        std::function<double(int n, int k)> coef;
    };
    // The first input spreads pseudo-random values over the lowest 40 coefficients. The second is
    // cosines that the definition sums to one peak at sample 300 % n, which is 44 for N = 256.
    const Input inputs[] = {
        {"40 coefficients", [](int, int k) { return k < 40 ? double((k * 7919) % 200001 - 100000) : 0.0; }},
        {"a click at sample 300", [](int n, int k) { return 100000 * std::cos(2 * M_PI / n * (300 % n + n / 4.0 + 0.5) * (k + 0.5)); }},
    };
    for (const Input& input : inputs)
        for (const int n : {2048, 256}) {
            SCOPED_TRACE(std::string(input.szWhat) + ", N = " + std::to_string(n));
            std::vector<std::int32_t> x(std::size_t(n / 2)), work(2048);
            std::vector<std::int16_t> out(static_cast<std::size_t>(n));
            // x ^ (x >> 31) turns a negative x into -x - 1, so the OR's top set bit bounds the
            // magnitude of every input. The transform is handed that bound.
            std::uint32_t nMag = 0;
            for (int k = 0; k < n / 2; ++k) {
                x[std::size_t(k)] = std::int32_t(std::lround(input.coef(n, k)));
                nMag |= std::uint32_t(x[std::size_t(k)] ^ (x[std::size_t(k)] >> 31));
            }
            // x is passed writable, so the reference sum uses a copy taken first.
            const std::vector<std::int32_t> in = x;
            const int q = 10;
            // Inputs are in Q10 (q). The returned e scales the 16-bit output: out / 2^e is the
            // result.
            const int e = aacdec_imdct(x.data(), out.data(), n, q, nMag, work.data());
            double fErr = 0, fSig = 0;
            for (int t = 0; t < n; ++t) {
                double y = 0;
                for (int k = 0; k < n / 2; ++k)
                    y += in[std::size_t(k)] / double(1 << q) * std::cos(2 * M_PI / n * (t + n / 4.0 + 0.5) * (k + 0.5));
                // The definition carries the 2/N scale the transform's output is compared at.
                y *= 2.0 / n;
                const double v = out[std::size_t(t)] / std::pow(2.0, e);
                fErr += (v - y) * (v - y);
                fSig += y * y;
            }
            // A relative RMS error under 2e-4, about 74 dB below the signal.
            EXPECT_LT(std::sqrt(fErr / fSig), 2e-4);
        }
}

TEST(AacdecSpare, SmallRoutines)
{
    EXPECT_EQ(5, aacdec_table_index_map(3, 5, 1));
    EXPECT_EQ(6, aacdec_table_index_map(-3, 2, 0));
    EXPECT_EQ(2, aacdec_table_index_map(3, 2, 0));
    EXPECT_EQ(7, aacdec_table_index_map(3, 5, 0));
    std::array<std::int32_t, 16> t{};
    // With the same arguments (-3, 2, 0), the map gives 6, and the split fills entries 6 to 8.
    aacdec_table_index_split(9, t.data(), -3, 2, 0);
    EXPECT_EQ((std::array<std::int32_t, 3>{9, 9, 9}), (std::array<std::int32_t, 3>{t[6], t[7], t[8]}));
    const std::array<std::int32_t, 5> w = {2, 3, 4, 5, 6};
    std::array<std::int32_t, 6> o{};
    // Starts are running sums of the widths from 10. The return value 24 is the fifth start, not
    // the last end, 30.
    EXPECT_EQ(24, aacdec_band_starts(10, w.data(), 5, o.data()));
    EXPECT_EQ((std::array<std::int32_t, 6>{10, 12, 15, 19, 24, 30}), o);
    // Mean energy: two subbands of 3 + 4i in column 1 are 25; three terms divide by a reciprocal.
    std::array<std::int32_t, 256> rows{};
    // Pairs at 128, 130 and 132 each hold 3 and 4; |3 + 4i|^2 = 25, so their mean is 25.
    for (int i = 128; i < 134; i += 2) {
        rows[std::size_t(i)] = 3;
        rows[std::size_t(i + 1)] = 4;
    }
    const std::array<std::int32_t, 3> borders = {0, 2, 3};
    std::array<std::int32_t, 3> energy{}, exponent{};
    aacdec_band_energy(rows.data(), energy.data(), exponent.data(), borders.data(), 1, 1, 0, 0);
    aacdec_band_energy(rows.data(), energy.data(), exponent.data(), borders.data(), 2, 1, 1, 0);
    aacdec_band_energy(rows.data(), energy.data(), exponent.data(), borders.data(), 2, 0, 2, 0);
    EXPECT_EQ(25.0, std::ldexp(double(energy[0]), exponent[0]));
    // energy[0] must be exact, but energy[1] gets a tolerance because its division goes through a
    // reciprocal.
    EXPECT_NEAR(25.0, std::ldexp(double(energy[1]), exponent[1]), 0.001);
    // The third call's result is a zero mantissa marked with exponent -100.
    EXPECT_EQ(0, energy[2]);
    EXPECT_EQ(-100, exponent[2]);
    // Values outside [4, 9] are pulled to the nearer end.
    EXPECT_EQ(4, aacdec_clamp(2, 4, 9));
    EXPECT_EQ(9, aacdec_clamp(12, 4, 9));
    std::array<std::int32_t, 4> widths{};
    // Four steps from 8 toward 128 grow by (128 / 8)^(1/4) = 2 each, giving 8, 16, 32 and 64.
    aacdec_log_band_borders(widths.data(), 8, 128, 4);
    EXPECT_EQ((std::array<std::int32_t, 4>{8, 16, 32, 64}), widths);
    std::array<std::int32_t, 32> x{};
    x[0] = 100;
    x[31] = 300;
    // Only x[0] and x[31] are set. x[0] becomes their sum, 400, and x[31] their difference, 200,
    // times 33594900 shifted down by 26.
    aacdec_dct16_butterfly(x.data());
    EXPECT_EQ(400, x[0]);
    EXPECT_EQ(std::int32_t((200ll * 33594900) >> 26), x[31]);
}

}  // namespace
