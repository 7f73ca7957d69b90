// What only the audio floor and its tests use of audio playback.
#pragma once

#include "audio_playback.h"

#include <cstdint>

void* audio_playback_thread(void* pArg);

// The context's two position words (the first in the high half).
std::uint64_t audio_playback_get_position();

// For tests.
int audio_playback_get_ack(int nCmd);
int audio_playback_get_buffer_index();
int audio_playback_decoder_is_open();
