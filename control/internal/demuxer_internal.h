// The playback engine's own records and steps, shared by its source file and its tests.
#pragma once

#include "demuxer.h"
#include "msgq.h"

#include <array>
#include <atomic>

struct AVPacket;

inline constexpr int DEMUXER_PRIORITY = 1;
inline constexpr int DEMUXER_POOL = 600;
inline constexpr int DEMUXER_MAX_IN_FLIGHT = 598;  // two records stay spare
inline constexpr int DEMUXER_MAX_SPEED = 64;
inline constexpr int DEMUXER_FRAME_RATE = 30;
inline constexpr int DEMUXER_SIGNATURE_SIZE = 64;

// The engine's context record (MOD_SLOT_DEMUXER): what the other modules read, and the queues.
struct DemuxerCtx {
    std::atomic<int> nSpeed;  // 1 at normal speed, paused or stopped, else the fast factor
    std::array<std::atomic<AVStream*>, DEMUXER_ST_COUNT> apStreams;  // of the file being played
    MsgQ* pQVideo;
    MsgQ* pQAudio;
    MsgQ* pQAux;
    MsgQ* pQReturn;
    MsgQ* pQCmd;
    MsgQ* pQWdt;
};
static_assert(sizeof(DemuxerCtx) <= MOD_CTX_SIZE);

// Asks the thread to end and waits for it (nothing in the running system calls it).
void demuxer_delete();
void* demuxer_thread(void* pArg);
void demuxer_close_file(DemuxerPlayCtx** ppCtx);
DemuxerPlayCtx* demuxer_play_from_handle(int nHandle);
// Command 0's hand-over of a play context: the stream words and counters, the open time.
void demuxer_attach(DemuxerPlayCtx* pCtx, DemuxerCtx* pEngine);
// Acts on one command (frees it); returns 1 when it acknowledged.
int demuxer_handle_cmd(DemuxerCtx* pEngine, MsgqMsg* pMsg, DemuxerPlayCtx** ppPlay);
// 1 when a packet is shorter than 5 bytes or its text from byte 2 on begins with the signature
// "2:Quarno QUARNO_1080P", else 0.
int demuxer_check_signature(const AVPacket* pPkt);
const char* demuxer_get_signature();
// The first video stream of the file being played; NULL when idle.
AVStream* demuxer_get_video_stream();

// The engine's passes, for tests that drive it without the thread: the start (state, pool,
// signature), one loop pass after its command wait, and the wait for packets to come back.
void demuxer_state_init(DemuxerCtx* pEngine);
void demuxer_pass(DemuxerCtx* pEngine);
void demuxer_wait_returns(DemuxerCtx* pEngine);
DemuxerPlayCtx* demuxer_get_play();

int demuxer_get_ack(int nCode);
