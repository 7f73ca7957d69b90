// The MP4 recording path of the distributor, on the media library's output API.
#include "muxer_internal.h"

#include "aac_header.h"
#include "rtsp_es.h"
#include "wbfile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// With all eight slots taken, muxer_open_recording fails with EBUSY.
constexpr int kMaxRecordings = 8;
constexpr int kAudioRate = 16000;   // the camera microphone's rate
constexpr int kAudioChannels = 1;
// Each AAC frame holds 1024 samples, so at 16000 Hz it advances the audio clock by 64 ms.
constexpr int kAudioFrameSamples = 1024;
// Added to the last video time when a frame's time does not move forward.
constexpr std::int64_t kMinVideoStepMs = 25;
constexpr int kProductEvery = 30;
// Product text goes with each of channel 0's first 50 video frames, then with every 30th.
constexpr int kProductFirst = 50;
constexpr int kTextDurGps = 2;
constexpr int kTextDurProduct = 10;
// A GPS sample that would start before the previous one ends starts this many milliseconds after
// that end.
constexpr int kGpsNudgeMs = 5;

// Guards g_recordings and g_nNextSerial; a pointer handed out stays valid until
// muxer_close_recording resets its slot.
std::mutex g_lock;
std::array<std::unique_ptr<MuxerRecording>, kMaxRecordings> g_recordings;
// Serials start at 1, so handle 0 stands for no recording.
int g_nNextSerial = 1;

// The 3GPP timed-text sample description: no flags, centred at the bottom, one style, font 1
// "Serif".
constexpr std::array<std::uint8_t, 48> kTx3gConfig = {
    0, 0, 0, 0,                 // display flags
    1, 0xFF,                    // horizontal, vertical justification
    0, 0, 0, 0,                 // background colour
    0, 0, 0, 0, 0, 0, 0, 0,     // text box
    0, 0, 0, 0, 0, 1, 0, 0x12,  // style: chars 0..0, font 1, plain, size 18
    0xFF, 0xFF, 0xFF, 0xFF,     // text colour
    0, 0, 0, 18, 'f', 't', 'a', 'b', 0, 1, 0, 1, 5, 'S', 'e', 'r', 'i', 'f',
};

// Empty input leaves the parameters without extradata and still succeeds. Otherwise the copy gets
// the zeroed padding the media library needs past its end.
bool set_extradata(AVCodecParameters* par, const std::uint8_t* p, std::size_t n) {
    if (p == nullptr || n == 0) return true;
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, p, n);
    par->extradata_size = static_cast<int>(n);
    return true;
}

// Video packets are timed in milliseconds. A stream whose extradata fails stays in fmt and is
// freed along with it.
AVStream* add_video(AVFormatContext* fmt, int nId, int nWidth, int nHeight, const std::uint8_t* pHdr, std::size_t nHdr) {
    AVStream* st = avformat_new_stream(fmt, nullptr);
    if (st == nullptr) return nullptr;
    st->id = nId;
    st->time_base = AVRational{1, 1000};
    st->avg_frame_rate = AVRational{30, 1};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = nWidth;
    par->height = nHeight;
    par->bit_rate = 2000000;
    return set_extradata(par, pHdr, nHdr) ? st : nullptr;
}

AVStream* add_audio(AVFormatContext* fmt, int nId) {
    AVStream* st = avformat_new_stream(fmt, nullptr);
    if (st == nullptr) return nullptr;
    st->id = nId;
    st->time_base = AVRational{1, kAudioRate};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = kAudioRate;
    par->frame_size = kAudioFrameSamples;
    av_channel_layout_default(&par->ch_layout, kAudioChannels);
    std::array<std::uint8_t, 2> asc{};
    // The configuration aac_make_asc writes becomes the extradata; a zero length leaves none.
    const int nAsc = aac_make_asc(asc.data(), kAudioRate, kAudioChannels);
    return set_extradata(par, asc.data(), static_cast<std::size_t>(nAsc)) ? st : nullptr;
}

