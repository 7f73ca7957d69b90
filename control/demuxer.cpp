// The playback engine (see demuxer.h).
#include "demuxer_internal.h"

#include "audio_playback.h"
#include "file_bits_uvc.h"
#include "oballoc.h"
#include "osa.h"
#include "process.h"
#include "sys.h"
#include "wbfile.h"
#include "wdt_msg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/select.h>

namespace {

// These times are all in microseconds, for sys_sleep_us and for the select timeouts.
constexpr long kAckPollUs = 2000;
constexpr long kFlushSettleUs = 100000;
constexpr long kReturnPollUs = 3000;
constexpr long kPassSleepUs = 5000;
constexpr long kCmdWaitOpenUs = 3000;
constexpr long kCmdWaitIdleUs = 1000000;
constexpr long kRunPollUs = 100000;
constexpr long kPoolRetryUs = 100000;
constexpr int kMaxOpen = 8;
constexpr int kResumeDirectAbove = 597;

// Camera feed and audio playback commands the engine sends.
enum : int {
    kVideoStart = 0,
    kVideoStop = 1,
    kVideoFastForward = 2,
    kVideoRewind = 3,
    kVideoFlush = 4,
    kVideoClearCounts = 5,
    kVideoMosaicLive = 8,
};

// The engine's one shared state: the demuxer thread changes it, while the atomic counters and the
// state are also read by demuxer_get_stats and demuxer_get_ack from other threads.
struct EngineState {
    DemuxerCtx* pCtx = nullptr;
    DemuxerCtx fallbackCtx{};  // when the module slots are not set up
    DemuxerPlayCtx* pPlay = nullptr;
    int nLoops = 0;
    std::int64_t nLastTick = 0;
    std::atomic<int> nState{DEMUXER_PREBUFFERING};
    std::atomic<int> nFactor{0};
    std::atomic<int> nReleased{0};
    // Packets taken from the pool and not yet given back; demuxer_pass stops reading once this
    // passes DEMUXER_MAX_IN_FLIGHT.
    std::atomic<int> nInFlight{0};
    std::atomic<int> nFailures{0};
    std::atomic<int> nVideo{0};
    std::atomic<int> nAudio{0};
    std::atomic<int> nOther{0};
    std::atomic<int> nPacketsRead{0};  // of the file open now, or of the last one
    std::atomic<int> nFilesClosed{0};
    std::array<AVPacket*, DEMUXER_POOL> apPool{};
    // One flag per pool packet: 1 means the slot is free for the next read, and 0 means its packet
    // is out.
    std::array<std::uint8_t, DEMUXER_POOL> abFree{};
    std::array<char, DEMUXER_SIGNATURE_SIZE> szSignature{};
    int nSignatureLen = 0;
    std::array<std::uint8_t, 2> abSignatureFlags{};
    // One flag per command code: demuxer_send_cmd clears it, demuxer_handle_cmd sets it once the
    // command is done, and demuxer_wait_ack polls it.
    std::array<std::atomic<int>, DEMUXER_CMD_COUNT> abAck{};
    OSA_ThrHndl thread{};
    std::atomic<bool> bThread{false};
    std::atomic<bool> bStop{false};
};
EngineState g_dx;

// Play contexts travel in commands as handles.
struct OpenFiles {
    std::mutex lock;
    std::array<DemuxerPlayCtx*, kMaxOpen> apOpen{};
    int nNextHandle = 1;
};
OpenFiles g_files;

// The context goes into the first empty slot; with all kMaxOpen slots taken it fails and gets no
// handle.
bool register_play(DemuxerPlayCtx* p) {
    std::lock_guard g(g_files.lock);
    auto slot = std::find(g_files.apOpen.begin(), g_files.apOpen.end(), nullptr);
    if (slot == g_files.apOpen.end()) return false;
    p->nHandle = g_files.nNextHandle++;
    *slot = p;
    return true;
}

void unregister_play(const DemuxerPlayCtx* p) {
    std::lock_guard g(g_files.lock);
    for (auto& q : g_files.apOpen)
        if (q == p) q = nullptr;
}

// The format context and the file under it.
void close_format(DemuxerPlayCtx* p) {
    if (p->pFmt == nullptr) return;
    AVIOContext* pb = p->pFmt->pb;
    avformat_close_input(&p->pFmt);
    wbfile_avio_close(&pb);
}

void free_play(DemuxerPlayCtx* p) {
    close_format(p);
    oballoc_free(p);
}

void video_cmd(int nCmd) {
    if (file_bits_send_command(nCmd, 0) == 0) file_bits_wait_ack(nCmd);
}

void audio_cmd(int nCmd) {
    if (audio_playback_send_command(nCmd, 0) == 0) audio_playback_wait_ack(nCmd);
}

void start_playback() {
    video_cmd(kVideoStart);
    audio_cmd(AUDIO_PLAYBACK_CMD_PLAY);
    video_cmd(kVideoMosaicLive);
    g_dx.nState = DEMUXER_PLAYING;
}

void stop_feeds() {
    video_cmd(kVideoStop);
    audio_cmd(AUDIO_PLAYBACK_CMD_STOP);
}

// The decoder queues give their packets back.
void flush_feeds() {
    video_cmd(kVideoFlush);
    audio_cmd(AUDIO_PLAYBACK_CMD_FLUSH);
    sys_sleep_us(kFlushSettleUs);
}

void normal_speed(DemuxerCtx* e) {
    g_dx.nFactor = 2;
    e->nSpeed = 1;
}

// Packets that are not in the pool give -1, and take_return then ignores them.
int pool_index(const AVPacket* pkt) {
    const auto it = std::find(g_dx.apPool.begin(), g_dx.apPool.end(), pkt);
    return it == g_dx.apPool.end() ? -1 : static_cast<int>(it - g_dx.apPool.begin());
}

// Both video slots count as video; with no play context every packet counts as other.
void count_kind(const DemuxerPlayCtx* p, const AVPacket* pkt) {
    const int i = pkt->stream_index;
    if (p != nullptr && (i == p->anIndex[DEMUXER_ST_VIDEO] || i == p->anIndex[DEMUXER_ST_VIDEO2])) ++g_dx.nVideo;
    else if (p != nullptr && i == p->anIndex[DEMUXER_ST_AUDIO]) ++g_dx.nAudio;
    else ++g_dx.nOther;
}

// The packet's payload is released first, and then the slot is marked free again.
void release(int i) {
    av_packet_unref(g_dx.apPool[static_cast<std::size_t>(i)]);
    g_dx.abFree[static_cast<std::size_t>(i)] = 1;
}

void reset_pool() {
    for (int i = 0; i < DEMUXER_POOL; ++i) release(i);
}

// A packet the decoder side gave back.
void take_return(DemuxerCtx* e, const DemuxerPlayCtx* p) {
    void* pMsg = nullptr;
    if (msgq_get(e->pQReturn, &pMsg) != 0 || pMsg == nullptr) return;
    auto* pkt = static_cast<AVPacket*>(pMsg);
    const int i = pool_index(pkt);
    if (i < 0) return;
    count_kind(p, pkt);
    release(i);
    ++g_dx.nReleased;
    --g_dx.nInFlight;
}

void wait_returns_for(DemuxerCtx* e, const DemuxerPlayCtx* p) {
    if (p != nullptr) {
        // The wait lasts until the released count matches everything this file has put out,
        // polling the return queue every kReturnPollUs.
        while (g_dx.nReleased != p->nPacketsRead + p->nCountA + p->nCountB) {
            if (msgq_count(e->pQReturn) > 0) take_return(e, p);
            sys_sleep_us(kReturnPollUs);
        }
    }
    // Every slot is released here, including slots whose packets never came back, and also when
    // there is no file.
    reset_pool();
}

// The engine lets go of its file: the other modules no longer see its streams.
void close_play(DemuxerCtx* e, DemuxerPlayCtx** pp) {
    // The engine's stream pointers are cleared before the file is freed, so other modules never
    // read a stream that is gone.
    for (auto& st : e->apStreams) st = nullptr;
    demuxer_close_file(pp);
    ++g_dx.nFilesClosed;
}

// 1 when the queue becomes readable within nUs.
bool readable(MsgQ* q, long nUs) {
    const int fd = msgq_get_fd(q);
    if (fd < 0) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The timeout is split into seconds and microseconds, e.g. 1000000 gives {1, 0}; 0 makes the
    // call a poll that returns at once.
    timeval tv{nUs / 1000000, nUs % 1000000};
    return select(fd + 1, &set, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &set);
}

// The result is false if a stop was asked for before or during the sleep, so callers can leave
// their loop.
bool nap(long nUs) {
    if (g_dx.bStop) return false;
    sys_sleep_us(nUs);
    return !g_dx.bStop;
}

} // namespace

