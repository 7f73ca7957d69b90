// The playback engine: plays a recording back from the card. demuxer_open_file opens an MP4/MOV
// file through the media library and checks that its streams are what the recorder writes
// (H.264 video, AAC audio, a timed-text track); demuxer_thread takes commands from
// MSGQ_DEMUX_CMD (open and start, play, pause, fast-forward, rewind, stop), reads the file's
// packets into a fixed pool and drives the camera feed's and audio playback's commands.
#pragma once

#include "msgq.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <sys/time.h>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

enum DemuxerCmd : int {
    DEMUXER_CMD_OPEN = 0,  // value: a play context's handle (demuxer_play_handle)
    DEMUXER_CMD_PLAY = 1,
    DEMUXER_CMD_PAUSE = 2,
    DEMUXER_CMD_FFWD = 3,
    DEMUXER_CMD_REWIND = 4,
    DEMUXER_CMD_STOP = 5,
    DEMUXER_CMD_COUNT = 6,
};

enum DemuxerState : int {
    DEMUXER_PREBUFFERING = 0,
    DEMUXER_PLAYING = 1,  // also idle, with no file open
    DEMUXER_PAUSED = 2,
    DEMUXER_FFWD = 3,
    DEMUXER_REWIND = 4,
};

enum DemuxerStream : int {
    DEMUXER_ST_VIDEO = 0,
    DEMUXER_ST_VIDEO2 = 1,
    DEMUXER_ST_AUDIO = 2,
    DEMUXER_ST_TEXT = 3,
    DEMUXER_ST_COUNT = 4,
};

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

// One open recording.
struct DemuxerPlayCtx {
    AVFormatContext* pFmt;  // NULL once closed
    std::array<AVStream*, DEMUXER_ST_COUNT> apStreams;
    int nFrameRate;
    int nDirection;  // 0 forward, -1 backward
    int nDirectionAux;
    std::array<int, DEMUXER_ST_COUNT> anIndex;  // -1: none
    int nCountA;     // two packet counts nothing raises
    int nCountB;
    int nPacketsRead;
    int nUnused;
    timeval tOpen;
    timeval tClose;
    int nHandle;     // what a command carries (a queue message has no room for a pointer)
};

// Starts demuxer_thread; 0, or -1 after the assertion text.
int demuxer_create();
// Asks the thread to end and waits for it (nothing in the running system calls it).
void demuxer_delete();
void* demuxer_thread(void* pArg);

// Commands: send clears the code's acknowledgement flag (codes 0..5) and posts it (-1 when no
// message could be made); wait polls every 2 ms until the flag is set, then clears it.
int demuxer_send_cmd(int nIgnored, int nCode, int nValue);
void demuxer_wait_ack(int nCode);

// Opens a recording (a board path) and checks its streams: NULL when it does not open, has a
// video stream other than H.264 or an audio stream other than AAC, or no timed-text track.
DemuxerPlayCtx* demuxer_open_file(const char* szPath);
void demuxer_close_file(DemuxerPlayCtx** ppCtx);
int demuxer_play_handle(const DemuxerPlayCtx* pCtx);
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

struct DemuxerStats {
    int nState;
    int nSpeedFactor;
    int nReleased;
    int nInFlight;
    int nReadFailures;
    int nVideo;
    int nAudio;
    int nOther;
    int nPacketsRead;  // of the play context open now, or of the last one closed
    int nFilesClosed;
};
DemuxerStats demuxer_get_stats();
int demuxer_get_ack(int nCode);
