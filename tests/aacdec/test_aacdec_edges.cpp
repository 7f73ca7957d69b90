// Edges of the AAC core: the ADTS header lock, AudioSpecificConfigs the decoder takes or
// refuses, empty channel pairs and silence after loud frames, intensity phase, TNS filters that
// filter nothing, and saturation. Streams come from ffmpeg's encoder or are written by hand;
// where ffmpeg's decoder is a reference the output is held to it, else to the stated behaviour.
#include "aacdec_blocks.h"
#include "aacdec_streams.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int k44k = 4;     // sampling index of 44100 Hz

// Tolerance of the accuracy tests against ffmpeg's float decoder, in 16-bit steps, for streams
// up to about half scale; the fixed-point error grows with the level (16-bit time values under
// one block exponent), so full-scale streams get nScale 2.
void expect_close(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& ref, int nChannels, int nScale = 1)
{
    const Diff d = compare(ours, ref, nChannels);
    EXPECT_EQ(ours.size(), d.nCompared);
    EXPECT_LE(d.fRms, 1.0 * nScale);
    EXPECT_LE(d.nMax, 4 * nScale);
}

std::vector<std::uint8_t> adts_stream(const std::vector<std::vector<std::uint8_t>>& blocks, int nChannels)
{
    std::vector<std::uint8_t> out;
    for (const auto& b : blocks) {
        const std::vector<std::uint8_t> f = adts_frame(b, k44k, nChannels);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Our decoding and ffmpeg's of the same ADTS bytes.
std::pair<Decoded, std::vector<std::int16_t>> decode_both(const std::vector<std::uint8_t>& adts, const TempDir& dir)
{
    const std::string szFile = dir.file("stream.aac");
    write_bytes(szFile, adts);
    return {decode_stream(adts), ffmpeg_decode(szFile, dir.file("ref.raw"))};
}

// A long-window channel whose first nBands bands carry codebook 11 at one scale factor.
IcsShape tonal(int nBands, int nGain, const std::vector<std::pair<int, int>>& values)
{
    IcsShape s;
    s.nGlobalGain = nGain;
    s.nMaxSfb = nBands;
    s.codebooks.assign(std::size_t(nBands), 11);
    s.scalefactors.assign(std::size_t(nBands), nGain);
    s.q.assign(1024, 0);
    for (auto [k, v] : values)
        s.q[std::size_t(k)] = v;
    return s;
}

class AacdecEdges : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(s_dir.ok());
        const std::string szMono = s_dir.file("mono.aac"), szPair = s_dir.file("pair.aac"), szMp4 = s_dir.file("mono.m4a");
        ASSERT_EQ("", ffmpeg({"-f", "lavfi", "-i", "sine=frequency=700:sample_rate=44100:duration=0.6", "-af", "volume=0.8", "-c:a", "aac", "-aac_pns", "0",
                              "-b:a", "96k", szMono}));
        ASSERT_EQ("", ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.7*sin(2*PI*440*t)|0.6*sin(2*PI*660*t):s=44100:d=0.6", "-c:a", "aac", "-aac_pns", "0",
                              "-aac_is", "0", "-b:a", "128k", szPair}));
        ASSERT_EQ("", ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=0.4", "-c:a", "aac", "-aac_pns", "0", "-b:a", "64k", szMp4}));
        s_mono = split_adts(read_bytes(szMono));
        s_pair = split_adts(read_bytes(szPair));
        s_track = demux_mp4(szMp4);
        s_offsets = long_band_offsets(k44k);
    }
    static inline TempDir s_dir;
    static inline std::vector<AdtsFrame> s_mono, s_pair;
    static inline RawTrack s_track;
    static inline std::vector<int> s_offsets;
};

// ---------------------------------------------------------------------------------------------
// ADTS: after more than three accepted headers the search looks for the whole fixed header of
// the last one; a refused header starts the count again. Each call gets one frame alone, as a
// caller that slides its window does.