// ---- files -------------------------------------------------------------------------------------

DemuxerPlayCtx* demuxer_open_file(const char* szPath) {
    // A null or empty path fails without allocating anything.
    if (szPath == nullptr || szPath[0] == '\0') return nullptr;
    void* pMem = oballoc_calloc(1, sizeof(DemuxerPlayCtx));
    if (pMem == nullptr) return nullptr;
    // The context is built in the zeroed block and is later given back with oballoc_free.
    auto* p = new (pMem) DemuxerPlayCtx{};
    AVIOContext* pb = nullptr;
    if (wbfile_avio_open(&pb, szPath, AVIO_FLAG_READ) < 0) {
        oballoc_free(p);
        return nullptr;
    }
    AVFormatContext* fmt = avformat_alloc_context();
    if (fmt == nullptr) {
        wbfile_avio_close(&pb);
        oballoc_free(p);
        return nullptr;
    }
    fmt->pb = pb;
    if (avformat_open_input(&fmt, szPath, nullptr, nullptr) != 0) {
        // The library freed the format context; the file is ours to close.
        wbfile_avio_close(&pb);
        oballoc_free(p);
        return nullptr;
    }
    p->pFmt = fmt;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        free_play(p);
        return nullptr;
    }
    // -1 marks a stream slot this file does not have.
    p->anIndex.fill(-1);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        const int nIndex = static_cast<int>(i);
        switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            // Any video stream that is not H.264 rejects the whole file.
            if (par->codec_id != AV_CODEC_ID_H264) {
                free_play(p);
                return nullptr;
            }
            // The first video stream takes the main slot and each later one overwrites the second,
            // e.g. video at streams 0, 1 and 2 gives VIDEO=0 and VIDEO2=2.
            const int nSlot = p->anIndex[DEMUXER_ST_VIDEO] < 0 ? DEMUXER_ST_VIDEO : DEMUXER_ST_VIDEO2;
            p->apStreams[static_cast<std::size_t>(nSlot)] = st;
            p->anIndex[static_cast<std::size_t>(nSlot)] = nIndex;
            p->nFrameRate = DEMUXER_FRAME_RATE;
            p->nDirection = 0;
            p->nDirectionAux = 0;
            break;
        }
        case AVMEDIA_TYPE_AUDIO:
            if (par->codec_id != AV_CODEC_ID_AAC) {
                free_play(p);
                return nullptr;
            }
            // The recorder's first audio track is the camera's; a second one stays empty.
            if (p->anIndex[DEMUXER_ST_AUDIO] < 0) {
                p->apStreams[DEMUXER_ST_AUDIO] = st;
                p->anIndex[DEMUXER_ST_AUDIO] = nIndex;
            }
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (p->anIndex[DEMUXER_ST_TEXT] < 0) {
                p->apStreams[DEMUXER_ST_TEXT] = st;
                p->anIndex[DEMUXER_ST_TEXT] = nIndex;
            }
            break;
        default:
            break;
        }
    }
    // Every recording of this system carries its timed-text track; a file without one is not ours.
    if (p->anIndex[DEMUXER_ST_TEXT] < 0 || !register_play(p)) {
        free_play(p);
        return nullptr;
    }
    // The signature flags start clear for each file that opens.
    g_dx.abSignatureFlags = {};
    return p;
}

