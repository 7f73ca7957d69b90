// The GPS thread: reads the receiver's text without blocking, forwards each chunk to the stream
// ring and takes the fix, speed, course and clock from the "$GPGGA" and "$GPRMC" sentences in it.
// A sentence is used only when it is whole: its fields are read up to its own end, and a "*hh"
// checksum, when it carries one, must match.
#include "gps_internal.h"

#include "msgq.h"
#include "oballoc.h"
#include "osa.h"
#include "process.h"
#include "serial.h"
#include "settings.h"
#include "sys.h"
#include "sysops.h"
#include "wdt_msg.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Each loop sleeps 100 ms after a non-blocking read, so reads, accelerometer polls and heartbeats
// run about ten times a second.
constexpr long kPassSleepUs = 100000;
// Knots to km/h: 10 knots gives 18.52 km/h.
constexpr double kKnotsToKmh = 1.852;
constexpr int kTraceBufSize = 1024;
constexpr unsigned kOutOfMemoryWaitSec = 10;

// The module's context slot record.
struct GpsCtx {
    MsgQ* pQIn;    // held, never read
    // Each filled line buffer goes to the stream ring through pQRing; pQWdt carries the heartbeat.
    MsgQ* pQRing;
    MsgQ* pQWdt;
    std::array<HBuf*, GPS_HBUF_COUNT> apBuf;
};
// The context lives in the slot sys_get_module_ctx returns, which holds MOD_CTX_SIZE bytes.
static_assert(sizeof(GpsCtx) <= MOD_CTX_SIZE);

struct GpsState {
    OSA_ThrHndl thread{};
    GpsCtx* pCtx = nullptr;
    // Seconds of the last accepted GPS time, UTC shifted by the zone setting in hours.
    std::int64_t nClock = 0;
    // gps_force_sync writes it from any thread.
    std::atomic<std::int64_t> nLastSync{0};
    std::tm tmGps{};
    std::int64_t nLastTick = 0;
    int nLoops = 0;
    // Read by the getters from any thread.
    std::atomic<double> dSpeedKmh{0.0};
    std::atomic<double> dCourse{0.0};
    // 0 or 1; handle_gga swaps it so the fix hook is called only on a change.
    std::atomic<std::uint8_t> bFix{0};
    // Second of the last line, or of the last lost-fix report; gps_pass times the silence from it.
    std::int64_t nLastLineSec = 0;
    // A pass without a line has happened since the last line.
    bool bPrevNoLine = false;
};
GpsState g_gps;

GpsProperty g_property{nullptr, nullptr, kTraceBufSize};

// Atomic so another thread can set a hook while the GPS thread loads it; each caller loads once,
// so the pointer it tests is the one it calls.
std::atomic<int (*)()> g_pGsensorPoll{nullptr};
std::atomic<void (*)(double)> g_pSetSpeed{nullptr};
std::atomic<void (*)(int)> g_pSetOffset{nullptr};
std::atomic<void (*)(int)> g_pFix{nullptr};

void post_fix(int nValue) {
    if (const auto pFix = g_pFix.load()) pFix(nValue);
}

// The hook gets knots, not the km/h kept in dSpeedKmh.
void set_speed(double dKnots) {
    if (const auto pSetSpeed = g_pSetSpeed.load()) pSetSpeed(dKnots);
}

