/*
 * Copies each timed item from the producers into one byte ring and hands a descriptor for it to
 * the distributor's queue. membuf_try_reserve checks the pause flag, the length, the byte limit
 * and the next descriptor, then uses free_bytes and place to find room, copies the payload and
 * accounts the descriptor; membuf_post_desc posts it and advances nNextIdx. The distributor gives
 * descriptors back through membuf_release_desc under g_lock, which clears bInUse, and free_bytes
 * later moves the tail past them in posting order. The input poll turns video lists, HBufs and
 * marks into items, and a separate table tracks each producer's HBuf from its post until the ring
 * has copied it.
 */
#include "membuf_internal.h"

#include "file_bits_in.h"
#include "osa.h"
#include "osa_dma.h"
#include "sys.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>

namespace {

// Alignment of the leading gaps, and the unit whose remainder is added to each item's step through
// the ring.
constexpr std::uint32_t kAlign = 32;
// Reservation and release counters are kept per user index 0..2; user_index sends any other user
// to slot 0.
constexpr int kUsers = 3;
// At most 128 HBufs can be in flight at once; a post beyond that is refused with -1.
constexpr int kHbufSlots = 128;

// Written by the ring thread; the in-use counts and flags are atomic because the distributor and
// the statistics readers touch them from their own threads.
struct MembufState {
    MembufCtx* pCtx = nullptr;
    int nNextIdx = 0;
    // Descriptors are posted in index order, so the posted ones are the run from nTailIdx of
    // length nPosted, and nNextIdx is where it ends.
    int nTailIdx = 0;   // oldest posted descriptor that may still be held
    int nPosted = 0;    // descriptors posted from nTailIdx up to nNextIdx
    std::atomic<std::int32_t> nBytesInUse{0};
    std::atomic<std::int32_t> nDescInUse{0};
    std::atomic<std::int32_t> nVideoInUse{0};
    std::atomic<std::int32_t> nAudioInUse{0};
    std::atomic<std::int32_t> nOtherInUse{0};
    std::int32_t nBytesLimit = MEMBUF_BYTES_LIMIT;
    // Next free byte; place clamps it to pRingEnd at most, so it may equal the end until the next
    // item wraps.
    unsigned char* pWrite = nullptr;
    unsigned char* pRingStart = nullptr;
    unsigned char* pRingEnd = nullptr;
    std::uint32_t nRingPhys = 0;
    std::atomic<int> bPaused{0};
    std::atomic<int> bWaiting{0};
    void* pDmaCh = nullptr;
    std::atomic<int> bSnapshotRequest{0};
    std::atomic<int> nSnapshotResult{0};
    std::uint16_t nSnapshotWait = 0;
    void* pSnapshotBuf = nullptr;
    void* pPictureBuf = nullptr;
    // Indexed by user_index; the totals are read under g_lock by membuf_get_stats.
    std::array<std::uint32_t, kUsers> aReserveInterval{};
    std::array<std::uint32_t, kUsers> aReserveTotal{};
    std::array<std::uint32_t, kUsers> aReleaseInterval{};
    std::array<std::uint32_t, kUsers> aReleaseTotal{};
    std::atomic<std::uint32_t> nRefused{0};
    std::atomic<std::uint32_t> nPostFailed{0};
    std::atomic<std::uint32_t> nDmaFailed{0};
    std::atomic<std::uint32_t> nIntervalLoops{0};  // cleared by the statistics dump
    // Slots are reused round-robin; a slot is filled again only once its bInUse has gone back to
    // 0.
    std::array<MembufDesc, MEMBUF_DESC_COUNT> aDesc{};
};

// The ring thread never ends; its state must stay valid while the process exits.
static_assert(std::is_trivially_destructible_v<MembufState>);
MembufState g_state;
OSA_MutexHndl g_lock;  // the accounting lock shared with the distributor

// HBufs posted to the ring and not yet copied out.
std::mutex g_hbufLock;
// A null slot is free; a non-null one holds an HBuf posted and not yet marked done.
std::array<const HBuf*, kHbufSlots> g_hbufInFlight{};

int user_index(int nUser) { return (nUser >= 0 && nUser < kUsers) ? nUser : 0; }

// Leading gap in front of an item: video starts 32 bytes on and then steps by its own
// misalignment, audio 32 bytes on, the small items none.
unsigned char* gap_after(unsigned char* p, int nType) {
    // The second step adds the misalignment rather than removing it: an address 8 past a multiple
    // of 32 moves on by 32 and then 8, ending 16 past a multiple of 32.
    if (nType == MEMBUF_TYPE_VIDEO) {
        p += kAlign;
        const auto nMis = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) % kAlign);
        if (nMis != 0) p += nMis;
        return p;
    }
    if (nType == MEMBUF_TYPE_AUDIO) return p + kAlign;
    return p;
}

