// The controller's device services: the real-time clock and the clock offset, the
// accelerometer, the memory monitor, small board-file readers and the schedule windows.
#include "ctrl_internal.h"
#include "ctrl_state.h"

#include "board.h"
#include "membuf.h"
#include "settings.h"
#include "sysops.h"
#include "voice_prompt.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// The accelerometer's sysfs directory: control_gsensor_calibrate reads its "value_cache" file and
// control_gsensor_poll its "value" file.
constexpr const char* kAccelDir = "/sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0019/input/input0/";
// Converts accelerometer counts to milli-g: 32 counts × 31.25 = 1000 mg, which is 1.0 G.
constexpr double kMgPerCount = 31.25;

std::string accel_path(const char* szName) { return plat_path(std::string(kAccelDir) + szName); }

// Reads up to 32 bytes of a board file.
bool read32(const std::string& path, char (&buf)[33]) {
    // A file that opens but yields nothing still counts as read, with an empty text. buf[n] stays
    // inside the 33 bytes because fread takes at most 32.
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const std::size_t n = std::fread(buf, 1, 32, f);
    std::fclose(f);
    buf[n] = '\0';
    return true;
}

// Every year divisible by 4 is a leap year. Within the 2013..2037 range that control_rtc_parse
// accepts, this matches the calendar.
int month_length(int nYear, int nMonth) {
    switch (nMonth) {
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return nYear % 4 == 0 ? 29 : 28;
    default:
        return 31;
    }
}

// The result is 0 whether or not the file opens, and the one character read is discarded.
int read_proc_byte(const char* szPath) {
    std::FILE* f = std::fopen(plat_path(szPath).c_str(), "r");
    if (f == nullptr) return 0;
    std::fgetc(f);
    std::fclose(f);
    return 0;
}

}  // namespace

// Expects "YYYY-MM-DD" and "hh:mm:ss". A null text, a partial match or an impossible value fails
// the check. For example, "2024-02-30" fails because February 2024 has 29 days.
bool control_rtc_parse(const char* szDate, const char* szTime, std::tm* pOut) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const bool bDate = szDate != nullptr && std::sscanf(szDate, "%04d-%02d-%02d", &y, &mo, &d) == 3;
    const bool bTime = szTime != nullptr && std::sscanf(szTime, "%02d:%02d:%02d", &h, &mi, &s) == 3;
    // A clock outside 2013..2037, or one that holds no real date and time, is not believed.
    const bool bValid = bDate && bTime && y >= 2013 && y <= 2037 && mo >= 1 && mo <= 12 && d >= 1 &&
                        d <= month_length(y, mo) && h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60;
    *pOut = {};
    if (bValid) {
        pOut->tm_year = y - 1900;
        pOut->tm_mon = mo - 1;
        pOut->tm_mday = d;
        pOut->tm_hour = h;
        pOut->tm_min = mi;
        pOut->tm_sec = s;
    } else {
        // On a rejected clock, pOut still gets a usable time, 2013-01-01 01:01:00, so callers
        // always have a date to work from.
        pOut->tm_year = 2013 - 1900;
        pOut->tm_mon = 0;
        pOut->tm_mday = 1;
        pOut->tm_hour = 1;
        pOut->tm_min = 1;
        pOut->tm_sec = 0;
    }
    return bValid;
}

void control_rtc_read() {
    CtrlState& st = ctrl_state();
    char date[33] = {};
    char time[33] = {};
    // A board file that cannot be opened makes its text count as absent. Both texts are then
    // passed as null, and the parse falls back to the default time.
    const bool bDate = read32(plat_path("/sys/class/rtc/rtc0/date"), date);
    const bool bTime = read32(plat_path("/sys/class/rtc/rtc0/time"), time);
    if (bDate) {
        int y = 0, mo = 0, d = 0;
        // A date that reads all zeros is read once more. The second read's text is used whatever
        // it holds.
        if (std::sscanf(date, "%04d-%02d-%02d", &y, &mo, &d) == 3 && y == 0 && mo == 0 && d == 0)
            read32(plat_path("/sys/class/rtc/rtc0/date"), date);
    }
    std::tm t{};
    const bool bValid = control_rtc_parse(bDate && bTime ? date : nullptr, bDate && bTime ? time : nullptr, &t);
    // Only sets bClockInvalid; it is never cleared here. The offset below is still computed, from
    // the fallback time.
    if (!bValid) st.bClockInvalid = 1;
    // The hardware clock keeps UTC: it is read and written the same way, so it does not drift.
    const std::int64_t nOffset = static_cast<std::int64_t>(::timegm(&t)) - ctrl_now();
    // The offset is the clock's time minus ctrl_now(). Adding it to ctrl_now() gives device time,
    // as control_recording_name does.
    if (st.pCtx != nullptr) st.pCtx->nClockOffset = static_cast<std::int32_t>(nOffset);
    // Writing back leaves a valid clock unchanged. An invalid clock is set to the 2013 fallback,
    // so the next read finds a date it accepts.
    control_rtc_write(static_cast<std::int32_t>(nOffset));
}

