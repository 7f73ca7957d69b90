// HE-AAC and HE-AAC v2: synthetic SBR and parametric-stereo payloads in the fill elements of LC
// streams at half rate, decoded by the decoder and by ffmpeg's decoder (a black box); the band
// tables against the standard's formulas; refused payloads; randomised payloads.
#include "aacdec_sbr_streams.h"
#include "oballoc.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <utility>
#include <cstdio>
#include <random>

namespace {

// Low-power mode (two-channel streams) against the complex reference decoder. Its bounds come
// from what real subbands give up, not from what it measured: a real subband sample carries no
// phase, so
// - the adjuster's energy estimate sees the real part alone, whose power over an envelope lies
//   anywhere between none and all of the complex power, about half on average: a band's energy
//   may stray by a factor 2 (3 dB) either way;
// - where neighbouring bands get different gains their aliasing no longer cancels, and a band
//   may take in up to the energy of the neighbouring QMF band (at the crossover, the core's);
// - the high band loses its quadrature part, so its waveform may differ up to being
//   uncorrelated, and the error may reach the energy of both high bands, the reference's and
//   ours (3 dB above it at most); it must not run against the reference's (a sign lost in the
//   patches doubles the error). The low band goes through the real banks untouched and must
//   stay as the reference's.
constexpr double kLowPowerEstimateDb = 3.0;

void fft_in_place(std::vector<std::complex<double>>& a)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> t = 1;
            for (std::size_t k = 0; k < len / 2; ++k, t *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * t;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Energy in dB of each band [f_k, f_k+1) of QMF bands, over Hann-windowed 1024-sample blocks.
std::vector<double> band_energies(const std::vector<double>& x, const std::vector<int>& qmf)
{
    const int n = 1024;
    std::vector<double> power(std::size_t(n / 2), 0.0);
    std::vector<std::complex<double>> a(static_cast<std::size_t>(n));
    for (std::size_t at = 4096; at + std::size_t(n) + 4096 < x.size(); at += std::size_t(n / 2)) {
        for (int i = 0; i < n; ++i)
            a[std::size_t(i)] = (0.5 - 0.5 * std::cos(2 * M_PI * i / n)) * x[at + std::size_t(i)];
        fft_in_place(a);
        for (int k = 0; k < n / 2; ++k)
            power[std::size_t(k)] += std::norm(a[std::size_t(k)]);
    }
    std::vector<double> out;
    for (std::size_t b = 0; b + 1 < qmf.size(); ++b) {
        double e = 0;
        // QMF band q covers bins 8q .. 8q + 7 of the 1024-point spectrum at the output rate.
        for (int k = 8 * qmf[b]; k < 8 * qmf[b + 1] && k < n / 2; ++k)
            e += power[std::size_t(k)];
        out.push_back(10 * std::log10(e + 1));
    }
    return out;
}

std::vector<StreamCase> stream_cases()
{
    std::vector<StreamCase> v;
    auto add = [&](StreamCase c) { v.push_back(std::move(c)); };
    SbrHeaderShape h;
    {
        StreamCase c{"mono_22k_fixfix_3db", 22050, 1, h, {fixfix(0, 1), fixfix(1, 1), fixfix(2, 0)}};
        add(c);
    }
    {
        SbrHeaderShape hh;
        hh.nAmpRes = 0;
        hh.nStart = 7;
        hh.nStop = 9;
        hh.nXover = 1;
        hh.nFreqScale = 1;
        hh.nNoiseBands = 3;
        hh.nSmoothing = 0;
        StreamCase c{"mono_24k_varvar_1_5db_smooth", 24000, 1, hh,
                     {grid(1, 0, 1, {}, {4}, 1, {1, 0}), grid(2, 1, 0, {6}, {}, 2, {0, 1}), grid(3, 0, 2, {4}, {6}, 0, {1, 1, 0}),
                      grid(3, 2, 0, {4, 4}, {}, 3, {0, 1, 1})}};
        c.bHarmonics = true;
        add(c);
    }
    {
        SbrHeaderShape hh;
        hh.nStart = 5;
        hh.nStop = 14;
        hh.nFreqScale = 0;
        hh.nAlterScale = 1;
        hh.nInterpol = 0;
        hh.nLimiterBands = 3;
        hh.nLimiterGains = 1;
        StreamCase c{"mono_16k_linear_nointerp_crc", 16000, 1, hh, {grid(1, 0, 2, {}, {6}, 0, {1, 1}), grid(2, 2, 0, {4, 4}, {}, 0, {1, 0, 1})}};
        c.bCrc = true;
        add(c);
    }
    {
        SbrHeaderShape hh;
        hh.nStart = 6;
        hh.nStop = 8;
        hh.nFreqScale = 3;
        hh.nAlterScale = 0;
        hh.nLimiterBands = 0;
        StreamCase c{"stereo_22k_independent", 22050, 2, hh, {fixfix(0, 1), grid(1, 0, 2, {}, {2, 6}, 3, {1, 0, 1}), grid(2, 2, 0, {6}, {}, 0, {1, 1})}};
        c.bHarmonics = true;
        add(c);
    }
    {
        StreamCase c{"stereo_24k_coupled", 24000, 2, h, {fixfix(1, 1), grid(3, 0, 0, {8}, {}, 1, {1, 0})}};
        c.bCoupled = true;
        add(c);
    }
    {
        SbrHeaderShape hh = h;
        hh.nAmpRes = 0;
        StreamCase c{"stereo_22k_coupled_1_5db", 22050, 2, hh, {fixfix(0, 0), fixfix(1, 1)}};
        c.bCoupled = true;
        add(c);
    }
    {
        // The start band (and so k_x) moves every fourth frame, always on a frame whose first
        // envelope starts two slots in: the slots before it still run on the last frame's k_x.
        // The changes themselves cost nothing measurable (the lower header alone gives 40 to 56 dB
        // per frame with or without them, the upper one 84 dB): in the lower header's last patched
        // band, a high band of its own next to the two bands no patch reaches, the reference
        // leaves little more than the noise floor where this decoder gives the envelope's energy
        // (16 dB more). Held to the bounds that band allows.
        SbrHeaderShape lower = h;
        lower.nStart = 3;
        StreamCase c{"mono_22k_header_changes", 22050, 1, h, {grid(1, 0, 2, {}, {}, 0, {1}), grid(2, 2, 0, {}, {}, 0, {1})}};
        c.headerAt = [=](int f) { return (f + 3) / 4 % 2 ? lower : h; };
        c.fSnrDb = 34.0;
        c.fBandDb = 6.0;
        add(c);
    }
    {
        // A silent core under envelopes at the usual level, with a sinusoid in every band: the
        // high band is the envelopes' noise and sinusoids alone. The gains over the empty patches
        // divide by 1 + E_curr: a divisor of E_curr alone, however small, would send them past the
        // limiter, which would then take the noise of the sinusoids' neighbours away.
        StreamCase c{"mono_22k_silent_core", 22050, 1, h, {fixfix(0, 1), fixfix(1, 1)}};
        c.szCoreSignal = "0";
        c.bHarmonics = true;
        c.nHarmonicEvery = 1;
        add(c);
    }
    auto ps = [&](const char* szName, int nRate, std::function<PsShape(int)> f, bool bSnrGoal = true, double fBandDb = 1.0) {
        StreamCase c{szName, nRate, 1, h, {fixfix(0, 1), fixfix(1, 1)}};
        c.bPs = true;
        c.ps = std::move(f);
        c.bSnrGoal = bSnrGoal;
        c.fBandDb = fBandDb;
        add(c);
    };
    // Intensity differences only, constant over time, full coherence: no decorrelated part.
    ps("ps_22k_intensity", 22050, ps_of([](int, int, int b) { return int(std::lround(3 * std::sin(0.4 * b))); }, [](int, int, int) { return 0; }));
    // Full coherence, intensity differences moving in one parameter band only (the upper half
    // of QMF band 1, which the two-band hybrid filter gives out mirrored).
    ps("ps_24k_one_band_moving", 24000, ps_of([](int f, int, int b) { return b == 5 ? int(std::lround(4 * std::sin(0.3 * f))) : 0; }, [](int, int, int) { return 0; }));
    // Coherence -1 and no intensity difference: left and right are the decorrelated signal alone.
    ps("ps_24k_decorrelated", 24000, ps_of([](int, int, int) { return 0; }, [](int, int, int) { return 7; }));
    ps("ps_24k_moving", 24000, ps_of(iid_moving, icc_moving));
    // Two variable envelopes (the last border 20: a third envelope to 32), ten bands.
    ps("ps_22k_10_bands_variable", 22050, ps_of(iid_moving, icc_moving, ps_form(0, 0, 1, {10, 20})));
    ps("ps_24k_4_envelopes_fine", 24000, ps_of([](int f, int e, int b) { return 3 * iid_moving(f, e, b); }, icc_moving, ps_form(4, 1, 3)));
    // Where the reference goes beyond this decoder's 20-band configuration with one mixing:
    // its 34-band hybrid filterbank and decorrelator, its second mixing procedure (ICC modes 3
    // to 5), its phase differences (IPD/OPD, which this decoder skips as baseline PS does).
    ps("ps_24k_34_bands", 24000, ps_of(iid_moving, icc_moving, ps_form(2, 2)), false);
    ps("ps_24k_34_bands_coherent", 24000, ps_of([](int f, int, int) { return iid_moving(f, 0, 0); }, [](int, int, int) { return 0; }, ps_form(2, 2)));
    // The second mixing procedure also spreads the power between the channels differently.
    ps("ps_24k_icc_mode_4", 24000, ps_of(iid_moving, icc_moving, ps_form(1, 4)), false, 2.0);
    ps("ps_24k_ipd_opd", 24000, ps_of(iid_moving, icc_moving, ps_form(1, 1, 1, {}, true)), false);
    return v;
}

class AacdecSbr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK)); }
};

