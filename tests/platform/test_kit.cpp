// The simulated co-processor end to end: MJPEG frames made here go in on the bits-out link,
// H.264 comes back on the bits-in link and is decoded here again.
#include "kit_internal.h"
#include "kit_chain.h"
#include "link.h"
#include "osa.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}
#include <png.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Colour {
    std::uint8_t y, u, v;
};

// Full-range BT.601, as the JPEG pictures carry it.
std::array<double, 3> to_rgb(Colour c) {
    // Chroma is centred on 128 and the result is not clamped; kOrange {120, 90, 180} gives u = -38
    // and v = 52, so R = 120 + 72.9 = 192.9, G = 120 + 13.1 - 37.1 = 95.9 and B = 120 - 67.3 =
    // 52.7.
    const double y = c.y, u = c.u - 128.0, v = c.v - 128.0;
    return {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
}

// Left half colour a, right half colour b; nNoise adds random luma so the encoder has work.
Bytes make_jpeg(int w, int h, AVPixelFormat fmt, Colour a, Colour b, int nNoise = 0, unsigned nSeed = 1) {
    // A fresh MJPEG encoder is built and freed on each call, so every call makes one independent
    // JPEG.
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = fmt;
    ctx->time_base = {1, 30};
    // A fixed quantiser instead of a bit-rate target: global_quality is a lambda, so FF_QP2LAMBDA
    // * 3 means quantiser 3.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * 3;
    // Standard tables, so that they can be stripped as a UVC camera leaves them out.
    av_opt_set(ctx->priv_data, "huffman", "default", 0);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    av_frame_get_buffer(f, 0);
    // The frame carries the same lambda, because in qscale mode the encoder reads the quantiser
    // from the frame.
    f->quality = ctx->global_quality;
    std::mt19937 rng(nSeed);
    // Chroma is half width for both 4:2:2 and 4:2:0, and half height only for 4:2:0; 640x480 4:2:2
    // gives 320x480 chroma, and 1920x1080 4:2:0 gives 960x540.
    const int cw = w / 2;
    const int ch = fmt == AV_PIX_FMT_YUVJ420P ? h / 2 : h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = x < w / 2 ? a.y : b.y;
            // rng() % (2n + 1) - n is an offset in -n..n; with nNoise = 4 that is -4..4, clamped
            // to 0..255. The fixed seed makes each frame repeatable.
            if (nNoise > 0) v = std::clamp(v + static_cast<int>(rng() % (2 * nNoise + 1)) - nNoise, 0, 255);
            f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(v);
        }
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // The chroma split at cw / 2 falls at the same picture column as the luma split at w /
            // 2.
            f->data[1][y * f->linesize[1] + x] = x < cw / 2 ? a.u : b.u;
            f->data[2][y * f->linesize[2] + x] = x < cw / 2 ? a.v : b.v;
        }
    AVPacket* pkt = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(ctx, f), 0);
    // MJPEG is intra-only, so one frame sent yields its packet at once, without a flush.
    EXPECT_EQ(avcodec_receive_packet(ctx, pkt), 0);
    Bytes out(pkt->data, pkt->data + pkt->size);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

// UVC cameras send JPEGs without Huffman tables.
Bytes strip_dht(const Bytes& in) {
    // The two-byte start-of-image marker is kept, then marker segments are walked until
    // start-of-scan (0xDA), a byte that is not 0xFF, or fewer than four bytes remain.
    Bytes out(in.begin(), in.begin() + 2);
    std::size_t i = 2;
    while (i + 4 <= in.size() && in[i] == 0xFF && in[i + 1] != 0xDA) {
        // The length is big-endian and counts itself but not the marker; FF C4 00 1F makes a 0x1F
        // + 2 = 33-byte segment.
        const std::size_t len = (in[i + 2] << 8 | in[i + 3]) + 2u;
        // Only segments of type 0xC4 are dropped. All others are copied, and everything from the
        // scan on is copied verbatim.
        if (in[i + 1] != 0xC4) out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + len));
        i += len;
    }
    out.insert(out.end(), in.begin() + static_cast<long>(i), in.end());
    return out;
}