std::atomic<std::int32_t>& type_count(int nType) {
    if (nType == MEMBUF_TYPE_VIDEO) return g_state.nVideoInUse;
    if (nType == MEMBUF_TYPE_AUDIO) return g_state.nAudioInUse;
    return g_state.nOtherInUse;
}

// Where the next item of nLen bytes would go and how much of the ring it would occupy.
struct Placement {
    unsigned char* pData;
    unsigned char* pNextWrite;
    std::uint32_t nSpanStart;
    std::uint32_t nSpan;
};

// Example on a 1000-byte ring: audio of 100 bytes with pWrite at 900 puts pPos at 932, and 1032 >=
// 1000 wraps it to 32; nEnd = 32+100+4 = 136, so the span starts at 900 and covers 100+136 = 236
// bytes, or starts at 0 and covers 136 when nothing is held.
Placement place(int nType, std::int32_t nLen, bool bEmpty) {
    const auto nRing = static_cast<std::size_t>(g_state.pRingEnd - g_state.pRingStart);
    const auto nLenZ = static_cast<std::size_t>(nLen);
    const std::size_t nW = static_cast<std::size_t>(g_state.pWrite - g_state.pRingStart);
    unsigned char* pPos = gap_after(g_state.pWrite, nType);
    // The test uses >=, so no item ever ends exactly at the ring's end; it wraps instead.
    const bool bWrap = static_cast<std::size_t>(pPos - g_state.pRingStart) + nLenZ >= nRing;
    if (bWrap) pPos = gap_after(g_state.pRingStart, nType);
    // The write pointer steps by the length plus its remainder modulo 32; it stops at the end.
    const std::size_t nEnd = std::min(static_cast<std::size_t>(pPos - g_state.pRingStart) + nLenZ + nLenZ % kAlign, nRing);
    Placement pl{};
    pl.pData = pPos;
    pl.pNextWrite = g_state.pRingStart + nEnd;
    if (!bWrap) {
        // nW can equal nRing after the clamp at the end; the modulo then starts the span at 0.
        pl.nSpanStart = static_cast<std::uint32_t>(nW % nRing);
        pl.nSpan = static_cast<std::uint32_t>(nEnd - nW);
    } else if (bEmpty) {
        // Nothing is held, so the unused tail belongs to nobody.
        pl.nSpanStart = 0;
        pl.nSpan = static_cast<std::uint32_t>(nEnd);
    } else {
        pl.nSpanStart = static_cast<std::uint32_t>(nW % nRing);
        pl.nSpan = static_cast<std::uint32_t>((nRing - nW) + nEnd);
    }
    return pl;
}

// Free bytes from the write pointer up to the oldest descriptor still held; the whole ring
// when nothing is held.
std::size_t free_bytes(bool* pEmpty) {
    const auto nRing = static_cast<std::size_t>(g_state.pRingEnd - g_state.pRingStart);
    // The tail only moves past released descriptors in posting order: one released behind a held
    // one stays counted until the held one is released too.
    while (g_state.nPosted > 0 && g_state.aDesc[static_cast<std::size_t>(g_state.nTailIdx)].bInUse == 0) {
        g_state.nTailIdx = (g_state.nTailIdx + 1) % MEMBUF_DESC_COUNT;
        g_state.nPosted--;
    }
    *pEmpty = g_state.nPosted == 0;
    if (*pEmpty) return nRing;
    const std::size_t nT = g_state.aDesc[static_cast<std::size_t>(g_state.nTailIdx)].nSpanStart;
    const std::size_t nW = static_cast<std::size_t>(g_state.pWrite - g_state.pRingStart) % nRing;
    return (nT + nRing - nW) % nRing;  // equal positions with something held: the ring is full
}

