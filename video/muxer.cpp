/*
 * Sorts ring descriptors for the stream, the pre-record window and the recording.
 * muxer_dispatch_frame puts each descriptor into two queues that share the same pointers, forwards
 * video and audio to the frame sink, and trims the window to nDepth key descriptors, or further
 * under ring pressure. It then feeds the open recording. A recording either writes the latest unit
 * at once or writes the window out a few entries per later frame. Commands reach
 * muxer_handle_command through a queue and are acknowledged in atomic flags that muxer_wait_ack
 * polls.
 */
#include "muxer_internal.h"
#include "membuf_internal.h"
#include "muxer_notify.h"

#include "oballoc.h"
#include "rtsp_server.h"
#include "settings.h"
#include "sys.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace {

// This sets record_step's budget: while nWindowNext is below 139, one frame writes up to 139
// window entries, and after that 4. With a 200-entry window, the first frame writes entries 0 to
// 138. Each later frame writes four while adding one to nWindowCount, so the remaining 61 take
// about 21 frames.
constexpr int kWriteOutFirst = 139;  // window entries written per frame while the index is low
constexpr int kWriteOutNext = 4;
// This is one second in microseconds: how long muxer_idle_pass must keep finding the ring writer
// waiting before it flushes the window.
constexpr std::uint64_t kStuckUs = 1000000;

// Descriptors in arrival order. A descriptor is held at most once, so the ring's descriptor
// count bounds it; nothing is allocated per frame and nothing needs tearing down at exit.
class DescQueue {
public:
    bool empty() const { return m_nSize == 0; }
    std::size_t size() const { return m_nSize; }
    // Callers check empty() first, since an empty queue would hand back a stale slot.
    MembufDesc* front() const { return m_a[m_nHead]; }
    // Index i counts from the oldest entry and wraps around the fixed array; callers keep i below
    // size().
    MembufDesc* operator[](std::size_t i) const { return m_a[(m_nHead + i) % m_a.size()]; }
    // When the queue is full, the oldest pointer is dropped without being released, and d goes
    // into the slot after the newest.
    void push_back(MembufDesc* d) {
        if (m_nSize == m_a.size()) pop_front();  // cannot happen while descriptors are unique
        m_a[(m_nHead + m_nSize) % m_a.size()] = d;
        ++m_nSize;
    }
    // Callers pop only a non-empty queue; the slot is skipped, not cleared.
    void pop_front() {
        m_nHead = (m_nHead + 1) % m_a.size();
        --m_nSize;
    }
    // This forgets the pointers without releasing them; a caller that owns them releases them
    // first.
    void clear() {
        m_nHead = 0;
        m_nSize = 0;
    }

private:
    std::array<MembufDesc*, MEMBUF_DESC_COUNT> m_a{};
    std::size_t m_nHead = 0;
    std::size_t m_nSize = 0;
};

struct MuxerState {
    MuxerCtx* pCtx = nullptr;
    // Owns each descriptor from arrival until release() hands it back, oldest first.
    DescQueue window;
    // Counts channel 0 video descriptors whose first NAL is IDR, SPS or PPS, so a key frame sent
    // as three descriptors counts three.
    int nWindowKeys = 0;
    // Holds the same pointers as a tail of window and never releases them.
    DescQueue latest;
    int nLatestKeys = 0;
    int nDepth = 6;
    std::array<std::uint32_t, MUXER_CHANNELS> anVideoFrames{};
    std::uint32_t nForwarded = 0;
    std::uint32_t nBatches = 0;
    std::uint32_t nIdleWaits = 0;
    std::uint32_t nPressureReleases = 0;
    MuxerRecording* pRec = nullptr;
    // Non-zero while a recording is still being fed window entries; record_step writes arriving
    // frames directly only once this is 0.
    int bWriteOut = 0;
    std::uint64_t nStuckSinceUs = 0;  // first idle pass that found the ring writer waiting
};

// Module threads never end; their state must stay valid while the process exits.
static_assert(std::is_trivially_destructible_v<MuxerState>);
MuxerState g_state;
// Holds one flag per MuxerCmd: muxer_send_command clears it, muxer_handle_command sets it, and
// muxer_wait_ack polls it.
std::array<std::atomic<int>, MUXER_CMD_COUNT> g_abAck{};
std::atomic<int> g_nStatus{0};
std::atomic<MuxerFrameSink> g_pSink{nullptr};

