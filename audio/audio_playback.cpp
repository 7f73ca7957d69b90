// Audio playback (see audio_playback.h).
#include "audio_playback_internal.h"

#include "oballoc.h"
#include "osa.h"
#include "process.h"
#include "sys.h"
#include "sys_boot.h"
#include "voice_prompt.h"
#include "wdt_msg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <array>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// The main loop sleeps this long between passes, so with no stop request it runs about 50 times a
// second and sends that many heartbeats.
constexpr long kLoopSleepUs = 20000;
constexpr long kAckPollUs = 20000;
constexpr long kRunPollUs = 100000;
constexpr int kDecoderRate = 16000;
constexpr int kDecoderBitRate = 32000;
constexpr int kDecoderFrame = 1024;

// All playback state lives in this one object, g_ap, shared by the thread, the command senders and
// the getters; the fields that more than one thread touches are atomic.
struct PlaybackState {
    AudioPlaybackCtx* pCtx = nullptr;
    AudioPlaybackCtx fallbackCtx{};  // when the module slots are not set up
    std::atomic<int> nState{AUDIO_PLAYBACK_STOPPED};
    // Set to 0 by audio_playback_create and to -1 by set_state whenever the state actually
    // changes.
    std::array<std::atomic<std::int32_t>, 2> anStatePos{};
    std::array<HBuf*, AUDIO_PLAYBACK_BUFFERS> aBufs{};
    // The buffer index; the loop advances it on each pass that returns no packet, wrapping at
    // AUDIO_PLAYBACK_BUFFERS.
    std::atomic<int> nIndex{0};
    std::array<std::atomic<int>, 3> anCounts{};       // what audio_playback_is_busy looks at
    std::array<std::atomic<int>, 2> anFlushCounts{};  // cleared by the flush
    std::atomic<AVCodecContext*> pDec{nullptr};
    std::array<std::atomic<int>, AUDIO_PLAYBACK_CMD_COUNT> abAck{};
    std::atomic<int> nLoops{0};
    std::int64_t nLastTick = 0;
    // Counts only packets that msgq_put accepted onto the return queue.
    std::atomic<int> nReturned{0};
    OSA_ThrHndl thread{};
    // True from a successful thread start until audio_playback_delete claims it, so a second
    // delete does nothing.
    std::atomic<bool> bThread{false};
    std::atomic<bool> bStop{false};
};
PlaybackState g_ap;

// The media library's AAC decoder for the camera's sound: mono, 16 kHz, 32 kb/s, 1024-sample
// frames. Opened under codecMutex like every codec open; NULL when the library cannot.
AVCodecContext* open_decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) return nullptr;
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    av_channel_layout_default(&c->ch_layout, 1);
    c->sample_rate = kDecoderRate;
    c->bit_rate = kDecoderBitRate;
    c->frame_size = kDecoderFrame;
    pthread_mutex_lock(&codecMutex);
    const int rc = avcodec_open2(c, codec, nullptr);
    pthread_mutex_unlock(&codecMutex);
    // avcodec_free_context sets c to NULL, so a failed open returns NULL rather than a freed
    // context.
    if (rc < 0) avcodec_free_context(&c);
    return c;
}

void close_decoder() {
    AVCodecContext* c = g_ap.pDec.exchange(nullptr);
    if (c != nullptr) avcodec_free_context(&c);
}

void set_state(int nState) {
    // exchange returns the previous state, so the positions are cleared only on a real change;
    // PAUSED sent twice clears them once.
    if (g_ap.nState.exchange(nState) == nState) return;
    for (auto& n : g_ap.anStatePos) n = -1;
}

// One waiting packet goes back to the engine; false when none could be taken.
bool return_one() {
    void* p = nullptr;
    // Returns true once a packet was taken, whether or not the put succeeded.
    if (msgq_get(g_ap.pCtx->pQDemuxAudio, &p) != 0) return false;
    if (msgq_put(g_ap.pCtx->pQDemuxReturn, p) == 0) ++g_ap.nReturned;
    return true;
}