std::atomic<int> g_nNotified{0};
void on_new_data(void* pArg) {
    // The argument must be the counter that build_chain registers with the callback.
    EXPECT_EQ(pArg, &g_nNotified);
    ++g_nNotified;
}

struct Chain {
    std::uint32_t nWidth, nHeight, nFps, nBitRate;
    // Chains built without a display standard show on 1080p60.
    std::uint32_t nDisplayStd = VSYS_STD_1080P_60;
};

// Brings the chain up the way the system does.
void build_chain(const Chain& c) {
    // on_new_data and its argument are registered so g_nNotified counts the kit's notifications.
    kit_build_test_chain({c.nWidth, c.nHeight, c.nFps, c.nBitRate, c.nDisplayStd, on_new_data, &g_nNotified});
}

struct Encoded {
    Bytes data;
    bool bKey;
    // The record is copied while the buffer is held, so its timestamps and sizes stay readable
    // after the buffer is returned.
    Bitstream_Buf buf;   // a copy of the kit's record
};

// Puts one frame on the bits-out link as the camera thread does.
void put_frame(const Bytes& jpeg, std::uint32_t nMinSize, std::uint64_t nTimeMs, std::uint32_t nChannel = 0) {
    Bitstream_BufList list;
    IpcBitsOutBufReq req{1, nMinSize};
    // The link hands out an empty list when no buffer is free, so the request is retried: up to
    // 1000 times with 3 ms pauses, about 3 s.
    for (int i = 0; i < 1000 && list.nNumBufs == 0; ++i) {
        ASSERT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &list, &req), 0);
        if (list.nNumBufs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // A failed ASSERT here returns only from put_frame; the caller goes on and sees the missing
    // output.
    ASSERT_EQ(list.nNumBufs, 1u);
    Bitstream_Buf* b = list.apBufs[0];
    ASSERT_GE(b->nBufSize, jpeg.size());
    std::memcpy(b->pAddr, jpeg.data(), jpeg.size());
    b->nChannelNum = nChannel;
    b->nFillLength = static_cast<std::uint32_t>(jpeg.size());
    // Every JPEG is intra-coded, so each input buffer is marked as a key frame.
    b->bIsKeyFrame = 1;
    // The millisecond time is split into two 32-bit words; 1'700'000'000'000 becomes upper 395 and
    // lower 3'487'918'080.
    b->nUpperTimeStamp = static_cast<std::uint32_t>(nTimeMs >> 32);
    b->nLowerTimeStamp = static_cast<std::uint32_t>(nTimeMs);
    ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &list), 0);
}

// Takes everything waiting on the bits-in link, waiting up to 10 s for at least nWant buffers.
std::vector<Encoded> take_encoded(std::size_t nWant) {
    std::vector<Encoded> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // It stops after 10 s even if fewer than nWant have come, so callers check the count. It can
    // return more than nWant if a fetch brought several.
    while (got.size() < nWant && std::chrono::steady_clock::now() < until) {
        Bitstream_BufList list;
        EXPECT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(LINK_ID_BITS_IN, &list), 0);
        for (std::uint32_t i = 0; i < list.nNumBufs; ++i) {
            const Bitstream_Buf* b = list.apBufs[i];
            // The payload is copied before the list is put back, since the buffers return to the
            // link right after.
            got.push_back({Bytes(b->pAddr, b->pAddr + b->nFillLength), b->bIsKeyFrame != 0, *b});
        }
        if (list.nNumBufs > 0) EXPECT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(LINK_ID_BITS_IN, &list), 0);
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