// Counts every video or audio descriptor, whether or not a sink is set. The sink gets a frame that
// points into the ring's payload rather than a copy.
void forward(const MembufDesc* d, std::uint32_t nKind) {
    g_state.nForwarded++;
    const MuxerFrameSink pSink = g_pSink.load();
    if (pSink == nullptr) return;
    RtspFrame f{};
    f.nLen = d->nLen;
    f.nKind = nKind;
    f.nTime = d->nTime;
    f.pData = d->pData;
    pSink(&f);
}

void release(MembufDesc* d) { membuf_release_desc(d, 0, MEMBUF_USER_MUXER); }

// A window entry left: the recording's write-out indexes move with it.
void on_window_pop() {
    // The indexes only mean something during a write-out. With nWindowNext 10 and nWindowCount 50,
    // popping entry 0 makes them 9 and 49, so the next write still reaches the same descriptor.
    if (g_state.bWriteOut == 0 || g_state.pRec == nullptr) return;
    g_state.pRec->nWindowCount = std::max(0, g_state.pRec->nWindowCount - 1);
    g_state.pRec->nWindowNext = std::max(0, g_state.pRec->nWindowNext - 1);
}

// Takes the oldest window entry off and gives it back; the latest-unit list is a tail of the
// window, so it loses the same entry when it reaches that far.
void pop_oldest_released() {
    MembufDesc* d = g_state.window.front();
    g_state.window.pop_front();
    // latest is a suffix of window, so it is longer only when it held every window entry,
    // including the one just popped.
    if (g_state.latest.size() > g_state.window.size()) {
        if (muxer_is_key_nal(g_state.latest.front()) != 0) g_state.nLatestKeys = std::max(0, g_state.nLatestKeys - 1);
        g_state.latest.pop_front();
    }
    release(d);
    on_window_pop();
}

// Acts only once the window holds more than nDepth keys. With depth 6 and 7 keys, leading non-key
// frames go, then the first key goes (keys drop to 6), then frames up to the next key go. That key
// stays as the window's start.
void trim_window() {
    if (g_state.nWindowKeys <= g_state.nDepth) return;
    while (g_state.nWindowKeys >= g_state.nDepth && !g_state.window.empty()) {
        MembufDesc* d = g_state.window.front();
        const bool bKey = muxer_is_key_nal(d) != 0;
        if (bKey && g_state.nWindowKeys <= g_state.nDepth) {
            // During a write-out, the recording learns the time of the frame now at the window's
            // start.
            if (g_state.bWriteOut != 0 && g_state.pRec != nullptr) g_state.pRec->nWindowTimeUs = d->nTime;
            break;
        }
        if (bKey) g_state.nWindowKeys--;
        pop_oldest_released();
    }
}

// If latest holds K1 a b K2 c with two keys, then K1, a and b go and K2 c remain; nothing is
// released, since the window owns them.
void trim_latest() {
    if (g_state.nLatestKeys <= 1) return;
    while (!g_state.latest.empty()) {
        const bool bKey = muxer_is_key_nal(g_state.latest.front()) != 0;
        if (bKey && g_state.nLatestKeys <= 1) break;
        if (bKey) g_state.nLatestKeys--;
        g_state.latest.pop_front();
    }
}

// Without key units the window would grow until the ring stalls; past three quarters of the
// ring in payload bytes or MUXER_MAX_DESC descriptors the oldest frames go back whatever they are.
bool under_pressure() {
    // Compares in 64 bits so the product cannot overflow; for example, a 1000000-byte ring is
    // under pressure above 750000 bytes in use.
    const auto nRing = static_cast<std::int64_t>(membuf_ring_size());
    return static_cast<std::int64_t>(membuf_bytes_in_use()) * 4 > nRing * 3 || membuf_desc_in_use() > MUXER_MAX_DESC;
}

// Keeps nWindowKeys in step as keys leave, so trim_window's counting stays consistent after a
// forced release.
void trim_pressure() {
    while (!g_state.window.empty() && under_pressure()) {
        if (muxer_is_key_nal(g_state.window.front()) != 0) g_state.nWindowKeys = std::max(0, g_state.nWindowKeys - 1);
        pop_oldest_released();
        g_state.nPressureReleases++;
    }
}