void demuxer_close_file(DemuxerPlayCtx** ppCtx) {
    if (ppCtx == nullptr || *ppCtx == nullptr) return;
    DemuxerPlayCtx* p = *ppCtx;
    gettimeofday(&p->tClose, nullptr);
    unregister_play(p);
    free_play(p);
    *ppCtx = nullptr;
}

int demuxer_play_handle(const DemuxerPlayCtx* pCtx) { return pCtx != nullptr ? pCtx->nHandle : 0; }

DemuxerPlayCtx* demuxer_play_from_handle(int nHandle) {
    if (nHandle == 0) return nullptr;
    std::lock_guard g(g_files.lock);
    for (DemuxerPlayCtx* p : g_files.apOpen)
        if (p != nullptr && p->nHandle == nHandle) return p;
    return nullptr;
}

// ---- commands ----------------------------------------------------------------------------------

void demuxer_attach(DemuxerPlayCtx* pCtx, DemuxerCtx* pEngine) {
    // The stream pointers are copied into the engine, or cleared when pCtx is null, and the
    // per-file counters are zeroed so wait_returns_for counts only this file's packets.
    for (std::size_t i = 0; i < pEngine->apStreams.size(); ++i)
        pEngine->apStreams[i] = pCtx != nullptr ? pCtx->apStreams[i] : nullptr;
    auto& s = g_dx;
    s.nReleased = 0;
    s.nInFlight = 0;
    s.nFailures = 0;
    s.nVideo = 0;
    s.nAudio = 0;
    s.nOther = 0;
    s.nPacketsRead = 0;
    if (pCtx != nullptr) gettimeofday(&pCtx->tOpen, nullptr);
}