// Settles a frame that produces no output: waits until the co-processor has given its buffer back.
void wait_idle(std::uint64_t nFramesIn) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const KitStats s = kit_get_stats();
        // Idle means every frame fed in has left as decoded, bad or dropped-idle. On a 10 s
        // timeout it returns without failing.
        if (s.nFramesIn >= nFramesIn && s.nFramesDecoded + s.nBadFrames + s.nDroppedIdle >= nFramesIn) {
            // A further 20 ms passes before returning once the counts match.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// NAL unit types of one buffer; false when a unit is not behind a 4-byte start code.
bool nal_types(const Bytes& d, std::vector<int>* pTypes) {
    // The buffer must open with 00 00 00 01 and hold at least one header byte after it.
    if (d.size() < 5 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return false;
    for (std::size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A three-byte start code anywhere makes the whole buffer fail.
            if (i == 0 || d[i - 1] != 0) return false;
            // The type is the low five bits of the NAL header; 0x67 gives 7 (sequence parameters),
            // 0x68 gives 8 (picture parameters), 0x65 gives 5 (IDR slice) and 0x41 gives 1
            // (non-IDR slice).
            pTypes->push_back(d[i + 3] & 0x1F);
        }
    }
    return true;
}

struct Decoded {
    int nFrames = 0;
    int nWidth = 0, nHeight = 0;
    // It is taken from the last decoded frame only, because drain overwrites it on each frame.
    double fMeanLeftY = 0;
};

Decoded decode_h264(const std::vector<Encoded>& units) {
    Decoded r;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            ++r.nFrames;
            r.nWidth = f->width;
            r.nHeight = f->height;
            double sum = 0;
            for (int y = 0; y < f->height; ++y)
                for (int x = 0; x < f->width / 4; ++x) sum += f->data[0][y * f->linesize[0] + x];
            r.fMeanLeftY = sum / (f->height * (f->width / 4));
        }
    };
    for (const auto& u : units) {
        Bytes padded = u.data;
        // libavcodec may read past the end of the input, so the copy gets zeroed padding.
        // pkt->size still gives only the real length.
        padded.resize(u.data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        pkt->data = padded.data();
        pkt->size = static_cast<int>(u.data.size());
        EXPECT_GE(avcodec_send_packet(ctx, pkt), 0);
        drain();
    }
    // A null packet flushes the decoder, so frames it still holds come out and are counted.
    avcodec_send_packet(ctx, nullptr);
    drain();
    // pkt->data points into the local vector and the packet owns no buffer, so it is cleared
    // before the packet is freed.
    pkt->data = nullptr;
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return r;
}

struct Png {
    std::uint32_t w = 0, h = 0;
    Bytes rgb;
    // This is the mean over all rows and columns [x0, x1) of packed RGB with stride w * 3. It
    // needs x0 < x1 and x1 <= w.
    std::array<double, 3> mean(std::uint32_t x0, std::uint32_t x1) const {
        std::array<double, 3> s{};
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c) s[c] += rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c];
        for (auto& v : s) v /= static_cast<double>(h) * (x1 - x0);
        return s;
    }
};

Png read_png(const std::string& file) {
    Png p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    // On any failure w stays 0, which callers take as "no picture yet".
    if (png_image_begin_read_from_file(&img, file.c_str()) == 0) return p;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr) == 0) return p;
    p.w = img.width;
    p.h = img.height;
    return p;
}

class KitTest : public ::testing::Test {
protected:
    // The kit state and the global counter outlive a test, so both are reset before each test, and
    // the kit again after it.
    void SetUp() override {
        kit_reset();
        g_nNotified = 0;
    }
    void TearDown() override { kit_reset(); }
    // read_png reaches kit files through board.path(), and request files are written with
    // board.write().
    TestBoard board;
};

// In RGB kOrange is about (193, 96, 53) and kTeal about (83, 173, 207).
constexpr Colour kOrange{120, 90, 180};
constexpr Colour kTeal{150, 160, 80};

struct StreamCase {
    int w, h;
    AVPixelFormat fmt;
    bool bStripTables;
    std::uint32_t nFps;
};

