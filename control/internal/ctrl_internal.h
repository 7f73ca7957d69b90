// The controller's own functions and records, shared by its source files and its tests.
#pragma once

#include "ctrl.h"

#include <cstdint>
#include <ctime>

inline constexpr int CTRL_PRIORITY = 3;
inline constexpr int CTRL_TEXT_BUFS = 10;
inline constexpr int CTRL_TEXT_BUF_SIZE = 4096;

// Card state word.
inline constexpr int CTRL_CARD_MAY_MOUNT = 1;
inline constexpr int CTRL_CARD_NONE = 2;
inline constexpr int CTRL_CARD_UNMOUNT = 15;

// Record list.
inline constexpr int CTRL_LIST_READ_SIZE = 27648;
inline constexpr int CTRL_LIST_SLOT = 27;
inline constexpr int CTRL_LIST_MAIN_SLOTS = 1026;
inline constexpr int CTRL_LIST_LOCKED_SLOTS = 12;
inline constexpr int CTRL_LIST_MAIN_MAX = 1024;
inline constexpr int CTRL_LIST_LOCKED_MAX = 10;
inline constexpr int CTRL_LOCK_QUEUE = 16;
inline constexpr int CTRL_CARD_LOW_MIB = 384;

// The thread.
void* control_thread(void* pCtx);

// Commands.
void control_send_cmd(int nIgnored, int nCode, int nValue);
void control_send_reserved_11();
void control_send_reserved_12();
void control_handle_cmd(void* pFileCloseQueue, struct MsgqMsg* pMsg);
void control_periodic();
// Serves one queued command (handled and freed); 1 when there was one.
int control_serve_one();
// Before a card format: stops recording and serves the queue until every handed-on recording
// has been reported closed.
void control_drain_closes();
// Voice prompt 14, once until the reset.
void control_prompt_card_error();
void control_reset_card_error_prompt();

// Microcontroller link (watchdog thread), keys and GUI.
void control_power_key();
void control_set_power_mode(int nMode);
int control_check_power_off();
void control_poll_power_off_countdown();
void control_arm_power_off_countdown();
void control_cancel_power_off_countdown();

// Accessors.
int control_is_recording();
void control_stop_recording();
int control_set_trigger(int nBits);
void control_clear_trigger(int nBits);
int control_is_auto_trigger();
int control_is_event_trigger();
int control_update_record_trigger();
int control_get_triggers();
int control_request_reconfigure();
int control_get_play_mode();
int control_play_next();
int control_play_prev();
int control_on_key_poll(int x);
int control_has_gps_fix();
int control_get_avout();
int control_get_power_mode();
void control_set_gui_mode();
int control_get_pending_closes();
int control_get_user_word();
void control_set_user_word(int v);
void control_toggle_audio_mute();
void control_set_ctrl_option22(int v);
void control_set_ctrl_option23(int v);
void control_wdt_force_reset();
void control_heartbeat();
void control_heartbeat_now();

// One-shot callbacks.
void control_set_close_callback(void (*pFn)());
void control_fire_close_callback();
int control_has_close_callback();
void control_arm_file_list_refresh();
void control_show_file_list_cb();
void control_arm_delayed_callback(void (*pFn)());
int control_has_delayed_callback();
void control_poll_delayed_callback();
void control_set_tick_callback(void (*pFn)());
void control_clear_tick_callback();
void control_fire_tick_callback();


// Clock, accelerometer, memory monitor.
void control_rtc_read();
void control_rtc_write(std::int32_t nOffset);
void control_set_time_offset(int nSeconds);
std::int32_t control_get_time_offset();
int control_gsensor_poll();
void control_gsensor_event();
int control_gsensor_calibrate();
void control_request_gsensor_calibration();
void control_ring_reset();
void control_ring_push(double dValue);
void control_set_recording_name(const char* szPath);
void control_mem_monitor();
void control_drop_caches();
void control_set_gps_speed(double dKnots);
double control_get_speed();
void control_toggle_gps_antenna();
int control_read_proc_colorbar();
int control_read_proc_bypass();
int control_read_proc_startpage();
int control_read_proc_regs();
int control_day_of_week(int nYear, int nMonth, int nDay);
struct CtrlSchedule {
    std::int32_t nType;  // 0 absolute, 1 daily, 2 weekly, 3 always
    std::int32_t nUnused;
    std::int32_t nStartYear, nStartMonth, nStartDay, nStartHour, nStartMinute;
    std::int32_t nEndYear, nEndMonth, nEndDay, nEndHour, nEndMinute;
};
static_assert(sizeof(CtrlSchedule) == 48);
int control_in_absolute_window(std::time_t t, const CtrlSchedule* pRec);
int control_in_daily_window(std::time_t t, const CtrlSchedule* pRec);
int control_in_weekly_window(std::time_t t, const CtrlSchedule* pRec);
int control_in_schedule(std::time_t t, const CtrlSchedule* pRec);

