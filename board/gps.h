// The GPS receiver on "/dev/ttyO1" (NMEA 0183 at 9600 baud): every 100 ms the GPS thread reads
// what arrived, hands each chunk of text to the stream ring, tells the controller when the fix
// is gained or lost ("$GPGGA"), takes speed and course ("$GPRMC") and, when the settings ask for
// it, the clock offset from the GPS date and time. The same thread paces the controller's
// accelerometer sampling.
#pragma once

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

int gps_create();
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

// What the controller lends the GPS thread when it is created; absent hooks are skipped.
void gps_set_gsensor_poll_hook(int (*pPoll)());
void gps_set_speed_hook(void (*pSetSpeed)(double dKnots));
void gps_set_time_offset_hook(void (*pSetOffset)(int nSeconds));
// The sender of the controller's GPS-fix command (value 1 fix, 0 no fix).
void gps_set_fix_hook(void (*pFix)(int nValue));

// The pieces of the thread, for tests: clearing the statics, one pass on what the read gave
// (nResult as from uart_gps_read_line) at a wall-clock second, and the sentences of one chunk.
void gps_init();
void gps_pass(const char* pLine, int nResult, std::int64_t nNowSec);
void gps_handle_text(std::string_view text, std::int64_t nNowSec);
int gps_get_fix();
std::int64_t gps_get_last_sync();
// The NMEA checksum of a sentence's body (the text between '$' and '*').
std::uint8_t gps_nmea_checksum(std::string_view body);