int demuxer_handle_cmd(DemuxerCtx* e, MsgqMsg* pMsg, DemuxerPlayCtx** ppPlay) {
    if (pMsg == nullptr) return 0;
    const int nCode = pMsg->nCode;
    const int nValue = pMsg->nValue;
    // Code and value are copied out first because the message is freed before the command runs.
    oballoc_free(pMsg);
    // A code out of range returns 0 and sets no ack.
    if (nCode < 0 || nCode >= DEMUXER_CMD_COUNT) return 0;
    auto& s = g_dx;
    DemuxerPlayCtx*& play = *ppPlay;
    // The branches below test this snapshot of the state, not the value they write.
    const int nState = s.nState;
    switch (nCode) {
    case DEMUXER_CMD_OPEN:
        // The decoder feeds are flushed first so they give back the old file's packets before it
        // is closed.
        flush_feeds();
        if (play != nullptr) {
            wait_returns_for(e, play);
            close_play(e, ppPlay);
        }
        // nValue is a handle from demuxer_play_handle; an unknown one leaves play null, and the
        // attach then clears the streams.
        play = demuxer_play_from_handle(nValue);
        video_cmd(kVideoClearCounts);
        demuxer_attach(play, e);
        stop_feeds();
        s.nState = DEMUXER_PREBUFFERING;
        normal_speed(e);
        break;
    case DEMUXER_CMD_PLAY:
        if (play == nullptr) break;
        if (nState == DEMUXER_PAUSED) {
            // A pause resumes straight into playback only with more than kResumeDirectAbove
            // packets out; otherwise the feeds stop and prebuffering starts again.
            if (s.nInFlight > kResumeDirectAbove) {
                start_playback();
            } else {
                stop_feeds();
                s.nState = DEMUXER_PREBUFFERING;
            }
        } else if (nState == DEMUXER_FFWD || nState == DEMUXER_REWIND) {
            flush_feeds();
            wait_returns_for(e, play);
            stop_feeds();
            s.nState = DEMUXER_PREBUFFERING;
        } else {
            break;
        }
        normal_speed(e);
        break;
    case DEMUXER_CMD_PAUSE:
        // Pause acts only while playing or in trick play; trick play first flushes and waits for
        // every packet to come back.
        if (play == nullptr || (nState != DEMUXER_PLAYING && nState != DEMUXER_FFWD && nState != DEMUXER_REWIND)) break;
        if (nState != DEMUXER_PLAYING) {
            flush_feeds();
            wait_returns_for(e, play);
        }
        stop_feeds();
        s.nState = DEMUXER_PAUSED;
        normal_speed(e);
        break;
    case DEMUXER_CMD_FFWD:
    case DEMUXER_CMD_REWIND: {
        // This needs a file and a state from DEMUXER_PLAYING through DEMUXER_REWIND.
        if (play == nullptr || nState < DEMUXER_PLAYING || nState > DEMUXER_REWIND) break;
        const bool bForward = nCode == DEMUXER_CMD_FFWD;
        const int nSame = bForward ? DEMUXER_FFWD : DEMUXER_REWIND;
        // Repeating the same direction doubles the factor up to DEMUXER_MAX_SPEED, e.g. 2, 4, 8;
        // switching direction or starting from play begins again at 2.
        s.nFactor = nState == nSame ? std::min(s.nFactor * 2, DEMUXER_MAX_SPEED) : 2;
        e->nSpeed = s.nFactor.load();
        // 0 means forward and -1 means rewind.
        play->nDirection = bForward ? 0 : -1;
        play->nDirectionAux = 0;
        flush_feeds();
        video_cmd(bForward ? kVideoFastForward : kVideoRewind);
        // Audio is paused while video runs at trick speed.
        audio_cmd(AUDIO_PLAYBACK_CMD_PAUSE);
        s.nState = nSame;
        break;
    }
    case DEMUXER_CMD_STOP:
        if (play == nullptr) break;
        flush_feeds();
        wait_returns_for(e, play);
        close_play(e, ppPlay);
        s.nState = DEMUXER_PLAYING;
        normal_speed(e);
        break;
    default:
        break;
    }
    // The ack is set for every valid code, even when the command did nothing.
    s.abAck[static_cast<std::size_t>(nCode)] = 1;
    return 1;
}