// A zero byte also counts as a line end, so a chunk ending in one is complete.
bool is_line_end(char c) { return c == '\n' || c == '\r' || c == '\0'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The body of a sentence (between '$' and '*'), when the sentence may be used: without a
// checksum as it is, with one only when it is two hex digits that match.
std::optional<std::string_view> usable_body(std::string_view s) {
    const auto nStar = s.find('*');
    // A sentence without '*' is used as it stands.
    if (nStar == std::string_view::npos) return s;
    const std::string_view body = s.substr(0, nStar);
    const std::string_view sum = s.substr(nStar + 1);
    // Exactly two characters must follow '*': "*4" or "*41 " is refused.
    if (sum.size() != 2) return std::nullopt;
    const int hi = hex_digit(sum[0]);
    const int lo = hex_digit(sum[1]);
    // Example: body "A" gives checksum 0x41, so "*41" (4 * 16 + 1 = 65) is accepted, as is "*41"
    // written in lower-case hex.
    if (hi < 0 || lo < 0 || gps_nmea_checksum(body) != hi * 16 + lo) return std::nullopt;
    return body;
}

// Field n of a sentence body (the text after its n-th comma), or none when it has fewer commas.
std::optional<std::string_view> field(std::string_view body, int n) {
    // Example: body "GPRMC,123519,A" with n 1: the first comma is at 5, so pos 6; the next comma
    // is at 12, giving "123519". Field 0 is the sentence kind, the last field runs to the end, and
    // an empty field gives an empty view, not none.
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        pos = body.find(',', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    const auto nEnd = body.find(',', pos);
    return body.substr(pos, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - pos);
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    // Empty text is not all digits.
    return !s.empty();
}

// The caller has checked that both characters are digits.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// hhmmss with an optional fraction, as hhmmss; -1 when it is not a time of day.
int parse_time(std::string_view s) {
    // The fraction is dropped: "123519.00" gives 123519.
    const std::string_view whole = s.substr(0, s.find('.'));
    if (whole.size() != 6 || !all_digits(whole)) return -1;
    const int hh = two_digits(whole, 0);
    const int mm = two_digits(whole, 2);
    const int ss = two_digits(whole, 4);
    if (hh > 23 || mm > 59 || ss > 60) return -1;  // 60: a leap second
    return hh * 10000 + mm * 100 + ss;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ddmmyy as ddmmyy; -1 when it is not a date of 2000..2099.
int parse_date(std::string_view s) {
    if (s.size() != 6 || !all_digits(s)) return -1;
    const int dd = two_digits(s, 0);
    const int mm = two_digits(s, 2);
    const int yy = two_digits(s, 4);
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mm < 1 || mm > 12 || dd < 1) return -1;
    // February has 29 days when 2000 + yy is a leap year.
    const int nDays = kDays[static_cast<std::size_t>(mm - 1)] + (mm == 2 && leap_year(2000 + yy) ? 1 : 0);
    if (dd > nDays) return -1;
    // dd is at least 1, so a valid date is always positive; handle_rmc relies on that.
    return dd * 10000 + mm * 100 + yy;
}

double parse_number(std::string_view s) {
    double d = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars stops at the first character it cannot use, so "12.5x" gives 12.5; empty text, no
    // number or an infinite value gives 0.
    return res.ec == std::errc{} && std::isfinite(d) ? d : 0.0;
}

void handle_gga(std::string_view body) {
    // Field 6 is the fix quality: '1' or '2' means a fix, while empty or any other value means
    // none. With fewer fields the fix is left as it was.
    const auto quality = field(body, 6);
    if (!quality) return;
    const bool bFix = !quality->empty() && ((*quality)[0] == '1' || (*quality)[0] == '2');
    if (bFix) {
        if (g_gps.bFix.exchange(1) == 0) post_fix(1);
    } else if (g_gps.bFix.exchange(0) != 0) {
        post_fix(0);
    }
}

void set_clock(int nTime, int nDate, std::int64_t nNowSec) {
    std::tm t{};
    // Example: time 123519 gives 12:35:19. tm_mon counts from 0, and tm_year counts from 1900,
    // hence the added 100 for years 2000..2099.
    t.tm_sec = nTime % 100;
    t.tm_min = nTime / 100 % 100;
    t.tm_hour = nTime / 10000;
    t.tm_mday = nDate / 10000;
    t.tm_mon = nDate / 100 % 100 - 1;
    t.tm_year = nDate % 100 + 100;
    // The receiver's time is UTC whatever the host's zone is.
    const std::int64_t nSec = ::timegm(&t);
    const std::int64_t nClock = static_cast<std::int64_t>(static_cast<double>(nSec) +
                                                          static_cast<double>(settings_get_time_zone()) * 3600.0);
    // The hook takes an int, so an offset that does not fit is refused and the last sync cleared
    // instead.
    const std::int64_t nOffset = nClock - nNowSec;
    if (nOffset < INT_MIN || nOffset > INT_MAX) {
        g_gps.nLastSync = 0;
        return;
    }
    g_gps.tmGps = t;
    g_gps.nClock = nClock;
    const std::int64_t nLast = g_gps.nLastSync;
    // A sync is sent only when enabled, and only the first time or once the interval has passed
    // since the last one.
    if (settings_get_gps_time_sync() == 1 && (nLast == 0 || nNowSec - nLast >= settings_get_gps_sync_interval())) {
        g_gps.nLastSync = nNowSec;
        if (const auto pSetOffset = g_pSetOffset.load()) pSetOffset(static_cast<int>(nOffset));
    }
}

void handle_rmc(std::string_view body, std::int64_t nNowSec) {
    int nTime = -1;
    if (const auto f = field(body, 1)) nTime = parse_time(*f);
    // A status field not starting with 'A' voids the time; a missing status field keeps it.
    if (const auto f = field(body, 2); f && (f->empty() || (*f)[0] != 'A')) nTime = -1;
    double dKnots = 0.0;
    // An empty speed field gives 0. With both speed and course present, the speed hook is called
    // twice with the same knots.
    if (const auto f = field(body, 7)) {
        dKnots = parse_number(*f);
        g_gps.dSpeedKmh = dKnots * kKnotsToKmh;
        set_speed(dKnots);
    }
    if (const auto f = field(body, 8)) {
        g_gps.dCourse = parse_number(*f);
        set_speed(dKnots);
    }
    const auto date = field(body, 9);
    const int nDate = date ? parse_date(*date) : -1;
    // Without both a time and a date, the last sync is cleared, so the next complete sentence
    // syncs at once when syncing is on.
    if (nTime >= 0 && nDate > 0) {
        set_clock(nTime, nDate, nNowSec);
    } else {
        g_gps.nLastSync = 0;
    }
}

void handle_sentence(std::string_view s, std::int64_t nNowSec) {
    const auto body = usable_body(s);
    if (!body) return;
    // The kind is the text before the first comma; every other kind is ignored.
    const auto kind = body->substr(0, body->find(','));
    if (kind == "GPGGA") {
        handle_gga(*body);
    } else if (kind == "GPRMC") {
        handle_rmc(*body, nNowSec);
    }
}

// Gathers the nNew bytes just placed behind the line buffer's fill.
int gather(GpsUart* h, int nNew, char* pDst) {
    if (h->bSkipping) {
        // The rest of a line that did not fit is no sentence of its own: drop it with its end.
        char* pNew = h->acLine + h->nFill;
        int i = 0;
        while (i < nNew && !is_line_end(pNew[i])) ++i;
        // No line end among them: all are dropped and skipping goes on.
        if (i == nNew) {
            h->nFill = 0;
            return -1;
        }
        while (i < nNew && is_line_end(pNew[i])) ++i;
        h->bSkipping = false;
        // What follows the skipped end is moved down and gathered as newly read.
        std::memmove(pNew, pNew + i, static_cast<std::size_t>(nNew - i));
        nNew -= i;
    }
    h->nFill += nNew;
    // A chunk is complete only when the last byte so far is a line end. It may hold several
    // sentences, and bytes ending mid-line keep accumulating until a later read ends in one.
    if (h->nFill > 0 && is_line_end(h->acLine[h->nFill - 1])) {
        std::memcpy(pDst, h->acLine, static_cast<std::size_t>(h->nFill));
        pDst[h->nFill] = '\0';
        // Length plus one for the zero byte; the caller subtracts it again.
        const int nResult = h->nFill + 1;
        h->nFill = 0;
        return nResult;
    }
    // More than 4094 bytes with no line end: the fill is dropped and the rest of that line
    // skipped.
    if (h->nFill > GPS_LINE_SIZE - 2) {
        h->nFill = 0;
        h->bSkipping = true;
    }
    return -1;
}

bool readable_now(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    // A zero timeout makes select a poll, so the read below never waits.
    return ::select(fd + 1, &set, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &set);
}

void trace_to(void (*pHook)(const char*, int), const char* szFormat, va_list args) {
    if (pHook == nullptr) return;
    std::array<char, kTraceBufSize> buf{};
    const int n = std::vsnprintf(buf.data(), buf.size(), szFormat, args);
    // vsnprintf returns the length it wanted; longer text is cut to the 1023 characters actually
    // in the buffer.
    if (n > 0) pHook(buf.data(), n < kTraceBufSize ? n : kTraceBufSize - 1);
}

void* gps_thread(void* pArg) {
    auto* pCtx = static_cast<GpsCtx*>(pArg);
    g_property.pTrace = gps_trace_hook;
    g_property.pError = gps_error_hook;
    // If the port cannot be opened, every pass runs as one without a line, so the lost-fix report
    // still comes.
    GpsUart* h = uart_gps_open();
    sys_wait_running();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The silence timer starts here, not at 0, so the first pass does not report a lost fix at
    // once.
    g_gps.nLastLineSec = tv.tv_sec;
    std::size_t nBuf = 0;
    for (;;) {
        ++g_gps.nLoops;
        if (const auto pPoll = g_pGsensorPoll.load()) pPoll();
        HBuf* pBuf = pCtx->apBuf[nBuf];
        auto* pData = static_cast<char*>(hbuf_get_data(pBuf));
        const int nResult = h != nullptr ? uart_gps_read_line(h, pData) : -1;
        gettimeofday(&tv, nullptr);
        // The sentences are parsed before the buffer is queued to the ring.
        gps_pass(pData, nResult, tv.tv_sec);
        if (nResult > 0) {
            // The ring copies the text on receipt; the buffer comes round again five lines later.
            hbuf_set_used(pBuf, nResult);
            hbuf_set_time(pBuf, static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec));
            hbuf_set_user(pBuf, 0);
            msgq_put(pCtx->pQRing, pBuf);
            // The next buffer is taken only after this one was queued.
            nBuf = (nBuf + 1) % GPS_HBUF_COUNT;
        }
        sys_sleep_us(kPassSleepUs);
        // Sent on every pass, with or without a line.
        wdt_heartbeat(pCtx->pQWdt, WDT_ID_GPS, g_gps.nLastTick, g_gps.nLoops);
    }
    return nullptr;
}

}  // namespace

