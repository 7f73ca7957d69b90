// Audio capture: audio_capture_thread records the USB camera's microphone while the camera is
// open (16 kHz mono 16-bit PCM, 1024 samples a block), encodes each block to one AAC-LC ADTS
// frame at 32 kb/s and posts it to the ring on MSGQ_MEMBUF_AUDIO. It owns the audio side of
// the USB hot-plug hand-off with the main loop.
#pragma once

#include "msgq.h"
#include "oballoc.h"
#include "sound_types.h"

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
// The error word: 0 after a good read, else AUDIO_ERR_*.
int audio_capture_get_error();
// "AC execs [%d], l[%d]\r\n" with the loop count and the position marker; clears the loop count.
void audio_capture_print_stats();
// Frames encoded and posted to the ring since the thread started; never fails.
int audio_capture_get_posted_count();