int demuxer_send_cmd(int /*nIgnored*/, int nCode, int nValue) {
    auto* m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    if (m == nullptr) return -1;
    m->nCode = nCode;
    m->nValue = nValue;
    // The ack is cleared before the message is queued, so a later demuxer_wait_ack cannot see an
    // old ack for this code.
    if (nCode >= 0 && nCode < DEMUXER_CMD_COUNT) g_dx.abAck[static_cast<std::size_t>(nCode)] = 0;
    if (msgq_put(msgq_lookup(MSGQ_DEMUX_CMD), m) != 0) {
        oballoc_free(m);
        return -1;
    }
    return 0;
}

// This waits with no timeout, polling every kAckPollUs, and clears the ack again so the next wait
// starts fresh.
void demuxer_wait_ack(int nCode) {
    if (nCode < 0 || nCode >= DEMUXER_CMD_COUNT) return;
    auto& ack = g_dx.abAck[static_cast<std::size_t>(nCode)];
    while (ack.load() == 0) sys_sleep_us(kAckPollUs);
    ack = 0;
}

int demuxer_check_signature(const AVPacket* pPkt) {
    // Null data or a packet under 5 bytes counts as a match.
    if (pPkt == nullptr || pPkt->data == nullptr || pPkt->size < 5) return 1;
    // The text starts behind its 16-bit length; a packet too short to hold the whole signature
    // there does not carry it.
    const int nLen = g_dx.nSignatureLen;
    // With size 10 and a 12-byte signature, 10 - 2 = 8 is less than 12, so the result is 0.
    if (pPkt->size - 2 < nLen) return 0;
    return std::memcmp(pPkt->data + 2, g_dx.szSignature.data(), static_cast<std::size_t>(nLen)) == 0 ? 1 : 0;
}

const char* demuxer_get_signature() { return g_dx.szSignature.data(); }

