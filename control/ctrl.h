// The controller: control_thread serves the command queue MSGQ_CTRL every 200 ms, runs the
// periodic step (memory monitor, SD-card poll, power-off sequence, recording triggers) and keeps
// its heartbeat. It owns the clock with its offset, the accelerometer sampling, the memory
// monitor and the SD-card storage with its record list; the microcontroller link, the GPS thread
// and the GUI call into it.
#pragma once

#include <cstdint>

enum CtrlCmd : int {
    CTRL_CMD_CLOSE_FILE = 0,        // value: the recording's handle (muxer_recording_handle)
    CTRL_CMD_RECORD_STARTED = 3,
    CTRL_CMD_MUXER_CONFIGURED = 4,
    CTRL_CMD_PLAY_DONE = 5,
    CTRL_CMD_WRITE_ERROR = 6,
    CTRL_CMD_FILE_CLOSED = 7,       // value: the file-close worker's name slot (fileclose_get_name)
    CTRL_CMD_GPS_FIX = 8,
    CTRL_CMD_RESERVED_11 = 11,
    CTRL_CMD_RESERVED_12 = 12,
    CTRL_CMD_FORMAT_CARD = 13,
};

// GUI events on MSGQ_GUI ({code, 0}).
inline constexpr int GUI_EVT_GSENSOR_CALIBRATED = '0';
inline constexpr int GUI_EVT_POWER_OFF = '7';
inline constexpr int GUI_EVT_LOCK_NEXT = '9';
inline constexpr int GUI_EVT_CTRL_READY = ':';

// The size of a record list entry's text (control_get_list_entry).
inline constexpr int CTRL_NAME_SIZE = 128;

// Writes the name of a recording started now into szOut (CTRL_NAME_SIZE bytes): "/mnt/", the
// device's local date and time (the clock plus its offset) as YYYYMMDDhhmmss, then szExt (".MOV"
// for video, ".JPG" for a picture). The record list keeps only such names with those two. The
// name is one no file in /mnt holds: when a recording or picture (locked or not) has this
// second, the next free second is taken. 0; -1 (szOut empty) when a day of seconds from now
// is taken or /mnt cannot be read.
int control_recording_name(const char* szExt, char* szOut);

// Creates the controller (state, context record, buffers, the board threads' hooks) and starts
// control_thread: 0, -1 when its state cannot be set up, or the thread library's error.
int control_create();
// Queues the card format command (CTRL_CMD_FORMAT_CARD) on MSGQ_CTRL; a full queue drops it.
void control_request_format();

// What the GUI lends the controller when it is created; an absent function is not called (a
// query then answers 0). Each replaces the one lent before; never fails.
void control_set_gui_show_file_list(void (*pFn)(int nList));
void control_set_gui_set_rec_indicator(void (*pFn)(int nValue));
void control_set_gui_is_live_page(int (*pFn)());
void control_set_gui_get_rec_counter(int (*pFn)());
void control_set_gui_show_live_page(void (*pFn)());

// What the GUI threads ask and tell.
// 1 while the controller's GUI mode is set, else 0.
int control_is_gui_mode();
// Arms the auto-record trigger when the setting asks for it (lighting the record indicator),
// then posts GUI_EVT_CTRL_READY; never fails.
void control_arm_auto_record();
// 1 while the card is mounted and its record list may be written, else 0.
int control_card_usable();
// 1 while a playback runs, else 0; control_clear_playing() ends that flag.
int control_is_playing();
void control_clear_playing();
// The record list the GUI chose to play from; the controller keeps its own selection.
void control_set_play_list(int nList);
// Entries in list nList (1 locked when it has any, else main); 0 while the list is empty.
int control_get_list_count(int nList);
// Writes entry nIndex (1-based) of list nList as its display name into szOut (CTRL_NAME_SIZE
// bytes); an empty text when the list is not ready or nIndex is outside it.
void control_get_list_entry(int nList, int nIndex, char* szOut);
// The controller's selection word for the playback's list (0 after creation).
int control_get_list_select();
// Writes the language folder of the pictures followed by szFile into szDst and returns szDst;
// szDst must hold the folder and the name.
char* control_get_png_path(char* szDst, const char* szFile);