TEST_F(KitTest, MjpegInH264OutWithKeyFramesEverySecond) {
    // VGA 4:2:2 at 30 fps keeps its Huffman tables; 1080p 4:2:0 at 10 fps has them stripped, like
    // a UVC camera's frames.
    const std::array<StreamCase, 2> cases{{{640, 480, AV_PIX_FMT_YUVJ422P, false, 30},
                                           {1920, 1080, AV_PIX_FMT_YUVJ420P, true, 10}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // SetUp runs once per test, so each case resets the kit itself before building its chain.
        kit_reset();
        g_nNotified = 0;
        build_chain({static_cast<std::uint32_t>(c.w), static_cast<std::uint32_t>(c.h), c.nFps, 4000000});
        // 2 * nFps + 1 frames span three key frames: 61 frames at 30 fps give keys at 0, 30 and
        // 60, and 21 at 10 fps give keys at 0, 10 and 20.
        const int nFrames = static_cast<int>(2 * c.nFps + 1);
        std::vector<Encoded> units;
        std::vector<std::uint32_t> taken;  // the kit's clock once each unit was out
        for (int i = 0; i < nFrames; ++i) {
            Colour a = kOrange;
            // The left luma rises by 2 per frame, so the decoded last frame shows which frame came
            // last: 180 for 61 frames, 100 for 21.
            a.y = static_cast<std::uint8_t>(60 + 2 * i);
            Bytes jpeg = make_jpeg(c.w, c.h, c.fmt, a, kTeal, 4, static_cast<unsigned>(i));
            if (c.bStripTables) jpeg = strip_dht(jpeg);
            put_frame(jpeg, static_cast<std::uint32_t>(c.w * c.h), 1'700'000'000'000ull + 33u * i);
            // One frame in, one unit out, in lockstep, so units[i] belongs to frame i. The kit's
            // clock is read right after each arrives.
            auto got = take_encoded(1);
            ASSERT_EQ(got.size(), 1u) << "frame " << i;
            taken.push_back(OSA_getCurTimeInMsec());
            units.push_back(std::move(got[0]));
        }
        for (int i = 0; i < nFrames; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Encoded& u = units[i];
            std::vector<int> types;
            ASSERT_TRUE(nal_types(u.data, &types));
            // A key frame is expected every nFps frames, which is once per second of input.
            const bool bKey = i % static_cast<int>(c.nFps) == 0;
            EXPECT_EQ(u.bKey, bKey);
            ASSERT_GE(types.size(), bKey ? 3u : 1u);
            if (bKey) {
                // A key unit must open with sequence parameters, picture parameters and then the
                // IDR slice.
                EXPECT_EQ(types[0], 7);
                EXPECT_EQ(types[1], 8);
                EXPECT_EQ(types[2], 5);
            } else {
                EXPECT_EQ(types[0], 1);
            }
            // Only slices and parameter sets may appear in any unit.
            for (int t : types) EXPECT_TRUE(t == 1 || t == 5 || t == 7 || t == 8) << "NAL type " << t;
            const std::uint64_t nTime = std::uint64_t{u.buf.nUpperTimeStamp} << 32 | u.buf.nLowerTimeStamp;
            // The input timestamp must come back unchanged, both 32-bit words.
            EXPECT_EQ(nTime, 1'700'000'000'000ull + 33u * i);
            EXPECT_EQ(u.buf.nChannelNum, 0u);
            EXPECT_EQ(u.buf.nFrameWidth, static_cast<std::uint32_t>(c.w));
            EXPECT_EQ(u.buf.nFrameHeight, static_cast<std::uint32_t>(c.h));
            // Both on the kit's millisecond clock: captured, then encoded, then handed out.
            EXPECT_LE(u.buf.nEncodeTimeStamp - u.buf.nCaptureTimeStamp, taken[i] - u.buf.nCaptureTimeStamp);
        }
        const Decoded d = decode_h264(units);
        // Every unit must decode to one frame, including those the decoder held until the flush.
        EXPECT_EQ(d.nFrames, nFrames);
        EXPECT_EQ(d.nWidth, c.w);
        EXPECT_EQ(d.nHeight, c.h);
        // The last frame's left half had luma 60 + 2 * (nFrames - 1).
        EXPECT_NEAR(d.fMeanLeftY, 60 + 2 * (nFrames - 1), 6);
        // The kit notifies once per encoded unit.
        EXPECT_EQ(g_nNotified.load(), nFrames);
        const KitStats s = kit_get_stats();
        EXPECT_EQ(s.nBadFrames, 0u);
        // After lockstep fetching, neither link may still be holding a buffer.
        EXPECT_EQ(s.nBitsInHeld, 0u);
        EXPECT_EQ(s.nBitsOutHeld, 0u);
        EXPECT_EQ(kit_fault_count(), 0u);
    }
}

TEST_F(KitTest, RateAndQuantiserCommandsChangeTheOutput) {
    build_chain({640, 480, 30, 5000000});
    // Bytes of the second half of a one-second run (after the rate control settled) and
    // whether the run opened with a key frame.
    auto run = [&](unsigned nSeed, bool* pFirstKey) {
        std::uint64_t nBytes = 0;
        for (int i = 0; i < 60; ++i) {
            put_frame(make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal, 12, nSeed + i), 640 * 480, 0);
            const auto got = take_encoded(1);
            EXPECT_EQ(got.size(), 1u);
            if (got.empty()) continue;
            // pFirstKey is written only if frame 0 came out.
            if (i == 0) *pFirstKey = got[0].bKey;
            if (i >= 30) nBytes += got[0].data.size();
        }
        return nBytes;
    };
    bool bKey = false;
    const std::uint64_t nHigh = run(100, &bKey);
    // At a 5 Mbit/s target the settled rate must exceed 3 Mbit/s.
    EXPECT_GT(nHigh * 8, 3'000'000u);

    // The bit rate changes in place.
    EncBitRatePrm rate{0, 1000000};
    ASSERT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, sizeof rate, 1), 0);
    const std::uint64_t nLow = run(200, &bKey);
    // At a 1 Mbit/s target it must stay under 1.6 Mbit/s and under half the earlier run.
    EXPECT_LT(nLow * 8, 1'600'000u);
    EXPECT_LT(nLow * 2, nHigh);
    EXPECT_EQ(kit_get_stats().nBitRate, 1000000u);

    // A quantiser floor of 40 at 5 Mbit/s keeps the rate far below 5 Mbit/s; the new range
    // restarts the stream with a key frame.
    rate.nBitRate = 5000000;
    ASSERT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, sizeof rate, 1), 0);
    // The second and third fields are the quantiser minimum and maximum (here 40 and 51), as the
    // minimum-above-maximum case in test_kit_mem.cpp shows.
    EncQpPrm qp{0, 40, 51, 45};
    ASSERT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_QP_I, &qp, sizeof qp, 1), 0);
    ASSERT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_QP_P, &qp, sizeof qp, 1), 0);
    // bKey is reset so only this run's first unit decides it.
    bKey = false;
    const std::uint64_t nCoarse = run(300, &bKey);
    EXPECT_TRUE(bKey);
    // With the floor at 40 the output must be under a third of the unconstrained 5 Mbit/s run.
    EXPECT_LT(nCoarse * 3, nHigh);
    EXPECT_EQ(kit_get_stats().nQpMin, 40u);
    EXPECT_EQ(kit_fault_count(), 0u);
}