AVStream* demuxer_get_video_stream() {
    const DemuxerCtx* e = g_dx.pCtx;
    return e != nullptr ? e->apStreams[DEMUXER_ST_VIDEO].load() : nullptr;
}

// ---- engine ------------------------------------------------------------------------------------

void demuxer_state_init(DemuxerCtx* e) {
    auto& s = g_dx;
    s.pCtx = e;
    for (auto& st : e->apStreams) st = nullptr;
    if (s.pPlay != nullptr) demuxer_close_file(&s.pPlay);
    s.nLoops = 0;
    s.nLastTick = 0;
    s.nState = DEMUXER_PREBUFFERING;
    s.nFactor = 0;
    s.nReleased = s.nInFlight = s.nFailures = 0;
    s.nVideo = s.nAudio = s.nOther = 0;
    s.nPacketsRead = s.nFilesClosed = 0;
    // A slot is only allocated while it is still null, so a second init keeps the packets already
    // there.
    for (auto& pkt : s.apPool) {
        // The pool is what playback needs to run at all: wait until it can be had.
        while (pkt == nullptr && (pkt = av_packet_alloc()) == nullptr) sys_sleep_us(kPoolRetryUs);
    }
    reset_pool();
    s.szSignature.fill('\0');
    // nSignatureLen takes snprintf's return value, and demuxer_check_signature compares that many
    // bytes.
    s.nSignatureLen = std::snprintf(s.szSignature.data(), s.szSignature.size(), "%d:%s %s", 2, "Quarno", "QUARNO_1080P");
    s.abSignatureFlags = {};
    for (auto& a : s.abAck) a = 0;
}

void demuxer_wait_returns(DemuxerCtx* e) { wait_returns_for(e, g_dx.pPlay); }

void demuxer_pass(DemuxerCtx* e) {
    auto& s = g_dx;
    DemuxerPlayCtx* p = s.pPlay;
    // Read one packet; with no file, or with the pool spent, prebuffering is over.
    if (p != nullptr && p->pFmt != nullptr && s.nInFlight <= DEMUXER_MAX_IN_FLIGHT) {
        // The first free slot is used; nothing is read this pass if none is free.
        const auto it = std::find(s.abFree.begin(), s.abFree.end(), 1);
        if (it == s.abFree.end()) {
            // Every slot is out, so only the in-flight count is printed.
            std::printf("DQ:[%d]\r\n", s.nInFlight.load());
        } else {
            const int i = static_cast<int>(it - s.abFree.begin());
            s.abFree[static_cast<std::size_t>(i)] = 0;
            AVPacket* pkt = s.apPool[static_cast<std::size_t>(i)];
            if (av_read_frame(p->pFmt, pkt) >= 0) {
                s.nFailures = 0;
                ++s.nInFlight;
                s.nPacketsRead = ++p->nPacketsRead;
                // Nothing decodes here: each packet is counted and let go at once.
                count_kind(p, pkt);
                release(i);
                ++s.nReleased;
                --s.nInFlight;
            } else {
                // A failed read counts as a failure, and if prebuffering was still on it starts
                // playback, so the end-of-file check below can close the file.
                if (s.nState == DEMUXER_PREBUFFERING) start_playback();
                ++s.nFailures;
                release(i);
            }
        }
    } else if (s.nState == DEMUXER_PREBUFFERING) {
        start_playback();
    }
    // End of the file, once the decoder queues are empty.
    if (s.pPlay != nullptr && s.nFailures >= 1 && msgq_count(e->pQVideo) == 0 && msgq_count(e->pQAudio) == 0) {
        wait_returns_for(e, s.pPlay);
        close_play(e, &s.pPlay);
    }
    // The zero timeout makes this a poll, and at most one returned packet is taken per pass.
    if (readable(e->pQReturn, 0) && msgq_count(e->pQReturn) > 0) take_return(e, s.pPlay);
}