// Only video is counted per channel, with the channel taken modulo MUXER_CHANNELS to stay in
// range. Key counts grow only for channel 0 video, the only kind muxer_is_key_nal accepts.
void count_frame(MembufDesc* d) {
    g_state.window.push_back(d);
    g_state.latest.push_back(d);
    if (d->nType == MEMBUF_TYPE_VIDEO) {
        g_state.anVideoFrames[static_cast<std::size_t>(d->nChannel) % MUXER_CHANNELS]++;
        if (muxer_is_key_nal(d) != 0) {
            g_state.nWindowKeys++;
            g_state.nLatestKeys++;
        }
    }
}

void flush_all() {
    // latest is cleared first because it only borrows window entries.
    g_state.latest.clear();
    g_state.nLatestKeys = 0;
    while (!g_state.window.empty()) {
        MembufDesc* d = g_state.window.front();
        g_state.window.pop_front();
        release(d);
    }
    g_state.nWindowKeys = 0;
}

// Immediate start: the latest unit goes into the recording at once, with whatever arrives
// meanwhile (not forwarded), one entry every 1.5 ms.
void write_latest_now(MuxerRecording* r) {
    // After each entry it drains the frame queue into both queues, so latest keeps growing. The
    // loop runs until it has written everything that arrived; these frames also skip every trim.
    std::size_t i = 0;
    while (i < g_state.latest.size()) {
        muxer_write_frame(r, g_state.latest[i]);
        ++i;
        MsgQ* q = g_state.pCtx != nullptr ? g_state.pCtx->pQFrames : nullptr;
        if (q != nullptr) {
            const int n = msgq_count(q);
            for (int k = 0; k < n; ++k) {
                void* p = nullptr;
                // A failed get or an empty message is skipped; the count taken before the loop
                // bounds the drain.
                if (msgq_get(q, &p) != 0 || p == nullptr) continue;
                count_frame(static_cast<MembufDesc*>(p));
            }
        }
        sys_sleep_us(1500);
    }
    // From here on, record_step writes each arriving frame directly.
    g_state.bWriteOut = 0;
}

void start_recording(MuxerRecording* r) {
    MuxerRecording* pPrev = g_state.pRec;
    const bool bPrevLocked = pPrev != nullptr && std::strchr(muxer_recording_path(pPrev), '@') != nullptr;
    if (pPrev != nullptr) muxer_notify_controller(kMuxerCtrlCloseFile, muxer_recording_handle(pPrev));
    g_state.pRec = r;
    if (r == nullptr) return;
    const bool bLocked = std::strchr(muxer_recording_path(r), '@') != nullptr;
    r->bImmediate = (bLocked && !bPrevLocked) ? 0 : 1;
    muxer_notify_controller(kMuxerCtrlRecordStarted, 0);
    g_state.bWriteOut = 1;
    if (r->bImmediate != 0) {
        write_latest_now(r);
    } else {
        // For a deferred start, latest restarts empty and the write-out covers the whole current
        // window from its oldest entry, timed from now.
        g_state.latest.clear();
        g_state.nLatestKeys = 0;
        r->nWindowCount = static_cast<int>(g_state.window.size());
        r->nWindowNext = 0;
        r->nWriteStartUs = membuf_now_us();
    }
}

// Splits the elapsed time, borrowing a second when the microseconds go negative. A start of
// 5.900000 s and an end of 7.100000 s give 2 and -800000, which become 1 s and 200000 us.
void finish_write_out(MuxerRecording* r) {
    g_state.bWriteOut = 0;
    r->nWriteEndUs = membuf_now_us();
    const auto nStart = static_cast<std::int64_t>(r->nWriteStartUs);
    const auto nEnd = static_cast<std::int64_t>(r->nWriteEndUs);
    long nSec = static_cast<long>(nEnd / 1000000 - nStart / 1000000);
    long nUsec = static_cast<long>(nEnd % 1000000 - nStart % 1000000);
    if (nUsec < 0) {
        nUsec += 1000000;
        nSec -= 1;
    }
    r->nWriteSecs = nSec;
    r->nWriteUsecs = nUsec;
}