// With AACDEC_SBR_CORPUS set, the stream becomes a seed of the fuzz target: the ADTS stream
// (first byte 0) cut to a few frames.
void write_seed(const std::vector<std::uint8_t>& adts, const std::string& szName)
{
    if (const char* szCorpus = std::getenv("AACDEC_SBR_CORPUS")) {
        std::vector<std::uint8_t> seed = {0};
        seed.insert(seed.end(), adts.begin(), adts.begin() + long(std::min<std::size_t>(adts.size(), 2500)));
        write_bytes(std::string(szCorpus) + "/" + szName, seed);
    }
}

TEST_F(AacdecSbr, SyntheticStreamsMatchTheReferenceDecoder)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.szName);
        const Built b = build_stream(c, dir);
        ASSERT_TRUE(b.bands.bOk);
        ASSERT_FALSE(b.adts.empty());
        const std::string szFile = dir.file(std::string(c.szName) + ".aac");
        write_bytes(szFile, b.adts);
        const std::vector<std::int16_t> ref = ffmpeg_decode(szFile, dir.file("ref.raw"));
        ASSERT_FALSE(ref.empty());
        const Pcm ours = decode_ours(b.adts);
        write_seed(b.adts, std::string("adts_") + c.szName);
        EXPECT_EQ(0, ours.nFailures);
        EXPECT_EQ(2 * c.nCoreRate, ours.nRate);
        EXPECT_EQ(c.bPs ? 29 : 5, ours.nExt);
        // ffmpeg gives mono HE-AAC in ADTS as a pair (parametric stereo may follow).
        const int nRefCh = ref.size() * 4 > ours.s.size() * 3 ? 2 : 1;
        // Two channels run on real subbands, mono and parametric stereo on complex ones.
        const bool bLowPower = c.nChannels == 2 && !c.bPs;
        EXPECT_EQ(bLowPower, ours.bLowPower);
        std::string szLine;
        double fWorstSnr = 1e9, fWorstDb = 0, fWorstMeanDb = 0, fSnrGoal = c.fSnrDb;
        for (int ch = 0; ch < nRefCh; ++ch) {
            const std::vector<double> a = channel_of(ours.s, 2, ch);
            const std::vector<double> r = channel_of(ref, nRefCh, ch);
            const int d = best_offset(a, r, 2500);
            const double snr = snr_db(a, r, d);
            std::vector<double> rs(a.size(), 0.0);
            for (std::size_t i = 0; i < a.size(); ++i) {
                const long j = long(i) + d;
                rs[i] = j >= 0 && j < long(r.size()) ? r[std::size_t(j)] : 0.0;
            }
            const std::vector<double> ea = band_energies(a, b.bands.high);
            const std::vector<double> er = band_energies(rs, b.bands.high);
            double fDb = 0, fMeanDb = 0;
            for (std::size_t k = 0; k < ea.size(); ++k) {
                fDb = std::max(fDb, std::fabs(ea[k] - er[k]));
                fMeanDb += std::fabs(ea[k] - er[k]) / double(ea.size());
            }
            if (bLowPower) {
                // The reference's level of each QMF band from the one below k_x to the top.
                const int kx = b.bands.kx, nTop = b.bands.high.back();
                std::vector<int> qmf;
                for (int q = kx - 1; q <= nTop; ++q)
                    qmf.push_back(q);
                const std::vector<double> lq = band_energies(rs, qmf);
                for (std::size_t k = 0; k < ea.size(); ++k) {
                    const int lo = b.bands.high[k], hi = b.bands.high[k + 1];
                    double fNeighbour = lq[std::size_t(lo - kx)];
                    if (hi < nTop)
                        fNeighbour = std::max(fNeighbour, lq[std::size_t(hi - kx + 1)]);
                    const double fBound = kLowPowerEstimateDb + 10 * std::log10(1 + std::pow(10, (fNeighbour - er[k]) / 10));
                    EXPECT_LE(std::fabs(ea[k] - er[k]), fBound) << "band " << k << " (QMF " << lo << " to " << hi << ")";
                }
                // The crossover's aliasing reaches the core's band below k_x too.
                const double fShareDb = band_energies(rs, {0, 64})[0] - band_energies(rs, {kx - 1, 64})[0];
                fSnrGoal = std::min(fSnrGoal, fShareDb - 10 * std::log10(1 + std::pow(10, kLowPowerEstimateDb / 10)));
            }
            fWorstMeanDb = std::max(fWorstMeanDb, fMeanDb);
            fWorstSnr = std::min(fWorstSnr, snr);
            fWorstDb = std::max(fWorstDb, fDb);
            char buf[160];
            std::snprintf(buf, sizeof buf, "  ch%d offset %d snr %.1f dB high-band worst %.2f mean %.2f dB", ch, d, snr, fDb, fMeanDb);
            szLine += buf;
        }
        std::printf("SBR %-32s%s %s%s\n", c.szName, szLine.c_str(), ours.bLowPower ? "real" : "complex",
                    bLowPower ? (" (SNR goal " + std::to_string(int(fSnrGoal)) + " dB)").c_str() : "");
        if (c.bSnrGoal) {
            EXPECT_GE(fWorstSnr, fSnrGoal) << (bLowPower ? "low-power high band opposes the complex reference's" : "");
        }
        if (bLowPower) {
            // Aliasing raises the quieter of two bands and barely the louder one; on average over
            // the bands only the estimate's factor 2 remains.
            EXPECT_LE(fWorstMeanDb, kLowPowerEstimateDb);
        } else {
            EXPECT_LE(fWorstDb, c.fBandDb);
        }
    }
}

