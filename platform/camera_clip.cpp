// The simulated camera's MJPEG encoder and its clip player.
#include "camera_clip.h"

#include "frame_mark_internal.h"
#include "pix_format.h"
#include "thread_name.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>

namespace camsim {

// ---- MJPEG encoder ------------------------------------------------------------------------------

bool MjpegEncoder::open(int w, int h, int fps) {
    close();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    if (m_ctx == nullptr || m_frame == nullptr || m_pkt == nullptr) return close(), false;
    m_ctx->width = w;
    m_ctx->height = h;
    m_ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    m_ctx->time_base = AVRational{1, std::max(fps, 1)};
    m_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    m_ctx->global_quality = FF_QP2LAMBDA * 6;
    m_ctx->thread_count = 1;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) return close(), false;
    m_frame->format = AV_PIX_FMT_YUVJ420P;
    m_frame->width = w;
    m_frame->height = h;
    if (av_frame_get_buffer(m_frame, 32) < 0) return close(), false;
    return true;
}

AVFrame* MjpegEncoder::frame() {
    if (m_ctx == nullptr || av_frame_make_writable(m_frame) < 0) return nullptr;
    return m_frame;
}

bool MjpegEncoder::encode(std::vector<std::uint8_t>& out) {
    if (m_ctx == nullptr) return false;
    m_frame->pts = m_nPts++;
    m_frame->quality = m_ctx->global_quality;
    if (avcodec_send_frame(m_ctx, m_frame) < 0) return false;
    if (avcodec_receive_packet(m_ctx, m_pkt) < 0) return false;
    out.assign(m_pkt->data, m_pkt->data + m_pkt->size);
    av_packet_unref(m_pkt);
    return true;
}

void MjpegEncoder::close() {
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    m_nPts = 0;
}

// ---- Clip source --------------------------------------------------------------------------------

namespace {

std::string av_error_text(int rc) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> sz{};
    av_strerror(rc, sz.data(), sz.size());
    return sz.data();
}

} // namespace

// The file, its decoder and the scaler to the camera's size. Pictures are picked by index:
// tick n shows the clip's picture at time n / fps, the clip looping once its end is known.
struct ClipPlayer::Source {
    std::string szPath;
    AVFormatContext* pFmt = nullptr;
    AVCodecContext* pDec = nullptr;
    AVPacket* pPkt = nullptr;
    AVFrame* pRecv = nullptr;
    AVFrame* pCur = nullptr;  // the picture at index nIdx of the current pass
    SwsContext* pSws = nullptr;
    int nStream = -1;
    AVRational rate{25, 1};
    bool bDraining = false;
    long long nIdx = -1;      // index of pCur in the clip; -1 before the pass's first picture
    long long nPass = 0;
    long long nCount = 0;     // pictures in the clip, once its end has been seen
    int nWidth = 0;
    int nHeight = 0;
    int nFps = 30;
    MjpegEncoder enc;

    ~Source() { close_file(); }

    void close_file() {
        avcodec_free_context(&pDec);
        avformat_close_input(&pFmt);
        av_packet_free(&pPkt);
        av_frame_free(&pRecv);
        av_frame_free(&pCur);
        sws_freeContext(pSws);
        pSws = nullptr;
    }

    bool open_file(std::string& szError) {
        close_file();
        int rc = avformat_open_input(&pFmt, szPath.c_str(), nullptr, nullptr);
        if (rc < 0) return szError = av_error_text(rc), false;
        if ((rc = avformat_find_stream_info(pFmt, nullptr)) < 0) return szError = av_error_text(rc), false;
        const AVCodec* pCodec = nullptr;
        nStream = av_find_best_stream(pFmt, AVMEDIA_TYPE_VIDEO, -1, -1, &pCodec, 0);
        if (nStream < 0 || pCodec == nullptr) return szError = "no video stream that FFmpeg decodes", false;
        AVStream* st = pFmt->streams[nStream];
        pDec = avcodec_alloc_context3(pCodec);
        pPkt = av_packet_alloc();
        pRecv = av_frame_alloc();
        pCur = av_frame_alloc();
        if (pDec == nullptr || pPkt == nullptr || pRecv == nullptr || pCur == nullptr)
            return szError = "no memory", false;
        avcodec_parameters_to_context(pDec, st->codecpar);
        // One thread: frame threads would hold pictures back, and the camera's cost stays on
        // the thread named for it.
        pDec->thread_count = 1;
        if ((rc = avcodec_open2(pDec, pCodec, nullptr)) < 0) return szError = av_error_text(rc), false;
        const AVRational r = av_guess_frame_rate(pFmt, st, nullptr);
        if (r.num > 0 && r.den > 0) rate = r;
        bDraining = false;
        return true;
    }

    // The next decoded picture into pCur; false at the end of the file or on an error.
    bool decode_next() {
        for (;;) {
            const int rc = avcodec_receive_frame(pDec, pRecv);
            if (rc == 0) {
                av_frame_unref(pCur);
                av_frame_move_ref(pCur, pRecv);
                return true;
            }
            if (rc != AVERROR(EAGAIN) || bDraining) return false;
            if (av_read_frame(pFmt, pPkt) < 0) {
                bDraining = true;
                avcodec_send_packet(pDec, nullptr);
                continue;
            }
            if (pPkt->stream_index == nStream) avcodec_send_packet(pDec, pPkt);
            av_packet_unref(pPkt);
        }
    }

