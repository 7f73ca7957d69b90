// The frame distributor: takes every descriptor the ring posts, hands each video and audio frame
// to the streaming server at once, and keeps the latest frames in a pre-record window counted in
// key units, releasing older descriptors to the ring. It also carries the MP4 recording path.
#pragma once

#include "membuf.h"
#include "msgq.h"

#include <array>
#include <cstdint>

struct RtspFrame;
struct AVFormatContext;
struct AVStream;

enum MuxerCmd : int {
    MUXER_CMD_RECORD = 0,     // value: the recording (see muxer_recording_handle)
    MUXER_CMD_STOP = 1,
    MUXER_CMD_CONFIGURE = 2,  // read the pre-record depth again
    MUXER_CMD_FLUSH = 3,
    MUXER_CMD_COUNT = 4,
};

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

// Recording streams by index (each AVStream's id is given beside it).
enum MuxerStream : int {
    MUXER_ST_VIDEO0 = 0,  // id 0: H.264 channel 0
    MUXER_ST_AUDIO0 = 1,  // id 1: AAC channel 0
    MUXER_ST_VIDEO1 = 2,  // id 2: H.264 channel 1
    MUXER_ST_AUDIO1 = 3,  // id 3: AAC channel 1
    MUXER_ST_GPS = 4,     // id 5
    MUXER_ST_EVENT = 5,   // id 6: motion and IO marks
    MUXER_ST_CTRL = 6,    // id 7: control data
    MUXER_ST_PRODUCT = 7, // id 8: the product text
    MUXER_ST_COUNT = 8,
};

// A recording: the media library's output and what the distributor keeps about it.
struct MuxerRecording {
    AVFormatContext* pFmt = nullptr;
    std::array<AVStream*, MUXER_ST_COUNT> apStreams{};
    std::array<std::uint64_t, 2> anFirstUs{};       // time of each video channel's first packet
    std::array<int, 2> abHasFirst{};
    std::array<std::int64_t, 2> anLastVideoMs{};    // last video time stamp per channel
    std::array<std::int64_t, MUXER_ST_COUNT> anPackets{};
    std::array<std::int64_t, MUXER_ST_COUNT> anTextEndMs{};  // end of the last text sample
    std::int64_t nAudioSamples[2] = {0, 0};
    int nProductSamples = 0;
    int nVideo0Frames = 0;
    int nWindowCount = 0;   // window frames to write out
    int nWindowNext = 0;    // next window index to write
    std::uint64_t nWriteStartUs = 0;
    std::uint64_t nWriteEndUs = 0;
    std::uint64_t nWindowTimeUs = 0;
    long nWriteSecs = 0;
    long nWriteUsecs = 0;
    int bImmediate = 1;
    int nSerial = 0;
    int nWriteErrors = 0;
};

MuxerRecording* muxer_open_recording(const char* szPath);
void muxer_close_recording(MuxerRecording** ppRec, char* szNameOut);
int muxer_write_frame(MuxerRecording* pRec, const MembufDesc* pDesc);
const char* muxer_recording_path(const MuxerRecording* pRec);
// A queue message carries a 32-bit value, so a recording travels as its serial number.
int muxer_recording_handle(const MuxerRecording* pRec);
MuxerRecording* muxer_recording_from_handle(int nHandle);
// A failed packet write: the controller hears of it at most once a second.
void muxer_report_write_error();
void muxer_count_batch();
// The recording open in the distributor (NULL when none).
MuxerRecording* muxer_get_recording();

int muxer_create();
void* muxer_thread(void* pCtx);
void muxer_send_command(int nIgnored, int nCmd, int nArg);
void muxer_wait_ack(int nCmd);
void muxer_flush();
void muxer_clear_status();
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

// Where frames are forwarded (the streaming server's frame feed); NULL forwards nothing.
using MuxerFrameSink = void (*)(const RtspFrame* pFrame);
void muxer_set_frame_sink(MuxerFrameSink pSink);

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
