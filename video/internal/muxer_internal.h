// The distributor's own records and steps, shared by its source files and its tests.
#pragma once

#include "muxer.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MUXER_WORK_BUF_SIZE = 0x80000;  // 512 KiB in the large block
inline constexpr int MUXER_CHANNELS = 4;
// Beyond these the window gives frames back whatever its key units (an encoder that sends no
// key frame must not stall the ring).
inline constexpr int MUXER_MAX_DESC = 3584;

// The distributor's module context record (MOD_SLOT_MUXER). The system context set-up sets the
// work buffer; muxer_create fills the queue handles.
struct MuxerCtx {
    MsgQ* pQFrames;
    MsgQ* pQAux;
    MsgQ* pQCmd;
    MsgQ* pQWdt;
    std::int32_t nLastWriteErrorSec;
    unsigned char* pWorkBuf;
};
static_assert(sizeof(MuxerCtx) <= MOD_CTX_SIZE);

const char* muxer_recording_path(const MuxerRecording* pRec);
// A failed packet write: the controller hears of it at most once a second.
void muxer_report_write_error();
void muxer_count_batch();
// The recording open in the distributor (NULL when none).
MuxerRecording* muxer_get_recording();

void* muxer_thread(void* pCtx);
void muxer_flush();
int muxer_poll_commands(MsgQ* q);
void muxer_dispatch_frame(MembufDesc* pDesc);
void muxer_reset_counters();
int muxer_is_key_nal(const MembufDesc* pDesc);

// Pre-record depth code 0..8 in key units (6 .. 61; other codes 16).
int muxer_depth_from_code(int nCode);

// The distributor's state, started as the thread starts it; separate so that the window can be
// driven without the thread. nDepth in key units.
void muxer_state_init(MuxerCtx* pCtx, int nDepth);
// Handles one command message (frees it); returns 1 when it was acknowledged.
int muxer_handle_command(MsgqMsg* pMsg);
// One idle pass (no frame arrived within the wait): gives the window back when the ring is
// stuck waiting for space or descriptors.
void muxer_idle_pass();

struct MuxerStats {
    int nWindowFrames;
    int nWindowKeys;
    int nLatestFrames;
    int nLatestKeys;
    int nDepth;
    std::uint32_t anVideoFrames[MUXER_CHANNELS];
    std::uint32_t nForwarded;
    std::uint32_t nBatches;
    std::uint32_t nIdleWaits;
    std::uint32_t nPressureReleases;  // descriptors given back early under ring pressure
};
MuxerStats muxer_get_stats();
// The window's descriptors, oldest first (tests and diagnostics).
int muxer_window_at(int nIndex, MembufDesc** ppDesc);
int muxer_get_ack(int nCmd);