void control_rtc_write(std::int32_t nOffset) {
    const std::time_t t = static_cast<std::time_t>(ctrl_now() + nOffset);
    std::tm u{};
    ::gmtime_r(&t, &u);
    plat_rtc_set_time("/dev/rtc0", u);
}

// Without a context record, only the hardware clock gets the new time; control_get_time_offset
// then answers 0.
void control_set_time_offset(int nSeconds) {
    if (CtrlCtx* c = ctrl_ctx()) c->nClockOffset = nSeconds;
    control_rtc_write(nSeconds);
}

std::int32_t control_get_time_offset() {
    CtrlCtx* c = ctrl_ctx();
    return c != nullptr ? c->nClockOffset.load() : 0;
}

// Empties the magnitude window; the -1.0 fill marks slots that hold no sample.
void control_ring_reset() {
    CtrlState& st = ctrl_state();
    st.adRing.fill(-1.0);
    st.nRingHead = 0;
    st.nRingCount = 0;
}

// Keeps a moving window of the last 10 magnitudes. Example: head 0 and 10 samples; the 11th goes
// to slot 10, slot 0 is zeroed, head becomes 1 and the count returns to 10.
void control_ring_push(double dValue) {
    CtrlState& st = ctrl_state();
    if (st.nRingCount >= 16) return;
    st.adRing[static_cast<std::size_t>((st.nRingHead + st.nRingCount) % 16)] = dValue;
    if (++st.nRingCount > 10) {
        st.adRing[static_cast<std::size_t>(st.nRingHead)] = 0.0;
        st.nRingHead = (st.nRingHead + 1) % 16;
        st.nRingCount = 10;
    }
}