// The memory monitor's reading of /proc/meminfo (kB); false when it is neither layout.
struct CtrlMemInfo {
    unsigned long nTotal, nFree, nShared, nBuffers, nCached;
};
bool control_parse_meminfo(const char* szText, CtrlMemInfo* pInfo);
// The clock read's decision on the two RTC files' texts: the broken-down local time to use and
// whether it was invalid (the fixed 2013-01-01 01:01:00).
bool control_rtc_parse(const char* szDate, const char* szTime, std::tm* pOut);

// SD card.
void control_card_poll();
int control_mount_card();
void control_unmount();
int control_try_unmount();
void control_unmount_card();
void control_space_policy();
// The space policy on a free space in MiB, for a mounted card (low and full flags, loop-recording
// deletion).
void control_space_apply(std::int64_t nFreeMiB);
void control_refresh_free_space();
void control_check_space_while_closing();
void control_free_all(void (*pCb)(int));
// The card-full threshold in MiB for a reserve setting on a card of nCardMiB (0: size unknown):
// the reserve's target, but never more than half the card.
std::int64_t control_space_threshold(int nReserve, std::int64_t nCardMiB);

// Record list.
void control_list_rebuild();
void control_list_load();
void control_list_append_file(const char* szPath);
void control_list_append_entry(const char* szPath, int nFlag);
void control_list_add(const char* szLine);
int control_list_find(const char* szPath, int* pCount);
void control_list_remove(const char* szPath);
int control_list_oldest_unlocked(int nIgnored, char* szOut);
int control_list_delete_oldest();
int control_list_oldest_locked(int nIgnored, char* szOut);
void control_delete_oldest_locked();
int control_delete_recording(const char* szPath);
int control_remove_file(const char* szPath);
int control_delete_path(const char* szPath);
int control_list_last(int nList, char* szOut);
int control_list_find_next(int nList, char* szPath);
int control_list_find_prev(int nList, char* szPath);
// Test hook: the next rewrite of the list file stops at a point of its swap, as a power cut there
// would (CTRL_LIST_CUT_*; 0 none).
enum CtrlListCut {
    CTRL_LIST_CUT_WRITTEN = 1,  // the new file written, no rename yet
    CTRL_LIST_CUT_OLD = 2,      // the list renamed to the .old name
    CTRL_LIST_CUT_NEW = 3,      // the new file renamed to the list's name
    CTRL_LIST_CUT_DEL = 4,      // the .old file renamed to the .del name
};
void control_list_set_cut(int nPoint);
// 1 when a path is one the system writes: "/mnt/" + optional "@" + 14 digits + ".MOV"/".JPG".
int control_list_path_valid(const char* szPath, int nLen);
void control_lock_step(const char* szClosedPath);
void control_set_file_times(const char* szPath);
void control_temp_name(const char* szPath, char* szOut);

// Pictures.
void control_take_snapshot();
// The snapshot's last step: the picture folder and the dated folder of szName, then the nLen
// bytes at pData into szName, a new file (one that exists is left as it is), and its list entry.
// 0, also when there is no picture; -1 when the file cannot be created (printed).
int control_save_picture(const char* szName, const void* pData, int nLen);
void control_show_picture(const char* szPath);
void control_show_thumbnail(const char* szPath);

// For tests and diagnostics.
struct CtrlStatus {
    int bMounted;
    int bListReady;
    int nCardState;
    int nMainCount;
    int nLockedCount;
    std::int64_t nFreeMiB;
    int bCardLow;
    int bCardFull;
    int bLowWarned;
    int bFormatted;
    int bClockInvalid;
    int nPowerMode;
    int bPowerOffRequest;
    int nPowerOffCountdown;
    int nRingCount;
    int nLockQueue;
    int bLockNext;
};
CtrlStatus control_get_status();
// Creation without the thread (state, context record, buffers) and the thread's start steps
// before it waits for the run state; for tests that drive the pieces.
int control_init();
void control_thread_start();
void control_set_card_state(int nState);
void control_set_pending_closes(int n);
void control_set_list_ready(int b);
