// Audio playback: the audio side of the playback engine. audio_playback_thread takes the engine's
// commands from MSGQ_PLAYBACK_IN (play, stop, pause, flush, open the decoder), acknowledges each,
// and while playing or paused passes the demultiplexed audio packets of MSGQ_DEMUX_AUDIO back on
// MSGQ_DEMUX_RETURN. It owns the media library's AAC decoder context. The voice-prompt queue
// (voice_prompt.h) and the own decoder's wrapper (aac_dec.h) sit beside it.
#pragma once

#include "msgq.h"

#include <array>
#include <atomic>
#include <cstdint>

struct AVCodecContext;

enum AudioPlaybackCmd : int {
    AUDIO_PLAYBACK_CMD_PLAY = 0,
    AUDIO_PLAYBACK_CMD_STOP = 1,
    AUDIO_PLAYBACK_CMD_PAUSE = 2,
    AUDIO_PLAYBACK_CMD_FLUSH = 3,    // waiting packets go back to the engine
    AUDIO_PLAYBACK_CMD_DECODER = 4,  // open the decoder context when it is not open
    AUDIO_PLAYBACK_CMD_COUNT = 5,
};

enum AudioPlaybackState : int {
    AUDIO_PLAYBACK_STOPPED = 0,
    AUDIO_PLAYBACK_PLAYING = 1,
    AUDIO_PLAYBACK_PAUSED = 2,
};

inline constexpr int AUDIO_PLAYBACK_PRIORITY = 4;
inline constexpr int AUDIO_PLAYBACK_BUFFERS = 10;
inline constexpr int AUDIO_PLAYBACK_BUF_SIZE = 192000;
inline constexpr int AUDIO_PLAYBACK_PENDING_CAP = 1024;

// The module context record (MOD_SLOT_AUDIO_PLAYBACK).
struct AudioPlaybackCtx {
    MsgQ* pQIn;
    MsgQ* pQDemuxAudio;
    MsgQ* pQDemuxReturn;
    MsgQ* pQWdt;
    void* pDemuxCtx;  // the playback engine's context record (MOD_SLOT_DEMUXER)
    std::array<std::atomic<std::int32_t>, 2> anPos;  // set to -1 by the flush
};
static_assert(sizeof(AudioPlaybackCtx) <= MOD_CTX_SIZE);

// Starts audio_playback_thread; 0, or -1 after the assertion text.
int audio_playback_create();
// Asks the thread to end, waits for it and frees its buffers and decoder context (nothing in the
// running system calls it).
void audio_playback_delete();

// Commands (sender: the playback engine). Send clears the command's acknowledgement flag and
// posts it (-1 when no message could be made); wait polls every 20 ms until it is set, then
// clears it (an unknown command returns at once).
int audio_playback_send_command(int nCmd, int nArg);
void audio_playback_wait_ack(int nCmd);
// Acts on one command, frees it and sets its acknowledgement flag (codes 0..4; others are only
// freed). Returns 1 when it acknowledged.
int audio_playback_handle_command(MsgqMsg* pMsg);

// 1 while any of the three playback counters is non-zero (the power-off sequence waits for 0);
// the cap of the third at 1024.
int audio_playback_is_busy();
void audio_playback_limit_pending();
// The GUI's key click: queues voice prompt 1 (dropped while the queue is full or a power-off is
// pending).
void audio_playback_queue_prompt1();

// For tests and the statistics: the state, AUDIO_PLAYBACK_STOPPED, _PLAYING or _PAUSED; never
// fails.
int audio_playback_get_state();
