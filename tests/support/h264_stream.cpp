/*
 * Encodes a moving luma pattern with libx264, rewrites each packet into the co-processor's
 * framing, and pairs it with the encoder's key-frame flag. Each frame is sent and then drained,
 * and a final flush collects the rest. With B-frames off, packets come out in the order their
 * frames went in.
 */
#include "h264_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace {

// Rewrites an access unit the way the co-processor sends it: every NAL unit behind a four-byte
// start code, no SEI.
std::vector<std::uint8_t> as_coprocessor(const std::uint8_t* p, int n) {
    std::vector<int> starts;  // offsets of NAL headers
    // Matching 00 00 01 also finds four-byte start codes; the trailing-zero trim below then
    // removes their extra leading zero from the previous unit.
    for (int i = 0; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::uint8_t> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        int end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
        while (end > starts[k] && p[end - 1] == 0) --end;
        // The low five bits of the NAL header are the unit type, and type 6 (SEI) is dropped.
        if ((p[starts[k]] & 0x1F) == 6) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), p + starts[k], p + end);
    }
    return out;
}

} // namespace

std::vector<H264TestFrame> h264_test_stream(int nFrames) {
    std::vector<H264TestFrame> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 64;
    c->height = 48;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 30};
    c->gop_size = 5;
    c->max_b_frames = 0;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // Repeated headers put SPS and PPS before every IDR, while a fixed keyint and no scene-cut
    // keep key frames on every fifth frame.
    av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:keyint=5:min-keyint=5:scenecut=0:aud=0", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, pkt) == 0) {
            out.push_back({as_coprocessor(pkt->data, pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < nFrames; ++i) {
        av_frame_make_writable(f);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(x * 3 + y + i * 7);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < 24; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, 32);
        f->pts = i;
        avcodec_send_frame(c, f);
        drain();
    }
    // A null frame flushes the frames the encoder still holds.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}
