// Edges of SBR and parametric stereo: streams that code the same thing two ways decode to the
// same samples (a header without its optional fields, bs_data_extra, PS parameters coded in
// time, PS parameters switched off, reserved PS modes), and down-sampled SBR gives the dual-rate
// output at the core's rate.
#include "aacdec_sbr_streams.h"

#include <gtest/gtest.h>

namespace {

// PS parameters moving over bands and frames, on the 20-band resolution.
int iid_wave(int f, int e, int b) { return int(std::lround(4 * std::sin(0.35 * f + 0.9 * e + 0.45 * b))); }
int icc_steps(int f, int e, int b) { return (b / 3 + f / 5 + e) % 6; }

StreamCase ps_case(const char* szName, std::function<PsShape(int)> ps)
{
    StreamCase c{szName, 24000, 1, SbrHeaderShape{}, {fixfix(0, 1), fixfix(1, 1)}};
    c.bPs = true;
    c.ps = std::move(ps);
    return c;
}

// The same PS parameters with their form changed per frame.
std::function<PsShape(int)> ps_shaped(PsValue iid, PsValue icc, PsShape form, std::function<void(int, PsShape&)> change)
{
    const auto base = ps_of(std::move(iid), std::move(icc), std::move(form));
    return [=](int f) {
        PsShape s = base(f);
        change(f, s);
        return s;
    };
}

TEST(AacdecSbrEdges, StreamsCodingTheSameThingDecodeAlike)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Headers with every optional field away from its default in the first ten frames, the
    // defaults from then on: written out, or left away.
    SbrHeaderShape odd;
    odd.nFreqScale = 1;
    odd.nAlterScale = 0;
    odd.nNoiseBands = 3;
    odd.nLimiterBands = 3;
    odd.nLimiterGains = 1;
    odd.nInterpol = 0;
    odd.nSmoothing = 0;
    auto headers = [odd](int f) { return f < 10 ? odd : SbrHeaderShape{}; };
    StreamCase extras{"mono_22k_defaults_written", 22050, 1, SbrHeaderShape{}, {fixfix(1, 1), fixfix(0, 1)}};
    extras.headerAt = headers;
    StreamCase noExtras = extras;
    noExtras.szName = "mono_22k_defaults_left_away";
    noExtras.bHeaderExtras = false;

    StreamCase mono{"mono_22k", 22050, 1, SbrHeaderShape{}, {fixfix(1, 1), grid(3, 1, 1, {4}, {}, 0, {1, 0})}};
    StreamCase monoExtra = mono;
    monoExtra.szName = "mono_22k_data_extra";
    monoExtra.bDataExtra = true;
    StreamCase pair{"stereo_22k_coupled", 22050, 2, SbrHeaderShape{}, {fixfix(1, 1), fixfix(0, 0)}};
    pair.bCoupled = true;
    StreamCase pairExtra = pair;
    pairExtra.szName = "stereo_22k_coupled_data_extra";
    pairExtra.bDataExtra = true;

    const PsShape twenty = ps_form(1, 1);
    const PsShape fineFour = ps_form(4, 1, 3);
    auto keep = [](int, PsShape&) {};
    auto inTime = [](int, PsShape& s) { s.bTimeIid = s.bTimeIcc = true; };
    const PsValue zero = [](int, int, int) { return 0; };

