// The key module's own pieces: the debounce records and their events, the steps of the thread
// and of the creation, the factory reset. Only the board floor and its tests use them.
#pragma once

#include "key_detect.h"

inline constexpr int KEY_STATE_IDLE = 0;
inline constexpr int KEY_STATE_PRESSED = 1;
inline constexpr int KEY_STATE_RELEASED = 2;

inline constexpr int KEY_EVT_PRESS = 1;
inline constexpr int KEY_EVT_SHORT_RELEASE = 2;
inline constexpr int KEY_EVT_HELD = 4;
inline constexpr int KEY_EVT_LONG_RELEASE = 8;

inline constexpr int KEY_RECORDS = 5;
inline constexpr int KEY_HELD_SAMPLES = 500;  // about 10 s of 20 ms samples

// What a sample step asks the thread to do.
enum KeyAction : int {
    KEY_ACTION_NONE = 0,
    KEY_ACTION_WPS_START = 1,
    KEY_ACTION_FACTORY_RESET = 2,
};

// Posts {code - 23, 0} for a code '1'..'F' (0 also when no message could be allocated); any
// other code is returned unchanged.
int key_detect_post_hex(int nCode);
// Exports the line and sets it to input; the error word keeps a failure.
void key_detect_open_input(int nGpio);

// The pieces of the module, for tests: creation without the thread, one debounce-and-events step
// on a pair of samples, the factory reset (never returns).
int key_detect_init();
KeyAction key_detect_step(int bWpsPressed, int bResetPressed);
void key_detect_reset_records();
int key_detect_get_state(int nRecord);
[[noreturn]] void key_detect_factory_reset();