// Video goes by DMA between physical addresses when the ring has a channel; everything else,
// and video without a channel, by memcpy.
void copy_payload(unsigned char* pDst, const MembufItem& item) {
    // Video goes by DMA only when a channel is set and the source has a nonzero physical address.
    if (item.nType == MEMBUF_TYPE_VIDEO && g_state.pDmaCh != nullptr && item.nSrcPhys != 0) {
        OSA_DmaCopy1D rec;
        rec.nSrcPhysAddr = item.nSrcPhys;
        // The ring's physical address plus the offset of pDst within it; the ring is taken as
        // physically contiguous.
        rec.nDstPhysAddr = g_state.nRingPhys + static_cast<std::uint32_t>(pDst - g_state.pRingStart);
        rec.nSize = static_cast<std::uint32_t>(item.nLen);
        if (OSA_dmaCopy1D(static_cast<OSA_DmaChHndl*>(g_state.pDmaCh), &rec, 1) == 0) return;
        // A failed DMA copy is counted and the copy falls through to memcpy.
        g_state.nDmaFailed++;
    }
    // With no host address the bytes are left as they were, yet the space is still reserved and
    // the descriptor filled.
    if (item.pSrc != nullptr) std::memcpy(pDst, item.pSrc, static_cast<std::size_t>(item.nLen));
}

} // namespace

// Clears every index, count and descriptor flag; the DMA channel and the loop counter keep their
// values.
void membuf_ring_init(MembufCtx* pCtx, unsigned char* pStart, std::size_t nSize, std::uint32_t nPhys,
                      std::int32_t nBytesLimit) {
    g_state.pCtx = pCtx;
    g_state.nNextIdx = 0;
    g_state.nTailIdx = 0;
    g_state.nPosted = 0;
    g_state.nBytesInUse = 0;
    g_state.nDescInUse = 0;
    g_state.nVideoInUse = 0;
    g_state.nAudioInUse = 0;
    g_state.nOtherInUse = 0;
    for (auto& d : g_state.aDesc) d.bInUse = 0;
    g_state.nBytesLimit = nBytesLimit;
    g_state.pRingStart = pStart;
    g_state.pRingEnd = pStart + nSize;
    g_state.pWrite = pStart;
    g_state.nRingPhys = nPhys;
    g_state.bPaused = 0;
    g_state.bWaiting = 0;
    g_state.nRefused = 0;
    g_state.nPostFailed = 0;
    g_state.nDmaFailed = 0;
    // The statistics dump clears the interval counters from its own thread.
    OSA_mutexLock(&g_lock);
    g_state.aReserveTotal = {};
    g_state.aReleaseTotal = {};
    g_state.aReserveInterval = {};
    g_state.aReleaseInterval = {};
    OSA_mutexUnlock(&g_lock);
}