AVStream* add_text(AVFormatContext* fmt, int nId) {
    AVStream* st = avformat_new_stream(fmt, nullptr);
    if (st == nullptr) return nullptr;
    st->id = nId;
    st->time_base = AVRational{1, 1000};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    par->codec_id = AV_CODEC_ID_MOV_TEXT;
    return set_extradata(par, kTx3gConfig.data(), kTx3gConfig.size()) ? st : nullptr;
}

// Copies the payload into a fresh packet with equal pts and dts, then rescales from tb to the
// stream's time base as it stands when written. Failures are counted and reported; successes are
// counted per stream, which write_text reads to spot a first sample.
int write_packet(MuxerRecording* r, int nStream, const std::uint8_t* p, int n, std::int64_t nPts, std::int64_t nDur,
                 AVRational tb, bool bKey) {
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) return AVERROR(ENOMEM);
    int rc = av_new_packet(pkt, n);
    if (rc == 0) {
        if (n > 0) std::memcpy(pkt->data, p, static_cast<std::size_t>(n));
        AVStream* st = r->apStreams[static_cast<std::size_t>(nStream)];
        pkt->stream_index = st->index;
        pkt->pts = nPts;
        pkt->dts = nPts;
        pkt->duration = nDur;
        if (bKey) pkt->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(pkt, tb, st->time_base);
        rc = av_write_frame(r->pFmt, pkt);
    }
    av_packet_free(&pkt);
    if (rc < 0) {
        r->nWriteErrors++;
        muxer_report_write_error();
    } else {
        r->anPackets[static_cast<std::size_t>(nStream)]++;
    }
    return rc;
}

// Offset of the first NAL unit behind the leading SPS and PPS (and anything before them).
int skip_stream_header(const std::uint8_t* p, int n) {
    // For 00 00 00 01 67 … 00 00 00 01 68 … 00 00 00 01 65 … it returns the third start code's
    // offset. No start code at the front gives 0; a frame that ends inside SPS or PPS gives n.
    int nPos = 0;
    for (;;) {
        // A start code at nPos?
        int nSc = 0;
        if (nPos + 4 <= n && p[nPos] == 0 && p[nPos + 1] == 0 && p[nPos + 2] == 0 && p[nPos + 3] == 1) nSc = 4;
        else if (nPos + 3 <= n && p[nPos] == 0 && p[nPos + 1] == 0 && p[nPos + 2] == 1) nSc = 3;
        if (nSc == 0 || nPos + nSc >= n) return nPos;
        const int nType = p[nPos + nSc] & 0x1F;
        if (nType != 7 && nType != 8) return nPos;
        int k = nPos + nSc + 1;
        // Scans for the next 00 00 01 or 00 00 00 01, where the following NAL unit begins.
        while (k + 3 <= n && !(p[k] == 0 && p[k + 1] == 0 && (p[k + 2] == 1 || (k + 3 < n && p[k + 2] == 0 && p[k + 3] == 1))))
            ++k;
        if (k + 3 > n) return n;
        nPos = k;
    }
}

// Channel 0 goes to VIDEO0 and any other channel to VIDEO1.
int write_video(MuxerRecording* r, const MembufDesc* d) {
    const auto nCh = static_cast<std::size_t>(d->nChannel);
    const int nStream = nCh == 0 ? MUXER_ST_VIDEO0 : MUXER_ST_VIDEO1;
    std::int64_t nMs = 0;
    const int nNal = d->nLen >= 5 ? (d->pData[4] & 0x1F) : 0;
    bool bKey = nNal == 5 || nNal == 7 || nNal == 8;
    // A channel's first frame sets its origin at 0 ms and is marked key. Later times are
    // milliseconds since then, kept strictly increasing: a first frame at 10000000 us and the next
    // at 10033000 give 33 ms, and another at the same time gives 58.
    if (r->abHasFirst[nCh] == 0) {
        r->abHasFirst[nCh] = 1;
        r->anFirstUs[nCh] = d->nTime;
        bKey = true;
    } else {
        nMs = static_cast<std::int64_t>(d->nTime - r->anFirstUs[nCh]) / 1000;
        if (nMs <= r->anLastVideoMs[nCh]) nMs = r->anLastVideoMs[nCh] + kMinVideoStepMs;
    }
    r->anLastVideoMs[nCh] = nMs;
    // Key frames lose their leading SPS and PPS; a frame made of nothing else returns 0 and is not
    // written.
    const int nSkip = bKey ? skip_stream_header(d->pData, d->nLen) : 0;
    if (nSkip >= d->nLen) return 0;
    return write_packet(r, nStream, d->pData + nSkip, d->nLen - nSkip, nMs, 0, AVRational{1, 1000}, bKey);
}