TEST_F(KitTest, CorruptJpegIsCountedAndDropped) {
    build_chain({640, 480, 30, 2000000});
    Bytes bad(5000, 0x5A);
    // 5000 bytes of filler framed by the start-of-image and end-of-image markers, so it looks like
    // a JPEG only at its ends.
    bad[0] = 0xFF, bad[1] = 0xD8, bad[bad.size() - 2] = 0xFF, bad[bad.size() - 1] = 0xD9;
    put_frame(bad, 640 * 480, 0);
    // A bad frame gives no output to wait for, so the test waits for the kit to account for it
    // instead.
    wait_idle(1);
    Bytes cut = make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal);
    // Cutting the file to a third loses most of the scan and the end marker.
    cut.resize(cut.size() / 3);
    put_frame(cut, 640 * 480, 0);
    wait_idle(2);
    EXPECT_TRUE(take_encoded(0).empty());
    KitStats s = kit_get_stats();
    EXPECT_EQ(s.nBadFrames, 2u);
    EXPECT_EQ(s.nFramesEncoded, 0u);
    EXPECT_EQ(s.nBitsOutHeld, 0u);
    // A still picture on channel 2 is shown, not encoded; the next camera frame is encoded.
    put_frame(make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal), 640 * 480, 0, 2);
    wait_idle(3);
    EXPECT_TRUE(take_encoded(0).empty());
    put_frame(make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal), 640 * 480, 0);
    const auto got = take_encoded(1);
    ASSERT_EQ(got.size(), 1u);
    // The first frame encoded after the failures opens with a key frame.
    EXPECT_TRUE(got[0].bKey);
    s = kit_get_stats();
    EXPECT_EQ(s.nBadFrames, 2u);
    // Two frames were decoded, the still and the camera frame; the two bad ones were not.
    EXPECT_EQ(s.nFramesDecoded, 2u);
    EXPECT_EQ(kit_fault_count(), 0u);
}