// The checks run from cheapest to dearest, and the wait results change no state, so the caller can
// simply repeat the attempt.
int membuf_try_reserve(const MembufItem& item, MembufDesc** ppDesc) {
    if (g_state.bPaused != 0 || item.nLen <= 0) return MEMBUF_SKIPPED;
    // The unsigned cast turns a negative channel into a large number, so only video channels 0 and
    // 1 pass.
    if (item.nType == MEMBUF_TYPE_VIDEO && static_cast<unsigned>(item.nChannel) > 1) return MEMBUF_SKIPPED;
    const auto nRing = static_cast<std::size_t>(g_state.pRingEnd - g_state.pRingStart);
    const auto nFirst = static_cast<std::size_t>(gap_after(g_state.pRingStart, item.nType) - g_state.pRingStart);
    // Example on a 1000-byte ring: audio of 968 bytes needs 32+968 = 1000 >= 1000 and is refused,
    // since it could never fit even in an empty ring.
    if (nFirst + static_cast<std::size_t>(item.nLen) >= nRing) {
        g_state.nRefused++;
        return MEMBUF_REFUSED;
    }
    // Only the accounted bytes count here, and only going strictly above the limit makes the
    // writer wait.
    if (g_state.nBytesInUse > g_state.nBytesLimit) return MEMBUF_WAIT_BYTES;
    MembufDesc& d = g_state.aDesc[static_cast<std::size_t>(g_state.nNextIdx)];
    if (d.bInUse != 0) return MEMBUF_WAIT_DESC;
    bool bEmpty = false;
    const std::size_t nFree = free_bytes(&bEmpty);
    const Placement pl = place(item.nType, item.nLen, bEmpty);
    // With nothing held the whole ring is free, and the refusal check has already made sure the
    // item fits after the wrap.
    if (!bEmpty && pl.nSpan > nFree) return MEMBUF_WAIT_BYTES;

    copy_payload(pl.pData, item);
    // The write pointer moves before the descriptor is accounted; membuf_account_desc is what sets
    // bInUse.
    g_state.pWrite = pl.pNextWrite;
    d.nLen = item.nLen;
    d.pData = pl.pData;
    d.pRingStart = g_state.pRingStart;
    d.pRingEnd = g_state.pRingEnd;
    d.nType = item.nType;
    d.nChannel = item.nType == MEMBUF_TYPE_VIDEO ? item.nChannel : 0;
    // Audio is timed by frame count downstream; its slot keeps whatever time it held.
    if (item.nType != MEMBUF_TYPE_AUDIO) d.nTime = item.nTime;
    d.nSpanStart = pl.nSpanStart;
    membuf_account_desc(&d);
    *ppDesc = &d;
    return MEMBUF_RESERVED;
}

// Only a successful post moves nNextIdx and nPosted, so after a failure the same slot is filled by
// the next attempt.
int membuf_post_desc(MembufDesc* pDesc) {
    MsgQ* q = g_state.pCtx != nullptr ? g_state.pCtx->pQMuxerFrames : nullptr;
    const int rc = msgq_put(q, pDesc);
    if (rc == 0) {
        g_state.nNextIdx = (g_state.nNextIdx + 1) % MEMBUF_DESC_COUNT;
        g_state.nPosted++;
        return 0;
    }
    // Nobody will ever release it: give it back at once, and its ring span with it.
    g_state.nPostFailed++;
    const auto nRing = static_cast<std::size_t>(g_state.pRingEnd - g_state.pRingStart);
    membuf_release_desc(pDesc, 0, MEMBUF_USER_RING);
    // The write pointer goes back to the start of the failed item's span, so those bytes are used
    // again; a start at or past the ring's end restarts at the beginning.
    g_state.pWrite = g_state.pRingStart + pDesc->nSpanStart;
    if (static_cast<std::size_t>(pDesc->nSpanStart) >= nRing) g_state.pWrite = g_state.pRingStart;
    return rc;
}

// Blocks the calling thread until the item is reserved or turned away: 20 ms sleeps while bytes
// are short, 3 ms while the descriptor is held. bWaiting stays 1 across the sleeps, and a failed
// post comes back as MEMBUF_SKIPPED.
int membuf_reserve(const MembufItem& item) {
    for (;;) {
        MembufDesc* pDesc = nullptr;
        const int r = membuf_try_reserve(item, &pDesc);
        if (r == MEMBUF_RESERVED) {
            g_state.bWaiting = 0;
            return membuf_post_desc(pDesc) == 0 ? MEMBUF_RESERVED : MEMBUF_SKIPPED;
        }
        if (r == MEMBUF_WAIT_BYTES) {
            g_state.bWaiting = 1;
            sys_sleep_us(20000);
        } else if (r == MEMBUF_WAIT_DESC) {
            g_state.bWaiting = 1;
            sys_sleep_us(3000);
        } else {
            g_state.bWaiting = 0;
            return r;
        }
    }
}