// ADTS frames lose their header; the container carries the configuration.
int write_audio(MuxerRecording* r, const MembufDesc* d) {
    const auto nCh = static_cast<std::size_t>(d->nChannel);
    const int nStream = nCh == 0 ? MUXER_ST_AUDIO0 : MUXER_ST_AUDIO1;
    int nSkip = 0;
    // An ADTS sync word starts the header; with the protection-absent bit set it is 7 bytes,
    // otherwise 9 with the CRC.
    if (d->nLen >= 7 && d->pData[0] == 0xFF && (d->pData[1] & 0xF0) == 0xF0) nSkip = (d->pData[1] & 1) != 0 ? 7 : 9;
    if (nSkip >= d->nLen) return 0;
    // Audio is timed by sample count: a channel's nth frame starts at n × 1024 samples, whatever
    // its ring time.
    const std::int64_t nPts = r->nAudioSamples[nCh];
    r->nAudioSamples[nCh] += kAudioFrameSamples;
    return write_packet(r, nStream, d->pData + nSkip, d->nLen - nSkip, nPts, kAudioFrameSamples, AVRational{1, kAudioRate},
                        true);
}

// One timed-text sample: 16-bit big-endian length, the text, two zero bytes; an empty sample
// fills the gap before the first one and one of 1 ms closes each.
int write_text(MuxerRecording* r, int nStream, const char* szText, int nLen, std::int64_t nMs, int nDur) {
    auto& nEnd = r->anTextEndMs[static_cast<std::size_t>(nStream)];
    const bool bFirst = r->anPackets[static_cast<std::size_t>(nStream)] == 0;
    // An earlier start is moved to the previous end, or 5 ms past it for GPS. A GPS sample at 1000
    // ms lasting 2 runs to 1002, its closing sample to 1003, and nEnd becomes 1003; a GPS sample
    // at 1001 then starts at 1008.
    if (nMs < nEnd) nMs = nStream == MUXER_ST_GPS ? nEnd + kGpsNudgeMs : nEnd;
    static constexpr std::uint8_t kEmpty[2] = {0, 0};
    const AVRational ms{1, 1000};
    if (bFirst && nMs > 0 && write_packet(r, nStream, kEmpty, 2, 0, nMs, ms, true) < 0) return -1;
    // The buffer is zero-filled, so the two bytes after the text stay zero; nLen must fit in 16
    // bits.
    std::vector<std::uint8_t> sample(static_cast<std::size_t>(nLen) + 4, 0);
    sample[0] = static_cast<std::uint8_t>(nLen >> 8);
    sample[1] = static_cast<std::uint8_t>(nLen & 0xFF);
    std::memcpy(sample.data() + 2, szText, static_cast<std::size_t>(nLen));
    if (write_packet(r, nStream, sample.data(), static_cast<int>(sample.size()), nMs, nDur, ms, true) < 0) return -1;
    if (write_packet(r, nStream, kEmpty, 2, nMs + nDur, 1, ms, true) < 0) return -1;
    nEnd = nMs + nDur + 1;
    return 0;
}

// Text times are milliseconds since channel 0's first video frame; older samples are dropped.
int text_time(const MuxerRecording* r, std::uint64_t nTimeUs, std::int64_t* pMs) {
    // Fails before channel 0's first video frame and for any time earlier than it.
    if (r->abHasFirst[0] == 0 || nTimeUs < r->anFirstUs[0]) return -1;
    *pMs = static_cast<std::int64_t>(nTimeUs - r->anFirstUs[0]) / 1000;
    return 0;
}

} // namespace