TEST_F(AacdecEdges, AdtsLockFollowsTheLastAcceptedHeader)
{
    ASSERT_GE(s_mono.size(), 14u);
    struct Row {
        const char* szWhat;
        std::string szHeaders;  // per frame: A as encoded, B private bit set, R three channels
        std::string szWant;     // per frame: O decoded, S lost sync
    };
    const Row rows[] = {
        {"a change after four accepted headers loses sync until the old header returns", "AAAAAABBBAAA", "OOOOOOSSSOOO"},
        {"before the lock each accepted header replaces the pattern", "AABBBBBBABB", "OOOOOOOOSOO"},
        {"a refused header starts the count again", "AAARBBBBAB", "OOOSOOOOSO"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        Decoder d(1);
        std::string szGot;
        for (std::size_t f = 0; f < row.szHeaders.size(); ++f) {
            std::vector<std::uint8_t> in = adts_of(s_mono[f], s_mono[f].block);
            if (row.szHeaders[f] == 'B')
                in[2] |= 0x02;
            if (row.szHeaders[f] == 'R') {
                in[2] &= 0xFE;
                in[3] = std::uint8_t((in[3] & 0x3F) | 0xC0);
            }
            d.ext.nInputUsed = 0;
            d.ext.nInputBitsLeft = 0;
            const std::int32_t r = d.frame(in.data(), in.size());
            szGot += r == AACDEC_OK ? 'O' : (r == AACDEC_LOST_SYNC ? 'S' : '?');
            EXPECT_LE(d.ext.nInputUsed, std::int32_t(in.size()));
        }
        EXPECT_EQ(row.szWant, szGot);
    }
}

// ---------------------------------------------------------------------------------------------
// AudioSpecificConfig: every frame is 1024 samples whatever frameLengthFlag says; more than two
// channels, a core coder, a third extension flag or an explicit rate are refused.

TEST_F(AacdecEdges, AudioSpecificConfigsTakenOrRefused)
{
    ASSERT_GE(s_track.asc.size(), 2u);
    ASSERT_EQ(0x12, s_track.asc[0]);   // LC, 44100 Hz, one channel
    ASSERT_EQ(0x08, s_track.asc[1]);
    const Decoded plain = decode_raw(s_track);
    ASSERT_GT(plain.nFrames, 10);
    struct Row {
        const char* szWhat;
        std::vector<std::uint8_t> asc;
        std::int32_t nResult;
    };
    // audioObjectType 2, samplingFrequencyIndex 4, then the fields of each row.
    const Row rows[] = {
        {"frameLengthFlag 1", asc_bytes({{2, 5}, {4, 4}, {1, 4}, {1, 1}, {0, 1}, {0, 1}}), AACDEC_OK},
        {"channel configuration 3", asc_bytes({{2, 5}, {4, 4}, {3, 4}, {0, 3}}), AACDEC_INVALID_FRAME},
        {"channel configuration 7", asc_bytes({{2, 5}, {4, 4}, {7, 4}, {0, 3}}), AACDEC_INVALID_FRAME},
        {"dependsOnCoreCoder", asc_bytes({{2, 5}, {4, 4}, {1, 4}, {0, 1}, {1, 1}, {0, 14}, {0, 1}}), AACDEC_INVALID_FRAME},
        {"extensionFlag3", asc_bytes({{2, 5}, {4, 4}, {1, 4}, {0, 1}, {0, 1}, {1, 1}, {1, 1}}), AACDEC_INVALID_FRAME},
        {"explicit sampling rate", asc_bytes({{2, 5}, {15, 4}, {44100, 24}, {1, 4}, {0, 3}}), AACDEC_INVALID_FRAME},
        {"cut after the sampling index", {0x12}, AACDEC_INCOMPLETE_FRAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        Decoder d(1);
        d.ext.pInput = row.asc.data();
        d.ext.nInputBytes = std::int32_t(row.asc.size());
        EXPECT_EQ(row.nResult, aacdec_config(&d.ext, d.dec()));
        EXPECT_LE(d.ext.nInputUsed, std::int32_t(row.asc.size()));
        if (row.nResult != AACDEC_OK)
            continue;
        EXPECT_EQ(1024, d.ext.nFrameLength);
        EXPECT_EQ(44100, d.ext.nSampleRate);
        const Decoded got = decode_raw({row.asc, s_track.blocks});
        EXPECT_EQ(0, got.nFailures);
        EXPECT_TRUE(plain.pcm == got.pcm);
    }
}

// ---------------------------------------------------------------------------------------------
// Empty frames after loud ones: the first gives the decaying overlap (as ffmpeg's decoder does),
// the next ones exact zeros, whether the channels are empty by max_sfb 0 or by codebook 0.

TEST_F(AacdecEdges, SilentFramesAfterLoudOnesDecayThenStayZero)
{
    ASSERT_GE(s_mono.size(), 12u);
    ASSERT_GE(s_pair.size(), 12u);
    const int nBands = int(s_offsets.size()) - 1;
    IcsShape empty;
    IcsShape zeros;
    zeros.nMaxSfb = nBands;
    zeros.codebooks.assign(std::size_t(nBands), 0);
    zeros.scalefactors.assign(std::size_t(nBands), 0);
    struct Row {
        const char* szWhat;
        int nChannels;
        std::vector<std::uint8_t> block;
    };
    const std::vector<Row> rows = {
        {"pair with a common window of max_sfb 0", 2, cpe_block(empty, empty, s_offsets, true)},
        {"pair of max_sfb 0 with M/S on all bands", 2, cpe_block(empty, empty, s_offsets, true, 2)},
        {"pair of max_sfb 0 with M/S per band (no flags)", 2, cpe_block(empty, empty, s_offsets, true, 1)},
        {"pair of max_sfb 0 with windows of their own", 2, cpe_block(empty, empty, s_offsets, false)},
        {"pair with codebook 0 in every band", 2, cpe_block(zeros, zeros, s_offsets, true)},
        {"single channel of max_sfb 0", 1, sce_block(empty, s_offsets)},
        {"single channel with codebook 0 in every band", 1, sce_block(zeros, s_offsets)},
    };
    const std::size_t nLoud = 8;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        const std::vector<AdtsFrame>& loud = row.nChannels == 2 ? s_pair : s_mono;
        std::vector<std::uint8_t> adts;
        for (std::size_t f = 0; f < nLoud + 3; ++f) {
            const std::vector<std::uint8_t> a = adts_of(loud[std::min(f, nLoud - 1)], f < nLoud ? loud[f].block : row.block);
            adts.insert(adts.end(), a.begin(), a.end());
        }
        const auto [ours, ref] = decode_both(adts, s_dir);
        ASSERT_EQ(0, ours.nFailures);
        ASSERT_EQ(int(nLoud + 3), ours.nFrames);
        const std::size_t nFrame = 1024 * std::size_t(row.nChannels);
        ASSERT_GE(ref.size(), (nLoud + 1) * nFrame);
        // The last loud frame and the decay against the reference.
        const std::vector<std::int16_t> tail(ours.pcm.begin() + long((nLoud - 1) * nFrame), ours.pcm.begin() + long((nLoud + 1) * nFrame));
        const std::vector<std::int16_t> refTail(ref.begin() + long((nLoud - 1) * nFrame), ref.begin() + long((nLoud + 1) * nFrame));
        expect_close(tail, refTail, row.nChannels);
        int nDecay = 0;
        for (std::size_t i = nLoud * nFrame; i < (nLoud + 1) * nFrame; ++i)
            nDecay = std::max(nDecay, std::abs(int(ours.pcm[i])));
        EXPECT_GT(nDecay, 1000);
        for (std::size_t i = (nLoud + 1) * nFrame; i < ours.pcm.size(); ++i)
            ASSERT_EQ(0, ours.pcm[i]) << "sample " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Intensity stereo: codebook 15 is in phase and 14 out of phase; a set M/S flag inverts this
// only under ms_mask_present 1 (ms_mask_present 2 sets the flags but inverts nothing). The
// right channel is then the left one times +-2^(-position/4). ffmpeg's decoder agrees except
// under ms_mask_present 2, where it inverts too: those rows are held to the rule alone.

TEST_F(AacdecEdges, IntensityPhaseFollowsCodebookAndMsMask)
{
    struct Row {
        const char* szWhat;
        int nMsPresent;
        int nFlag;
        int nCodebook;
        int nPosition;
        int nSign;
    };
    const Row rows[] = {
        {"codebook 15 without M/S", 0, 0, 15, 0, +1},
        {"codebook 14 without M/S", 0, 0, 14, 0, -1},
        {"codebook 14 under a set M/S flag", 1, 1, 14, 0, +1},
        {"codebook 15 under a set M/S flag", 1, 1, 15, 0, -1},
        {"codebook 14 under a clear M/S flag", 1, 0, 14, 0, -1},
        {"codebook 14 with M/S on all bands", 2, 1, 14, 0, -1},
        {"codebook 15 with M/S on all bands", 2, 1, 15, 0, +1},
        {"codebook 15 at position 4 (half the level)", 0, 0, 15, 4, +1},
    };
    const int nBands = 20;
    const IcsShape left = tonal(nBands, 162, {{10, 12}, {11, -7}, {45, 9}, {100, 20}, {101, 5}, {126, -3}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        IcsShape right;
        right.nGlobalGain = 162;
        right.nMaxSfb = nBands;
        right.codebooks.assign(std::size_t(nBands), row.nCodebook);
        right.scalefactors.assign(std::size_t(nBands), row.nPosition);
        const std::vector<std::uint8_t> blk = cpe_block(left, right, s_offsets, true, row.nMsPresent, std::vector<int>(std::size_t(nBands), row.nFlag));
        const auto [ours, ref] = decode_both(adts_stream({blk, blk, blk}, 2), s_dir);
        ASSERT_EQ(3, ours.nFrames);
        const double fRatio = row.nSign * std::pow(2.0, -row.nPosition / 4.0);
        int nPeak = 0;
        double fWorst = 0;
        for (std::size_t i = 0; i + 1 < ours.pcm.size(); i += 2) {
            nPeak = std::max(nPeak, std::abs(int(ours.pcm[i])));
            fWorst = std::max(fWorst, std::fabs(ours.pcm[i + 1] - fRatio * ours.pcm[i]));
        }
        EXPECT_GT(nPeak, 2000);
        EXPECT_LE(fWorst, 2.0);
        if (row.nMsPresent != 2) {
            expect_close(ours.pcm, ref, 2);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// M/S over a silent right band: both channels are the left band, however the silence is coded.
// Zeros coded under a large scale factor carry a coarse q-format; the sum and difference would
// take the left band down to it (and the left channel's common q-format with it).

TEST_F(AacdecEdges, MsOverASilentRightBandGivesTheLeftBandTwice)
{
    struct Row {
        const char* szWhat;
        int nCodebook;
        int nScaleFactor;
    };
    const Row rows[] = {
        {"codebook 0", 0, 100},
        {"zeros under the left band's scale factor", 11, 170},
        {"zeros under scale factor 255", 11, 255},
    };
    const int nBands = 20;
    const IcsShape left = tonal(nBands, 170, {{10, 12}, {11, -7}, {45, 9}, {100, 20}, {101, 5}, {126, -3}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        IcsShape right;
        right.nGlobalGain = row.nScaleFactor;
        right.nMaxSfb = nBands;
        right.codebooks.assign(std::size_t(nBands), row.nCodebook);
        right.scalefactors.assign(std::size_t(nBands), row.nScaleFactor);
        right.q.assign(1024, 0);
        const std::vector<std::uint8_t> blk = cpe_block(left, right, s_offsets, true, 2);
        const auto [ours, ref] = decode_both(adts_stream({blk, blk, blk}, 2), s_dir);
        ASSERT_EQ(3, ours.nFrames);
        int nPeak = 0;
        for (std::size_t i = 0; i + 1 < ours.pcm.size(); i += 2) {
            nPeak = std::max(nPeak, std::abs(int(ours.pcm[i])));
            ASSERT_EQ(ours.pcm[i], ours.pcm[i + 1]) << "sample " << i / 2;
        }
        EXPECT_GT(nPeak, 4000);
        expect_close(ours.pcm, ref, 2);
    }
}

// ---------------------------------------------------------------------------------------------
// TNS: order 0, no filters, or a filter whose start and end coefficient are equal change
// nothing; a real filter (the control) changes the output, as ffmpeg's decoder does.

TEST_F(AacdecEdges, TnsFiltersThatFilterNothing)
{
    const int nBands = 20;
    std::vector<std::pair<int, int>> values;
    for (int k = 0; k < s_offsets[std::size_t(nBands)]; ++k)
        values.push_back({k, (k * 7) % 11 - 5});
    const IcsShape plain = tonal(nBands, 150, values);
    const auto [base, baseRef] = decode_both(adts_stream({sce_block(plain, s_offsets), sce_block(plain, s_offsets)}, 1), s_dir);
    ASSERT_EQ(2, base.nFrames);
    struct Row {
        const char* szWhat;
        std::vector<TnsFilter> filters;
        bool bSame;
    };
    // A filter's length counts down from the top of all 49 bands, max_sfb or not.
    const int nTop = int(s_offsets.size()) - 1;
    const Row rows[] = {
        {"order 0 over the coded bands", {{nTop, 0, 0, 0, {}}}, true},
        {"no filter", {}, true},
        {"a filter of length 0", {{0, 4, 0, 0, {3, -2, 1, -1}}}, true},
        {"a filter above max_sfb (start and end coefficient equal)", {{12, 4, 0, 0, {5, -3, 2, -1}}}, true},
        {"order 0 below a filter of length 0", {{0, 3, 1, 0, {2, 2, -3}}, {nTop, 0, 0, 0, {}}}, true},
        {"order 4 over bands 8 to 20", {{nTop - 8, 4, 0, 0, {5, -3, 2, -1}}}, false},
        {"order 3 downwards, compressed, over bands 10 to 20", {{nTop - 10, 3, 1, 1, {3, -2, 1}}}, false},
        {"a length beyond the top band starts at band 0", {{63, 2, 0, 0, {-4, 6}}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szWhat);
        IcsShape s = plain;
        s.bTns = true;
        s.tns = row.filters;
        const auto [ours, ref] = decode_both(adts_stream({sce_block(s, s_offsets), sce_block(s, s_offsets)}, 1), s_dir);
        ASSERT_EQ(2, ours.nFrames);
        EXPECT_EQ(row.bSame, ours.pcm == base.pcm);
        expect_close(ours.pcm, ref, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Saturation: an encoded square wave at full scale clips where ffmpeg's decoder clips, and a
// block raised by 2^k (scale factors + 4k) gives +32767 or -32768 with the sign of the unraised
// block wherever that one times 2^k leaves the 16-bit range, up to absurd gains; the overlap it
// leaves saturates the same way and the frame after is silent.

TEST_F(AacdecEdges, FullScaleAndOverdriveSaturateWithoutWrapping)
{
    {
        SCOPED_TRACE("full-scale square wave");
        const std::string szFile = s_dir.file("square.aac");
        ASSERT_EQ("", ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.99*sgn(sin(2*PI*220*t)):s=44100:d=0.5", "-c:a", "aac", "-aac_pns", "0", "-b:a", "128k", szFile}));
        const Decoded ours = decode_stream(read_bytes(szFile));
        const std::vector<std::int16_t> ref = ffmpeg_decode(szFile, s_dir.file("ref.raw"));
        EXPECT_EQ(0, ours.nFailures);
        expect_close(ours.pcm, ref, 1, 2);
        int nTop = 0, nBottom = 0;
        for (std::int16_t v : ours.pcm) {
            nTop += v == 32767;
            nBottom += v == -32768;
        }
        EXPECT_GT(nTop, 0);
        EXPECT_GT(nBottom, 0);
    }
    std::vector<std::pair<int, int>> values;
    for (int k = 4; k < 60; k += 3)
        values.push_back({k, (k % 5) - 2 + (k % 2 ? 9 : -7)});
    const int nBands = 16, nGain = 162;
    const IcsShape quiet = tonal(nBands, nGain, values);
    const std::vector<std::uint8_t> silent = sce_block(IcsShape{}, s_offsets);
    const std::vector<std::uint8_t> asc = {0x12, 0x08};
    const Decoded q = decode_raw({asc, {sce_block(quiet, s_offsets), silent, silent}});
    ASSERT_EQ(3, q.nFrames);
    int nPeak = 0;
    for (std::int16_t v : q.pcm)
        nPeak = std::max(nPeak, std::abs(int(v)));
    ASSERT_GT(nPeak, 8192);
    ASSERT_LT(nPeak, 16384);
    for (const int k : {2, 4, 10, 23}) {
        SCOPED_TRACE("raised by 2^" + std::to_string(k));
        IcsShape loud = quiet;
        loud.nGlobalGain += 4 * k;
        loud.scalefactors.assign(std::size_t(nBands), loud.nGlobalGain);
        const Decoded l = decode_raw({asc, {sce_block(loud, s_offsets), silent, silent}});
        ASSERT_EQ(3, l.nFrames);
        const double fGain = std::ldexp(1.0, k);
        int nSaturated = 0;
        for (std::size_t i = 0; i < 2048; ++i) {
            // Both decodings round and carry a few steps of fixed-point error.
            const double x = q.pcm[i] * fGain;
            if (std::fabs(x) >= 32768 + 3 * fGain) {
                ASSERT_EQ(x > 0 ? 32767 : -32768, l.pcm[i]) << "sample " << i;
                ++nSaturated;
            } else if (std::fabs(x) < 32000) {
                ASSERT_LE(std::fabs(l.pcm[i] - x), 3 * fGain + 4) << "sample " << i;
            }
        }
        EXPECT_GT(nSaturated, 0);
        for (std::size_t i = 2048; i < 3072; ++i)
            ASSERT_EQ(0, l.pcm[i]);
    }
}

}  // namespace