// The item is stamped with the time it reaches the ring, not a time carried by the list entry.
void membuf_reserve_video_entry(const FileBitsBuf& entry) {
    MembufItem item{};
    item.nTime = membuf_now_us();
    item.nType = MEMBUF_TYPE_VIDEO;
    item.nChannel = static_cast<int>(entry.nChannel);
    item.nLen = static_cast<std::int32_t>(entry.nFillLen);
    item.pSrc = entry.pVirt;
    item.nSrcPhys = entry.nPhys;
    membuf_reserve(item);
}

void membuf_account_desc(MembufDesc* pDesc) {
    OSA_mutexLock(&g_lock);
    g_state.nDescInUse += 1;
    g_state.nBytesInUse += pDesc->nLen;
    type_count(pDesc->nType) += 1;
    pDesc->bInUse = 1;
    g_state.aReserveInterval[MEMBUF_USER_RING]++;
    g_state.aReserveTotal[MEMBUF_USER_RING]++;
    OSA_mutexUnlock(&g_lock);
}

// Example: a descriptor released twice sees bInUse already 0 on the second call, so only the
// per-user release counters move; bReserve nonzero marks it held and counts it again.
void membuf_release_desc(MembufDesc* pDesc, int bReserve, int nUser) {
    if (pDesc == nullptr) return;
    OSA_mutexLock(&g_lock);
    const int u = user_index(nUser);
    g_state.aReleaseInterval[static_cast<std::size_t>(u)]++;
    g_state.aReleaseTotal[static_cast<std::size_t>(u)]++;
    const int bWas = pDesc->bInUse;
    const int bNow = bReserve != 0 ? 1 : 0;
    // Only a change of state moves the accounting, so a second release cannot drive it negative.
    if (bWas != bNow) {
        const std::int32_t nSign = bNow != 0 ? 1 : -1;
        g_state.nDescInUse += nSign;
        g_state.nBytesInUse += nSign * pDesc->nLen;
        type_count(pDesc->nType) += nSign;
    }
    pDesc->bInUse = bNow;
    OSA_mutexUnlock(&g_lock);
}

void membuf_reset_stats() {
    OSA_mutexLock(&g_lock);
    g_state.aReserveInterval = {};
    g_state.aReleaseInterval = {};
    g_state.nIntervalLoops = 0;
    OSA_mutexUnlock(&g_lock);
}

void membuf_ring_set_dma(void* pDmaCh) { g_state.pDmaCh = pDmaCh; }

void membuf_count_loop() { g_state.nIntervalLoops++; }

void membuf_set_pause(int bPause) { g_state.bPaused = bPause != 0 ? 1 : 0; }
void membuf_lock() { OSA_mutexLock(&g_lock); }
void membuf_unlock() { OSA_mutexUnlock(&g_lock); }

// The in-use counts are read one by one without the lock, so they can come from slightly different
// moments; only the totals are read under it.
MembufStats membuf_get_stats() {
    MembufStats s{};
    s.nBytesInUse = g_state.nBytesInUse;
    s.nDescInUse = g_state.nDescInUse;
    s.nVideoInUse = g_state.nVideoInUse;
    s.nAudioInUse = g_state.nAudioInUse;
    s.nOtherInUse = g_state.nOtherInUse;
    OSA_mutexLock(&g_lock);
    s.nReserved = g_state.aReserveTotal[MEMBUF_USER_RING];
    s.nReleased = g_state.aReleaseTotal[MEMBUF_USER_MUXER];
    OSA_mutexUnlock(&g_lock);
    s.nRefused = g_state.nRefused;
    s.nPostFailed = g_state.nPostFailed;
    s.nDmaFailed = g_state.nDmaFailed;
    s.nNextIdx = g_state.nNextIdx;
    s.nWriteOffset = static_cast<std::size_t>(g_state.pWrite - g_state.pRingStart);
    s.bPaused = g_state.bPaused;
    s.bWaiting = g_state.bWaiting;
    return s;
}

