// The decoder against ffmpeg's own AAC decoder on streams that ffmpeg's native encoder and the
// system's vo-aacenc wrapper make at test time: LC and LTP, mono and stereo, 8 to 48 kHz, ADTS,
// MP4 (AudioSpecificConfig and raw blocks) and ADIF. Prints the RMS and largest difference in
// 16-bit steps per stream.
#include "aac_enc.h"
#include "aacdec_streams.h"
#include "oballoc.h"

#include <gtest/gtest.h>

#include <cstdio>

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

std::vector<Case> cases()
{
    const std::vector<std::string> lcPlain = {"-c:a", "aac", "-aac_pns", "0"};
    auto enc = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = lcPlain;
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
