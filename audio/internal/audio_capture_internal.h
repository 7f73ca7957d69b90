// What only the audio floor and its tests use of audio capture.
#pragma once

#include "audio_capture.h"

// Asks the thread to end, waits for it and frees its buffers (nothing in the running system
// calls it).
void audio_capture_delete();
void* audio_capture_thread(void* pArg);

// Successful reads since the device was last opened (the camera's no-video watch).
int audio_capture_get_read_count();
// Waits until one read has happened, then returns the PCM buffer filled last.
HBuf* audio_capture_get_last_buffer();

// For tests: frames dropped because the ring still held their buffer, frames encoded, the
// current buffer index, and AAC buffer i.
int audio_capture_get_dropped_count();
int audio_capture_get_encoded_count();
int audio_capture_get_index();
HBuf* audio_capture_get_aac_buffer(int i);
// Puts another encoder in the thread's place (NULL: none, so no block produces a frame) and
// returns the one it used.
struct AacEnc;
AacEnc* audio_capture_swap_encoder(AacEnc* pEnc);