std::int32_t membuf_bytes_in_use() { return g_state.nBytesInUse; }
std::int32_t membuf_desc_in_use() { return g_state.nDescInUse; }
std::size_t membuf_ring_size() { return static_cast<std::size_t>(g_state.pRingEnd - g_state.pRingStart); }
int membuf_is_waiting() { return g_state.bWaiting; }

// ---- producers' HBufs in flight ----

int membuf_post_hbuf(MsgQ* q, HBuf* h) {
    // The duplicate check and the slot claim run under one lock, so two posts of the same HBuf
    // cannot both claim a slot.
    if (h == nullptr) return -3;
    {
        std::lock_guard lk(g_hbufLock);
        auto it = std::find(g_hbufInFlight.begin(), g_hbufInFlight.end(), h);
        if (it != g_hbufInFlight.end()) return -1;
        auto slot = std::find(g_hbufInFlight.begin(), g_hbufInFlight.end(), nullptr);
        if (slot == g_hbufInFlight.end()) return -1;
        *slot = h;
    }
    const int rc = msgq_put(q, h);
    // After a failed put the slot is freed again, so the producer can post the same buffer later.
    if (rc != 0) membuf_hbuf_done(h);
    return rc;
}

int membuf_hbuf_in_flight(const HBuf* h) {
    std::lock_guard lk(g_hbufLock);
    return std::find(g_hbufInFlight.begin(), g_hbufInFlight.end(), h) != g_hbufInFlight.end() ? 1 : 0;
}

void membuf_hbuf_done(const HBuf* h) {
    if (h == nullptr) return;
    std::lock_guard lk(g_hbufLock);
    auto it = std::find(g_hbufInFlight.begin(), g_hbufInFlight.end(), h);
    if (it != g_hbufInFlight.end()) *it = nullptr;
}

// ---- input poll ----

namespace {

// The HBuf is marked done whatever the reservation returned, so a skipped or refused item frees
// the producer's buffer too.
void reserve_hbuf(int nType, HBuf* h) {
    if (h == nullptr) return;
    MembufItem item{};
    item.nType = nType;
    item.nLen = h->nUsed;
    item.nTime = h->nTime;
    item.pSrc = h->pData;
    membuf_reserve(item);
    membuf_hbuf_done(h);
}

// A mark's payload is fixed text whose length includes the terminating NUL: 7 bytes for "Motion",
// 3 for "IO". A null message gives time 0.
void reserve_mark(int nType, const MembufMark* m) {
    static constexpr char kMotion[] = "Motion";
    static constexpr char kIo[] = "IO";
    MembufItem item{};
    item.nType = nType;
    item.pSrc = nType == MEMBUF_TYPE_MOTION ? kMotion : kIo;
    item.nLen = nType == MEMBUF_TYPE_MOTION ? static_cast<std::int32_t>(sizeof kMotion) : static_cast<std::int32_t>(sizeof kIo);
    item.nTime = m != nullptr ? m->nTime : 0;
    membuf_reserve(item);
}

bool readable(MsgQ* q, const fd_set& set) { return q != nullptr && FD_ISSET(msgq_get_fd(q), &set); }

} // namespace

void membuf_put_video_lists(MembufCtx* pCtx) {
    // The count is taken once, so lists that arrive during the loop wait for the next poll.
    const int n = msgq_count(pCtx->pQVideo);
    for (int i = 0; i < n; ++i) {
        void* pMsg = nullptr;
        if (msgq_get(pCtx->pQVideo, &pMsg) != 0 || pMsg == nullptr) continue;
        auto* pList = static_cast<FileBitsBufList*>(pMsg);
        const std::uint32_t nCount = std::min<std::uint32_t>(pList->nCount, FILE_BITS_LIST_MAX);
        // Entries on channels 2 and 3 pass this filter but are skipped by membuf_try_reserve; the
        // list is returned on pQBitsReturn whatever happened to its entries.
        for (std::uint32_t k = 0; k < nCount; ++k)
            if (pList->aBufs[k].nChannel <= 3) membuf_reserve_video_entry(pList->aBufs[k]);
        msgq_put(pCtx->pQBitsReturn, pList);
    }
}

