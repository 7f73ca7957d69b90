// The decoder against ffmpeg's own AAC decoder on streams that ffmpeg's native encoder and the
// system's vo-aacenc wrapper make at test time: LC and LTP, mono and stereo, 8 to 48 kHz, ADTS,
// MP4 (AudioSpecificConfig and raw blocks) and ADIF; six-second streams with onsets, where short
// windows carry TNS filters; LTP streams with prediction data written into ffmpeg's frames.
// Prints the RMS and largest difference in 16-bit steps per stream.
#include "aac_enc.h"
#include "aacdec_sbr_streams.h"
#include "oballoc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

enum class Box { Adts, Mp4 };

struct Case {
    const char* szName;
    std::vector<std::string> source;    // ffmpeg input arguments
    std::vector<std::string> encoder;   // ffmpeg output arguments
    Box box;
    bool bNoise;                        // noise substitution: compare levels, not samples
};

std::vector<std::string> tone(int nRate, int nHz) { return {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(nHz) + ":sample_rate=" + std::to_string(nRate) + ":duration=1"}; }
std::vector<std::string> expr(int nRate, const std::string& szExpr, double fSec = 1.0)
{
    return {"-f", "lavfi", "-i", "aevalsrc=" + szExpr + ":s=" + std::to_string(nRate) + ":d=" + std::to_string(fSec)};
}

const char* kSweep = "0.5*sin(2*PI*(100+3000*t)*t)";
const char* kStereoSweep = "0.5*sin(2*PI*(100+3000*t)*t)|0.4*sin(2*PI*(150+2000*t)*t+1)";
const char* kClicks = "if(lt(mod(t\\,0.25)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0.05*sin(2*PI*300*t))";
const char* kStereoNoise = "0.3*(random(0)-0.5)+0.2*sin(2*PI*5000*t)|0.3*(random(0)-0.5)+0.18*sin(2*PI*5000*t)";
// Six seconds with onsets: plucked chords, a gated sweep, castanets, noise bursts over a tone.
const char* kPlucked = "(0.3*sin(2*PI*262*t)+0.15*sin(2*PI*524*t)+0.08*sin(2*PI*786*t)+0.04*sin(2*PI*1572*t))*exp(-4*mod(t\\,0.4))"
                       "*lt(mod(t\\,0.4)\\,0.35)+(0.25*sin(2*PI*392*t)+0.1*sin(2*PI*1176*t)+0.05*sin(2*PI*3000*t))*exp(-6*mod(t+0.2\\,0.4))";
const char* kGatedSweep = "0.5*sin(2*PI*(100+3000*t)*t)*(0.3+0.7*lt(mod(t\\,0.5)\\,0.25))";
const char* kCastanets = "0.9*sin(2*PI*2500*t)*exp(-80*mod(t\\,0.2))*(random(0)+0.5)/1.5+0.1*sin(2*PI*200*t)";
const char* kBursts = "0.7*(random(0)-0.5)*exp(-20*mod(t\\,0.3))+0.3*sin(2*PI*500*t)";