// Each failure frees the context built so far and leaves the error in *pnError; the record goes
// with its unique_ptr.
MuxerRecording* muxer_open_recording(const char* szPath, int* pnError) {
    auto failed = [pnError](int nError) -> MuxerRecording* {
        if (pnError != nullptr) *pnError = nError;
        return nullptr;
    };
    if (szPath == nullptr || szPath[0] == '\0') return failed(AVERROR(EINVAL));
    auto r = std::make_unique<MuxerRecording>();
    AVFormatContext* fmt = nullptr;
    if (const int rc = avformat_alloc_output_context2(&fmt, nullptr, "mp4", szPath); rc < 0 || fmt == nullptr)
        return failed(rc < 0 ? rc : AVERROR(ENOMEM));
    r->pFmt = fmt;
    const std::uint8_t* pHdr = rtsp_get_stream_header();
    const int nHdr = rtsp_get_stream_header_len();
    // Streams are added in MuxerStream order, so apStreams indexes match. The chain stops at the
    // first failure, which is reported as ENOMEM.
    bool ok = (r->apStreams[MUXER_ST_VIDEO0] = add_video(fmt, 0, 1920, 1080, pHdr, static_cast<std::size_t>(nHdr))) &&
              (r->apStreams[MUXER_ST_AUDIO0] = add_audio(fmt, 1)) &&
              (r->apStreams[MUXER_ST_VIDEO1] = add_video(fmt, 2, 1280, 720, nullptr, 0)) &&
              (r->apStreams[MUXER_ST_AUDIO1] = add_audio(fmt, 3)) && (r->apStreams[MUXER_ST_GPS] = add_text(fmt, 5)) &&
              (r->apStreams[MUXER_ST_EVENT] = add_text(fmt, 6)) && (r->apStreams[MUXER_ST_CTRL] = add_text(fmt, 7)) &&
              (r->apStreams[MUXER_ST_PRODUCT] = add_text(fmt, 8));
    // std::min maps any positive result of the open or the header write to success.
    int rc = ok ? 0 : AVERROR(ENOMEM);
    // The file goes through the write-behind output, so the distributor never waits for the card.
    // It is always a new one: a name that exists is refused, never truncated.
    if (rc == 0) rc = std::min(0, wbfile_avio_open(&fmt->pb, szPath, AVIO_FLAG_WRITE | WBFILE_FLAG_NEW));
    if (rc == 0) {
        rc = std::min(0, avformat_write_header(fmt, nullptr));
        if (rc < 0) wbfile_avio_close(&fmt->pb);
    }
    if (rc < 0) {
        avformat_free_context(fmt);
        return failed(rc);
    }
    // A slot is searched for only after the file is set up; with none free, the file is finished
    // and closed on disk before EBUSY is returned.
    std::lock_guard lk(g_lock);
    auto slot = std::find(g_recordings.begin(), g_recordings.end(), nullptr);
    if (slot == g_recordings.end()) {
        av_write_trailer(fmt);
        wbfile_avio_close(&fmt->pb);
        avformat_free_context(fmt);
        return failed(AVERROR(EBUSY));
    }
    r->nSerial = g_nNextSerial++;
    *slot = std::move(r);
    return slot->get();
}

// The name is copied before the context is freed, because the path lives in its url. Resetting the
// slot destroys the record last, so r must not be used after.
void muxer_close_recording(MuxerRecording** ppRec, char* szNameOut) {
    if (ppRec == nullptr || *ppRec == nullptr) return;
    MuxerRecording* r = *ppRec;
    // The trailer and the close are where a file that could not be written shows: the
    // controller hears of it as of any other failed write.
    const int nTrailer = av_write_trailer(r->pFmt);
    if (wbfile_avio_close(&r->pFmt->pb) < 0 || nTrailer < 0) muxer_report_write_error();
    if (szNameOut != nullptr) {
        // %.127s fits any path into the 128 bytes with its terminator.
        std::snprintf(szNameOut, 128, "%.127s", muxer_recording_path(r));
    }
    avformat_free_context(r->pFmt);
    r->pFmt = nullptr;
    *ppRec = nullptr;
    std::lock_guard lk(g_lock);
    for (auto& p : g_recordings)
        if (p.get() == r) p.reset();
}

