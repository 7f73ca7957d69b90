// Voice prompts: a 16-entry queue of prompt codes that the controller and the GUI push, and the
// clip table that gives each code its G.711 mu-law clip (8 kHz) by the language setting.
#pragma once

#include <cstdint>

inline constexpr int VOICE_PROMPT_QUEUE = 16;
inline constexpr int VOICE_PROMPT_CODES = 33;   // codes 1..33 have clips
inline constexpr int VOICE_PROMPT_POWER_OFF = 12;
inline constexpr int VOICE_PROMPT_CLIP_RATE = 8000;

// Clears the queue and enables it.
void voice_prompt_reset();
// Queues a code while fewer than 16 wait and no power-off is pending (code 12 is always
// queued). Returns the power-off test's result, or the code itself when the queue was full.
int voice_prompt_push(int nCode);
// 0 when empty, else 1 with the oldest code, which leaves the queue.
int voice_prompt_next(int* pCode);
// Drops the oldest code; on an empty queue it disables the queue.
void voice_prompt_pop();
int voice_prompt_count();
int voice_prompt_is_enabled();

// The clip of a code under the live settings (language, control option 25): its length in
// bytes, 0 for none.
int voice_prompt_get_clip(int nCode, const std::uint8_t** ppClip);
// The same for a given language and option 25.
int voice_prompt_get_clip_for(int nCode, int nLanguage, int nOption25, const std::uint8_t** ppClip);

// The controller registers its power-off test; until then no power-off is ever pending.
void voice_prompt_set_power_off_check(int (*pCheck)());

// G.711 mu-law.
std::uint8_t voice_prompt_mulaw_encode(std::int16_t nSample);
std::int16_t voice_prompt_mulaw_decode(std::uint8_t nCode);
