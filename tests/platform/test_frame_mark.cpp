// The camera's frame number: drawn as blocks, read back after the lossy steps a picture takes
// on its way to a viewer (JPEG at a poor quality, a limited-range copy), refused when damaged.
#include "frame_mark_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Planar 4:2:0 picture: each chroma plane holds a quarter of the luma samples, so w and h must be
// even. The fixed seed gives every run the same noise.
struct Yuv420 {
    int w, h;
    std::vector<std::uint8_t> y, u, v;
    Yuv420(int nW, int nH)
        : w(nW), h(nH), y(static_cast<std::size_t>(nW * nH)), u(static_cast<std::size_t>(nW * nH / 4)),
          v(static_cast<std::size_t>(nW * nH / 4)) {
        // A busy picture under the mark: noise over mid grey, coloured.
        std::mt19937 rng(5);
        // Luma stays within 64..191, so the mark's blocks must stand out from mid-range texture,
        // while chroma spans the full 0..255.
        for (auto &p : y)
            p = static_cast<std::uint8_t>(64 + rng() % 128);
        for (auto &p : u)
            p = static_cast<std::uint8_t>(rng() % 256);
        for (auto &p : v)
            p = static_cast<std::uint8_t>(rng() % 256);
    }
    // The chroma stride is w / 2, matching the half-width planes built in the constructor.
    void mark(std::uint32_t n) { frame_mark_draw(y.data(), w, u.data(), v.data(), w / 2, w, h, n); }
    // Returns the decoded number, or -1 when the mark is missing or damaged, as the refusal tests
    // expect.
    long read() const { return frame_mark_read(y.data(), w, w, h); }
};

// The picture through a JPEG at quantiser q and back; returns the decoded luma.
std::vector<std::uint8_t> through_jpeg(const Yuv420 &p, int q) {
    const AVCodec *enc = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *e = avcodec_alloc_context3(enc);
    e->width = p.w;
    e->height = p.h;
    e->pix_fmt = AV_PIX_FMT_YUVJ420P;
    e->time_base = {1, 30};
    // With AV_CODEC_FLAG_QSCALE set, the encoder takes its quantiser from each frame's quality
    // field, set below, rather than from a bitrate.
    e->flags |= AV_CODEC_FLAG_QSCALE;
    EXPECT_EQ(0, avcodec_open2(e, enc, nullptr));
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUVJ420P;
    f->width = p.w;
    f->height = p.h;
    // The 32-byte alignment can make linesize wider than the picture, so the planes are copied row
    // by row instead of in one block.
    av_frame_get_buffer(f, 32);
    for (int r = 0; r < p.h; ++r)
        std::memcpy(f->data[0] + r * f->linesize[0], &p.y[static_cast<std::size_t>(r * p.w)],
                    static_cast<std::size_t>(p.w));
    for (int r = 0; r < p.h / 2; ++r) {
        std::memcpy(f->data[1] + r * f->linesize[1], &p.u[static_cast<std::size_t>(r * p.w / 2)],
                    static_cast<std::size_t>(p.w / 2));
        std::memcpy(f->data[2] + r * f->linesize[2], &p.v[static_cast<std::size_t>(r * p.w / 2)],
                    static_cast<std::size_t>(p.w / 2));
    }
    // Quality is in lambda units: q = 31 gives 31 * FF_QP2LAMBDA (118) = 3658, the coarsest MJPEG
    // quantiser tested, and q = 2 the finest.
    f->quality = FF_QP2LAMBDA * q;
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(0, avcodec_send_frame(e, f));
    // MJPEG codes each frame on its own, so one send yields one packet with no flush.
    EXPECT_EQ(0, avcodec_receive_packet(e, pkt));
    const AVCodec *dec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *d = avcodec_alloc_context3(dec);
    EXPECT_EQ(0, avcodec_open2(d, dec, nullptr));
    AVFrame *out = av_frame_alloc();
    EXPECT_EQ(0, avcodec_send_packet(d, pkt));
    EXPECT_EQ(0, avcodec_receive_frame(d, out));
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(p.w * p.h));
    // Only w bytes of each decoded row are kept, dropping the decoder's padding.
    for (int r = 0; r < p.h; ++r)
        std::memcpy(&luma[static_cast<std::size_t>(r * p.w)], out->data[0] + r * out->linesize[0],
                    static_cast<std::size_t>(p.w));
    av_frame_free(&out);
    avcodec_free_context(&d);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&e);
    return luma;
}

} // namespace

TEST(FrameMark, ReadsBackThroughLossyCopies) {
    // The cases cover the 24-bit extremes (0 and all ones), small values and alternating bit
    // patterns.
    for (std::uint32_t n : {0u, 1u, 2u, 0x5A5A5Au, 0xABCDEFu, 0xFFFFFFu}) {
        Yuv420 p(640, 480);
        p.mark(n);
        EXPECT_EQ(static_cast<long>(n), p.read());
        for (int q : {2, 12, 31})
            EXPECT_EQ(static_cast<long>(n), frame_mark_read(through_jpeg(p, q).data(), 640, 640, 480)) << "q " << q;
        // Limited range squeezed into 16..235 with an offset: the guards set the threshold.
        std::vector<std::uint8_t> y = p.y;
        for (auto &v : y)
            v = static_cast<std::uint8_t>(16 + v * 219 / 255);
        EXPECT_EQ(static_cast<long>(n), frame_mark_read(y.data(), 640, 640, 480));
    }
    Yuv420 p(640, 480);
    // 0x1000007 keeps only its low 24 bits, leaving 7.
    p.mark(0x1000000u + 7u);
    EXPECT_EQ(7, p.read()) << "numbers wrap at 24 bits";
}

TEST(FrameMark, RefusesDamagedOrMissingMarks) {
    Yuv420 p(640, 480);
    EXPECT_EQ(-1, p.read()) << "noise is no mark";
    p.mark(123456);
    // Any one block turned over spoils the check.
    for (int b = 2; b < FRAME_MARK_BLOCKS; ++b) {
        std::vector<std::uint8_t> y = p.y;
        // Samples the centre pixel of block b in the top block row to learn its colour, then
        // paints the whole block the opposite extreme (16 or 235).
        const std::uint8_t was =
            y[static_cast<std::size_t>(FRAME_MARK_BLOCK / 2 * 640 + b * FRAME_MARK_BLOCK + FRAME_MARK_BLOCK / 2)];
        for (int r = 0; r < FRAME_MARK_BLOCK; ++r)
            std::memset(&y[static_cast<std::size_t>(r * 640 + b * FRAME_MARK_BLOCK)], was > 128 ? 16 : 235,
                        FRAME_MARK_BLOCK);
        EXPECT_EQ(-1, frame_mark_read(y.data(), 640, 640, 480)) << "block " << b;
    }
    // The stride stays 640 while the declared width is one pixel short of what a mark needs.
    EXPECT_EQ(-1, frame_mark_read(p.y.data(), 640, FRAME_MARK_WIDTH - 1, 480)) << "too narrow to hold a mark";
    // Drawing into a picture narrower than FRAME_MARK_WIDTH leaves only noise, so reading it must
    // fail.
    Yuv420 small(FRAME_MARK_WIDTH - 16, 64);
    small.mark(9);
    EXPECT_EQ(-1, small.read()) << "a picture too small is left unmarked";
}
