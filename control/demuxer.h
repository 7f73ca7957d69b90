// The playback engine: plays a recording back from the card. demuxer_open_file opens an MP4/MOV
// file through the media library and checks that its streams are what the recorder writes
// (H.264 video, AAC audio, a timed-text track); demuxer_thread takes commands from
// MSGQ_DEMUX_CMD (open and start, play, pause, fast-forward, rewind, stop), reads the file's
// packets into a fixed pool and drives the camera feed's and audio playback's commands.
#pragma once

#include <array>
#include <cstdint>
#include <sys/time.h>

struct AVFormatContext;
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

// Sets up the engine (state, context record, queues) and starts demuxer_thread: 0, or -1 when
// the thread cannot be started (after the assertion text).
int demuxer_create();

// Commands: send clears the code's acknowledgement flag (codes 0..5) and posts it (-1 when no
// message could be made); wait polls every 2 ms until the flag is set, then clears it.
int demuxer_send_cmd(int nIgnored, int nCode, int nValue);
void demuxer_wait_ack(int nCode);

// Opens a recording (a board path) and checks its streams: NULL when it does not open, has a
// video stream other than H.264 or an audio stream other than AAC, or no timed-text track.
DemuxerPlayCtx* demuxer_open_file(const char* szPath);
// The handle a command carries for an open play context (DEMUXER_CMD_OPEN's value); never fails.
int demuxer_play_handle(const DemuxerPlayCtx* pCtx);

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
// The engine's counts now; never fails.
DemuxerStats demuxer_get_stats();
