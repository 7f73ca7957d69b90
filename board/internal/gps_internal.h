// The GPS module's own pieces: the receiver's port and its line gathering, the trace hooks, the
// thread's steps and the fix, speed and course they leave. Only the board floor, its tests and
// the NMEA fuzz target use them.
#pragma once

#include "gps.h"

#include <cstdint>
#include <string_view>
#include <termios.h>

inline constexpr const char* UART_GPS_DEV = "/dev/ttyO1";
inline constexpr int GPS_LINE_SIZE = 4096;
inline constexpr int GPS_HBUF_COUNT = 5;
inline constexpr int GPS_LOST_FIX_SEC = 10;

struct GpsUart {
    int fd;
    termios saved;
    termios working;
    char acLine[GPS_LINE_SIZE];
    int nFill;
    // The rest of a line too long for the buffer is being skipped up to its line end.
    bool bSkipping;
};

double gps_get_speed();
double gps_get_course();
void gps_force_sync();

GpsUart* uart_gps_open();
// One non-blocking read: the length of a completed chunk plus 1 (the chunk and a zero byte are
// in pDst, which holds GPS_LINE_SIZE bytes), or -1.
int uart_gps_read_line(GpsUart* h, char* pDst);
int uart_gps_close(GpsUart* h);
// The working terminal settings: raw 8N1 at 9600 with RTS/CTS, parity errors ignored, VMIN 16,
// VTIME 1.
termios uart_gps_working_settings();
// The gathering step of a read on bytes already received (what uart_gps_read_line does after its
// read); same result.
int uart_gps_take(GpsUart* h, const char* pData, int nLen, char* pDst);

struct GpsProperty {
    void (*pTrace)(const char* szText, int nLen);
    void (*pError)(const char* szText, int nLen);
    int nBufSize;
};
GpsProperty* gps_get_property();
void gps_trace(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void gps_error(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void gps_trace_buf(const void* pData, int nLen, int nExtra);
void gps_trace_hook(const char* szText, int nLen);
void gps_error_hook(const char* szText, int nLen);

// The pieces of the thread, for tests: clearing the statics, one pass on what the read gave
// (nResult as from uart_gps_read_line) at a wall-clock second, and the sentences of one chunk.
void gps_init();
void gps_pass(const char* pLine, int nResult, std::int64_t nNowSec);
void gps_handle_text(std::string_view text, std::int64_t nNowSec);
int gps_get_fix();
std::int64_t gps_get_last_sync();
// The NMEA checksum of a sentence's body (the text between '$' and '*').
std::uint8_t gps_nmea_checksum(std::string_view body);