// Power in dB of QMF bands [q0, q1) at the output rate over samples [from, to) of x.
double band_power_db(const std::vector<double>& x, std::size_t from, std::size_t to, int q0, int q1)
{
    const int n = 1024;
    std::vector<std::complex<double>> a(static_cast<std::size_t>(n));
    double e = 0;
    for (std::size_t at = from; at + std::size_t(n) <= to && at + std::size_t(n) <= x.size(); at += std::size_t(n / 2)) {
        for (int i = 0; i < n; ++i)
            a[std::size_t(i)] = (0.5 - 0.5 * std::cos(2 * M_PI * i / n)) * x[at + std::size_t(i)];
        fft_in_place(a);
        for (int k = 8 * q0; k < 8 * q1 && k < n / 2; ++k)
            e += std::norm(a[std::size_t(k)]);
    }
    return 10 * std::log10(e + 1);
}

// A block without an SBR payload while SBR is in force is decoded with the last frame's SBR
// data: no frame is lost, the high band goes on with the last envelopes, and the other frames
// stay close to the reference decoder. (The reference
// drops the high band of such a block and waits for the next header, so every payload here
// carries one.)
TEST_F(AacdecSbr, BlocksWithoutPayloadAreDecodedWithTheLastFramesData)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<StreamCase> all = stream_cases();
    // Single blocks, a run of three, and the last block.
    const std::vector<std::size_t> bare = {3, 12, 17, 18, 19, 25, kLastBlock};
    for (const char* szName : {"mono_22k_fixfix_3db", "stereo_24k_coupled", "ps_24k_moving"}) {
        SCOPED_TRACE(szName);
        StreamCase c = *std::find_if(all.begin(), all.end(), [&](const StreamCase& x) { return std::string(x.szName) == szName; });
        c.nHeaderEvery = 1;
        struct Run {
            Built b;
            std::vector<std::int16_t> ref;
            Pcm ours;
        };
        std::array<Run, 2> runs;    // every payload, then the bare blocks
        for (std::size_t k = 0; k < 2; ++k) {
            Run& r = runs[k];
            r.b = build_stream(c, dir, k ? bare : std::vector<std::size_t>{});
            ASSERT_FALSE(r.b.adts.empty());
            const std::string szFile = dir.file(std::string(c.szName) + (k ? "_bare.aac" : "_full.aac"));
            write_bytes(szFile, r.b.adts);
            r.ref = ffmpeg_decode(szFile, dir.file("ref.raw"));
            ASSERT_FALSE(r.ref.empty());
            r.ours = decode_ours(r.b.adts);
            EXPECT_EQ(0, r.ours.nFailures);
            if (k)
                write_seed(r.b.adts, std::string("adts_bare_") + c.szName);
        }
        const std::size_t nBlocks = runs[1].b.blocks.size();
        ASSERT_EQ(nBlocks * 2048 * 2, runs[1].ours.s.size()) << "every block gives a frame at the doubled rate";
        ASSERT_EQ(runs[0].ours.s.size(), runs[1].ours.s.size());
        // Until the first bare block the output is that of the complete stream.
        EXPECT_TRUE(std::equal(runs[1].ours.s.begin(), runs[1].ours.s.begin() + 3 * 4096, runs[0].ours.s.begin()));
        auto isBare = [&](std::size_t f) { return f + 1 == nBlocks || std::find(bare.begin(), bare.end(), f) != bare.end(); };
        const int nRefCh = runs[1].ref.size() * 4 > runs[1].ours.s.size() * 3 ? 2 : 1;
        const int kx = runs[1].b.bands.kx, nUpper = runs[1].b.bands.high.back();
        for (int ch = 0; ch < nRefCh; ++ch) {
            std::array<double, 2> snr{};
            double fWorstLowDb = 0, fWorstHighDb = 0;
            for (std::size_t k = 0; k < 2; ++k) {
                const std::vector<double> a = channel_of(runs[k].ours.s, 2, ch);
                const std::vector<double> r = channel_of(runs[k].ref, nRefCh, ch);
                EXPECT_EQ(0, best_offset(a, r, 2500));
                double s = 0, e = 0;
                for (std::size_t f = 1; f + 1 < nBlocks; ++f) {
                    const std::size_t n0 = f * 2048, n1 = n0 + 2048;
                    if (k == 1 && isBare(f)) {
                        // The core's bands as in the reference; the high band as in the block before.
                        fWorstLowDb = std::max(fWorstLowDb, std::fabs(band_power_db(a, n0, n1, 1, kx - 1) - band_power_db(r, n0, n1, 1, kx - 1)));
                        fWorstHighDb = std::max(fWorstHighDb, std::fabs(band_power_db(a, n0, n1, kx + 1, nUpper) - band_power_db(a, n0 - 2048, n1 - 2048, kx + 1, nUpper)));
                    }
                    // The synthesis delay carries a bare block into the next frame.
                    if (isBare(f) || isBare(f - 1))
                        continue;
                    for (std::size_t i = n0; i < n1 && i < r.size(); ++i) {
                        s += a[i] * a[i];
                        e += (a[i] - r[i]) * (a[i] - r[i]);
                    }
                }
                snr[k] = 10 * std::log10((s + 1) / (e + 1));
            }
            std::printf("SBR %-32s ch%d snr %.1f dB (complete stream %.1f dB) beside bare blocks; in them the core bands within %.2f dB of the reference, "
                        "the high band within %.2f dB of the block before\n", c.szName, ch, snr[1], snr[0], fWorstLowDb, fWorstHighDb);
            // After a bare block the high band's noise and sinusoid phases run on from other
            // positions than the reference's (which adjusts nothing there): the waveform then
            // follows it less closely, the levels not.
            EXPECT_GE(snr[1], std::min(snr[0] - 1.0, 35.0));
            EXPECT_LE(fWorstLowDb, 1.0);
            EXPECT_LE(fWorstHighDb, 3.0);
        }
    }
}

}  // namespace

