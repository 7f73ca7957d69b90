// The debug log ring: short texts that modules add and that the watchdog thread writes, one per
// tick, to files on the card; stopped before a power-off.
#pragma once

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