TEST_F(KitTest, NoFreeBitsInBufferDropsTheFrame) {
    build_chain({640, 480, 30, 2000000});
    const Bytes jpeg = make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal);
    // Hold every encoded buffer the link has.
    std::vector<Bitstream_BufList> held;
    // The lists are fetched but never put back, so bits-in buffers pile up until none is free.
    for (int i = 0; i < 40; ++i) {
        put_frame(jpeg, 640 * 480, 0);
        wait_idle(static_cast<std::uint64_t>(i + 1));
        Bitstream_BufList list;
        ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(LINK_ID_BITS_IN, &list), 0);
        if (list.nNumBufs > 0) held.push_back(list);
    }
    KitStats s = kit_get_stats();
    // Of 40 frames, 32 fit the link's bits-in buffers and the other 8 are dropped: 32 + 8 = 40.
    EXPECT_EQ(s.nFramesEncoded, 32u);
    EXPECT_EQ(s.nDroppedNoBuf, 8u);
    EXPECT_EQ(s.nBitsInHeld, 32u);
    EXPECT_EQ(s.nBitsOutHeld, 0u);
    // Returning every held list frees the link, so the next frame is encoded again.
    for (auto& list : held) ASSERT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(LINK_ID_BITS_IN, &list), 0);
    put_frame(jpeg, 640 * 480, 0);
    EXPECT_EQ(take_encoded(1).size(), 1u);
    EXPECT_EQ(kit_get_stats().nBitsInHeld, 0u);
    EXPECT_EQ(kit_fault_count(), 0u);
}

