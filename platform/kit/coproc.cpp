// The simulated co-processor: one thread that takes each MJPEG frame off the host bits-out
// link, decodes it, keeps it as the displayed picture and encodes it to H.264 for the host
// bits-in link, the way the firmware's decoder, mosaic/display and encoder links would.
#include "kit_state.h"

#include "board.h"
#include "osa.h"
#include "pix_format.h"
#include "thread_name.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <png.h>
#include <x264.h>

namespace {

// At most this many full frames are left waiting once one is taken. With five full bits-out slots,
// the two oldest are freed and counted late, the third is decoded, and two stay queued.
constexpr std::size_t kMaxBacklog = 2;            // frames left waiting when the co-processor is behind
// Serves as both the longest wait for a frame and the interval between looks at the display
// request file.
constexpr auto kTriggerPeriod = std::chrono::milliseconds(500);
// The colour every pixel of the saved display picture takes while the display is on and the mosaic
// mode is not 0.
constexpr std::array<std::uint8_t, 3> kNoCameraRgb{16, 16, 64};

// Any failure while it is being built leaves m_bOk false, and every decode then returns nullptr.
class MjpegDecoder {
public:
    MjpegDecoder() {
        const AVCodec* pCodec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (pCodec == nullptr) return;
        m_pCtx = avcodec_alloc_context3(pCodec);
        m_pFrame = av_frame_alloc();
        m_pPkt = av_packet_alloc();
        if (m_pCtx == nullptr || m_pFrame == nullptr || m_pPkt == nullptr) return;
        // With one thread, a packet's picture comes out of the receive that follows its send,
        // which is what decode relies on.
        m_pCtx->thread_count = 1;
        // A damaged frame is dropped rather than shown and encoded half grey.
        m_pCtx->err_recognition = AV_EF_EXPLODE;
        m_bOk = avcodec_open2(m_pCtx, pCodec, nullptr) == 0;
    }
    // Also runs on a half-built decoder: the FFmpeg free calls accept pointers left null.
    ~MjpegDecoder() {
        avcodec_free_context(&m_pCtx);
        av_frame_free(&m_pFrame);
        av_packet_free(&m_pPkt);
    }
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;

