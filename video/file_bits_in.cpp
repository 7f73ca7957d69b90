/*
 * Moves encoded frames from the kit's bits-in link to the video ring and back. The kit's new-data
 * callback queues a token on the notify queue, and each pass of the thread selects over the
 * notify, return and aux queues. For each token the pass fetches a full buffer list, tallies
 * per-channel statistics and posts the list to the video queue. When the ring returns a list, the
 * pass gives the kit its buffers again. A fixed array of lists is used in turn, and nInFlight
 * counts the lists that are posted and not yet back. file_bits_in_create must run first, since it
 * binds the queues and resets the state that the callback and the thread share.
 */
#include "file_bits_in.h"

#include "link.h"
#include "msgq.h"
#include "process.h"
#include "oballoc.h"
#include "osa.h"
#include "rtsp_es.h"
#include "sys.h"
#include "wdt_msg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/select.h>
#include <type_traits>

namespace {

// Empty-fetch retries are counted per call of take_notifications, not per notification. Once three
// retries are spent, each later empty fetch in that call gives up after one try and one 3 ms
// sleep.
constexpr int kRetryBudget = 3;
constexpr long kRetrySleepUs = 3000;
constexpr long kSelectUs = 5000;
constexpr std::uint32_t kMinReset = 4095;

// Shared by the kit callback, the thread and the statistics readers; only the two stop flags and
// the empty-fetch count are atomic.
struct BitsInState {
    MsgQ* pQNotify = nullptr;
    MsgQ* pQReturn = nullptr;
    MsgQ* pQAux = nullptr;
    MsgQ* pQVideo = nullptr;
    MsgQ* pQWdt = nullptr;
    std::atomic<std::uint16_t> bStopRequest{0};
    std::atomic<std::uint16_t> bStopped{0};
    // Lists posted to the video queue and not yet returned. At FILE_BITS_LIST_COUNT,
    // take_notifications takes no more tokens and leaves the rest queued for a later pass.
    int nInFlight = 0;
    int nNextList = 0;
    std::atomic<std::uint32_t> nEmptyFetches{0};  // cleared by the statistics dump
    std::uint32_t nPostFailed = 0;
    std::uint32_t nLoops = 0;
    std::int64_t nLastTick = 0;
    std::array<FileBitsRxStats, FILE_BITS_STATS_CHANNELS> aStats{};
    std::uint32_t nStatsStartMs = 0;
};

// The bits-in thread never ends; its state must stay valid while the process exits.
static_assert(std::is_trivially_destructible_v<BitsInState>);
BitsInState g_state;
std::array<FileBitsBufList, FILE_BITS_LIST_COUNT> g_lists;
OSA_ThrHndl g_hThread;
OSA_SemHndl g_sem;  // its address is the notify token

void raise_max(std::uint32_t& nMax, std::uint32_t v) { nMax = std::max(nMax, v); }
void lower_min(std::uint32_t& nMin, std::uint32_t v) { nMin = std::min(nMin, v); }

// Fills the lists the kit has waiting, up to the in-flight limit, and posts them to the ring.
void take_notifications() {
    // The count is taken once, so tokens that arrive during this call wait for the next pass.
    const int nMsgs = msgq_count(g_state.pQNotify);
    if (nMsgs <= 0 || g_state.nInFlight >= FILE_BITS_LIST_COUNT) return;
    int nBudget = kRetryBudget;
    for (int m = 0; m < nMsgs && g_state.nInFlight < FILE_BITS_LIST_COUNT; ++m) {
        void* pToken = nullptr;
        msgq_get(g_state.pQNotify, &pToken);
        FileBitsBufList& list = g_lists[static_cast<std::size_t>(g_state.nNextList)];
        for (;;) {
            list = FileBitsBufList{};
            file_bits_get_full_list(&list);
            if (list.nCount > 0) break;
            --nBudget;
            sys_sleep_us(kRetrySleepUs);
            if (nBudget <= 0) break;
        }
        // A token whose fetches all came back empty is dropped and counted, and it uses no list
        // slot.
        if (list.nCount == 0) {
            g_state.nEmptyFetches++;
            continue;
        }
        for (std::uint32_t i = 0; i < list.nCount; ++i) file_bits_account_entry(list.aBufs[i]);
        // The slot advances before the post. If the post fails, the slot still moves on and its
        // buffers go back to the kit at once.
        g_state.nNextList = (g_state.nNextList + 1) % FILE_BITS_LIST_COUNT;
        if (msgq_put(g_state.pQVideo, &list) == 0) {
            g_state.nInFlight++;
        } else {
            // The ring will never send it back: the kit gets its buffers at once.
            g_state.nPostFailed++;
            file_bits_put_empty_list(&list);
        }
    }
}

// Each returned pointer is one of g_lists posted earlier. Its buffers go back to the kit and
// nInFlight drops, never below zero. A failed read or a null message is skipped without touching
// the count.
void take_returns() {
    const int n = msgq_count(g_state.pQReturn);
    for (int i = 0; i < n; ++i) {
        void* pMsg = nullptr;
        if (msgq_get(g_state.pQReturn, &pMsg) != 0 || pMsg == nullptr) continue;
        file_bits_put_empty_list(static_cast<FileBitsBufList*>(pMsg));
        g_state.nInFlight = std::max(0, g_state.nInFlight - 1);
    }
}

} // namespace

