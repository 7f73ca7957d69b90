// Voice prompts: a 16-entry queue of prompt codes that the controller and the GUI push, and the
// clip table that gives each code its G.711 mu-law clip (8 kHz) by the language setting.
#pragma once

#include <cstdint>

inline constexpr int VOICE_PROMPT_QUEUE = 16;
inline constexpr int VOICE_PROMPT_CODES = 33;   // codes 1..33 have clips
inline constexpr int VOICE_PROMPT_POWER_OFF = 12;
inline constexpr int VOICE_PROMPT_CLIP_RATE = 8000;

// Clears the queue and enables it; never fails.
void voice_prompt_reset();
// Queues a code while fewer than 16 wait and no power-off is pending (code 12 is always
// queued). Returns the power-off test's result, or the code itself when the queue was full.
int voice_prompt_push(int nCode);
// 0 when empty, else 1 with the oldest code, which leaves the queue.
int voice_prompt_next(int* pCode);
// The controller registers its power-off test; until then no power-off is ever pending.
void voice_prompt_set_power_off_check(int (*pCheck)());