// Per received descriptor while a recording is open.
void record_step(MembufDesc* d) {
    // The arriving d is already the window's last entry, so during a write-out it is written in
    // window order rather than here.
    MuxerRecording* r = g_state.pRec;
    if (g_state.bWriteOut == 0) {
        muxer_write_frame(r, d);
        return;
    }
    // Everything counted, d included, has already been written.
    if (r->nWindowNext >= r->nWindowCount) {
        finish_write_out(r);
        return;
    }
    const int nBudget = r->nWindowNext <= kWriteOutFirst - 1 ? kWriteOutFirst : kWriteOutNext;
    for (int i = 0; i < nBudget; ++i) {
        // Trims can leave the window shorter than nWindowCount, so its real size also ends the
        // write-out.
        if (r->nWindowNext >= r->nWindowCount || static_cast<std::size_t>(r->nWindowNext) >= g_state.window.size()) {
            finish_write_out(r);
            return;
        }
        muxer_write_frame(r, g_state.window[static_cast<std::size_t>(r->nWindowNext)]);
        r->nWindowNext++;
    }
    if (r->nWindowNext >= r->nWindowCount) finish_write_out(r);
}

} // namespace

// Codes 0 to 8 pick a key depth; any other code gives 16, the depth of code 2.
int muxer_depth_from_code(int nCode) {
    static constexpr std::array<int, 9> kDepth = {6, 11, 16, 21, 26, 31, 41, 51, 61};
    if (nCode < 0 || nCode >= static_cast<int>(kDepth.size())) return 16;
    return kDepth[static_cast<std::size_t>(nCode)];
}

// Returns 1 only for channel 0 video whose first NAL type, in the low five bits, is IDR (5), SPS
// (7) or PPS (8).
int muxer_is_key_nal(const MembufDesc* pDesc) {
    // The NAL header byte follows a four-byte start code; a shorter frame has none.
    if (pDesc == nullptr || pDesc->nType != MEMBUF_TYPE_VIDEO || pDesc->nChannel != 0) return 0;
    if (pDesc->nLen < 5 || pDesc->pData == nullptr) return 0;
    const int nType = pDesc->pData[4] & 0x1F;
    return (nType == 5 || nType == 7 || nType == 8) ? 1 : 0;
}

void muxer_set_frame_sink(MuxerFrameSink pSink) { g_pSink = pSink; }

// Replaces the whole state, counters included, and clears every acknowledgement.
void muxer_state_init(MuxerCtx* pCtx, int nDepth) {
    g_state = MuxerState{};
    g_state.pCtx = pCtx;
    muxer_notify_set_ctx(pCtx);
    g_state.nDepth = nDepth;
    for (auto& a : g_abAck) a = 0;
}

// The frame joins the window before the write-out count grows, so a deferred write-out includes
// it. The trims run before record_step, so its indexes refer to the trimmed window.
void muxer_dispatch_frame(MembufDesc* pDesc) {
    if (pDesc == nullptr) return;
    count_frame(pDesc);
    if (g_state.bWriteOut != 0 && g_state.pRec != nullptr && g_state.pRec->bImmediate == 0) g_state.pRec->nWindowCount++;
    if (pDesc->nType == MEMBUF_TYPE_VIDEO) forward(pDesc, RTSP_FRAME_VIDEO);
    else if (pDesc->nType == MEMBUF_TYPE_AUDIO) forward(pDesc, RTSP_FRAME_AUDIO);
    trim_window();
    trim_latest();
    trim_pressure();
    if (g_state.pRec != nullptr) record_step(pDesc);
}

// The timer starts at the first pass that finds the ring waiting with a non-empty window, and
// resets when either condition stops. After kStuckUs, every entry is counted as a pressure release
// and flushed.
void muxer_idle_pass() {
    g_state.nIdleWaits++;
    // The ring writer stuck for a second with no frame coming: it waits for what the window
    // holds, so the window goes back.
    if (membuf_is_waiting() == 0 || g_state.window.empty()) {
        g_state.nStuckSinceUs = 0;
        return;
    }
    const std::uint64_t nNow = membuf_now_us();
    if (g_state.nStuckSinceUs == 0) g_state.nStuckSinceUs = nNow;
    if (nNow - g_state.nStuckSinceUs < kStuckUs) return;
    g_state.nStuckSinceUs = 0;
    g_state.nPressureReleases += static_cast<std::uint32_t>(g_state.window.size());
    flush_all();
}