    // The decoded picture, or nullptr for a frame the decoder refuses or damages.
    const AVFrame* decode(const std::uint8_t* pData, std::size_t nLen) {
        // The upper bound keeps the cast of nLen to int in range. Empty input gives no picture.
        if (!m_bOk || nLen == 0 || nLen > 0x7FFFFFF0) return nullptr;
        // The decoder may read a little past the end of its input.
        m_pad.resize(nLen + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(m_pad.data(), pData, nLen);
        std::memset(m_pad.data() + nLen, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        // The previous picture is released here. A pointer that decode returned is therefore good
        // only until the next call, unless the caller takes its own reference.
        av_frame_unref(m_pFrame);
        m_pPkt->data = m_pad.data();
        m_pPkt->size = static_cast<int>(nLen);
        const int rc = avcodec_send_packet(m_pCtx, m_pPkt);
        // The packet points into m_pad only for the send, so no pointer is left into a buffer that
        // the next resize may move.
        m_pPkt->data = nullptr;
        m_pPkt->size = 0;
        if (rc < 0) return nullptr;
        if (avcodec_receive_frame(m_pCtx, m_pFrame) < 0) return nullptr;
        // Together with AV_EF_EXPLODE, this refuses a frame the decoder flagged in any way. A
        // picture under 16x16 is refused as well.
        if (m_pFrame->decode_error_flags != 0 || (m_pFrame->flags & AV_FRAME_FLAG_CORRUPT) != 0) return nullptr;
        if (m_pFrame->width < 16 || m_pFrame->height < 16) return nullptr;
        return m_pFrame;
    }

private:
    AVCodecContext* m_pCtx = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPkt = nullptr;
    std::vector<std::uint8_t> m_pad;
    bool m_bOk = false;
};

// Brings a decoded picture to 4:2:0 planes for x264 without copying luma.
class I420View {
public:
    ~I420View() { sws_freeContext(m_pSws); }
    I420View() = default;
    I420View(const I420View&) = delete;
    I420View& operator=(const I420View&) = delete;

    // Fills pImg with 4:2:0 planes for the frame and sets *pFull from its format. The planes point
    // either into the frame itself or into this view's buffers, so they stay valid only while both
    // the frame and this view are unchanged.
    bool set(const AVFrame* f, x264_image_t* pImg, bool* pFull) {
        // Odd sizes are cut to even, so 641x481 becomes 640x480 with 320x240 chroma.
        const int w = f->width & ~1;
        const int h = f->height & ~1;
        const AVPixelFormat fmt = plain_format(f->format, pFull);
        pImg->i_csp = X264_CSP_I420;
        pImg->i_plane = 3;
        // A 4:2:0 picture is handed over as it is, without copying: x264 reads the frame's own
        // memory.
        if (fmt == AV_PIX_FMT_YUV420P) {
            for (int i = 0; i < 3; ++i) {
                pImg->plane[i] = f->data[i];
                pImg->i_stride[i] = f->linesize[i];
            }
            return true;
        }
        const int cw = w / 2, ch = h / 2;
        m_u.resize(static_cast<std::size_t>(cw) * ch);
        m_v.resize(static_cast<std::size_t>(cw) * ch);
        if (fmt == AV_PIX_FMT_YUV422P) {
            // Average each pair of chroma rows.
            for (int y = 0; y < ch; ++y) {
                for (int p = 1; p <= 2; ++p) {
                    const std::uint8_t* a = f->data[p] + static_cast<std::ptrdiff_t>(2 * y) * f->linesize[p];
                    const std::uint8_t* b = a + f->linesize[p];
                    std::uint8_t* d = (p == 1 ? m_u.data() : m_v.data()) + static_cast<std::ptrdiff_t>(y) * cw;
                    // For example, rows holding 100 and 101 give (100 + 101 + 1) >> 1 = 101.
                    for (int x = 0; x < cw; ++x) d[x] = static_cast<std::uint8_t>((a[x] + b[x] + 1) >> 1);
                }
            }
            // Only the chroma changes between 4:2:2 and 4:2:0, so luma is still read from the
            // frame.
            pImg->plane[0] = f->data[0];
            pImg->i_stride[0] = f->linesize[0];
        } else {
            m_y.resize(static_cast<std::size_t>(w) * h);
            // The cached context is reused while the size and format stay the same, and is rebuilt
            // when they change.
            m_pSws = sws_getCachedContext(m_pSws, w, h, fmt, w, h, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                          nullptr, nullptr);
            if (m_pSws == nullptr) return false;
            // Keep the range as it is; the stream says which one it carries.
            const int* pCoef = sws_getCoefficients(SWS_CS_ITU601);
            // The source and destination ranges are the same. 1 << 16 is a contrast and saturation
            // of 1 in swscale's 16.16 fixed point.
            sws_setColorspaceDetails(m_pSws, pCoef, *pFull ? 1 : 0, pCoef, *pFull ? 1 : 0, 0, 1 << 16, 1 << 16);
            std::array<std::uint8_t*, 4> dst{m_y.data(), m_u.data(), m_v.data(), nullptr};
            std::array<int, 4> dstStride{w, cw, cw, 0};
            sws_scale(m_pSws, f->data, f->linesize, 0, h, dst.data(), dstStride.data());
            pImg->plane[0] = m_y.data();
            pImg->i_stride[0] = w;
        }
        pImg->plane[1] = m_u.data();
        pImg->plane[2] = m_v.data();
        pImg->i_stride[1] = cw;
        pImg->i_stride[2] = cw;
        return true;
    }

private:
    SwsContext* m_pSws = nullptr;
    std::vector<std::uint8_t> m_y, m_u, m_v;
};

class H264Encoder {
public:
    ~H264Encoder() { close(); }
    H264Encoder() = default;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Opens or adjusts the encoder for a picture size and the settings in force. The bit rate
    // changes in place; x264 cannot change its quantiser range in place, so a new range
    // restarts the encoder (the next frame is an IDR with SPS and PPS).
    bool prepare(int w, int h, bool bFull, const KitEncSettings& s) {
        // A change of size, range, frame rate or quantiser bounds closes the encoder, and the
        // block below reopens it.
        if (m_pEnc != nullptr && (w != m_nWidth || h != m_nHeight || bFull != m_bFull || s.nFrameRate != m_nFps ||
                                  s.nQpMin != m_nQpMin || s.nQpMax != m_nQpMax))
            close();
        if (m_pEnc == nullptr) {
            x264_param_t p;
            const std::string szPreset = plat_config_get("kit.x264_preset", KIT_X264_PRESET_DEFAULT);
            // A preset name from the configuration that x264 rejects falls back to the built-in
            // default. The encoder fails only when that is rejected too.
            if (x264_param_default_preset(&p, szPreset.c_str(), "zerolatency") < 0 &&
                x264_param_default_preset(&p, KIT_X264_PRESET_DEFAULT, "zerolatency") < 0)
                return false;
            p.i_log_level = X264_LOG_NONE;
            p.i_csp = X264_CSP_I420;
            p.i_width = w;
            p.i_height = h;
            p.i_fps_num = s.nFrameRate;
            p.i_fps_den = 1;
            p.i_timebase_num = 1;
            p.i_timebase_den = s.nFrameRate;
            // An IDR with SPS and PPS every second, nowhere else.
            p.i_keyint_max = static_cast<int>(s.nFrameRate);
            p.i_keyint_min = static_cast<int>(s.nFrameRate);
            p.i_scenecut_threshold = 0;
            p.b_intra_refresh = 0;
            p.b_open_gop = 0;
            p.b_annexb = 1;
            p.b_repeat_headers = 1;
            p.b_aud = 0;
            p.i_nal_hrd = X264_NAL_HRD_NONE;
            // Writes the range into the stream's VUI, which is how a player learns it.
            p.vui.b_fullrange = bFull ? 1 : 0;
            set_rate(p, s);
            // Comparing the thread ids from before and after the open finds the threads x264
            // started, so they can be named.
            const std::vector<int> before = plat_thread_ids();
            m_pEnc = x264_encoder_open(&p);
            plat_thread_name_new(before, "x264_worker");
            if (m_pEnc == nullptr) return false;
            m_nWidth = w;
            m_nHeight = h;
            m_bFull = bFull;
            m_nFps = s.nFrameRate;
            m_nGen = s.nGen;
            m_nQpMin = s.nQpMin;
            m_nQpMax = s.nQpMax;
            // A new encoder starts its timestamps at 0 again.
            m_nPts = 0;
        } else if (s.nGen != m_nGen) {
            x264_param_t p;
            x264_encoder_parameters(m_pEnc, &p);
            set_rate(p, s);
            x264_encoder_reconfig(m_pEnc, &p);
            m_nGen = s.nGen;
        }
        return true;
    }

    // Encodes one picture into pDst as Annex B with 4-byte start codes, leaving out SEI and
    // AUD units. The byte count, or -1 on failure or when it does not fit.
    long encode(x264_image_t& img, std::uint8_t* pDst, std::size_t nCap, bool* pKey) {
        x264_picture_t in;
        x264_picture_t out;
        x264_picture_init(&in);
        in.img = img;
        in.i_pts = m_nPts++;
        x264_nal_t* pNals = nullptr;
        int nNals = 0;
        // Under zerolatency a call may still return no units. The caller then gets 0 bytes.
        if (x264_encoder_encode(m_pEnc, &pNals, &nNals, &in, &out) < 0) return -1;
        std::size_t n = 0;
        for (int i = 0; i < nNals; ++i) {
            const x264_nal_t& nal = pNals[i];
            // A unit under four bytes cannot hold a start code and a body, so it is skipped.
            if (nal.i_type == NAL_SEI || nal.i_type == NAL_AUD || nal.i_payload < 4) continue;
            // x264 may start a unit with 00 00 01. Each unit is rewritten with 00 00 00 01. A
            // 100-byte unit with a 3-byte start code has a 97-byte body and takes 101 bytes here.
            const std::size_t nSc = nal.p_payload[2] == 1 ? 3 : 4;
            const std::size_t nBody = static_cast<std::size_t>(nal.i_payload) - nSc;
            // One unit that does not fit fails the whole picture. Bytes copied before it stay in
            // pDst, but the caller gets -1.
            if (n + 4 + nBody > nCap) return -1;
            static constexpr std::array<std::uint8_t, 4> kStart{0, 0, 0, 1};
            std::memcpy(pDst + n, kStart.data(), 4);
            std::memcpy(pDst + n + 4, nal.p_payload + nSc, nBody);
            n += 4 + nBody;
        }
        *pKey = out.b_keyframe != 0;
        return static_cast<long>(n);
    }

private:
    // Sets average-bit-rate control with a VBV of one second and clamps the quantiser bounds to
    // x264's 0..51.
    static void set_rate(x264_param_t& p, const KitEncSettings& s) {
        // Bits per second become kbit/s with a floor of 16: 2,000,000 gives 2000, and 8000 gives
        // 16.
        const int nKbps = static_cast<int>(std::max<std::uint32_t>(s.nBitRate / 1000, 16));
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = nKbps;
        // A one-second VBV keeps the rate close to the target and lets it change at run time.
        p.rc.i_vbv_max_bitrate = nKbps;
        p.rc.i_vbv_buffer_size = nKbps;
        // The minimum is capped at 51, and the maximum is kept between the minimum and 51. Min 10
        // and max 60 give 10..51; min 30 and max 20 give 30..30.
        p.rc.i_qp_min = static_cast<int>(std::min<std::uint32_t>(s.nQpMin, 51));
        p.rc.i_qp_max = static_cast<int>(std::clamp<std::uint32_t>(s.nQpMax, s.nQpMin, 51));
    }

    void close() {
        if (m_pEnc != nullptr) x264_encoder_close(m_pEnc);
        m_pEnc = nullptr;
    }

    x264_t* m_pEnc = nullptr;
    int m_nWidth = 0;
    int m_nHeight = 0;
    bool m_bFull = false;
    std::uint32_t m_nFps = 0;
    std::uint32_t m_nGen = 0;
    std::uint32_t m_nQpMin = 0;
    std::uint32_t m_nQpMax = 0;
    std::int64_t m_nPts = 0;
};

// What the co-processor needs to know about one frame, taken under the lock.
struct Job {
    // Points into a bits-out slot. The main loop keeps that slot Busy until run returns, so the
    // data can be read without the lock.
    const std::uint8_t* pData = nullptr;
    std::uint32_t nLen = 0;
    std::uint32_t nCaptureTimeStamp = 0;
    std::uint32_t nUpperTimeStamp = 0;
    std::uint32_t nLowerTimeStamp = 0;
    // Both flags come from the link states at the moment the job was taken. A link stopped later
    // affects only the next frame.
    bool bDecode = false;
    bool bEncode = false;
    KitEncSettings enc;
};

// Lives on the co-processor thread only. Its decoder, view and encoder keep their state from frame
// to frame.
struct Coproc {
    MjpegDecoder dec;
    I420View view;
    H264Encoder enc;

    // Decodes, shows and encodes one frame. The kit lock is taken only for short stretches:
    // decoding and encoding run without it, so other threads are not held up.
    void run(KitState& k, const Job& job) {
        if (!job.bDecode) {
            std::lock_guard<std::mutex> g(k.lock);
            ++k.stats.nDroppedIdle;
            return;
        }
        // f stays valid through the encode below, because the decoder keeps it until its next
        // decode.
        const AVFrame* f = dec.decode(job.pData, job.nLen);
        if (f == nullptr) {
            std::lock_guard<std::mutex> g(k.lock);
            ++k.stats.nBadFrames;
            return;
        }
        {
            // The display takes its own reference under dispLock. The shown picture outlives the
            // decoder's next frame and is updated even when encoding is off.
            std::lock_guard<std::mutex> g(k.dispLock);
            if (k.pDisplayFrame == nullptr) k.pDisplayFrame = av_frame_alloc();
            if (k.pDisplayFrame != nullptr) {
                av_frame_unref(k.pDisplayFrame);
                av_frame_ref(k.pDisplayFrame, f);
            }
        }
        KitBufSlot* pOut = nullptr;
        {
            std::lock_guard<std::mutex> g(k.lock);
            ++k.stats.nFramesDecoded;
            if (!job.bEncode) return;
            // The first Free bits-in slot is taken. Marking it Busy under the lock keeps other
            // threads off it while encoding runs without the lock.
            for (std::uint32_t i = 0; i < k.bitsIn.nSlots && pOut == nullptr; ++i)
                if (k.bitsIn.pSlots[i].eState == KitBufState::Free) pOut = &k.bitsIn.pSlots[i];
            if (pOut == nullptr) {
                ++k.stats.nDroppedNoBuf;
                return;
            }
            pOut->eState = KitBufState::Busy;
        }
        x264_image_t img{};
        bool bFull = false;
        bool bKey = false;
        long n = -1;
        // The size passed on is cut to even in the same way as the view, so the two agree on the
        // picture size.
        if (view.set(f, &img, &bFull) && enc.prepare(f->width & ~1, f->height & ~1, bFull, job.enc))
            n = enc.encode(img, pOut->pData, k.bitsIn.nBufSize, &bKey);
        Venc_NewDataCb pfnCb = nullptr;
        void* pCbArg = nullptr;
        {
            std::lock_guard<std::mutex> g(k.lock);
            // An encode failure, a picture too large for the slot, or zero bytes all free the slot
            // again and count as a drop for want of a buffer.
            if (n <= 0) {
                pOut->eState = KitBufState::Free;
                ++k.stats.nDroppedNoBuf;
                return;
            }
            Bitstream_Buf& b = pOut->buf;
            b = Bitstream_Buf{};
            b.nChannelNum = 0;
            b.nCodingType = KIT_CODING_H264;
            b.bIsKeyFrame = bKey ? 1 : 0;
            b.nFillLength = static_cast<std::uint32_t>(n);
            b.nBufSize = k.bitsIn.nBufSize;
            // Each encoded frame gets the next sequence number. Dropped frames use none, so the
            // numbers have no gaps.
            b.nSeqId = k.nSeq++;
            b.pAddr = pOut->pData;
            b.nPhysAddr = pOut->nPhys;
            b.nCaptureTimeStamp = job.nCaptureTimeStamp;
            b.nUpperTimeStamp = job.nUpperTimeStamp;
            b.nLowerTimeStamp = job.nLowerTimeStamp;
            b.nEncodeTimeStamp = OSA_getCurTimeInMsec();
            b.nFrameWidth = static_cast<std::uint32_t>(f->width & ~1);
            b.nFrameHeight = static_cast<std::uint32_t>(f->height & ~1);
            pOut->eState = KitBufState::Full;
            k.bitsIn.full.push_back(static_cast<std::uint32_t>(pOut - k.bitsIn.pSlots.get()));
            ++k.stats.nFramesEncoded;
            k.stats.nKeyFrames += bKey ? 1 : 0;
            k.stats.nBytesEncoded += static_cast<std::uint64_t>(n);
            pfnCb = k.inPrm.pfnNewData;
            pCbArg = k.inPrm.pCbArg;
        }
        // The callback runs after the lock is released, so it may call back into the kit, and take
        // the lock, without deadlocking.
        if (pfnCb != nullptr) pfnCb(pCbArg);
    }
};

// Writes an 8-bit RGB picture with rows of w * 3 bytes. True only when every step and the close
// succeed.
bool write_png(const std::string& szFile, const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    FILE* fp = std::fopen(szFile.c_str(), "wb");
    if (fp == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool bOk = false;
    // libpng reports an error by jumping back here with a nonzero value. bOk stays false, and the
    // structures are still destroyed below.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, fp);
        // The lowest compression level trades file size for speed.
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < h; ++y)
            png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * w * 3));
        png_write_end(png, nullptr);
        bOk = true;
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(fp) == 0 && bOk;
}

// A request is the presence of the request file. It is removed before the status and the picture
// are written, so each request is answered once. Write failures are not reported.
void check_display_request() {
    const std::string szReq = plat_path(KIT_DISPLAY_REQUEST);
    struct stat st{};
    if (stat(szReq.c_str(), &st) != 0) return;
    unlink(szReq.c_str());
    kit_write_status(KIT_STATUS_FILE);
    kit_save_display_png(KIT_DISPLAY_PNG);
}

}  // namespace