namespace {

// The decoder's tables after a header, against the standard's formulas in double precision.
TEST(AacdecSbrTables, MatchTheStandardsFormulasForEveryHeaderAndRate)
{
    int nCompared = 0, nRefusedBoth = 0;
    std::vector<std::string> differences;
    for (const int fs : {16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}) {
        for (int nStart = 0; nStart < 16; ++nStart)
            for (int nStop = 0; nStop < 16; ++nStop)
                for (int nScale = 0; nScale < 4; ++nScale)
                    for (int nAlter = 0; nAlter < 2; ++nAlter)
                        for (int nXover = 0; nXover < 8; ++nXover)
                            for (int nNoise = 0; nNoise < 4; ++nNoise) {
                                SbrHeaderShape h;
                                h.nStart = nStart;
                                h.nStop = nStop;
                                h.nFreqScale = nScale;
                                h.nAlterScale = nAlter;
                                h.nXover = nXover;
                                h.nNoiseBands = nNoise;
                                const StdBands want = std_bands(fs, h);
                                SbrTables t{};
                                t.nFs = fs;
                                t.nRateIndex = aacdec_sbr_rate_index(fs);
                                SbrChannel c{};
                                c.sHeader = {1, nStart, nStop, nXover, nScale, nAlter, nNoise, 2, 2, 1, 1, 2, 0};
                                const std::int32_t r = aacdec_sbr_reset_tables(c, t, 2);
                                if (!want.bOk || r != 0) {
                                    if (want.bOk != (r == 0)) {
                                        char buf[200];
                                        std::snprintf(buf, sizeof buf, "fs %d start %d stop %d scale %d alter %d xover %d noise %d: standard %s, decoder %d",
                                                      fs, nStart, nStop, nScale, nAlter, nXover, nNoise, want.bOk ? "valid" : "invalid", r);
                                        differences.push_back(buf);
                                    } else {
                                        ++nRefusedBoth;
                                    }
                                    continue;
                                }
                                ++nCompared;
                                auto same = [](const std::vector<int>& v, const std::int32_t* p, int n) {
                                    if (int(v.size()) != n + 1)
                                        return false;
                                    for (int i = 0; i <= n; ++i)
                                        if (v[std::size_t(i)] != p[i])
                                            return false;
                                    return true;
                                };
                                const char* szWhich = !same(want.master, t.anMaster.data(), t.nMaster) ? "master"
                                                      : !same(want.high, t.anHigh.data(), t.nHigh) ? "high"
                                                      : !same(want.low, t.anLow.data(), t.nLow)    ? "low"
                                                      : !same(want.noise, t.anNoise.data(), t.nNq) ? "noise" : "limiter";
                                bool bSame = same(want.master, t.anMaster.data(), t.nMaster) && same(want.high, t.anHigh.data(), t.nHigh) &&
                                             same(want.low, t.anLow.data(), t.nLow) && same(want.noise, t.anNoise.data(), t.nNq);
                                for (int s = 0; s < 4 && bSame; ++s) {
                                    std::vector<int> rel;
                                    for (int v : want.lim[std::size_t(s)])
                                        rel.push_back(v - want.kx);
                                    bSame = same(rel, t.anLimiter[std::size_t(s)].data(), t.anLimiterCount[std::size_t(s)]);
                                }
                                if (!bSame) {
                                    char buf[200];
                                    std::snprintf(buf, sizeof buf, "fs %d start %d stop %d scale %d alter %d xover %d noise %d: %s table differs",
                                                  fs, nStart, nStop, nScale, nAlter, nXover, nNoise, szWhich);
                                    differences.push_back(buf);
                                }
                            }
    }
    std::printf("SBR band tables: %d headers compared, %d refused by both, %zu differ\n", nCompared, nRefusedBoth, differences.size());
    for (std::size_t i = 0; i < differences.size(); ++i)
        if (i < 20)
            std::printf("  %s\n", differences[i].c_str());
    // The fixed-point logarithm and power decide a band count whose exact value lies at a half
    // (for example 8 log2(44 / 20) / 2.6 = 3.49999...) the other way than double precision; that
    // may move master or noise borders, never the validity of a header or the limiter bands.
    EXPECT_GT(nCompared, 300000);
    EXPECT_LT(differences.size(), std::size_t(nCompared / 1000));
    for (const std::string& d : differences)
        EXPECT_TRUE(d.find("master table") != std::string::npos || d.find("noise table") != std::string::npos) << d;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Explicit signalling: the same blocks after an AudioSpecificConfig decode like the ADTS stream.

TEST_F(AacdecSbr, ExplicitSignallingDecodesLikeTheAdtsStream)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<StreamCase> all = stream_cases();
    for (const char* szName : {"mono_22k_fixfix_3db", "ps_22k_intensity"}) {
        SCOPED_TRACE(szName);
        const StreamCase& c = *std::find_if(all.begin(), all.end(), [&](const StreamCase& x) { return std::string(x.szName) == szName; });
        const Built b = build_stream(c, dir);
        ASSERT_FALSE(b.blocks.empty());
        const Pcm adts = decode_ours(b.adts);
        const std::uint32_t nAot = c.bPs ? 29 : 5;
        // Object type 5 or 29 first, then the sync extension after a plain LC configuration.
        const std::vector<std::vector<std::uint8_t>> ascs = {
            asc_bytes({{nAot, 5}, {7, 4}, {1, 4}, {4, 4}, {2, 5}, {0, 3}}),
            asc_bytes({{2, 5}, {7, 4}, {1, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1}, {4, 4}}),
        };
        for (const auto& asc : ascs) {
            const Pcm raw = decode_raw_blocks(asc, b.blocks);
            EXPECT_EQ(0, raw.nFailures);
            EXPECT_EQ(44100, raw.nRate);
            EXPECT_EQ(int(nAot), raw.nExt);
            ASSERT_EQ(adts.s.size(), raw.s.size());
            EXPECT_TRUE(adts.s == raw.s);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refused payloads: the Part's result, and the frame still decodes at the doubled rate.

struct Stage {
    std::vector<std::uint32_t> mem = std::vector<std::uint32_t>(std::size_t(aacdec_get_mem_size()) / 4 + 1);
    AacdecState& s() { return *reinterpret_cast<AacdecState*>(mem.data()); }
    Stage()
    {
        AacdecExternal ext{};
        ext.bSbrEnabled = 1;
        aacdec_init(&ext, &s());
        aacdec_sbr_start(22050, s().sSbrConfig, s().sSbr, 0);
    }
    std::int32_t parse(const BitWriter& data, int nKind = 0, bool bCrc = false, int nCut = 0, bool bFlip = false)
    {
        const BitWriter fil = fill_element(data, bCrc);
        // The fill element's bytes after its id and count fields are the payload record's bytes.
        const int nSkip = 7 + (fil.nBits / 8 - 1 >= 15 ? 8 : 0);
        SbrPayload& p = s().sCore.sSbrPayload;
        p = SbrPayload{};
        p.nKind = nKind;
        p.nExtType = bCrc ? 14 : 13;
        p.nPayloads = 1;
        p.nElements = 1;
        for (int i = nSkip; i < fil.nBits; i += 8) {
            std::uint32_t v = 0;
            for (int j = 0; j < 8 && i + j < fil.nBits; ++j)
                v = (v << 1) | ((fil.bytes[std::size_t((i + j) / 8)] >> (7 - (i + j) % 8)) & 1u);
            p.aBytes[std::size_t(p.nBytes++)] = std::uint8_t(v);
        }
        p.nBytes -= nCut;
        if (bFlip)
            p.aBytes[4] ^= 0x10;
        return aacdec_sbr_parse(s().sSbr, s().sSbrConfig, p, s().sPs);
    }
};

BitWriter mono_payload(const SbrHeaderShape& h, const GridShape& g, bool bHeader = true)
{
    const StdBands b = std_bands(44100, h);
    BitWriter p;
    p.put(bHeader ? 1 : 0, 1);
    if (bHeader)
        put_header(p, h);
    if (!b.bOk)
        return p;
    ChannelShape s;
    s.grid = g;
    const int n = g.envelopes();
    if (n > 5) {
        p.put(0, 1);
        put_grid(p, g);
        for (int i = 0; i < 40; ++i)
            p.put(0, 8);
        return p;
    }
    for (int l = 0; l < n; ++l) {
        s.env.push_back(std::vector<int>(std::size_t(g.freqRes[std::size_t(l)] ? b.high.size() - 1 : b.low.size() - 1), 20));
        s.dfEnv.push_back(0);
    }
    for (int l = 0; l < (n > 1 ? 2 : 1); ++l) {
        s.noise.push_back(std::vector<int>(std::size_t(b.nNq), 10));
        s.dfNoise.push_back(0);
    }
    s.invf.assign(std::size_t(b.nNq), 1);
    ChannelWriter w;
    p.put(0, 1);
    put_grid(p, g);
    for (int v : s.dfEnv) p.put(std::uint32_t(v), 1);
    for (int v : s.dfNoise) p.put(std::uint32_t(v), 1);
    for (int v : s.invf) p.put(std::uint32_t(v), 2);
    w.envelope(p, s, b, h.nAmpRes, false);
    w.noise(p, s, false);
    p.put(0, 1);
    p.put(0, 1);
    return p;
}

TEST(AacdecSbrErrors, RefusedPayloadsGiveTheirResult)
{
    SbrHeaderShape good;
    SbrHeaderShape noTables = good;
    noTables.nStart = 15;       // k0 = 32 above k2 = 23
    SbrHeaderShape noHighBands = good;
    noHighBands.nXover = 7;     // more crossover bands than the master table has
    noHighBands.nStop = 0;
    noHighBands.nStart = 5;
    noHighBands.nFreqScale = 3;
    struct Case {
        const char* szName;
        BitWriter data;
        int nKind;
        bool bCrc;
        int nCut;
        bool bFlip;
        std::int32_t nWant;
        std::int32_t nStatus;
    };
    const std::vector<Case> cases = {
        {"valid", mono_payload(good, fixfix(1, 1)), 0, false, 0, false, 0, 2},
        {"valid with CRC", mono_payload(good, fixfix(1, 1)), 0, true, 0, false, 0, 2},
        {"CRC mismatch", mono_payload(good, fixfix(1, 1)), 0, true, 0, true, 14, 1},
        {"inconsistent grid (borders fall)", mono_payload(good, grid(3, 3, 0, {8, 8}, {}, 0, {1, 1, 1})), 0, false, 0, false, 14, 2},
        {"grid pointer beyond the envelopes", mono_payload(good, grid(2, 0, 0, {4}, {}, 3, {1, 1})), 0, false, 0, false, 14, 2},
        {"too many envelopes (FIXFIX of 8)", mono_payload(good, fixfix(3, 1)), 0, false, 0, false, 14, 2},
        {"payload shorter than its bits", mono_payload(good, fixfix(2, 1)), 0, false, 6, false, 14, 2},
        {"header whose tables fail (k0 above k2)", mono_payload(noTables, fixfix(0, 1)), 0, false, 0, false, 14, 1},
        {"header whose tables fail (no high bands)", mono_payload(noHighBands, fixfix(0, 1)), 0, false, 0, false, 6, 1},
        {"element kind other than SCE or CPE", mono_payload(good, fixfix(0, 1)), 2, false, 0, false, 10, 1},
        {"no header yet", mono_payload(good, fixfix(0, 1), false), 0, false, 0, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Stage st;
        EXPECT_EQ(c.nWant, st.parse(c.data, c.nKind, c.bCrc, c.nCut, c.bFlip));
        EXPECT_EQ(c.nStatus, st.s().sSbr.asBlock[0].nStatus);
    }
}

// A bad payload in a running stream: the frame is still decoded, at the doubled rate, with the
// core's band alone.
TEST_F(AacdecSbr, BadPayloadsKeepTheCoreAtTheDoubledRate)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const StreamCase c = stream_cases().front();
    Built b = build_stream(c, dir);
    ASSERT_FALSE(b.blocks.empty());
    const std::vector<AdtsFrame> frames = split_adts(b.adts);
    std::vector<std::uint8_t> broken;
    // Frames 12..15 carry SBR data with a grid of eight envelopes, or one cut short.
    for (std::size_t f = 0; f < frames.size(); ++f) {
        std::vector<std::uint8_t> blk = frames[f].block;
        if (f >= 12 && f < 16) {
            BitWriter bad;
            bad.put(0, 1);          // no header
            bad.put(0, 1);          // bs_data_extra
            if (f < 14) {
                bad.put(0, 2);      // FIXFIX
                bad.put(3, 2);      // 8 envelopes
                for (int i = 0; i < 9; ++i)
                    bad.put(0x55, 8);
            } else {
                bad.put(3, 2);      // VARVAR, borders that fall
                bad.put(0xFF, 8);
            }
            blk = with_fill(frames[f], b.fillAt[f], fill_element(bad, false));
        }
        const std::vector<std::uint8_t> a = adts_of(frames[f], blk);
        broken.insert(broken.end(), a.begin(), a.end());
    }
    const Pcm ours = decode_ours(broken);
    EXPECT_EQ(0, ours.nFailures);
    EXPECT_EQ(44100, ours.nRate);
    EXPECT_EQ(frames.size() * 4096, ours.s.size());
}

// ---------------------------------------------------------------------------------------------
// Randomised streams and payloads, through the entry functions. Streams with flipped bits keep
// every call's invariants (checked_run) and decode the same whatever bytes follow the input.
// Payloads of random bytes in the fill elements of a running stream never fail a frame: the SBR
// stage cannot fail, so every frame comes out at the doubled rate (a bad payload drops the high
// band until the next good header).

TEST_F(AacdecSbr, RandomisedPayloadsAndStreamsKeepTheInvariants)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::mt19937 rng(7);
    const std::vector<StreamCase> all = stream_cases();
    std::vector<Built> streams;
    for (const char* szName : {"mono_24k_varvar_1_5db_smooth", "stereo_24k_coupled", "ps_24k_moving"})
        streams.push_back(build_stream(*std::find_if(all.begin(), all.end(), [&](const StreamCase& x) { return std::string(x.szName) == szName; }), dir));
    for (const Built& b : streams)
        ASSERT_FALSE(b.adts.empty());
    for (int n = 0; n < 60; ++n) {
        std::vector<std::uint8_t> v = streams[std::size_t(n) % streams.size()].adts;
        v.resize(std::min<std::size_t>(v.size(), 12000));
        const int nFlips = 1 + int(rng() % 40);
        for (int i = 0; i < nFlips; ++i)
            v[rng() % v.size()] ^= std::uint8_t(1u << (rng() % 8));
        const RunRecord a = checked_run({}, {v}, true, 1 + n % 2, 0x00);
        ASSERT_EQ("", a.szViolation) << "stream " << n;
        ASSERT_TRUE(a == checked_run({}, {v}, true, 1 + n % 2, 0xFF)) << "stream " << n << " reads past its input";
    }
    for (std::size_t k = 0; k < streams.size(); ++k) {
        SCOPED_TRACE("random payloads in stream " + std::to_string(k));
        const Built& b = streams[k];
        const std::vector<AdtsFrame> frames = split_adts(b.adts);
        std::vector<std::uint8_t> adts;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            std::vector<std::uint8_t> blk = frames[f].block;
            if (f >= 2) {
                BitWriter p;
                const int nBytes = 1 + int(rng() % 64);
                p.put(f % 3 == 0 ? 1 : rng() % 2, 1);   // the header flag set more often
                for (int i = 0; i < nBytes; ++i)
                    p.put(std::uint32_t(rng() & 0xFF), 8);
                blk = with_fill(frames[f], b.fillAt[f], fill_element(p, f % 4 == 0));
            }
            const std::vector<std::uint8_t> a = adts_of(frames[f], blk);
            adts.insert(adts.end(), a.begin(), a.end());
        }
        const RunRecord r = checked_run({}, {adts}, true, 2, 0x00);
        EXPECT_EQ("", r.szViolation);
        EXPECT_EQ(std::vector<std::int32_t>(frames.size(), AACDEC_OK), r.results);
        EXPECT_EQ(frames.size() * 4096, r.pcm.size());
    }
}

}  // namespace

namespace {

// The 32-band analysis followed by the 64-band synthesis resamples a tone to twice its rate,
// and followed by the down-sampled 32-band synthesis gives it back at its own rate, both at
// unity gain, with the complex banks and with the real ones (whose aliasing cancels between
// neighbouring bands); a silent input stays exactly silent. At full scale the output's peaks go
// a little past 16 bits (at 2500 Hz) and saturate in both syntheses, never wrap.
TEST(AacdecSbrQmf, AnalysisAndSynthesisReconstructTheInput)
{
    struct Case {
        bool bLowPower;
        bool bDown;
        double fFreq;
        double fAmplitude = 12000;
    };
    const Case kCases[] = {{false, false, 1000}, {false, true, 1000}, {true, false, 1000}, {true, true, 1000},
                           {true, false, 5170}, {true, false, 10336}, {true, true, 7000},
                           {false, false, 2500, 32767}, {false, true, 2500, 32767}, {true, false, 2500, 32767}, {true, true, 2500, 32767}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.bLowPower ? "real" : "complex") + (c.bDown ? " 32-band synthesis " : " 64-band synthesis ") +
                     std::to_string(c.fFreq) + " amplitude " + std::to_string(int(c.fAmplitude)));
        const bool bDown = c.bDown;
        const int nSlots = 120;
        std::vector<std::int16_t> in(std::size_t(288 + 32 * nSlots));
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = std::int16_t(std::lround(c.fAmplitude * std::sin(2 * M_PI * c.fFreq / 22050 * double(i))));
        std::vector<std::int32_t> line(kSbrSynthHistory + 128, 0), work(512), re(64), im(64);
        const int nOut = bDown ? 32 : 64;
        std::vector<std::int16_t> out(std::size_t(2 * nOut * nSlots));
        for (int k = 0; k < nSlots; ++k) {
            std::fill(re.begin(), re.end(), 0);
            std::fill(im.begin(), im.end(), 0);
            // One slot's new values in front of the history: shift the line by hand.
            const int nNew = bDown ? 64 : 128;
            std::memmove(line.data() + nNew, line.data(), std::size_t(bDown ? 640 : kSbrSynthHistory) * sizeof(std::int32_t));
            if (c.bLowPower) {
                aacdec_sbr_qmf_analysis_lp(in.data() + 32 * k, re.data(), work.data(), 32);
                aacdec_sbr_qmf_synthesis_lp(re.data(), out.data() + 2 * nOut * k, line.data(), work.data(), bDown);
            } else {
                aacdec_sbr_qmf_analysis_hq(in.data() + 32 * k, re.data(), im.data(), work.data(), 32);
                aacdec_sbr_qmf_synthesis_hq(re.data(), im.data(), out.data() + 2 * nOut * k, line.data(), work.data(), bDown);
            }
        }
        // Amplitude and shape of the output tone after the banks' delay.
        const double fRate = bDown ? 22050 : 44100;
        double best = 1e300, gain = 0;
        for (int d = 0; d < 2500; ++d) {
            double e = 0, num = 0, den = 0;
            for (int i = 1500; i < 2 * 1500; ++i) {
                const double y = out[std::size_t(2 * i)];
                const double x = c.fAmplitude * std::sin(2 * M_PI * c.fFreq / fRate * double(i - d));
                num += x * y;
                den += x * x;
                e += (y - x) * (y - x);
            }
            if (e < best) {
                best = e;
                gain = num / den;
            }
        }
        EXPECT_NEAR(1.0, gain, 0.01);
        EXPECT_LT(std::sqrt(best / 1500), c.fAmplitude * 0.01);
    }
    std::vector<std::int16_t> silent(320, 0);
    std::vector<std::int32_t> work(512), re(32, 7), im(32, 7);
    aacdec_sbr_qmf_analysis_hq(silent.data(), re.data(), im.data(), work.data(), 32);
    EXPECT_EQ(std::vector<std::int32_t>(32, 0), re);
    EXPECT_EQ(std::vector<std::int32_t>(32, 0), im);
    aacdec_sbr_qmf_analysis_lp(silent.data(), re.data(), work.data(), 32);
    EXPECT_EQ(std::vector<std::int32_t>(32, 0), re);
}

}  // namespace

