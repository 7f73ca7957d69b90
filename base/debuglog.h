// The debug log ring: short texts that modules add and that the watchdog thread writes, one per
// tick, to files on the card; stopped before a power-off.
#pragma once

inline constexpr int DEBUGLOG_ENTRIES = 256;
inline constexpr int DEBUGLOG_TEXT_MAX = 63;

inline constexpr int DEBUGLOG_RUNNING = 0;
inline constexpr int DEBUGLOG_STOP_REQUESTED = 1;
inline constexpr int DEBUGLOG_STOPPED = 2;

// Empties the ring; a stop already asked for stays.
void debuglog_init();
// Queues a text for /mnt/<szFileName>.log. Dropped in silence: a NULL argument, an empty text or
// name, either longer than DEBUGLOG_TEXT_MAX, a name with '/' or that is "..", a full ring.
void debuglog_add(const char* szFileName, const char* szText);
// The watchdog tick's step: appends the waiting texts to their files and echoes them on the
// console, stopping at a file that cannot be opened (its text is lost). After a stop request it
// closes the log instead and writes nothing more.
void debuglog_flush_one();
// Asks the next flush to stop the log; no effect once stopping or stopped.
void debuglog_request_stop();
// 1 once a flush has stopped the log, else 0.
int debuglog_is_stopped();
// Texts queued and not yet written.
int debuglog_pending();