// Holds the kit lock except while it checks the display request or runs a job. Wakes on a queued
// frame, on stop, or at least once per trigger period.
void kit_coproc_main(KitState& k) {
    plat_thread_set_name("kit_coproc_main");
    Coproc cp;
    auto nextCheck = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(k.lock);
    while (!k.bStop) {
        k.wake.wait_for(lk, kTriggerPeriod, [&] { return k.bStop || !k.bitsOut.full.empty(); });
        if (k.bStop) break;
        // After a display check the loop goes back to waiting. A queued frame makes the wait
        // return at once, so frames are held up by one check at most.
        if (std::chrono::steady_clock::now() >= nextCheck) {
            nextCheck = std::chrono::steady_clock::now() + kTriggerPeriod;
            lk.unlock();
            check_display_request();
            lk.lock();
            continue;
        }
        if (k.bitsOut.full.empty()) continue;
        // Oldest frames are dropped first, so the frame decoded is never older than the backlog
        // allows.
        while (k.bitsOut.full.size() > kMaxBacklog + 1) {
            k.bitsOut.pSlots[k.bitsOut.full.front()].eState = KitBufState::Free;
            k.bitsOut.full.pop_front();
            ++k.stats.nDroppedLate;
        }
        KitBufSlot& s = k.bitsOut.pSlots[k.bitsOut.full.front()];
        k.bitsOut.full.pop_front();
        Job job;
        // Marked Busy before the lock is released, so no other thread reuses the slot while run
        // reads its data.
        s.eState = KitBufState::Busy;
        job.pData = s.pData;
        job.nLen = s.buf.nFillLength;
        job.nCaptureTimeStamp = s.buf.nCaptureTimeStamp;
        job.nUpperTimeStamp = s.buf.nUpperTimeStamp;
        job.nLowerTimeStamp = s.buf.nLowerTimeStamp;
        job.bDecode = k.running(LINK_ID_DECODER);
        // Only channel 0 is encoded. Other channels are still decoded and shown.
        job.bEncode = k.running(LINK_ID_ENCODER) && k.running(LINK_ID_BITS_IN) && s.buf.nChannelNum == 0;
        // A copy of the settings: a change made while the job runs applies from the next frame.
        job.enc = k.enc;
        lk.unlock();
        cp.run(k, job);
        lk.lock();
        // The bits-out slot is given back only after run has finished with its data.
        s.eState = KitBufState::Free;
    }
}