// Waits up to one second for any input queue; video drains every list queued at that moment, while
// each other queue gives at most one message per pass.
void membuf_poll_inputs(MembufCtx* pCtx) {
    fd_set set;
    FD_ZERO(&set);
    int nMax = -1;
    for (MsgQ* q : {pCtx->pQVideo, pCtx->pQAudio, pCtx->pQGps, pCtx->pQMotion, pCtx->pQIo, pCtx->pQCtrl}) {
        if (q == nullptr) continue;
        FD_SET(msgq_get_fd(q), &set);
        nMax = std::max(nMax, msgq_get_fd(q));
    }
    timeval tv{1, 0};
    // On a select error the error is set and nothing is read in this pass; with no queues at all,
    // select(0, ...) just waits out the second.
    if (select(nMax + 1, &set, nullptr, nullptr, &tv) < 0) {
        membuf_set_error(MEMBUF_ERR_SELECT);
        return;
    }
    if (readable(pCtx->pQVideo, set)) membuf_put_video_lists(pCtx);
    void* pMsg = nullptr;
    if (readable(pCtx->pQAudio, set) && msgq_get(pCtx->pQAudio, &pMsg) == 0)
        reserve_hbuf(MEMBUF_TYPE_AUDIO, static_cast<HBuf*>(pMsg));
    if (readable(pCtx->pQGps, set) && msgq_get(pCtx->pQGps, &pMsg) == 0)
        reserve_hbuf(MEMBUF_TYPE_GPS, static_cast<HBuf*>(pMsg));
    if (readable(pCtx->pQMotion, set) && msgq_get(pCtx->pQMotion, &pMsg) == 0)
        reserve_mark(MEMBUF_TYPE_MOTION, static_cast<const MembufMark*>(pMsg));
    if (readable(pCtx->pQIo, set) && msgq_get(pCtx->pQIo, &pMsg) == 0)
        reserve_mark(MEMBUF_TYPE_IO, static_cast<const MembufMark*>(pMsg));
    if (readable(pCtx->pQCtrl, set) && msgq_get(pCtx->pQCtrl, &pMsg) == 0)
        reserve_hbuf(MEMBUF_TYPE_CTRLDATA, static_cast<HBuf*>(pMsg));
}

// Takes returned descriptors off the aux queue and lowers the in-use counts for channels 0 and 1
// while the count is positive, leaving bInUse as it is. It keeps sleeping 3 ms and draining while
// all 4096 descriptors are still counted in use.
void membuf_drain_returns(MembufCtx* pCtx) {
    for (;;) {
        const int n = msgq_count(pCtx->pQMuxerAux);
        for (int i = 0; i < n; ++i) {
            void* pMsg = nullptr;
            if (msgq_get(pCtx->pQMuxerAux, &pMsg) != 0 || pMsg == nullptr) continue;
            auto* d = static_cast<MembufDesc*>(pMsg);
            if (static_cast<unsigned>(d->nChannel) <= 1 && g_state.nDescInUse > 0) {
                g_state.nDescInUse -= 1;
                g_state.nBytesInUse -= d->nLen;
                type_count(d->nType) -= 1;
            }
        }
        if (g_state.nDescInUse < MEMBUF_DESC_COUNT) return;
        sys_sleep_us(3000);
    }
}

// ---- snapshot handshake (nothing serves it) ----

void membuf_request_snapshot() {
    g_state.nSnapshotWait = 0;
    g_state.bSnapshotRequest = 1;
    // Another thread clearing the request ends the wait early and leaves the result as that thread
    // set it.
    while (g_state.bSnapshotRequest != 0) {
        sys_sleep_us(3000);
        if (++g_state.nSnapshotWait > 1000) {
            g_state.nSnapshotResult = 0;
            break;
        }
    }
}

int membuf_get_snapshot_result() { return g_state.nSnapshotResult; }
void* membuf_get_snapshot_buffer() { return g_state.pSnapshotBuf; }
void* membuf_get_picture_buffer() { return g_state.pPictureBuf; }

// CLOCK_REALTIME follows changes to the wall clock, so arrival times can jump when the clock is
// set.
std::uint64_t membuf_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