    struct Row {
        const char* szWhat;
        StreamCase a, b;
    };
    const std::vector<Row> rows = {
        {"a header without its optional fields takes their defaults, not the last header's", noExtras, extras},
        {"bs_data_extra in a single channel element", monoExtra, mono},
        {"bs_data_extra in a coupled channel pair element", pairExtra, pair},
        {"PS parameters coded in time", ps_case("ps_24k_time", ps_shaped(iid_wave, icc_steps, twenty, inTime)),
         ps_case("ps_24k_frequency", ps_shaped(iid_wave, icc_steps, twenty, keep))},
        {"fine PS intensity differences in four envelopes coded in time",
         ps_case("ps_24k_fine_time", ps_shaped(iid_wave, icc_steps, fineFour, inTime)),
         ps_case("ps_24k_fine_frequency", ps_shaped(iid_wave, icc_steps, fineFour, keep))},
        {"enable_iid 0 gives intensity differences of 0",
         ps_case("ps_24k_iid_off", ps_shaped(iid_wave, icc_steps, twenty, [](int, PsShape& s) { s.bEnableIid = false; })),
         ps_case("ps_24k_iid_zero", ps_shaped(zero, icc_steps, twenty, keep))},
        {"enable_icc 0 gives full coherence",
         ps_case("ps_24k_icc_off", ps_shaped(iid_wave, icc_steps, twenty, [](int, PsShape& s) { s.bEnableIcc = false; })),
         ps_case("ps_24k_icc_zero", ps_shaped(iid_wave, zero, twenty, keep))},
        // Frames 20 to 29 (the header of frame 20 holds the mode) keep the parameters of frame 19
        // like frames without PS data, and their extension is consumed whole.
        {"a reserved iid_mode keeps the previous parameters",
         ps_case("ps_24k_iid_mode_6", ps_shaped(iid_wave, icc_steps, twenty, [](int f, PsShape& s) {
             if (f >= 20 && f < 30)
                 s.nIidMode = 6;
         })),
         ps_case("ps_24k_no_ps_data", ps_shaped(iid_wave, icc_steps, twenty, [](int f, PsShape& s) { s.bOmit = f >= 20 && f < 30; }))},
        {"a reserved icc_mode keeps the previous parameters",
         ps_case("ps_24k_icc_mode_7", ps_shaped(iid_wave, icc_steps, twenty, [](int f, PsShape& s) {
             if (f >= 20 && f < 30)
                 s.nIccMode = 7;
         })),
         ps_case("ps_24k_no_ps_data", ps_shaped(iid_wave, icc_steps, twenty, [](int f, PsShape& s) { s.bOmit = f >= 20 && f < 30; }))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        const Built a = build_stream(row.a, dir);
        const Built b = build_stream(row.b, dir);
        ASSERT_FALSE(a.adts.empty());
        ASSERT_FALSE(b.adts.empty());
        ASSERT_NE(a.adts, b.adts);
        const Pcm pa = decode_ours(a.adts);
        const Pcm pb = decode_ours(b.adts);
        EXPECT_EQ(0, pa.nFailures);
        EXPECT_EQ(0, pb.nFailures);
        EXPECT_EQ(2 * row.a.nCoreRate, pa.nRate);
        EXPECT_EQ(row.a.bPs ? 29 : 5, pa.nExt);
        ASSERT_EQ(pb.s.size(), pa.s.size());
        EXPECT_TRUE(pa.s == pb.s);
        if (row.a.bPs) {
            // Parametric stereo made the two channels differ.
            bool bDiffer = false;
            for (std::size_t i = 0; i + 1 < pa.s.size() && !bDiffer; i += 2)
                bDiffer = pa.s[i] != pa.s[i + 1];
            EXPECT_TRUE(bDiffer);
        }
    }
}

// Down-sampled SBR (an extension rate equal to the core rate) synthesises 32 bands at the core
// rate. With every SBR band below 32 the dual-rate output holds nothing above the core's
// Nyquist frequency, so taking every second sample of it gives the down-sampled output.
TEST(AacdecSbrEdges, DownSampledSbrIsTheDualRateOutputAtTheCoreRate)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    SbrHeaderShape h;
    h.nStart = 3;
    h.nStop = 2;
    StreamCase c{"mono_22k_low_bands", 22050, 1, h, {fixfix(1, 1), grid(3, 0, 0, {6}, {}, 0, {1, 0})}};
    const Built b = build_stream(c, dir);
    ASSERT_TRUE(b.bands.bOk);
    ASSERT_LE(b.bands.kx + b.bands.nM, 32);
    ASSERT_FALSE(b.blocks.empty());
    // Object type 5 (dual rate) and the sync extension with the core's own rate (down-sampled).
    const Pcm dual = decode_raw_blocks(asc_bytes({{5, 5}, {7, 4}, {1, 4}, {4, 4}, {2, 5}, {0, 3}}), b.blocks);
    const Pcm down = decode_raw_blocks(asc_bytes({{2, 5}, {7, 4}, {1, 4}, {0, 3}, {0x2b7, 11}, {5, 5}, {1, 1}, {7, 4}}), b.blocks);
    ASSERT_EQ(0, dual.nFailures);
    ASSERT_EQ(0, down.nFailures);
    EXPECT_EQ(44100, dual.nRate);
    EXPECT_EQ(22050, down.nRate);
    EXPECT_EQ(5, down.nExt);
    ASSERT_EQ(b.blocks.size() * 2048, down.s.size());
    ASSERT_EQ(2 * down.s.size(), dual.s.size());
    // The two synthesis banks' delays differ by half a sample of the dual rate: the dual-rate
    // output is also taken half a sample later (windowed sinc; it holds nothing near its
    // Nyquist frequency), then every second sample at either phase.
    const std::vector<double> x = channel_of(dual.s, 2, 0);
    const std::vector<double> later = [&] {
        std::vector<double> v(x.size(), 0.0);
        for (std::size_t n = 0; n < x.size(); ++n)
            for (int k = -32; k < 32; ++k) {
                const long j = long(n) + k + 1;
                const double t = k + 0.5;
                if (j >= 0 && j < long(x.size()))
                    v[n] += x[std::size_t(j)] * std::sin(M_PI * t) / (M_PI * t) * (0.5 + 0.5 * std::cos(M_PI * t / 32));
            }
        return v;
    }();
    const std::vector<double> d = channel_of(down.s, 2, 0);
    double fSnr = -1e9;
    for (const std::vector<double>* v : {&x, &later})
        for (std::size_t nPhase = 0; nPhase < 2; ++nPhase) {
            std::vector<double> y;
            for (std::size_t i = nPhase; i < v->size(); i += 2)
                y.push_back((*v)[i]);
            fSnr = std::max(fSnr, snr_db(d, y, best_offset(d, y, 200)));
        }
    std::printf("SBR down-sampled against the dual-rate output: %.1f dB\n", fSnr);
    // The banks reconstruct to within 1 % (40 dB), as their own test holds them to.
    EXPECT_GE(fSnr, 40.0);
}

}  // namespace