std::vector<Case> cases()
{
    const std::vector<std::string> lcPlain = {"-c:a", "aac", "-aac_pns", "0"};
    auto enc = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = lcPlain;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    auto tns = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = {"-c:a", "aac", "-aac_tns", "1", "-aac_pns", "0"};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const std::vector<std::string> ltp = {"-c:a", "aac", "-profile:a", "aac_ltp", "-strict", "-2", "-aac_pns", "0"};
    auto ltpEnc = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = ltp;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    return {
        {"lc_tone_44k_mono", tone(44100, 440), enc({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"lc_tone_48k_stereo_ms", expr(48000, "0.6*sin(2*PI*440*t)|0.55*sin(2*PI*440*t+0.1)"), enc({"-ac", "2", "-aac_ms", "1", "-aac_is", "0", "-b:a", "128k"}), Box::Adts, false},
        {"lc_sweep_32k_mono", expr(32000, kSweep), enc({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"lc_sweep_24k_stereo", expr(24000, kStereoSweep), enc({"-ac", "2", "-b:a", "64k"}), Box::Mp4, false},
        {"lc_noise_22k_mono", {"-f", "lavfi", "-i", "anoisesrc=d=1:c=pink:r=22050:a=0.3"}, enc({"-ac", "1", "-b:a", "48k"}), Box::Adts, false},
        {"lc_silence_16k_mono", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1"}, enc({"-b:a", "32k"}), Box::Adts, false},
        {"lc_transients_16k_mono_tns", expr(16000, kClicks), {"-c:a", "aac", "-aac_tns", "1", "-aac_pns", "0", "-ac", "1", "-b:a", "48k"}, Box::Adts, false},
        {"lc_transients_44k_stereo", expr(44100, std::string(kClicks) + "|" + kClicks), enc({"-ac", "2", "-b:a", "128k"}), Box::Mp4, false},
        {"lc_is_48k_stereo", expr(48000, kStereoNoise), enc({"-ac", "2", "-aac_is", "1", "-b:a", "48k"}), Box::Adts, false},
        {"lc_tone_12k_mono", tone(12000, 700), enc({"-ac", "1", "-b:a", "24k"}), Box::Adts, false},
        {"lc_tone_11k_stereo", expr(11025, "0.5*sin(2*PI*500*t)|0.3*sin(2*PI*900*t)"), enc({"-ac", "2", "-b:a", "32k"}), Box::Mp4, false},
        {"lc_sweep_8k_mono", expr(8000, kSweep), enc({"-ac", "1", "-b:a", "16k"}), Box::Adts, false},
        {"lc_plucked_22k_stereo_tns", expr(22050, std::string(kPlucked) + "|0.8*" + kPlucked, 6), tns({"-ac", "2", "-b:a", "128k"}), Box::Adts, false},
        {"lc_plucked_44k_stereo_tns", expr(44100, std::string(kPlucked) + "|0.8*" + kPlucked, 6), tns({"-ac", "2", "-b:a", "128k"}), Box::Adts, false},
        {"lc_gated_sweep_44k_mono_tns", expr(44100, kGatedSweep, 6), tns({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"lc_gated_sweep_22k_stereo_tns", expr(22050, kGatedSweep, 6), tns({"-ac", "2", "-b:a", "96k"}), Box::Mp4, false},
        {"lc_castanets_22k_mono_tns", expr(22050, kCastanets, 6), tns({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"lc_castanets_44k_stereo_tns", expr(44100, kCastanets, 6), tns({"-ac", "2", "-b:a", "64k"}), Box::Adts, false},
        {"lc_bursts_22k_mono_tns", expr(22050, kBursts, 6), tns({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"lc_bursts_44k_mono_tns", expr(44100, kBursts, 6), tns({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"lc_pns_44k_mono", {"-f", "lavfi", "-i", "anoisesrc=d=1:c=white:r=44100:a=0.2"}, {"-c:a", "aac", "-aac_pns", "1", "-ac", "1", "-b:a", "32k"}, Box::Adts, true},
        {"lc_pns_48k_stereo", expr(48000, kStereoNoise), {"-c:a", "aac", "-aac_pns", "1", "-ac", "2", "-b:a", "48k"}, Box::Adts, true},
        {"ltp_tone_44k_mono", tone(44100, 440), ltpEnc({"-ac", "1", "-b:a", "64k"}), Box::Adts, false},
        {"ltp_sweep_22k_stereo", expr(22050, kStereoSweep), ltpEnc({"-ac", "2", "-b:a", "64k"}), Box::Adts, false},
        {"ltp_transients_16k_mono", expr(16000, kClicks), ltpEnc({"-ac", "1", "-b:a", "32k"}), Box::Mp4, false},
        {"ltp_tone_48k_stereo", expr(48000, "0.5*sin(2*PI*220*t)|0.5*sin(2*PI*330*t)"), ltpEnc({"-ac", "2", "-b:a", "96k"}), Box::Mp4, false},
    };
}

// The ADIF form of a raw track: header with one program configuration element, then the blocks.
std::vector<std::uint8_t> make_adif(const RawTrack& t, int nIndex, int nChannels)
{
    std::vector<std::uint8_t> out;
    std::uint64_t nAcc = 0;
    int nBits = 0;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            nAcc = (nAcc << 1) | ((v >> i) & 1u);
            if (++nBits == 8) {
                out.push_back(std::uint8_t(nAcc));
                nAcc = 0;
                nBits = 0;
            }
        }
    };
    auto align = [&] { while (nBits) put(0, 1); };
    put(0x41444946u, 32);       // "ADIF"
    put(0, 1);                  // copyright_id_present
    put(0, 2);                  // original_copy, home
    put(1, 1);                  // bitstream_type: variable rate
    put(64000, 23);             // bitrate
    put(0, 4);                  // num_program_config_elements - 1
    put(0, 4);                  // element_instance_tag
    put(1, 2);                  // object_type: LC
    put(std::uint32_t(nIndex), 4);
    put(1, 4);                  // one front element
    put(0, 4); put(0, 4); put(0, 2); put(0, 3); put(0, 4);
    put(0, 1); put(0, 1); put(0, 1);    // no mixdowns
    put(nChannels == 2 ? 1 : 0, 1);     // front element is a pair
    put(0, 4);                  // its tag
    align();
    put(0, 8);                  // comment_field_bytes
    for (const auto& b : t.blocks)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

class AacdecAccuracy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK)); }
};

void report(const char* szName, const Diff& d, int nFrames)
{
    std::printf("ACCURACY %-30s frames %3d  rms %.3f LSB  max %d LSB\n", szName, nFrames, d.fRms, d.nMax);
}

TEST_F(AacdecAccuracy, FfmpegStreamsMatchTheReferenceDecoder)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.szName);
        const std::string szOut = dir.file(std::string(c.szName) + (c.box == Box::Adts ? ".aac" : ".m4a"));
        std::vector<std::string> args = c.source;
        args.insert(args.end(), c.encoder.begin(), c.encoder.end());
        args.push_back(szOut);
        ASSERT_EQ("", ffmpeg(args));
        const std::vector<std::int16_t> ref = ffmpeg_decode(szOut, dir.file("ref.raw"));
        ASSERT_FALSE(ref.empty());

        Decoded ours;
        std::size_t nSkip = 0;
        if (c.box == Box::Adts) {
            ours = decode_stream(read_bytes(szOut));
        } else {
            const RawTrack t = demux_mp4(szOut);
            ASSERT_FALSE(t.asc.empty());
            ours = decode_raw(t);
            nSkip = 1024;       // ffmpeg drops the encoder's priming frame by the edit list
            // The same blocks behind an ADIF header decode to the same samples.
            const int nIndex = (t.asc[0] & 7) << 1 | t.asc[1] >> 7;
            const int nCh = (t.asc[1] >> 3) & 15;
            if (std::string(c.szName).starts_with("lc_")) {
                const Decoded adif = decode_stream(make_adif(t, nIndex, nCh));
                EXPECT_EQ(ours.pcm, adif.pcm) << "ADIF decodes differently from the raw blocks";
            }
        }
        EXPECT_EQ(0, ours.nFailures);
        EXPECT_GT(ours.nFrames, 5);
        if (ours.nFrames <= 5)
            continue;
        const Diff d = compare(ours.pcm, ref, ours.nChannels, nSkip);
        EXPECT_GE(d.nCompared + (nSkip + 2048) * std::size_t(ours.nChannels), ref.size());
        report(c.szName, d, ours.nFrames);
        if (c.bNoise) {
            const double fDb = level_difference_db(ours.pcm, ref, ours.nChannels);
            std::printf("ACCURACY %-30s noise substitution: block levels within %.2f dB of the reference\n", c.szName, fDb);
            EXPECT_LT(fDb, 1.5);
        } else {
            EXPECT_LE(d.fRms, 1.0);
            EXPECT_LE(d.nMax, 4);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Long-term prediction with prediction in it: ffmpeg's encoder never sends LTP data, so its
// frames get it written in: lag, coefficient and used bands for the single channel, or for both
// channels of a pair with a common window, in every frame whose window sequence allows it.

struct LtpData {
    int nLag;
    int nCoef;
    int nStride;    // band k is used unless k % nStride == nStride - 1
};

inline std::uint32_t bits_at(const std::vector<std::uint8_t>& v, std::uint32_t nPos, int n)
{
    std::uint32_t r = 0;
    for (int i = 0; i < n; ++i, ++nPos)
        r = (r << 1) | ((v[nPos / 8] >> (7 - nPos % 8)) & 1u);
    return r;
}

// The ADTS stream with LTP data; nFrames counts the blocks that received it.
std::vector<std::uint8_t> with_ltp(const std::vector<std::uint8_t>& adts, const LtpData& l, int& nFrames)
{
    const std::vector<AdtsFrame> frames = split_adts(adts);
    const std::vector<std::uint32_t> ends = end_positions(adts, frames);
    std::vector<std::uint8_t> out;
    nFrames = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<std::uint8_t>& b = frames[f].block;
        // predictor_data_present follows max_sfb of the first ics_info: after the element id,
        // tag and global gain of a single channel, after the common_window flag of a pair.
        const std::uint32_t nId = bits_at(b, 0, 3);
        const bool bPair = nId == 1;
        std::uint32_t nAt = 0;
        if (nId == 0 && bits_at(b, 16, 2) != AACDEC_EIGHT_SHORT)
            nAt = 25;
        else if (bPair && bits_at(b, 7, 1) && bits_at(b, 9, 2) != AACDEC_EIGHT_SHORT)
            nAt = 18;
        std::vector<std::uint8_t> blk = b;
        if (nAt && ends[f]) {
            // ffmpeg writes predictor_data_present 0, or 1 with no LTP data.
            const std::uint32_t nOld = bits_at(b, nAt, 1) ? (bPair ? 3u : 2u) : 1u;
            const int nMaxSfb = int(bits_at(b, nAt - 6, 6));
            BitWriter w;
            for (std::uint32_t i = 0; i < nAt; ++i)
                w.put(bits_at(b, i, 1), 1);
            w.put(1, 1);
            for (int ch = 0; ch <= (bPair ? 1 : 0); ++ch) {
                w.put(1, 1);
                w.put(std::uint32_t(l.nLag), 11);
                w.put(std::uint32_t(l.nCoef), 3);
                for (int k = 0; k < std::min(nMaxSfb, 40); ++k)
                    w.put(k % l.nStride != l.nStride - 1 ? 1 : 0, 1);
            }
            for (std::uint32_t i = nAt + nOld; i < ends[f] + 3; ++i)
                w.put(bits_at(b, i, 1), 1);
            w.align();
            blk = w.bytes;
            ++nFrames;
        }
        const std::vector<std::uint8_t> a = adts_of(frames[f], blk);
        out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}

TEST_F(AacdecAccuracy, LtpPredictionMatchesTheReferenceDecoder)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct LtpCase {
        const char* szName;
        std::vector<std::string> source;
        int nChannels;
        const char* szRate;
        LtpData ltp;
    };
    const char* kQuietSweep = "0.2*sin(2*PI*(100+300*t)*t)|0.15*sin(2*PI*(150+200*t)*t+1)";
    const char* kQuietClicks = "if(lt(mod(t\\,0.25)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0.05*sin(2*PI*300*t))";
    const std::vector<LtpCase> cases = {
        {"ltp_tone_44k_mono_lag_1024", expr(44100, "0.5*sin(2*PI*440*t)", 6), 1, "64k", {1024, 0, 2}},
        {"ltp_sweep_22k_stereo_lag_1500", expr(22050, kQuietSweep, 6), 2, "64k", {1500, 1, 3}},
        {"ltp_tone_48k_stereo_lag_700", expr(48000, "0.2*sin(2*PI*220*t)|0.2*sin(2*PI*330*t)", 6), 2, "96k", {700, 0, 2}},
        // Eight-short frames between predicted ones (which then use long-start and long-stop
        // windows for the estimate).
        {"ltp_clicks_16k_mono_lag_1200", expr(16000, kQuietClicks, 6), 1, "32k", {1200, 2, 2}},
        // The shortest lag: the pending overlap and then zeros; the longest: the frame before
        // last almost whole.
        {"ltp_sweep_22k_stereo_lag_0", expr(22050, kQuietSweep, 6), 2, "64k", {0, 0, 2}},
        {"ltp_clicks_16k_mono_lag_2047", expr(16000, kQuietClicks, 6), 1, "32k", {2047, 2, 2}},
        {"ltp_sweep_22k_stereo_lag_2047", expr(22050, kQuietSweep, 6), 2, "64k", {2047, 2, 2}},
    };
    for (const LtpCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string szCore = dir.file(std::string(c.szName) + "_core.aac");
        std::vector<std::string> args = c.source;
        args.insert(args.end(), {"-c:a", "aac", "-profile:a", "aac_ltp", "-strict", "-2", "-aac_pns", "0", "-ac", std::to_string(c.nChannels), "-b:a", c.szRate, szCore});
        ASSERT_EQ("", ffmpeg(args));
        int nPredicted = 0;
        const std::vector<std::uint8_t> stream = with_ltp(read_bytes(szCore), c.ltp, nPredicted);
        const std::string szFile = dir.file(std::string(c.szName) + ".aac");
        write_bytes(szFile, stream);
        const std::vector<std::int16_t> ref = ffmpeg_decode(szFile, dir.file("ref.raw"));
        ASSERT_FALSE(ref.empty());
        const Decoded ours = decode_stream(stream);
        EXPECT_EQ(0, ours.nFailures);
        EXPECT_EQ(4, ours.nObjectType);
        EXPECT_GT(nPredicted, ours.nFrames / 2);
        const Diff d = compare(ours.pcm, ref, ours.nChannels);
        EXPECT_GE(d.nCompared + 2048u * std::size_t(ours.nChannels), ref.size());
        report(c.szName, d, ours.nFrames);
        // The estimate is formed as fixed: 16-bit history, the pending overlap truncated to
        // whole samples, the windowed estimate truncated to 16 bits; what it drops comes back
        // through the history, most with long lags and large coefficients.
        EXPECT_LE(d.fRms, 2.5);
        EXPECT_LE(d.nMax, 10);
    }
}

// The estimate at the extreme lags, from a history of known samples: the frame before last
// 1000 + k, the last frame 3000 + k, the pending overlap 5000 + k (in Q10).
TEST(AacdecLtp, EstimateTakesTheHistoryAtTheLag)
{
    auto c = std::make_unique<AacdecChannel>();
    for (int k = 0; k < 1024; ++k) {
        c->anHistory[std::size_t(k)] = std::int16_t(1000 + k);
        c->anHistory[std::size_t(1024 + k)] = std::int16_t(3000 + k);
        c->anOverlap[std::size_t(k)] = (5000 + k) << 10;
    }
    constexpr std::int32_t kCoef = 29862;    // index 3
    std::vector<std::int32_t> est(2048);
    // Lag 0: the overlap, then zeros.
    std::int32_t b = aacdec_ltp_predict(*c, 0, 1024, 3, 0, est.data());
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(i < 1024 ? kCoef * (5000 + i) : 0, est[std::size_t(i)]) << i;
    EXPECT_EQ(16 - aacdec_fx_norm(kCoef * 6023), b);
    // Lag 2047: the last 1023 samples of the frame before last, the last frame, one overlap value.
    b = aacdec_ltp_predict(*c, 0, 1024, 3, 2047, est.data());
    for (int i = 0; i < 2048; ++i) {
        const std::int32_t want = i < 1023 ? 1001 + i : (i < 2047 ? 3000 + (i - 1023) : 5000);
        ASSERT_EQ(kCoef * want, est[std::size_t(i)]) << i;
    }
    // The halves swap with the toggle: the frame before last then sits in the upper half.
    b = aacdec_ltp_predict(*c, 1024, 1024, 3, 2047, est.data());
    EXPECT_EQ(kCoef * 3001, est[0]);
    EXPECT_EQ(kCoef * 1000, est[1023]);
}

// An eight-short frame with LTP data decodes like the same frame without it; a long one does not.
TEST(AacdecLtp, EightShortFramesTakeNoPrediction)
{
    for (const int nSeq : {AACDEC_EIGHT_SHORT, AACDEC_ONLY_LONG}) {
        SCOPED_TRACE(nSeq);
        Decoder dec;
        AacdecCore& d = dec.dec()->sCore;
        AacdecChannel& c = d.asChannel[0];
        for (std::size_t k = 0; k < 2048; ++k)
            c.anHistory[k] = std::int16_t(4000 * std::sin(0.05 * double(k)));
        c.nWindowSequence = nSeq;
        AacdecSideInfo& side = aacdec_side(d, 0);
        side.bLtpPresent = 1;
        side.nLtpLag = 1024;
        side.nLtpCoef = 7;
        side.nMaxSfb = 14;
        side.abLtpShortUsed.fill(1);
        side.abLtpLongUsed.fill(1);
        side.anBandQ.fill(20);
        std::int32_t* pCoefs = aacdec_coefs(d, 0);
        for (int i = 0; i < 1024; ++i)
            pCoefs[i] = (i % 7) * 1000;
        const std::vector<std::int32_t> before(pCoefs, pCoefs + 1024);
        aacdec_ltp_channel(d, 0);
        EXPECT_EQ(nSeq == AACDEC_EIGHT_SHORT, std::equal(before.begin(), before.end(), pCoefs));
    }
}

// Short-window LTP data is read and kept: the first used window takes ltp_lag, a later one its
// own lag ltp_lag + 16 - d when it says so; every used window sets the first min(max_sfb, 13)
// band flags and clears the rest up to max_sfb; the reader ends right after the data.
TEST(AacdecLtp, ShortWindowDataIsReadAndKept)
{
    struct Window {
        int bUsed;
        int nDelta;    // -1: no own lag
    };
    struct Row {
        const char* szWhat;
        int nLag, nMaxSfb;
        std::array<Window, 8> w;
        std::array<int, 8> wantLag;    // of the used windows
    };
    const Row rows[] = {
        {"first used window later, own lags at both ends of d", 1000, 14,
         {{{0, -1}, {1, -1}, {1, 0}, {1, -1}, {0, -1}, {1, 31}, {0, -1}, {0, -1}}}, {0, 1000, 1016, 1000, 0, 985, 0, 0}},
        {"extreme lags, fewer bands than 13", 2047, 5,
         {{{1, -1}, {1, 31}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {1, 0}}}, {2047, 2032, 0, 0, 0, 0, 0, 2063}},
        {"no window used", 0, 14, {{}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        BitWriter w;
        w.put(std::uint32_t(row.nLag), 11);
        w.put(6, 3);
        bool bFirst = true;
        for (const Window& x : row.w) {
            w.put(std::uint32_t(x.bUsed), 1);
            if (!x.bUsed)
                continue;
            if (!bFirst) {
                w.put(x.nDelta >= 0 ? 1 : 0, 1);
                if (x.nDelta >= 0)
                    w.put(std::uint32_t(x.nDelta), 5);
            }
            bFirst = false;
        }
        const int nBits = w.nBits;
        w.put(0xFF, 8);    // what follows stays unread
        AacdecSideInfo side{};
        side.abLtpLongUsed.fill(7);
        AacdecBits b{w.bytes.data(), 0, std::uint32_t(w.nBits), std::uint32_t(w.bytes.size())};
        aacdec_read_ltp(AACDEC_EIGHT_SHORT, b, row.nMaxSfb, side);
        EXPECT_EQ(std::uint32_t(nBits), b.nPos);
        EXPECT_EQ(row.nLag, side.nLtpLag);
        EXPECT_EQ(6, side.nLtpCoef);
        bool bAny = false;
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(row.w[i].bUsed, side.abLtpShortUsed[i]) << "window " << i;
            if (row.w[i].bUsed) {
                EXPECT_EQ(row.wantLag[i], side.anLtpShortLag[i]) << "window " << i;
            }
            bAny = bAny || row.w[i].bUsed;
        }
        for (int k = 0; k < 16; ++k) {
            const int want = !bAny || k >= row.nMaxSfb ? 7 : (k < 13 ? 1 : 0);
            EXPECT_EQ(want, side.abLtpLongUsed[std::size_t(k)]) << "band " << k;
        }
    }
}

// vo-aacenc through the system's wrapper: 16 kHz mono (the microphone's format) and 44.1 kHz
// stereo, tone and sweep.
TEST_F(AacdecAccuracy, VoAacencStreamsMatchTheReferenceDecoder)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct VoCase {
        const char* szName;
        int nRate;
        int nChannels;
        int nBitRate;
    };
    for (const VoCase& c : {VoCase{"voaac_16k_mono", 16000, 1, 32000}, VoCase{"voaac_44k_stereo", 44100, 2, 128000}}) {
        SCOPED_TRACE(c.szName);
        const AacEncParams prm{c.nRate, std::int16_t(c.nChannels), c.nBitRate};
        AacEnc* h = aacenc_open(&prm);
        ASSERT_NE(nullptr, h);
        std::vector<std::uint8_t> stream;
        std::vector<std::int16_t> pcm(1024 * std::size_t(c.nChannels));
        std::vector<std::uint8_t> out(8192);
        for (int f = 0; f < 48; ++f) {
            for (int i = 0; i < 1024; ++i) {
                const double t = double(f * 1024 + i) / c.nRate;
                for (int ch = 0; ch < c.nChannels; ++ch)
                    pcm[std::size_t(i * c.nChannels + ch)] =
                        std::int16_t(12000 * std::sin(2 * M_PI * (300 + 1500 * t + 200 * ch) * t));
            }
            AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), std::uint32_t(pcm.size() * 2), out.data(), std::uint32_t(out.size())};
            aacenc_encode(h, &io);
            stream.insert(stream.end(), out.begin(), out.begin() + io.nOutLen);
        }
        aacenc_close(h);
        const std::string szFile = dir.file(std::string(c.szName) + ".aac");
        write_bytes(szFile, stream);
        const std::vector<std::int16_t> ref = ffmpeg_decode(szFile, dir.file("ref.raw"));
        const Decoded ours = decode_stream(stream);
        EXPECT_EQ(0, ours.nFailures);
        EXPECT_EQ(c.nRate, ours.nRate);
        EXPECT_EQ(c.nChannels, ours.nChannels);
        const Diff d = compare(ours.pcm, ref, ours.nChannels);
        EXPECT_GE(d.nCompared + 2048u * std::size_t(c.nChannels), ref.size());
        report(c.szName, d, ours.nFrames);
        EXPECT_LE(d.fRms, 1.0);
        EXPECT_LE(d.nMax, 4);
    }
}

}  // namespace