// Runs in the kit's callback context. It only queues the semaphore's address as a token, and the
// thread does the fetch.
void file_bits_in_notify(void* /*pArg*/) { msgq_put(g_state.pQNotify, &g_sem); }

void file_bits_get_full_list(FileBitsBufList* pList) {
    Bitstream_BufList kit;
    IpcBitsInLink_getFullVideoBitStreamBufs(LINK_ID_BITS_IN, &kit);
    // At most FILE_BITS_LIST_MAX of the kit's buffers are copied, and nCount holds that clamped
    // number.
    const std::uint32_t n = std::min<std::uint32_t>(kit.nNumBufs, FILE_BITS_LIST_MAX);
    pList->nCount = n;
    for (std::uint32_t i = 0; i < n; ++i) file_bits_buf_from_kit(*kit.apBufs[i], pList->aBufs[i]);
}

// pKitBuf keeps the kit's own buffer, so the return path and the bits-out path can hand that same
// buffer back. The kit's key-frame flag is stored inverted, as bNotKeyFrame.
void file_bits_buf_from_kit(const Bitstream_Buf& k, FileBitsBuf& b) {
    b = FileBitsBuf{};
    b.pKitBuf = const_cast<Bitstream_Buf*>(&k);
    b.nChannel = k.nChannelNum;
    b.nCodingType = k.nCodingType;
    b.bNotKeyFrame = k.bIsKeyFrame != 0 ? 0 : 1;
    b.nFieldId = k.nFieldId;
    b.nFillLen = k.nFillLength;
    b.nBufSize = k.nBufSize;
    b.nStartOffset = k.nStartOffset;
    b.pVirt = k.pAddr;
    b.nPhys = k.nPhysAddr;
    b.nCaptureTs = k.nCaptureTimeStamp;
    b.nKitFlags = k.nFlags;
    b.nTimeHigh = k.nUpperTimeStamp;
    b.nTimeLow = k.nLowerTimeStamp;
    b.nEncodeTs = k.nEncodeTimeStamp;
    b.nWidth = k.nFrameWidth;
    b.nHeight = k.nFrameHeight;
    b.nTemporalId = k.nTemporalId;
}

void file_bits_put_empty_list(FileBitsBufList* pList) {
    // A null or empty list gives nothing back, so a fetch that came back empty never reaches the
    // kit.
    if (pList == nullptr || pList->nCount == 0) return;
    Bitstream_BufList kit;
    kit.nNumBufs = std::min<std::uint32_t>(pList->nCount, FILE_BITS_LIST_MAX);
    for (std::uint32_t i = 0; i < kit.nNumBufs; ++i) kit.apBufs[i] = static_cast<Bitstream_Buf*>(pList->aBufs[i].pKitBuf);
    IpcBitsInLink_putEmptyVideoBitStreamBufs(LINK_ID_BITS_IN, &kit);
}