bool create_buffers() {
    for (auto& h : g_ap.aBufs) {
        h = hbuf_create(AUDIO_PLAYBACK_BUF_SIZE, 0);
        // Stops at the first failure; later slots keep the nullptr that audio_playback_create put
        // there.
        if (h == nullptr) return false;
        std::memset(h->pData, 0, AUDIO_PLAYBACK_BUF_SIZE);
    }
    return true;
}

void free_buffers() {
    for (auto& h : g_ap.aBufs) {
        hbuf_delete(h);
        h = nullptr;
    }
}

bool nap(long nUs) {
    // False when a stop was asked for before or during the sleep, so callers leave their loops
    // within one sleep.
    if (g_ap.bStop) return false;
    sys_sleep_us(nUs);
    return !g_ap.bStop;
}

} // namespace

int audio_playback_handle_command(MsgqMsg* pMsg) {
    if (pMsg == nullptr) return 0;
    const int nCode = pMsg->nCode;
    // The code is copied out first because the message is freed before the command is acted on.
    oballoc_free(pMsg);
    auto& s = g_ap;
    switch (nCode) {
    case AUDIO_PLAYBACK_CMD_PLAY:
        // PLAY only starts from STOPPED, so a paused stream stays paused; STOP only acts on
        // PLAYING, while PAUSE applies from any state.
        if (s.nState == AUDIO_PLAYBACK_STOPPED) set_state(AUDIO_PLAYBACK_PLAYING);
        break;
    case AUDIO_PLAYBACK_CMD_STOP:
        if (s.nState == AUDIO_PLAYBACK_PLAYING) set_state(AUDIO_PLAYBACK_STOPPED);
        break;
    case AUDIO_PLAYBACK_CMD_PAUSE:
        set_state(AUDIO_PLAYBACK_PAUSED);
        break;
    case AUDIO_PLAYBACK_CMD_FLUSH:
        // Drains until the queue is empty or a get fails, then forces PLAYING whatever the state
        // was before.
        while (msgq_count(s.pCtx->pQDemuxAudio) > 0 && return_one()) {
        }
        set_state(AUDIO_PLAYBACK_PLAYING);
        for (auto& n : s.pCtx->anPos) n = -1;
        for (auto& n : s.anFlushCounts) n = 0;
        break;
    case AUDIO_PLAYBACK_CMD_DECODER:
        if (s.pDec.load() == nullptr) s.pDec = open_decoder();
        break;
    default:
        return 0;
    }
    // Every case that reaches here is 0..4, so the index is inside abAck; unknown codes returned 0
    // above without an acknowledgement.
    s.abAck[static_cast<std::size_t>(nCode)] = 1;
    return 1;
}

void* audio_playback_thread(void* /*pArg*/) {
    auto& s = g_ap;
    if (!create_buffers()) {
        // No buffers: wait for the board reset the missing heartbeat brings.
        while (nap(kRunPollUs)) {
        }
        return nullptr;
    }
    while (sys_get_run_state() != SYS_STATE_LIVE)
        if (!nap(kRunPollUs)) return nullptr;
    while (nap(kLoopSleepUs)) {
        ++s.nLoops;
        wdt_heartbeat(s.pCtx->pQWdt, WDT_ID_AUDIO_PLAYBACK, s.nLastTick, s.nLoops);
        // At most one command is handled per pass.
        if (msgq_count(s.pCtx->pQIn) > 0) {
            void* p = nullptr;
            if (msgq_get(s.pCtx->pQIn, &p) == 0) audio_playback_handle_command(static_cast<MsgqMsg*>(p));
        }
        const int nState = s.nState;
        if (msgq_count(s.pCtx->pQDemuxAudio) > 0 &&
            (nState == AUDIO_PLAYBACK_PLAYING || nState == AUDIO_PLAYBACK_PAUSED)) {
            return_one();
        } else {
            // With 10 buffers the index runs 0, 1, ... 9 and then back to 0.
            s.nIndex = (s.nIndex + 1) % AUDIO_PLAYBACK_BUFFERS;
        }
    }
    return nullptr;
}