namespace {

// The fuzz target's seeds (the test streams' first frames and the inputs of faults found by
// fuzzing), through the same two entry forms: an ADTS stream, or raw blocks after a config. Every
// call keeps the invariants of checked_run, and a seed decodes the same whatever bytes follow it.
TEST(AacdecSbrCorpus, SeedsDecodeInBounds)
{
    const std::filesystem::path dir = std::filesystem::path(test_source_dir()) / "fuzz" / "corpus" / "aacdec_sbr";
    static const std::array<std::vector<std::uint8_t>, 3> kAsc = {{
        {0x2B, 0x8A, 0x08, 0x00, 0x00}, {0xEB, 0x8A, 0x08, 0x00, 0x00}, {0x13, 0x88, 0x56, 0xE5, 0xA0}}};
    int nSeeds = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        const std::vector<std::uint8_t> v = read_bytes(e.path().string());
        if (v.size() < 2)
            continue;
        ++nSeeds;
        const int nWant = v[0] & 8 ? 2 : 1;
        std::vector<std::uint8_t> asc;
        std::vector<std::vector<std::uint8_t>> inputs;
        if (!(v[0] & 1)) {
            inputs.emplace_back(v.begin() + 1, v.end());
        } else {
            asc = kAsc[((v[0] >> 1) & 3) % kAsc.size()];
            for (std::size_t at = 1; at < v.size();) {
                const std::size_t len = std::min<std::size_t>(v[at] + 1u, v.size() - at - 1);
                ++at;
                inputs.emplace_back(v.begin() + long(at), v.begin() + long(at + len));
                at += len;
            }
        }
        const RunRecord a = checked_run(asc, inputs, true, nWant, 0x00);
        EXPECT_EQ("", a.szViolation);
        EXPECT_TRUE(a == checked_run(asc, inputs, true, nWant, 0xFF)) << "the decoder reads past its input";
    }
    EXPECT_GE(nSeeds, 10);
}

}  // namespace