// Does nothing (0) unless a calibration was requested. Each call counts one attempt. A sixth value
// of ±32 stores all six values as settings, commits them and tells the GUI (1). A sixth value of
// 254 or 255 answers 1 but leaves the request pending. Any other reading answers -1.
int control_gsensor_calibrate() {
    CtrlState& st = ctrl_state();
    if (!st.bCalibRequest) return 0;
    st.nCalibCount++;
    char buf[33] = {};
    int a[6] = {};
    int nResult = -1;
    if (read32(accel_path("value_cache"), buf) &&
        std::sscanf(buf, "%d %d %d %d %d %d", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
        if (a[5] == 32 || a[5] == -32) {
            st.bCalibRequest = 0;
            st.nCalibCount = 0;
            control_ring_reset();
            settings_set_staged_gsensor_mode1(a[0]);
            settings_set_staged_gsensor_mode2(a[1]);
            settings_set_staged_gsensor_mode3(a[2]);
            settings_set_staged_gsensor_offset_x(a[3]);
            settings_set_staged_gsensor_offset_y(a[4]);
            settings_set_staged_gsensor_offset_z(a[5]);
            settings_commit_staged();
            ctrl_send_gui_event(GUI_EVT_GSENSOR_CALIBRATED);
            nResult = 1;
        } else if (a[5] == 254 || a[5] == 255) {
            nResult = 1;
        }
    }
    // After 16 attempts without success, the request is dropped. A success resets the count first,
    // so it never ends here.
    if (st.nCalibCount >= 16) {
        st.bCalibRequest = 0;
        st.nCalibCount = 0;
        return -1;
    }
    return nResult;
}

void control_request_gsensor_calibration() {
    ctrl_state().bCalibRequest = 1;
    ctrl_state().nCalibCount = 0;
}

// While a calibration is pending, the calibrate step never answers 0, so no sample is taken and
// the poll returns -1.
int control_gsensor_poll() {
    CtrlState& st = ctrl_state();
    if (control_gsensor_calibrate() != 0) return -1;
    char buf[33] = {};
    int raw[3] = {};
    if (!read32(accel_path("value"), buf) || std::sscanf(buf, "%d %d %d", &raw[0], &raw[1], &raw[2]) != 3) return -1;
    const int off[3] = {settings_get_gsensor_offset_x(), settings_get_gsensor_offset_y(), settings_get_gsensor_offset_z()};
    double dSum = 0.0;
    // Each axis is its raw count minus the stored offset. Its square feeds the magnitude, and its
    // scaled value is kept in G for the text record.
    for (std::size_t i = 0; i < 3; ++i) {
        const double d = static_cast<double>(raw[i]) - off[i];
        st.adD2[i] = d * d;
        st.adG[i] = d * kMgPerCount / 1000.0;
        dSum += st.adD2[i];
    }
    // Example: a corrected (0, 0, 32) gives sqrt(1024) = 32 counts, which is 1.0 G.
    const double dM = std::sqrt(dSum) * kMgPerCount / 1000.0;
    control_ring_push(dM);
    // Once 10 samples are held, an average above 1.0 G raises the event. The ring is cleared
    // first, so the next event needs ten fresh samples.
    if (st.nRingCount == 10) {
        double dTotal = 0.0;
        for (int i = 0; i < 10; ++i) dTotal += st.adRing[static_cast<std::size_t>((st.nRingHead + i) % 16)];
        if (dTotal / 10.0 > 1.0) {
            control_ring_reset();
            control_gsensor_event();
        }
    }
    const std::int64_t now = ctrl_now();
    // The text record is written at most once per second of ctrl_now().
    if (now == st.nTextSec) return 0;
    st.nTextSec = now;
    CtrlCtx* c = st.pCtx;
    if (c == nullptr) return 0;
    HBuf* h = c->apText[static_cast<std::size_t>(c->nTextIndex)];
    if (h != nullptr && h->pData != nullptr) {
        // A buffer the ring has not copied yet is not refilled: that second's record is dropped.
        if (membuf_hbuf_in_flight(h) == 0) {
            // The record's time is in microseconds. The text reads like "1.00G X:0.00 Y:0.00
            // Z:1.00".
            h->nTime = static_cast<std::uint64_t>(now) * 1000000u;
            h->nUser = 0;
            const int n = std::snprintf(static_cast<char*>(h->pData), static_cast<std::size_t>(h->nSize),
                                        "%.2fG X:%.2f Y:%.2f Z:%.2f\n", dM, st.adG[0], st.adG[1], st.adG[2]);
            h->nUsed = n > 0 ? n : 0;
            if (c->pQMembufCtrl != nullptr) membuf_post_hbuf(c->pQMembufCtrl, h);
        }
    }
    // The buffer index advances every second, even when that second's record was dropped or no
    // buffer was there.
    c->nTextIndex = (c->nTextIndex + 1) % CTRL_TEXT_BUFS;
    return 0;
}

// Ignored in GUI mode, without a mounted card, or while the list is not ready. When idle, the next
// recording is marked to be locked. While recording, names are queued for control_lock_step to
// rename.
void control_gsensor_event() {
    CtrlState& st = ctrl_state();
    if (st.bGuiMode || !st.bMounted || !st.bListReady) return;
    st.bPlaying = 0;
    if (!st.bRecording) {
        st.bLockNext = 1;
        ctrl_send_gui_event(GUI_EVT_LOCK_NEXT);
        voice_prompt_push(5);
        return;
    }
    auto queue = [&](CtrlName& name) {
        // Empty names are skipped, and nothing is added once 16 names wait.
        if (name[0] == '\0' || st.nLockCount > 15) return;
        st.aLockQueue[static_cast<std::size_t>((st.nLockHead + st.nLockCount) % CTRL_LOCK_QUEUE)] = name;
        st.nLockCount++;
    };
    // With a counter of 60 or less, the previous recording is locked too. Above 60, the current
    // recording and the next one are locked.
    if (ctrl_gui_get_rec_counter() <= 60) {
        queue(st.szPrevName);
        queue(st.szCurName);
    } else {
        queue(st.szCurName);
        st.bLockNext = 1;
    }
    // Clearing both names keeps a second event from queueing the same recordings again.
    st.szPrevName[0] = '\0';
    st.szCurName[0] = '\0';
    voice_prompt_push(5);
}

void control_set_recording_name(const char* szPath) {
    CtrlState& st = ctrl_state();
    const bool bPath = szPath != nullptr && szPath[0] != '\0';
    // An armed lock-next takes this new recording's path. control_lock_step queues it when that
    // file closes.
    if (st.bLockNext && bPath) {
        st.bLockNext = 0;
        std::snprintf(st.szLockNextName.data(), CTRL_NAME_SIZE, "%s", szPath);
        st.szPrevName[0] = '\0';
        st.szCurName[0] = '\0';
        return;
    }
    if (st.szCurName[0] != '\0') st.szPrevName = st.szCurName;
    if (bPath) std::snprintf(st.szCurName.data(), CTRL_NAME_SIZE, "%s", szPath);
}

// Handles two layouts. In the "MemTotal:" layout, each value is taken as written, in kB. The older
// layout has a "Mem:" line in bytes, divided down to kB; for example, 67108864 becomes 65536. An
// empty or unrecognised text gives false, with all fields zero.
bool control_parse_meminfo(const char* szText, CtrlMemInfo* pInfo) {
    *pInfo = {};
    std::istringstream in(szText != nullptr ? szText : "");
    std::string line;
    if (!std::getline(in, line)) return false;
    unsigned long v = 0;
    char unit[16] = {};
    if (std::sscanf(line.c_str(), "MemTotal: %lu %15s", &v, unit) == 2) {
        // Today's kernels put other lines between these (MemAvailable...): each is found by its key.
        pInfo->nTotal = v;
        while (std::getline(in, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = line.substr(0, colon);
            // Lines with no number after their colon are passed over.
            if (std::sscanf(line.c_str() + colon + 1, " %lu", &v) != 1) continue;
            if (key == "MemFree") pInfo->nFree = v;
            else if (key == "MemShared") pInfo->nShared = v;
            else if (key == "Buffers") pInfo->nBuffers = v;
            else if (key == "Cached") pInfo->nCached = v;
        }
        return true;
    }
    // The older layout: a header line, then the byte counts.
    if (!std::getline(in, line)) return false;
    unsigned long a[6] = {};
    if (std::sscanf(line.c_str(), "Mem: %lu %lu %lu %lu %lu %lu", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) != 6)
        return false;
    // The older line's order is total, used, free, shared, buffers, cached; the used count is not
    // kept.
    pInfo->nTotal = a[0] / 1024;
    pInfo->nFree = a[2] / 1024;
    pInfo->nShared = a[3] / 1024;
    pInfo->nBuffers = a[4] / 1024;
    pInfo->nCached = a[5] / 1024;
    return true;
}

// Works on one call in 21: twenty calls only count. The page cache is dropped when more than 8500
// kB is cached or when free memory is below the cached amount.
void control_mem_monitor() {
    CtrlState& st = ctrl_state();
    if (st.nMemCalls < 20) {
        st.nMemCalls++;
        return;
    }
    st.nMemCalls = 0;
    std::string text;
    CtrlMemInfo m{};
    if (!plat_read_proc("/proc/meminfo", text) || !control_parse_meminfo(text.c_str(), &m)) return;
    if (m.nCached > 8500 || m.nFree < m.nCached) plat_drop_caches("1");
}

void control_drop_caches() { plat_drop_caches("3"); }

void control_set_gps_speed(double dKnots) { ctrl_state().dSpeed = dKnots; }

// The stored speed is in knots. A nonzero unit setting converts it to mph, otherwise to km/h.
// Example: 10 knots gives 11.51 mph or 18.52 km/h.
double control_get_speed() {
    const double d = ctrl_state().dSpeed;
    return settings_get_speed_unit() != 0 ? d * 1.1507794 : d * 1.852;
}

// The printed text and the pin string follow the setting as it stands before the toggle. The
// setting is flipped and saved even when the pin file cannot be opened.
void control_toggle_gps_antenna() {
    const bool bExternal = settings_get_gps_antenna() != 0;
    std::fputs(bExternal ? "external ANT\r\n" : "internal ANT\r\n", stdout);
    std::fflush(stdout);
    if (std::FILE* f = std::fopen(plat_path("/sys/devices/platform/davinci-hwmon/gps_pin").c_str(), "w")) {
        std::fwrite(bExternal ? "71 0 " : "71 1 ", 1, 5, f);
        std::fclose(f);
    }
    settings_set_gps_antenna(bExternal ? 0 : 1);
    settings_save();
}

int control_read_proc_colorbar() { return read_proc_byte("/proc/norvo-dm365/colorbar"); }
int control_read_proc_bypass() { return read_proc_byte("/proc/norvo-dm365/bypass"); }
int control_read_proc_startpage() { return read_proc_byte("/proc/norvo-dm365/startpage"); }
int control_read_proc_regs() { return read_proc_byte("/proc/norvo-dm365/regs"); }

// Counts months from March, so January and February belong to the year before. Returns 0 for
// Sunday through 6 for Saturday, like tm_wday, or -1 for an impossible date. Example: 2024-01-01
// gives m 11, y 2023, c 20, yy 23, and 1+23+5+5+28-40 = 22, so 22 mod 7 = 1, Monday.
int control_day_of_week(int nYear, int nMonth, int nDay) {
    if (nYear < 1 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > month_length(nYear, nMonth)) return -1;
    int m = nMonth;
    int y = nYear;
    if (m <= 2) {
        m += 10;
        y -= 1;
    } else {
        m -= 2;
    }
    const int c = y / 100;
    const int yy = y % 100;
    int w = (nDay + yy + c / 4 + yy / 4 + (26 * m - 2) / 10 - 2 * c) % 7;
    // The -2c term can make the sum negative, and C++'s % keeps the sign, so the result is moved
    // back into 0..6.
    if (w < 0) w += 7;
    return w;
}

namespace {

std::time_t local_time_of(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // tm_isdst -1 lets mktime decide daylight saving for that local date.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace

int control_in_absolute_window(std::time_t t, const CtrlSchedule* r) {
    if (r == nullptr) return 0;
    const std::time_t a = local_time_of(r->nStartYear, r->nStartMonth, r->nStartDay, r->nStartHour, r->nStartMinute);
    const std::time_t b = local_time_of(r->nEndYear, r->nEndMonth, r->nEndDay, r->nEndHour, r->nEndMinute);
    // The end time is a minute start: adding 60 s keeps the whole end minute inside. An end of
    // 18:30 runs to 18:31:00.
    return a <= t && t <= b + 60 ? 1 : 0;
}

int control_in_daily_window(std::time_t t, const CtrlSchedule* r) {
    if (r == nullptr) return 0;
    const long s = r->nStartHour * 3600L + r->nStartMinute * 60L;
    const long e = r->nEndHour * 3600L + r->nEndMinute * 60L;
    std::tm lt{};
    const long d = ::localtime_r(&t, &lt) != nullptr ? lt.tm_hour * 3600L + lt.tm_min * 60L + lt.tm_sec : -1;
    // An end before the start wraps past midnight. For 22:00 to 06:00, both 23:00 and 05:00 are
    // inside and 12:00 is not. The end counts only to its minute start, so 06:00:30 is outside.
    if (e < s) return d >= s || d <= e ? 1 : 0;
    return s <= d && d <= e ? 1 : 0;
}

int control_in_weekly_window(std::time_t t, const CtrlSchedule* r) {
    if (r == nullptr) return 0;
    // The weekday comes from the schedule's start date. Only that weekday is checked against the
    // daily hours.
    const int w = control_day_of_week(r->nStartYear, r->nStartMonth, r->nStartDay);
    std::tm lt{};
    if (w < 0 || ::localtime_r(&t, &lt) == nullptr || lt.tm_wday != w) return 0;
    return control_in_daily_window(t, r);
}

int control_in_schedule(std::time_t t, const CtrlSchedule* r) {
    if (r == nullptr) return 0;
    // Type 0 is a dated span, 1 daily hours, 2 weekly hours and 3 always. Any other type is never
    // inside.
    switch (r->nType) {
    case 0:
        return control_in_absolute_window(t, r);
    case 1:
        return control_in_daily_window(t, r);
    case 2:
        return control_in_weekly_window(t, r);
    case 3:
        return 1;
    default:
        return 0;
    }
}