// Saves what the display shows, at the display standard's size: black while it is off, the fill
// colour in any mosaic mode, and otherwise the last decoded picture scaled. -1 when no picture has
// been decoded yet or writing fails.
int kit_save_display_png(std::string_view szBoardPath) {
    KitState& k = kit_state();
    std::uint32_t w = 0, h = 0;
    bool bOn = true;
    std::uint32_t nMosaic = 0;
    {
        std::lock_guard<std::mutex> g(k.lock);
        // The display state is copied under the kit lock. The picture itself is guarded by
        // dispLock, taken on its own below.
        Vsys_getStdSize(k.nDisplayStd, &w, &h);
        bOn = k.bHdmiOn;
        nMosaic = k.nMosaicMode;
    }
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0);
    if (bOn && nMosaic != 0) {
        for (std::size_t i = 0; i < rgb.size(); i += 3) std::copy(kNoCameraRgb.begin(), kNoCameraRgb.end(), rgb.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (bOn) {
        std::lock_guard<std::mutex> g(k.dispLock);
        const AVFrame* f = k.pDisplayFrame;
        // dispLock is held for the whole scale, so the co-processor's next display update waits
        // until it is done.
        if (f == nullptr || f->width <= 0) return -1;
        bool bFull = false;
        const AVPixelFormat fmt = plain_format(f->format, &bFull);
        SwsContext* pSws = sws_getContext(f->width, f->height, fmt, static_cast<int>(w), static_cast<int>(h),
                                          AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (pSws == nullptr) return -1;
        const int* pCoef = sws_getCoefficients(SWS_CS_ITU601);
        // The input range follows the stream, and the output is full-range RGB.
        sws_setColorspaceDetails(pSws, pCoef, bFull ? 1 : 0, pCoef, 1, 0, 1 << 16, 1 << 16);
        std::array<std::uint8_t*, 4> dst{rgb.data(), nullptr, nullptr, nullptr};
        std::array<int, 4> dstStride{static_cast<int>(w * 3), 0, 0, 0};
        sws_scale(pSws, f->data, f->linesize, 0, f->height, dst.data(), dstStride.data());
        sws_freeContext(pSws);
    }
    // Written beside and renamed, so a reader never sees half a picture.
    const std::string szFile = plat_path(szBoardPath);
    // Written beside the target and renamed over it, so a reader never sees half a picture.
    const std::string szTmp = szFile + ".part";
    // On any failure the partial file is removed and the old picture stays in place.
    if (!write_png(szTmp, rgb, w, h) || std::rename(szTmp.c_str(), szFile.c_str()) != 0) {
        unlink(szTmp.c_str());
        return -1;
    }
    return 0;
}