namespace {

// A frame whose QMF band count differs from the frame before keeps, for its first envelope, the
// mixing matrix it has, held still; the next frame with the same count renews it.
TEST(AacdecPsMixing, ABandCountChangeKeepsTheMatrixForTheFirstEnvelope)
{
    auto sbr = std::make_unique<SbrDecoder>();
    auto ps = std::make_unique<PsState>();
    auto w = std::make_unique<SbrWork>();
    aacdec_ps_init(*sbr, *ps);
    PsParams& p = ps_params(*ps);
    SbrChannel& left = sbr_channel(*sbr, 0);
    PsBuffers& right = ps_buffers_of(sbr_channel(*sbr, 1));
    // One envelope over the frame, every band at the given inter-channel intensity difference.
    auto frame = [&](int nIid, int nBands) {
        p.bEnableIid = 1;
        p.nIidMode = 1;
        p.bValid = 0;
        p.anPrevIid.fill(std::int8_t(nIid));
        p.nPrevIidBands = 20;
        aacdec_ps_frame_params(*ps);
        aacdec_ps_slot(*ps, right, *w, left, 0, nBands);
        std::vector<std::int32_t> end, step;
        for (const PsMix& m : p.asMix) {
            end.insert(end.end(), m.anEnd.begin(), m.anEnd.end());
            step.insert(step.end(), m.anStep.begin(), m.anStep.end());
        }
        return std::pair{end, step};
    };
    frame(0, 32);
    const auto [endA, stepA] = frame(5, 32);
    const auto [endB, stepB] = frame(-5, 20);
    EXPECT_EQ(endA, endB) << "the matrix was renewed across a band count change";
    EXPECT_EQ(std::vector<std::int32_t>(stepB.size(), 0), stepB) << "the kept matrix moves";
    const auto [endC, stepC] = frame(-5, 20);
    EXPECT_NE(endB, endC) << "the matrix stays kept with the band count unchanged";
}

}  // namespace
