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

// Sets up the module (lines, LEDs) and starts key_detect_thread: 0, -1 without the context
// slot, else the thread-create error.
int key_detect_create();
// The error word: the KEY_ERR_* of the latest key line that could not be set up since the
// creation, else 0.
int key_detect_get_error();
// Posts the GUI message {code, 0} for a code '0'..':' and returns the post's result (0 also when
// no message could be allocated); any other code is returned unchanged and nothing is posted.
int key_detect_send_gui_msg(int nCode);
// One sample of a key line: 1 while pressed; 0 when released, for a number out of range or when
// the line cannot be read (the error word says why).
int key_detect_sample(int nGpio);

// What the controller lends the key thread when it is created; absent hooks are skipped.
void key_detect_set_gui_mode_hook(int (*pIsGuiMode)());
void key_detect_set_key_poll_hook(int (*pOnKeyPoll)(int));