void file_bits_account_entry(const FileBitsBuf& buf) {
    // Channels above 2 are not counted. The first key frame seen while no RTSP stream header is
    // saved becomes that header.
    if (buf.nChannel > 2) return;
    FileBitsRxStats& s = g_state.aStats[buf.nChannel];
    s.nTotalBytes += buf.nFillLen;
    s.nFrames++;
    if (buf.bNotKeyFrame == 0) {
        s.nKeyFrames++;
        if (rtsp_get_stream_header_len() == 0 && buf.pVirt != nullptr)
            rtsp_save_stream_header(nullptr, buf.pVirt, static_cast<int>(buf.nFillLen));
    }
    // The difference is unsigned. Capture 1000 and encode 1033 give 33, but an encode stamp below
    // the capture stamp wraps to a very large latency, which then becomes the maximum.
    const std::uint32_t nLatency = buf.nEncodeTs - buf.nCaptureTs;
    raise_max(s.nLatencyMax, nLatency);
    lower_min(s.nLatencyMin, nLatency);
    raise_max(s.nWidthMax, buf.nWidth);
    lower_min(s.nWidthMin, buf.nWidth);
    raise_max(s.nHeightMax, buf.nHeight);
    lower_min(s.nHeightMin, buf.nHeight);
}

const FileBitsRxStats& file_bits_get_rx_stats(int nChannel) {
    // An out-of-range channel is clamped to the nearest valid one, so -1 reads channel 0.
    return g_state.aStats[static_cast<std::size_t>(std::clamp(nChannel, 0, FILE_BITS_STATS_CHANNELS - 1))];
}

int file_bits_reset_stats() {
    for (auto& s : g_state.aStats) {
        s = FileBitsRxStats{};
        // The minimums start at 4095 so the first frame's values replace them; a channel that gets
        // no frame keeps 4095.
        s.nWidthMin = kMinReset;
        s.nHeightMin = kMinReset;
        s.nLatencyMin = kMinReset;
    }
    g_state.nStatsStartMs = OSA_getCurTimeInMsec();
    return 0;
}

int file_bits_print_rx_stats(int bReset) {
    // Elapsed seconds since the last reset come from an unsigned millisecond difference. Example:
    // 1,280,000 bytes in 10 s print as 1,280,000*8/10/1024 = 1000 Kbps, and 300 frames print as
    // 30.0 FPS.
    const double dElapsed = static_cast<double>(OSA_getCurTimeInMsec() - g_state.nStatsStartMs) / 1000.0;
    std::printf("\n\n *** File Bitstream Received Statistics *** \n\n Elased time = %6.1f secs\n\n CH | Bitrate (Kbps) | "
                "FPS | Key-frame FPS | Width (max/min) | Height (max/min) | Latency (max/min)\n "
                "--------------------------------------------------------------------------------------------------",
                dElapsed);
    std::fflush(stdout);
    for (int ch = 0; ch < FILE_BITS_STATS_CHANNELS; ++ch) {
        const FileBitsRxStats& s = g_state.aStats[static_cast<std::size_t>(ch)];
        // Channels with no frames are skipped. An elapsed time of 0 divides by 1 instead.
        if (s.nFrames == 0) continue;
        const double d = dElapsed > 0 ? dElapsed : 1.0;
        std::printf("\n %2d | %14.2f | %3.1f | %13.1f | %5d / %6d | %6d / %6d  | %6d / %6d", ch,
                    static_cast<double>(s.nTotalBytes) * 8.0 / d / 1024.0, s.nFrames / d, s.nKeyFrames / d,
                    static_cast<int>(s.nWidthMax), static_cast<int>(s.nWidthMin), static_cast<int>(s.nHeightMax),
                    static_cast<int>(s.nHeightMin), static_cast<int>(s.nLatencyMax), static_cast<int>(s.nLatencyMin));
        std::fflush(stdout);
    }
    std::printf("\r\n");
    std::fflush(stdout);
    if (bReset != 0) file_bits_reset_stats();
    return 0;
}

// Binds the five queues and zeroes every counter and list. file_bits_in_create calls it before the
// callback is registered and the thread starts.
void file_bits_in_init(MsgQ* pNotify, MsgQ* pReturn, MsgQ* pAux, MsgQ* pVideo, MsgQ* pWdt) {
    g_lists.fill(FileBitsBufList{});
    g_state.pQNotify = pNotify;
    g_state.pQReturn = pReturn;
    g_state.pQAux = pAux;
    g_state.pQVideo = pVideo;
    g_state.pQWdt = pWdt;
    g_state.bStopRequest = 0;
    g_state.bStopped = 0;
    g_state.nInFlight = 0;
    g_state.nNextList = 0;
    g_state.nEmptyFetches = 0;
    g_state.nPostFailed = 0;
    g_state.nLoops = 0;
    g_state.nLastTick = 0;
    g_state.aStats = {};
    g_state.nStatsStartMs = 0;
}