std::uint8_t gps_nmea_checksum(std::string_view body) {
    std::uint8_t sum = 0;
    // XOR of every byte; an empty body gives 0.
    for (char c : body) sum = static_cast<std::uint8_t>(sum ^ static_cast<std::uint8_t>(c));
    return sum;
}

// Hooks and g_property are left as they are.
void gps_init() {
    g_gps.thread = OSA_ThrHndl{};
    g_gps.pCtx = nullptr;
    g_gps.nClock = 0;
    g_gps.nLastSync = 0;
    g_gps.tmGps = std::tm{};
    g_gps.nLastTick = 0;
    g_gps.nLoops = 0;
    g_gps.dSpeedKmh = 0.0;
    g_gps.dCourse = 0.0;
    g_gps.bFix = 0;
    g_gps.nLastLineSec = 0;
    g_gps.bPrevNoLine = false;
}

int gps_create() {
    gps_init();
    g_gps.pCtx = static_cast<GpsCtx*>(sys_get_module_ctx(MOD_SLOT_GPS));
    if (g_gps.pCtx == nullptr) return -1;
    GpsCtx* pCtx = g_gps.pCtx;
    for (HBuf*& pBuf : pCtx->apBuf) {
        // Each buffer holds GPS_LINE_SIZE bytes, enough for a chunk and its zero byte.
        pBuf = hbuf_create(GPS_LINE_SIZE, 0);
        // Without its buffers the module cannot run; the watchdog line never starts and the
        // microcontroller restarts the board.
        if (pBuf == nullptr) plat_wait_for_reset("", kOutOfMemoryWaitSec);
    }
    pCtx->pQIn = msgq_lookup(MSGQ_GPS_IN);
    pCtx->pQRing = msgq_lookup(MSGQ_MEMBUF_GPS);
    pCtx->pQWdt = msgq_lookup(MSGQ_WDT);
    const int rc = sys_thread_create(&g_gps.thread, gps_thread, 2, pCtx, "gps", "gps_create", 633, "gps_thread");
    // 0 on success, else the create error as it came.
    return rc != OSA_SOK ? rc : 0;
}

