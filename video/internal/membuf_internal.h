// The ring's own records and steps, shared by its source files, its tests and its benchmark.
#pragma once

#include "membuf.h"

#include <cstddef>
#include <cstdint>

struct FileBitsBuf;

inline constexpr int MEMBUF_DESC_COUNT = 4096;
inline constexpr std::size_t MEMBUF_RING_SIZE = 0x2200000;    // 34 MiB at the start of the large block
inline constexpr std::int32_t MEMBUF_BYTES_LIMIT = 0x2000000;  // the writer waits above 32 MiB in use
inline constexpr int MEMBUF_ERR_SELECT = 1027;
inline constexpr int MEMBUF_USER_RING = 1;
inline constexpr int MEMBUF_USER_MUXER = 2;

// Motion and IO marks: only their time is read.
struct MembufMark {
    std::uint64_t nTime;
};

// The ring's module context record (MOD_SLOT_MEMBUF). The system context set-up fills the
// block addresses before the module is created; membuf_create fills the queue handles.
struct MembufCtx {
    MsgQ* pQVideo;
    MsgQ* pQBitsReturn;
    MsgQ* pQAudio;
    MsgQ* pQGps;
    MsgQ* pQMotion;
    MsgQ* pQIo;
    MsgQ* pQCtrl;
    MsgQ* pQMuxerFrames;
    MsgQ* pQMuxerAux;
    MsgQ* pQSpare;
    MsgQ* pQWdt;
    void* pStillPicture;
    unsigned char* pLargeVirt;   // 72 MiB uncached block
    std::uint32_t nLargePhys;
    unsigned char* pSmallVirt;   // 4 MiB cached block
    std::uint32_t nSmallPhys;
};
static_assert(sizeof(MembufCtx) <= MOD_CTX_SIZE);

// One item to buffer, as the input poll hands it to the reservation.
struct MembufItem {
    int nType;
    int nChannel;
    std::int32_t nLen;
    std::uint64_t nTime;
    const void* pSrc;          // host address of the payload
    std::uint32_t nSrcPhys;    // physical address (video; copied by DMA when a channel is open)
};

// Results of one reservation attempt.
enum MembufResult : int {
    MEMBUF_RESERVED = 0,
    MEMBUF_SKIPPED = 1,      // paused, empty, or a channel the ring does not take
    MEMBUF_REFUSED = 2,      // longer than the ring can ever hold
    MEMBUF_WAIT_BYTES = 3,   // not enough free ring yet
    MEMBUF_WAIT_DESC = 4,    // the next descriptor is still held
};

void* membuf_thread(void* pCtx);
// Counts a filled descriptor as reserved by the ring (its length, one descriptor of its type)
// and marks it in use, under the accounting lock.
void membuf_account_desc(MembufDesc* pDesc);
void membuf_release_desc(MembufDesc* pDesc, int bReserve, int nUser);
void membuf_set_pause(int bPause);
void membuf_lock();
void membuf_unlock();
void membuf_put_video_lists(MembufCtx* pCtx);
void membuf_drain_returns(MembufCtx* pCtx);
void membuf_poll_inputs(MembufCtx* pCtx);

// Ring set-up as the thread does it before waiting for the run state; separate so the ring can
// be driven on a buffer of any size.
void membuf_ring_init(MembufCtx* pCtx, unsigned char* pStart, std::size_t nSize, std::uint32_t nPhys,
                      std::int32_t nBytesLimit);
// The DMA channel (an OSA_DmaChHndl) for video copies; NULL copies with memcpy.
void membuf_ring_set_dma(void* pDmaCh);
void membuf_count_loop();
// One reservation attempt: on MEMBUF_RESERVED the payload is copied, the descriptor filled and
// accounted and *ppDesc set; it still has to be posted with membuf_post_desc.
int membuf_try_reserve(const MembufItem& item, MembufDesc** ppDesc);
// Reserves, waiting while the ring or the descriptor is busy, and posts. Returns the result of
// the last attempt (MEMBUF_RESERVED when the item reached the distributor).
int membuf_reserve(const MembufItem& item);
// Posts a reserved descriptor to the distributor; when the post fails the descriptor is
// released and its ring space given back. Returns msgq_put's result.
int membuf_post_desc(MembufDesc* pDesc);
// Reserves every entry of a bitstream list as video.
void membuf_reserve_video_entry(const FileBitsBuf& entry);

struct MembufStats {
    std::int32_t nBytesInUse;
    std::int32_t nDescInUse;
    std::int32_t nVideoInUse;
    std::int32_t nAudioInUse;
    std::int32_t nOtherInUse;
    std::uint32_t nReserved;      // total reservations (user 1)
    std::uint32_t nReleased;      // total releases by the distributor (user 2)
    std::uint32_t nRefused;       // items longer than the ring
    std::uint32_t nPostFailed;
    std::uint32_t nDmaFailed;     // DMA copies that failed and were done by memcpy
    int nNextIdx;
    std::size_t nWriteOffset;
    int bPaused;
    int bWaiting;
};
MembufStats membuf_get_stats();
std::int32_t membuf_bytes_in_use();
std::int32_t membuf_desc_in_use();
std::size_t membuf_ring_size();
// 1 while the writer waits for space or a descriptor (the distributor then trims harder).
int membuf_is_waiting();

// Wall-clock time in microseconds, the time base of the descriptors' arrival times.
std::uint64_t membuf_now_us();