TEST_F(KitTest, DisplayedPictureIsTheInputScaledToTheHdmiMode) {
    // The 640x480 input goes to a 1280x720 display.
    build_chain({640, 480, 30, 2000000, VSYS_STD_720P_60});
    EXPECT_EQ(kit_save_display_png("/tmp/shot.png"), -1);   // nothing shown yet
    put_frame(strip_dht(make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal)), 640 * 480, 0);
    ASSERT_EQ(take_encoded(1).size(), 1u);
    ASSERT_EQ(kit_save_display_png("/tmp/shot.png"), 0);
    const Png p = read_png(board.path("/tmp/shot.png"));
    ASSERT_EQ(p.w, 1280u);
    ASSERT_EQ(p.h, 720u);
    // The 80 columns around the split at x = 640 are skipped, because scaling and chroma
    // subsampling blend the two colours there.
    const auto left = p.mean(0, 600);
    const auto right = p.mean(680, 1280);
    const auto wantLeft = to_rgb(kOrange);
    const auto wantRight = to_rgb(kTeal);
    for (int c = 0; c < 3; ++c) {
        // Each RGB channel must be within 6 of the BT.601 conversion; the left half should be
        // about (193, 96, 53).
        EXPECT_NEAR(left[c], wantLeft[c], 6) << "channel " << c;
        EXPECT_NEAR(right[c], wantRight[c], 6) << "channel " << c;
    }

    // A person asks for the picture with a request file; the no-camera mosaic replaces it.
    std::uint32_t nMode = 1;
    ASSERT_EQ(System_linkControl(LINK_ID_MOSAIC, MOSAIC_CMD_SET_MODE, &nMode, sizeof nMode, 1), 0);
    board.write(KIT_DISPLAY_REQUEST, "");
    Png q;
    // The kit answers the request file on its own, so the PNG is polled for up to 300 × 10 ms = 3
    // s until it reads.
    for (int i = 0; i < 300 && q.w == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        q = read_png(board.path(KIT_DISPLAY_PNG));
    }
    ASSERT_EQ(q.w, 1280u);
    const auto all = q.mean(0, 1280);
    // The whole-screen mean must have low red and blue between 40 and 100, unlike the orange and
    // teal halves.
    EXPECT_LT(all[0], 40);
    EXPECT_LT(all[2], 100);
    EXPECT_GT(all[2], 40);

    // HDMI switched off: nothing is shown.
    OutputHdmiPrm off;
    off.bOff = 1;
    ASSERT_EQ(System_linkControl(LINK_ID_OUTPUT, OUTPUT_CMD_HDMI_SWITCH, &off, sizeof off, 1), 0);
    ASSERT_EQ(kit_save_display_png("/tmp/off.png"), 0);
    const auto dark = read_png(board.path("/tmp/off.png")).mean(0, 1280);
    // With HDMI off the saved picture must be all zero in every channel.
    EXPECT_EQ(dark[0] + dark[1] + dark[2], 0.0);
    EXPECT_EQ(kit_fault_count(), 0u);
}

TEST_F(KitTest, CommandsFromOtherThreadsWhileFramesFlow) {
    build_chain({640, 480, 30, 5000000});
    std::atomic<bool> bDone{false};
    std::thread ctl([&] {
        // Every 5 ms the controller alternates its values by the parity of i (2 and 4 Mbit/s,
        // mosaic mode 0 and 1, HDMI on and off) until bDone is set.
        for (std::uint32_t i = 0; !bDone; ++i) {
            EncBitRatePrm rate{0, i % 2 ? 2000000u : 4000000u};
            EXPECT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_BITRATE, &rate, sizeof rate, 1), 0);
            EncQpPrm qp{0, 25, 42, 33};
            EXPECT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_SET_QP_I, &qp, sizeof qp, 1), 0);
            std::uint32_t nMode = i % 2;
            EXPECT_EQ(System_linkControl(LINK_ID_MOSAIC, MOSAIC_CMD_SET_MODE, &nMode, sizeof nMode, 1), 0);
            OutputHdmiPrm hdmi;
            hdmi.bOff = i % 2;
            EXPECT_EQ(System_linkControl(LINK_ID_OUTPUT, OUTPUT_CMD_HDMI_SWITCH, &hdmi, sizeof hdmi, 1), 0);
            EncRatePrm reset{0, 100, 5000000};
            EXPECT_EQ(System_linkControl(LINK_ID_ENCODER, ENC_CMD_RESET_RATE, &reset, sizeof reset, 1), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Bytes jpeg = make_jpeg(640, 480, AV_PIX_FMT_YUVJ422P, kOrange, kTeal, 10);
    for (int i = 0; i < 20; ++i) {
        put_frame(jpeg, 640 * 480, 0);
        // Each frame must still produce exactly one unit while the commands interleave.
        EXPECT_EQ(take_encoded(1).size(), 1u);
    }
    bDone = true;
    // The thread is stopped and joined first, so no command can run while the fault count is read.
    ctl.join();
    EXPECT_EQ(kit_fault_count(), 0u);
}

}  // namespace
