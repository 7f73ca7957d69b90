// What only the audio floor and its tests use of the voice prompts.
#pragma once

#include "voice_prompt.h"

#include <cstdint>

// Drops the oldest code; on an empty queue it disables the queue.
void voice_prompt_pop();
int voice_prompt_count();
int voice_prompt_is_enabled();

// The clip of a code under the live settings (language, control option 25): its length in
// bytes, 0 for none.
int voice_prompt_get_clip(int nCode, const std::uint8_t** ppClip);
// The same for a given language and option 25.
int voice_prompt_get_clip_for(int nCode, int nLanguage, int nOption25, const std::uint8_t** ppClip);

// G.711 mu-law.
std::uint8_t voice_prompt_mulaw_encode(std::int16_t nSample);
std::int16_t voice_prompt_mulaw_decode(std::uint8_t nCode);