// The thread waits until the system is live, then on each pass waits for a command (briefly with a
// file open, up to a second without), handles it, reads, sleeps and beats the watchdog.
void* demuxer_thread(void* pArg) {
    auto* e = static_cast<DemuxerCtx*>(pArg);
    auto& s = g_dx;
    demuxer_state_init(e);
    while (sys_get_run_state() != SYS_STATE_LIVE)
        if (!nap(kRunPollUs)) return nullptr;
    while (!s.bStop) {
        ++s.nLoops;
        if (readable(e->pQCmd, s.pPlay != nullptr ? kCmdWaitOpenUs : kCmdWaitIdleUs)) {
            void* pMsg = nullptr;
            if (msgq_get(e->pQCmd, &pMsg) == 0) demuxer_handle_cmd(e, static_cast<MsgqMsg*>(pMsg), &s.pPlay);
        }
        if (s.bStop) break;
        demuxer_pass(e);
        if (!nap(kPassSleepUs)) break;
        // The loop count goes back to 1 each time wdt_heartbeat reports true.
        if (wdt_heartbeat(e->pQWdt, WDT_ID_DEMUXER, s.nLastTick, s.nLoops)) s.nLoops = 1;
    }
    return nullptr;
}

int demuxer_create() {
    auto& s = g_dx;
    void* pSlot = sys_get_module_ctx(MOD_SLOT_DEMUXER);
    // The context is built in the system's module slot when one exists, and in the fallback inside
    // g_dx otherwise.
    DemuxerCtx* e = pSlot != nullptr ? new (pSlot) DemuxerCtx{} : new (&s.fallbackCtx) DemuxerCtx{};
    s.pCtx = e;
    s.nState = DEMUXER_PREBUFFERING;
    s.nFactor = 0;
    s.bStop = false;
    for (auto& a : s.abAck) a = 0;
    e->nSpeed = 0;
    e->pQVideo = msgq_lookup(MSGQ_DEMUX_VIDEO);
    e->pQAudio = msgq_lookup(MSGQ_DEMUX_AUDIO);
    e->pQAux = msgq_lookup(MSGQ_DEMUX_AUX);
    e->pQReturn = msgq_lookup(MSGQ_DEMUX_RETURN);
    e->pQCmd = msgq_lookup(MSGQ_DEMUX_CMD);
    e->pQWdt = msgq_lookup(MSGQ_WDT);
    // On failure it returns -1 and bThread stays false, so demuxer_delete then does nothing.
    if (sys_thread_create(&s.thread, demuxer_thread, DEMUXER_PRIORITY, e, "demuxer", "demuxer_create", 1132,
                          "demuxer_thread") != OSA_SOK) {
        return -1;
    }
    s.bThread = true;
    return 0;
}

void demuxer_delete() {
    auto& s = g_dx;
    // The exchange lets only one caller go on to stop the thread.
    if (!s.bThread.exchange(false)) return;
    s.bStop = true;
    if (s.pCtx != nullptr) msgq_wake(s.pCtx->pQCmd);
    OSA_thrJoin(&s.thread);
    // The file is closed only after the join, when the thread can no longer touch it.
    if (s.pPlay != nullptr && s.pCtx != nullptr) close_play(s.pCtx, &s.pPlay);
}

DemuxerPlayCtx* demuxer_get_play() { return g_dx.pPlay; }

// Each field is loaded on its own, so the values can come from slightly different moments.
DemuxerStats demuxer_get_stats() {
    const auto& s = g_dx;
    DemuxerStats r{};
    r.nState = s.nState;
    r.nSpeedFactor = s.nFactor;
    r.nReleased = s.nReleased;
    r.nInFlight = s.nInFlight;
    r.nReadFailures = s.nFailures;
    r.nVideo = s.nVideo;
    r.nAudio = s.nAudio;
    r.nOther = s.nOther;
    r.nPacketsRead = s.nPacketsRead;
    r.nFilesClosed = s.nFilesClosed;
    return r;
}

// Out-of-range codes give 0.
int demuxer_get_ack(int nCode) {
    if (nCode < 0 || nCode >= DEMUXER_CMD_COUNT) return 0;
    return g_dx.abAck[static_cast<std::size_t>(nCode)].load();
}
