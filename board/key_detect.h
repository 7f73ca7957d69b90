// The two keys (WPS on GPIO 28, reset on GPIO 19, low while pressed): sampled every 20 ms and
// debounced into presses; a short press of the WPS key starts WPS pairing, a short press of the
// reset key restores the factory settings and asks for a reboot. The module's creation sets up
// the GPIO output lines (the watchdog line starts blinking) and the WPS LEDs; its thread also
// paces the WPS progress step and relays GUI messages for other modules.
#pragma once

inline constexpr int KEY_GPIO_WPS = 28;
inline constexpr int KEY_GPIO_RESET = 19;

inline constexpr int KEY_ERR_EXPORT = 0x201;
inline constexpr int KEY_ERR_VALUE = 0x202;
inline constexpr int KEY_ERR_DIRECTION = 0x203;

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

int key_detect_create();
int key_detect_get_error();
// Posts the GUI message {code, 0} for a code '0'..':' and returns the post's result; any other
// code is returned unchanged and nothing is posted.
int key_detect_send_gui_msg(int nCode);
// Posts {code - 23, 0} for a code '1'..'F'; any other code is returned unchanged.
int key_detect_post_hex(int nCode);
// Exports the line and sets it to input; the error word keeps a failure.
void key_detect_open_input(int nGpio);

// What the controller lends the key thread when it is created; absent hooks are skipped.
void key_detect_set_gui_mode_hook(int (*pIsGuiMode)());
void key_detect_set_key_poll_hook(int (*pOnKeyPoll)(int));

// The pieces of the module, for tests: creation without the thread, one sample of a key (1 while
// pressed), one debounce-and-events step on a pair of samples, the factory reset (never returns).
int key_detect_init();
int key_detect_sample(int nGpio);
KeyAction key_detect_step(int bWpsPressed, int bResetPressed);
void key_detect_reset_records();
int key_detect_get_state(int nRecord);
[[noreturn]] void key_detect_factory_reset();
