// The statistics thread (interval statistics of four modules every 20 s, also printed once by
// the fatal-signal handler) and the debug log ring that the watchdog thread writes to the card.
#pragma once

#include <cstdint>

void systemDump_create();
void systemDump_print_all();
void* systemDump_hook(void* p);

inline constexpr int DEBUGLOG_ENTRIES = 256;
inline constexpr int DEBUGLOG_TEXT_MAX = 63;

inline constexpr int DEBUGLOG_RUNNING = 0;
inline constexpr int DEBUGLOG_STOP_REQUESTED = 1;
inline constexpr int DEBUGLOG_STOPPED = 2;

void debuglog_init();
void debuglog_add(const char* szFileName, const char* szText);
void debuglog_flush_one();
void debuglog_request_stop();
int debuglog_is_stopped();
int debuglog_pending();