// Gives an empty string, never NULL, so callers can pass the result straight to string functions.
const char* muxer_recording_path(const MuxerRecording* pRec) {
    if (pRec == nullptr || pRec->pFmt == nullptr || pRec->pFmt->url == nullptr) return "";
    return pRec->pFmt->url;
}

int muxer_recording_handle(const MuxerRecording* pRec) { return pRec != nullptr ? pRec->nSerial : 0; }

MuxerRecording* muxer_recording_from_handle(int nHandle) {
    std::lock_guard lk(g_lock);
    for (auto& p : g_recordings)
        if (p && p->nSerial == nHandle) return p.get();
    return nullptr;
}

// Returns 0 for types and channels it does not record and for frames with no bytes.
int muxer_write_frame(MuxerRecording* pRec, const MembufDesc* pDesc) {
    if (pRec == nullptr || pDesc == nullptr || pDesc->pData == nullptr) return -1;
    const auto nCh = static_cast<unsigned>(pDesc->nChannel);
    std::int64_t nMs = 0;
    switch (pDesc->nType) {
    case MEMBUF_TYPE_VIDEO: {
        if (nCh > 1 || pDesc->nLen < 1) return 0;
        const int rc = write_video(pRec, pDesc);
        if (nCh == 0) {
            pRec->nVideo0Frames++;
            // Each product sample is stamped with the video time just written and lasts 10 ms; its
            // write result is not returned.
            if (pRec->nProductSamples < kProductFirst || pRec->nVideo0Frames % kProductEvery == 0) {
                char szText[64];
                const int n = std::snprintf(szText, sizeof szText, "%d:%s %s", 2, "Quarno", "QUARNO_1080P");
                write_text(pRec, MUXER_ST_PRODUCT, szText, n, pRec->anLastVideoMs[0], kTextDurProduct);
                pRec->nProductSamples++;
            }
        }
        return rc;
    }
    case MEMBUF_TYPE_AUDIO:
        if (nCh > 1 || pDesc->nLen < 1) return 0;
        return write_audio(pRec, pDesc);
    case MEMBUF_TYPE_GPS:
    case MEMBUF_TYPE_CTRLDATA:
        // GPS and control text wait for channel 0's first video frame, which also sets the origin
        // text_time needs.
        if (pRec->nVideo0Frames == 0 || text_time(pRec, pDesc->nTime, &nMs) != 0) return 0;
        // The length is the text up to its first zero byte, capped at nLen and 65535 so it fits
        // the sample's 16-bit length field.
        return write_text(pRec, pDesc->nType == MEMBUF_TYPE_GPS ? MUXER_ST_GPS : MUXER_ST_CTRL,
                          reinterpret_cast<const char*>(pDesc->pData),
                          static_cast<int>(strnlen(reinterpret_cast<const char*>(pDesc->pData),
                                                   static_cast<std::size_t>(std::min(pDesc->nLen, 0xFFFF)))),
                          nMs, kTextDurGps);
    case MEMBUF_TYPE_MOTION:
    case MEMBUF_TYPE_IO:
        if (text_time(pRec, pDesc->nTime, &nMs) != 0) return 0;
        // Motion and IO marks carry only a fixed word of 6 or 2 characters.
        return write_text(pRec, MUXER_ST_EVENT, pDesc->nType == MEMBUF_TYPE_MOTION ? "Motion" : "IO",
                          pDesc->nType == MEMBUF_TYPE_MOTION ? 6 : 2, nMs, kTextDurGps);
    default:
        return 0;
    }
}