int audio_playback_create() {
    auto& s = g_ap;
    void* pSlot = sys_get_module_ctx(MOD_SLOT_AUDIO_PLAYBACK);
    // The context is built in place in the module slot, or in fallbackCtx when there is none, so
    // pCtx is never null after this call.
    s.pCtx = pSlot != nullptr ? new (pSlot) AudioPlaybackCtx{} : new (&s.fallbackCtx) AudioPlaybackCtx{};
    s.nState = AUDIO_PLAYBACK_STOPPED;
    for (auto& n : s.anStatePos) n = 0;
    s.aBufs.fill(nullptr);
    s.nIndex = 0;
    for (auto& n : s.abAck) n = 0;
    s.nLoops = 0;
    s.nLastTick = 0;
    s.nReturned = 0;
    s.bStop = false;
    s.pCtx->pQIn = msgq_lookup(MSGQ_PLAYBACK_IN);
    s.pCtx->pQDemuxAudio = msgq_lookup(MSGQ_DEMUX_AUDIO);
    s.pCtx->pQDemuxReturn = msgq_lookup(MSGQ_DEMUX_RETURN);
    s.pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    s.pCtx->pDemuxCtx = sys_get_module_ctx(MOD_SLOT_DEMUXER);
    // Any context left from an earlier run is freed before a fresh one is opened.
    close_decoder();
    s.pDec = open_decoder();
    for (auto& n : s.anCounts) n = 0;
    for (auto& n : s.anFlushCounts) n = 0;
    voice_prompt_reset();
    if (sys_thread_create(&s.thread, audio_playback_thread, AUDIO_PLAYBACK_PRIORITY, nullptr, "audio_playback",
                          "audio_playback_create", 497, "audio_playback_thread") != OSA_SOK) {
        return -1;
    }
    s.bThread = true;
    return 0;
}

void audio_playback_delete() {
    auto& s = g_ap;
    if (!s.bThread.exchange(false)) return;
    s.bStop = true;
    // The join comes before freeing so the thread can no longer touch the buffers or the decoder.
    OSA_thrJoin(&s.thread);
    free_buffers();
    close_decoder();
}

int audio_playback_send_command(int nCmd, int nArg) {
    auto* m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    if (m == nullptr) return -1;
    m->nCode = nCmd;
    m->nValue = nArg;
    // The flag is cleared before posting so a 1 left over from an earlier round cannot satisfy the
    // next wait; out-of-range codes are still posted.
    if (nCmd >= 0 && nCmd < AUDIO_PLAYBACK_CMD_COUNT) g_ap.abAck[static_cast<std::size_t>(nCmd)] = 0;
    if (msgq_put(msgq_lookup(MSGQ_PLAYBACK_IN), m) != 0) {
        oballoc_free(m);
        return -1;
    }
    return 0;
}

void audio_playback_wait_ack(int nCmd) {
    if (nCmd < 0 || nCmd >= AUDIO_PLAYBACK_CMD_COUNT) return;
    auto& ack = g_ap.abAck[static_cast<std::size_t>(nCmd)];
    while (ack.load() == 0) sys_sleep_us(kAckPollUs);
    ack = 0;
}

int audio_playback_is_busy() {
    for (const auto& n : g_ap.anCounts)
        if (n.load() != 0) return 1;
    return 0;
}

void audio_playback_limit_pending() {
    auto& n = g_ap.anCounts[2];
    if (n.load() > AUDIO_PLAYBACK_PENDING_CAP) n = AUDIO_PLAYBACK_PENDING_CAP;
}

void audio_playback_queue_prompt1() { voice_prompt_push(1); }

std::uint64_t audio_playback_get_position() {
    const AudioPlaybackCtx* c = g_ap.pCtx;
    if (c == nullptr) return 0;
    // Each word is taken as unsigned 32 bits; after a flush both are -1, giving
    // 0xFFFFFFFFFFFFFFFF.
    return (std::uint64_t{static_cast<std::uint32_t>(c->anPos[0].load())} << 32) |
           static_cast<std::uint32_t>(c->anPos[1].load());
}

int audio_playback_get_state() { return g_ap.nState.load(); }

int audio_playback_get_ack(int nCmd) {
    if (nCmd < 0 || nCmd >= AUDIO_PLAYBACK_CMD_COUNT) return 0;
    return g_ap.abAck[static_cast<std::size_t>(nCmd)].load();
}

int audio_playback_get_buffer_index() { return g_ap.nIndex.load(); }
int audio_playback_decoder_is_open() { return g_ap.pDec.load() != nullptr ? 1 : 0; }