// Code and value are copied before the message is freed. Unknown codes return 0 without an
// acknowledgement; the known ones (0 to 3) set their flag.
int muxer_handle_command(MsgqMsg* pMsg) {
    if (pMsg == nullptr) return 0;
    const int nCode = pMsg->nCode;
    const int nValue = pMsg->nValue;
    oballoc_free(pMsg);
    switch (nCode) {
    case MUXER_CMD_RECORD:
        start_recording(muxer_recording_from_handle(nValue));
        break;
    case MUXER_CMD_STOP:
        // The controller is asked to close the file; the distributor only forgets the recording
        // and any write-out in progress.
        if (g_state.pRec != nullptr) {
            muxer_notify_controller(kMuxerCtrlCloseFile, muxer_recording_handle(g_state.pRec));
            g_state.pRec = nullptr;
            g_state.bWriteOut = 0;
        }
        break;
    case MUXER_CMD_CONFIGURE:
        // The new depth takes effect at the next trim_window.
        g_state.nDepth = muxer_depth_from_code(settings_get_prerecord_depth());
        muxer_notify_controller(kMuxerCtrlConfigured, 0);
        break;
    case MUXER_CMD_FLUSH:
        flush_all();
        break;
    default:
        return 0;
    }
    g_abAck[static_cast<std::size_t>(nCode)] = 1;
    return 1;
}

// The acknowledgement is cleared before posting, so a later muxer_wait_ack waits for this command
// and not an earlier one.
void muxer_send_command(int /*nIgnored*/, int nCmd, int nArg) {
    auto* m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    if (m == nullptr) return;
    m->nCode = nCmd;
    m->nValue = nArg;
    if (nCmd >= 0 && nCmd < MUXER_CMD_COUNT) g_abAck[static_cast<std::size_t>(nCmd)] = 0;
    if (msgq_put(msgq_lookup(MSGQ_MUXER_CMD), m) != 0) oballoc_free(m);
}

// Polls every 10 ms with no time limit, then clears the flag for the next wait.
void muxer_wait_ack(int nCmd) {
    if (nCmd < 0 || nCmd >= MUXER_CMD_COUNT) return;
    auto& ack = g_abAck[static_cast<std::size_t>(nCmd)];
    while (ack.load() == 0) sys_sleep_us(10000);
    ack = 0;
}

// Returns once the distributor has released its whole window.
void muxer_flush() {
    muxer_send_command(0, MUXER_CMD_FLUSH, 0);
    muxer_wait_ack(MUXER_CMD_FLUSH);
}

void muxer_clear_status() { g_nStatus = 0; }

// Waits up to 3 ms for the queue's descriptor to become readable; it reads nothing.
int muxer_poll_commands(MsgQ* q) {
    if (q == nullptr) return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(msgq_get_fd(q), &set);
    timeval tv{0, 3000};
    return select(msgq_get_fd(q) + 1, &set, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

// nForwarded and nPressureReleases keep counting.
void muxer_reset_counters() {
    g_state.anVideoFrames = {};
    g_state.nBatches = 0;
    g_state.nIdleWaits = 0;
}

void muxer_count_batch() { g_state.nBatches++; }

MuxerRecording* muxer_get_recording() { return g_state.pRec; }

MuxerStats muxer_get_stats() {
    MuxerStats s{};
    s.nWindowFrames = static_cast<int>(g_state.window.size());
    s.nWindowKeys = g_state.nWindowKeys;
    s.nLatestFrames = static_cast<int>(g_state.latest.size());
    s.nLatestKeys = g_state.nLatestKeys;
    s.nDepth = g_state.nDepth;
    for (int i = 0; i < MUXER_CHANNELS; ++i) s.anVideoFrames[i] = g_state.anVideoFrames[static_cast<std::size_t>(i)];
    s.nForwarded = g_state.nForwarded;
    s.nBatches = g_state.nBatches;
    s.nIdleWaits = g_state.nIdleWaits;
    s.nPressureReleases = g_state.nPressureReleases;
    return s;
}

// Index 0 is the oldest entry; *ppDesc is left alone when the index is out of range.
int muxer_window_at(int nIndex, MembufDesc** ppDesc) {
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= g_state.window.size()) return -1;
    *ppDesc = g_state.window[static_cast<std::size_t>(nIndex)];
    return 0;
}

// Reads the flag without clearing it, unlike muxer_wait_ack.
int muxer_get_ack(int nCmd) {
    if (nCmd < 0 || nCmd >= MUXER_CMD_COUNT) return 0;
    return g_abAck[static_cast<std::size_t>(nCmd)].load();
}