double gps_get_speed() { return g_gps.dSpeedKmh; }

double gps_get_course() { return g_gps.dCourse; }

void gps_force_sync() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Example: interval 60 at second 1000 stores 939; 1000 - 939 = 61 is at least 60, so the next
    // usable time and date sync.
    g_gps.nLastSync = tv.tv_sec - settings_get_gps_sync_interval() - 1;
}

termios uart_gps_working_settings() {
    termios t{};
    t.c_iflag = IGNPAR;
    t.c_oflag = OPOST;
    t.c_cflag = B9600 | CS8 | CREAD | CLOCAL | CRTSCTS;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 16;
    t.c_cc[VTIME] = 1;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

GpsUart* uart_gps_open() {
    void* p = oballoc_calloc(1, sizeof(GpsUart));
    if (p == nullptr) return nullptr;
    // Built in oballoc memory, so it must be destroyed and handed back with oballoc_free, as
    // uart_gps_close and the failure path do.
    auto* h = new (p) GpsUart{};
    h->working = uart_gps_working_settings();
    h->fd = plat_serial_open(UART_GPS_DEV);
    if (h->fd < 0) {
        h->~GpsUart();
        oballoc_free(p);
        return nullptr;
    }
    plat_serial_get_attr(h->fd, &h->saved);
    // Input waiting from before the open is thrown away before the working settings apply.
    plat_serial_flush_input(h->fd);
    plat_serial_set_attr(h->fd, &h->working);
    return h;
}

int uart_gps_read_line(GpsUart* h, char* pDst) {
    if (h == nullptr || h->fd < 0 || pDst == nullptr || !readable_now(h->fd)) return -1;
    // One byte is kept free so the chunk and its zero byte fit in pDst.
    const int nRoom = GPS_LINE_SIZE - 1 - h->nFill;
    const ssize_t n = ::read(h->fd, h->acLine + h->nFill, static_cast<std::size_t>(nRoom));
    if (n <= 0) return -1;  // end of data or an error: a pass without a line
    return gather(h, static_cast<int>(n), pDst);
}

int uart_gps_take(GpsUart* h, const char* pData, int nLen, char* pDst) {
    if (h == nullptr || pData == nullptr || pDst == nullptr || nLen <= 0) return -1;
    // Bytes beyond the free room are dropped.
    const int n = std::min(nLen, GPS_LINE_SIZE - 1 - h->nFill);
    std::memcpy(h->acLine + h->nFill, pData, static_cast<std::size_t>(n));
    return gather(h, n, pDst);
}

int uart_gps_close(GpsUart* h) {
    if (h == nullptr) return 0;
    if (h->fd >= 0) {
        // The settings found at open are restored before closing.
        plat_serial_set_attr(h->fd, &h->saved);
        plat_serial_close(h->fd);
    }
    h->~GpsUart();
    oballoc_free(h);
    return 0;
}

void gps_pass(const char* pLine, int nResult, std::int64_t nNowSec) {
    if (pLine == nullptr || nResult <= 0) {
        // Example: last line at second 100 and now 111: 11 > 10, so the fix is cleared and 0 is
        // posted. The timer restarts, so the report repeats about every 10 s of silence.
        if (nNowSec - g_gps.nLastLineSec > GPS_LOST_FIX_SEC) {
            g_gps.bFix = 0;
            g_gps.nLastLineSec = nNowSec;
            post_fix(0);
        }
        g_gps.bPrevNoLine = true;
        return;
    }
    // The first line after a silence while there is no fix posts 0 once more.
    if (g_gps.bFix == 0 && g_gps.bPrevNoLine) {
        post_fix(0);
        g_gps.bPrevNoLine = false;
    }
    // nResult - 1 leaves out the zero byte counted in the result.
    gps_handle_text(std::string_view(pLine, static_cast<std::size_t>(nResult - 1)), nNowSec);
    g_gps.nLastLineSec = nNowSec;
}

void gps_handle_text(std::string_view text, std::int64_t nNowSec) {
    // Each '$' starts a sentence; it ends at a line end or where the next one starts.
    static constexpr std::string_view kEnds("\r\n\0$", 4);
    // Text before the first '$' is ignored.
    for (auto nStart = text.find('$'); nStart != std::string_view::npos;) {
        const auto nEnd = text.find_first_of(kEnds, nStart + 1);
        // Example: "$GPGGA,1*4A\r\n": '$' at 0, '\r' at 11, so the length is 10 and the sentence
        // "GPGGA,1*4A".
        const auto nLen = (nEnd == std::string_view::npos ? text.size() : nEnd) - nStart - 1;
        handle_sentence(text.substr(nStart + 1, nLen), nNowSec);
        // When the end found is a '$', the next search finds it at once and the next sentence
        // starts there.
        nStart = nEnd == std::string_view::npos ? nEnd : text.find('$', nEnd);
    }
}

int gps_get_fix() { return g_gps.bFix; }

std::int64_t gps_get_last_sync() { return g_gps.nLastSync; }

GpsProperty* gps_get_property() { return &g_property; }

void gps_trace(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    trace_to(g_property.pTrace, szFormat, args);
    va_end(args);
}

void gps_error(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    trace_to(g_property.pError, szFormat, args);
    va_end(args);
}

void gps_trace_buf(const void* pData, int nLen, int nExtra) {
    // An empty buffer is not traced.
    if (g_property.pTrace == nullptr || nLen == 0) return;
    // The trace hook takes text and length; the extra word has no place in it.
    (void)nExtra;
    g_property.pTrace(static_cast<const char*>(pData), nLen);
}

// The default hooks discard the text; gps_thread installs them on start.
void gps_trace_hook(const char*, int) {}

void gps_error_hook(const char*, int) {}

// A hook may be set at any time; passing null turns it off.
void gps_set_gsensor_poll_hook(int (*pPoll)()) { g_pGsensorPoll = pPoll; }
void gps_set_speed_hook(void (*pSetSpeed)(double)) { g_pSetSpeed = pSetSpeed; }
void gps_set_time_offset_hook(void (*pSetOffset)(int)) { g_pSetOffset = pSetOffset; }
void gps_set_fix_hook(void (*pFix)(int)) { g_pFix = pFix; }