    // Back to the first picture: a seek, or the file opened again where it cannot seek.
    bool rewind() {
        nIdx = -1;
        const AVStream* st = pFmt->streams[nStream];
        const std::int64_t nFirst = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        if (av_seek_frame(pFmt, nStream, nFirst, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(pDec);
            bDraining = false;
            return true;
        }
        std::string szIgnored;
        return open_file(szIgnored);
    }

    // Decodes up to the clip's picture for tick n; false when the clip yields none.
    bool seek_to_tick(std::uint32_t nTick) {
        const long long nWant = static_cast<long long>(nTick) * rate.num / (static_cast<long long>(nFps) * rate.den);
        for (int nGuard = 0; nGuard < 4; ++nGuard) {
            long long nPassWant = 0;
            long long j = nWant;
            if (nCount > 0) {
                nPassWant = nWant / nCount;
                j = nWant % nCount;
            }
            if (nPassWant != nPass || j < nIdx) {
                if (!rewind()) return false;
                nPass = nPassWant;
            }
            while (nIdx < j) {
                if (decode_next()) {
                    ++nIdx;
                    continue;
                }
                if (nIdx < 0) return false;  // not one picture in a whole pass
                if (nCount == 0) nCount = nIdx + 1;
                break;
            }
            if (nIdx >= j) return true;
            // The end came first: the count is known now; pick again within it.
        }
        return nIdx >= 0;
    }

    // Scales the current picture into the encoder's frame, marks it and encodes it.
    bool picture(std::uint32_t nTick, std::vector<std::uint8_t>& out) {
        AVFrame* f = enc.frame();
        if (f == nullptr || pCur->width <= 0 || pCur->height <= 0) return false;
        bool bFull = false;
        const AVPixelFormat src = plain_format(pCur->format, &bFull);
        if (pCur->color_range == AVCOL_RANGE_JPEG) bFull = true;
        pSws = sws_getCachedContext(pSws, pCur->width, pCur->height, src, nWidth, nHeight, AV_PIX_FMT_YUV420P,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (pSws == nullptr) return false;
        const int* pCoef = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(pSws, pCoef, bFull ? 1 : 0, pCoef, 1, 0, 1 << 16, 1 << 16);
        sws_scale(pSws, pCur->data, pCur->linesize, 0, pCur->height, f->data, f->linesize);
        frame_mark_draw(f->data[0], f->linesize[0], f->data[1], f->data[2], f->linesize[1], f->width, f->height, nTick);
        return enc.encode(out);
    }
};

bool ClipPlayer::start(const std::string& szPath, int w, int h, int fps, Clock::time_point tStart,
                       std::string& szError) {
    stop();
    auto src = std::make_unique<Source>();
    src->szPath = szPath;
    src->nWidth = w;
    src->nHeight = h;
    src->nFps = std::max(fps, 1);
    if (!src->open_file(szError)) return false;
    if (!src->seek_to_tick(0)) return szError = "no picture decodes", false;
    if (!src->enc.open(w, h, src->nFps)) return szError = "no MJPEG encoder", false;
    m_src = std::move(src);
    m_tStart = tStart;
    m_interval = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1000000000LL / m_src->nFps));
    m_bStop = false;
    m_bFailed = false;
    m_bHave = false;
    m_bTaken = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

ClipPlayer::ClipPlayer() = default;
ClipPlayer::~ClipPlayer() { stop(); }

void ClipPlayer::stop() {
    {
        std::lock_guard g(m_lock);
        m_bStop = true;
    }
    m_ready.notify_all();
    if (m_thread.joinable()) m_thread.join();
    m_src.reset();
}

bool ClipPlayer::failed() const {
    std::lock_guard g(m_lock);
    return m_bFailed;
}

void ClipPlayer::run() {
    plat_thread_set_name("camsim_clip");
    std::vector<std::uint8_t> jpeg;
    std::uint32_t nTick = 0;
    std::unique_lock g(m_lock);
    while (!m_bStop) {
        // A tick whose making time has passed is skipped: the camera cannot catch up with it.
        const auto nNow = (Clock::now() - m_tStart) / m_interval;
        if (nNow > static_cast<long long>(nTick)) nTick = static_cast<std::uint32_t>(nNow);
        if (m_ready.wait_until(g, m_tStart + nTick * m_interval, [this] { return m_bStop; })) break;
        g.unlock();
        const bool bOk = m_src->seek_to_tick(nTick) && m_src->picture(nTick, jpeg);
        g.lock();
        if (!bOk) {
            m_bFailed = true;
            break;
        }
        m_readyJpeg.swap(jpeg);
        m_nReadyTick = nTick;
        m_bHave = true;
        m_ready.notify_all();
        ++nTick;
    }
    m_ready.notify_all();
}

bool ClipPlayer::take(std::uint32_t& nTick, std::vector<std::uint8_t>& jpeg) {
    std::unique_lock g(m_lock);
    const std::uint32_t nWant = nTick;
    m_ready.wait_for(g, m_interval, [&] { return m_bStop || m_bFailed || (m_bHave && m_nReadyTick >= nWant); });
    if (!m_bHave || (m_bTaken && m_nReadyTick <= m_nLastTaken)) return false;
    jpeg = m_readyJpeg;
    nTick = m_nReadyTick;
    m_nLastTaken = m_nReadyTick;
    m_bTaken = true;
    return true;
}

} // namespace camsim
