// Audio capture: audio_capture_thread records the USB camera's microphone while the camera is
// open (16 kHz mono 16-bit PCM, 1024 samples a block), encodes each block to one AAC-LC ADTS
// frame at 32 kb/s and posts it to the ring on MSGQ_MEMBUF_AUDIO. It owns the audio side of
// the USB hot-plug hand-off with the main loop.
#pragma once

#include "msgq.h"
#include "oballoc.h"
#include "sound_dev.h"

inline constexpr int AUDIO_CAPTURE_BUFFERS = 45;
inline constexpr int AUDIO_CAPTURE_BUF_SIZE = 2048;
inline constexpr int AUDIO_CAPTURE_PRIORITY = 4;
inline constexpr int AUDIO_CAPTURE_SAMPLE_RATE = 16000;
inline constexpr int AUDIO_CAPTURE_BIT_RATE = 32000;
inline constexpr int AUDIO_CAPTURE_PERIOD_FRAMES = 64;

// The error word (first field of the status text); 0 after a good read.
inline constexpr int AUDIO_ERR_OPEN = 1;
inline constexpr int AUDIO_ERR_READ = 2;
inline constexpr int AUDIO_ERR_ENCODE = 3;
inline constexpr int AUDIO_ERR_POST = 4;

// The module context record (MOD_SLOT_AUDIO_CAPTURE).
struct AudioCaptureCtx {
    SoundHandle hSound;
    MsgQ* pQCaptureIn;  // looked up, not read
    MsgQ* pQMembufAudio;
    MsgQ* pQWdt;
};
static_assert(sizeof(AudioCaptureCtx) <= MOD_CTX_SIZE);

// Starts audio_capture_thread; 0, or -1 after the assertion text.
int audio_capture_create();
// Asks the thread to end, waits for it and frees its buffers (nothing in the running system
// calls it).
void audio_capture_delete();
void* audio_capture_thread(void* pArg);

// Successful reads since the device was last opened (the camera's no-video watch).
int audio_capture_get_read_count();
int audio_capture_get_error();
// "AC execs [%d], l[%d]\r\n" with the loop count and the position marker; clears the loop count.
void audio_capture_print_stats();
// Waits until one read has happened, then returns the PCM buffer filled last.
HBuf* audio_capture_get_last_buffer();

// For tests and the statistics: frames encoded and posted, frames dropped because the ring
// still held their buffer, the current buffer index, and AAC buffer i.
int audio_capture_get_posted_count();
int audio_capture_get_dropped_count();
int audio_capture_get_encoded_count();
int audio_capture_get_index();
HBuf* audio_capture_get_aac_buffer(int i);
// Puts another encoder in the thread's place (NULL: none, so no block produces a frame) and
// returns the one it used.
struct AacEnc;
AacEnc* audio_capture_swap_encoder(AacEnc* pEnc);