// Waits at most 5 ms on the queues that exist; with none, select on zero descriptors serves only
// as that wait. A select error returns -1 before any queue is read. Each pass takes one aux
// message and frees it to the object allocator.
int file_bits_in_pass() {
    fd_set set;
    FD_ZERO(&set);
    int nMax = -1;
    for (MsgQ* q : {g_state.pQNotify, g_state.pQReturn, g_state.pQAux}) {
        if (q == nullptr) continue;
        FD_SET(msgq_get_fd(q), &set);
        nMax = std::max(nMax, msgq_get_fd(q));
    }
    timeval tv{0, kSelectUs};
    const int rc = select(nMax + 1, &set, nullptr, nullptr, &tv);
    if (rc < 0) return -1;
    if (g_state.pQNotify != nullptr && FD_ISSET(msgq_get_fd(g_state.pQNotify), &set)) take_notifications();
    if (g_state.pQReturn != nullptr && FD_ISSET(msgq_get_fd(g_state.pQReturn), &set)) take_returns();
    if (g_state.pQAux != nullptr && FD_ISSET(msgq_get_fd(g_state.pQAux), &set)) {
        void* pMsg = nullptr;
        if (msgq_get(g_state.pQAux, &pMsg) == 0) oballoc_free(pMsg);
    }
    return 0;
}

FileBitsInStats file_bits_in_get_stats() {
    FileBitsInStats s{};
    s.nInFlight = g_state.nInFlight;
    s.nNextList = g_state.nNextList;
    s.nEmptyFetches = g_state.nEmptyFetches;
    s.nPostFailed = g_state.nPostFailed;
    return s;
}

void file_bits_request_stop() { g_state.bStopRequest = 1; }
int file_bits_stop_requested() { return g_state.bStopRequest.load(); }

// ---- the thread ----

void* file_bits_in_thread(void* /*pArg*/) {
    // Waits for the system's running state before the first pass. The stop flag is checked before
    // every pass, and bStopped is the only sign file_bits_delete waits for.
    sys_wait_running();
    for (;;) {
        if (g_state.bStopRequest != 0) {
            g_state.bStopped = 1;
            return nullptr;
        }
        // A failed select skips both the loop count and the watchdog heartbeat.
        if (file_bits_in_pass() < 0) continue;
        ++g_state.nLoops;
        wdt_heartbeat(g_state.pQWdt, WDT_ID_BITS_IN, g_state.nLastTick, g_state.nLoops);
    }
}

int file_bits_in_create() {
    file_bits_in_init(msgq_lookup(MSGQ_BITS_NOTIFY), msgq_lookup(MSGQ_BITS_RETURN), msgq_lookup(MSGQ_BITS_AUX),
                      msgq_lookup(MSGQ_MEMBUF_VIDEO), msgq_lookup(MSGQ_WDT));
    VencCallbacks cb;
    cb.pfnNewData = file_bits_in_notify;
    Venc_registerCallback(&cb, &g_hThread);
    // The semaphore is created after the callback is registered; its address is used only as the
    // token the callback queues.
    if (OSA_semCreate(&g_sem, 1, 0) != OSA_SOK) sys_assert_create_failed("file_bits", "File_bitsWriteCreate", 2324);
    sys_thread_create(&g_hThread, file_bits_in_thread, 5, nullptr, "file_bits", "File_bitsWriteCreate", 2333,
                      "file_bits_in_thread");
    return 0;
}

// Raises the stop request, which the USB camera thread also sees through its stop_requested, and
// posts the semaphore. It then polls bStopped every 10 ms before deleting the thread and the
// semaphore. The thread notices the request within one pass, which is at most about one 5 ms
// select.
int file_bits_delete() {
    file_bits_request_stop();
    OSA_semSignal(&g_sem);
    while (g_state.bStopped == 0) OSA_waitMsecs(10);
    OSA_thrDelete(&g_hThread);
    OSA_semDelete(&g_sem);
    return 0;
}

void file_bits_clear_empty_fetches() { g_state.nEmptyFetches = 0; }
