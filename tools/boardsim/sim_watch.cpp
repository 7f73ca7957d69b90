/*
 * Watches the simulated board's side of the running system from one background thread started in
 * the constructor. Every 5 ms the thread reads the watchdog line's value file and tracks its
 * edges. Every twentieth pass it also reads the power-down line and polls each serial line's
 * device name, settings, output and unread bytes. Changes go out through sim_log as they are seen.
 * The sampled state sits behind m_lock, which it shares with status(), a key = value snapshot any
 * thread may ask for, and with expect_read(), which queues a line to report once read. The
 * destructor stops and joins the thread, so the SimPty objects passed in must outlive this object.
 */
#include "sim_watch.h"

#include "board_root.h"
#include "sim_log.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Edges are timed only to within one pass, so a measured period or high time carries at least 5 ms
// of jitter.
constexpr auto kSampleEvery = std::chrono::milliseconds(5);
// The loop counts passes rather than time, so the 100 ms is only as exact as the 5 ms sleeps.
constexpr int kPtyCheckEvery = 20;  // samples: every 100 ms
// The watchdog line toggles about every half second; this long without an edge, it stands still
// (long enough that a loaded host delaying the watchdog thread for a moment is no stop).
constexpr double kStillAfterSec = 4.0;
// How long after expect_read a line that is still unread is warned about, once.
constexpr auto kReadWarnAfter = std::chrono::seconds(5);

// The level a value file shows: 0, 1, or -1 while it is missing or empty.
int read_level(const fs::path& p) {
    // The file is opened afresh on each call so a rewrite by the system is seen. Only the first
    // byte counts: "1\n" reads as 1, and any other first byte reads as -1, just like a missing
    // file.
    std::ifstream in(p, std::ios::binary);
    char c = 0;
    if (!in.get(c)) return -1;
    return c == '1' ? 1 : c == '0' ? 0 : -1;
}

// Millisecond precision, e.g. 0.5 gives "0.500 s".
std::string seconds(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", d);
    return buf;
}

// Bytes as space-separated upper-case hex pairs, e.g. "\x01A" gives "01 41". buf holds the two
// digits and the terminator.
std::string hex_text(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

}  // namespace

// m_seen starts from each line's current device name and initial settings, so the first check logs
// only a departure from them.
SimWatch::SimWatch(fs::path root, std::vector<SimPty*> ptys)
    : m_root(std::move(root)), m_ptys(std::move(ptys)), m_seen(m_ptys.size()) {
    for (std::size_t i = 0; i < m_ptys.size(); ++i) {
        m_seen[i] = PtySeen{m_ptys[i]->tty(), m_ptys[i]->initial_settings()};
    }
    m_thread = std::thread([this] { run(); });
}

// Joining waits for at most the rest of one pass: a 5 ms sleep plus that pass's reads and logging.
SimWatch::~SimWatch() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
}

// Takes the lock because the watch thread walks m_pending in check_ptys. The warning deadline is
// fixed here, 5 s after the call.
void SimWatch::expect_read(SimPty* pPty, std::string szWhat) {
    std::lock_guard g(m_lock);
    m_pending.push_back(Pending{pPty, std::move(szWhat), Clock::now() + kReadWarnAfter, false});
}

// n starts at 0, so the power-down and serial checks run on the first pass and then on every 20th.
// The stop flag is read only between passes.
void SimWatch::run() {
    for (int n = 0; !m_bStop; ++n) {
        const auto now = Clock::now();
        sample_wdt(now);
        if (n % kPtyCheckEvery == 0) {
            sample_power_down();
            check_ptys(now);
        }
        std::this_thread::sleep_for(kSampleEvery);
    }
}

void SimWatch::sample_wdt(Clock::time_point now) {
    const int nLevel = read_level(gpio_value_path(m_root, SIM_GPIO_WDT));
    // A missing or empty file leaves all watchdog state untouched, so an absent line counts
    // neither as an edge nor as standing still.
    if (nLevel < 0) return;
    std::lock_guard g(m_lock);
    // The first readable level only seeds the state; no edge is counted because the level before
    // it is unknown.
    if (m_nWdtLevel < 0) {
        m_nWdtLevel = nLevel;
        m_tLastEdge = now;
        return;
    }
    if (nLevel == m_nWdtLevel) {
        const double dStill = std::chrono::duration<double>(now - m_tLastEdge).count();
        // Only a line that was reported blinking can be reported stopped. Clearing m_bRiseValid
        // and the timings makes the next blink measure a fresh period instead of one that spans
        // the pause.
        if (m_bBlinking && dStill > kStillAfterSec) {
            m_bBlinking = false;
            m_bRiseValid = false;
            m_dPeriod = 0;
            m_dHigh = 0;
            sim_log("watchdog line (GPIO 52) stopped toggling: level " + std::to_string(nLevel) + " for " +
                    seconds(kStillAfterSec));
        }
        return;
    }
    // An edge.
    if (nLevel == 1) {
        // A rise gives the period since the previous rise, and a fall gives the high time since
        // the last rise. E.g. rises at 0.000 and 0.500 s with a fall at 0.100 s give period 0.500,
        // high 0.100, low 0.400.
        if (m_bRiseValid) m_dPeriod = std::chrono::duration<double>(now - m_tLastRise).count();
        m_tLastRise = now;
        m_bRiseValid = true;
    } else if (m_bRiseValid) {
        m_dHigh = std::chrono::duration<double>(now - m_tLastRise).count();
    }
    m_nWdtLevel = nLevel;
    m_tLastEdge = now;
    ++m_nEdges;
    // Nothing is reported until both a period and a high time exist, which takes two rises and a
    // fall after the first of them.
    if (m_dPeriod <= 0 || m_dHigh <= 0) return;
    const bool bNew = !m_bBlinking;
    // The comparison is against the period last reported, so slow drift is logged once it adds up.
    // With 0.500 s reported, 0.560 s differs by 0.060 > 0.050 and is logged; 0.540 s is not.
    const bool bChanged = m_bBlinking && std::fabs(m_dPeriod - m_dReportedPeriod) > 0.1 * m_dReportedPeriod;
    if (bNew || bChanged) {
        m_bBlinking = true;
        m_dReportedPeriod = m_dPeriod;
        sim_log(std::string("watchdog line (GPIO 52) ") + (bNew ? "blinking" : "blinks at a new pace") + ": period " +
                seconds(m_dPeriod) + ", high " + seconds(m_dHigh) + ", low " + seconds(m_dPeriod - m_dHigh));
    }
}

void SimWatch::sample_power_down() {
    const int nLevel = read_level(gpio_value_path(m_root, SIM_GPIO_PWR_DOWN));
    std::lock_guard g(m_lock);
    // m_nPwrLevel starts at -1, so the first readable level is logged as well; after that only
    // changes are logged.
    if (nLevel < 0 || nLevel == m_nPwrLevel) return;
    m_nPwrLevel = nLevel;
    sim_log(nLevel == 1 ? "power-down line (GPIO 45) is 1: the system asks the microcontroller to remove power"
                        : "power-down line (GPIO 45) is 0");
}

void SimWatch::check_ptys(Clock::time_point now) {
    for (std::size_t i = 0; i < m_ptys.size(); ++i) {
        SimPty* p = m_ptys[i];
        const std::string szTty = p->tty();
        const auto t = p->settings();
        // A line without settings compares as the empty string.
        const std::string szSettings = t ? describe_settings(*t) : "";
        if (szTty != m_seen[i].szTty) {
            // The baseline resets to the new terminal's initial settings, so the comparison below
            // logs only a departure from those.
            m_seen[i] = PtySeen{szTty, p->initial_settings()};  // a new terminal after a hang-up
        }
        if (szSettings != m_seen[i].szSettings) {
            m_seen[i].szSettings = szSettings;
            sim_log(p->name() + " line (" + szTty + ") set to " + szSettings);
        }
        const std::string szOut = p->take_output();
        if (!szOut.empty()) sim_log(p->name() + ": the system wrote " + hex_text(szOut));
    }
    // The lock covers m_pending against expect_read on other threads. A pending count of 0 is
    // reported as read and dropped. A negative count is dropped without a word. Any other entry
    // gets one warning past its deadline and stays queued.
    std::lock_guard g(m_lock);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        const int nPending = it->pPty->pending();
        if (nPending == 0) {
            sim_log(it->pPty->name() + ": the system has read " + it->szWhat);
            it = m_pending.erase(it);
            continue;
        }
        if (nPending < 0) {
            it = m_pending.erase(it);
            continue;
        }
        if (!it->bWarned && now > it->tWarn) {
            it->bWarned = true;
            sim_log(it->pPty->name() + ": " + it->szWhat + " not read yet (" + std::to_string(nPending) +
                    " bytes waiting)");
        }
        ++it;
    }
}

// Period and high time show 0 unless the line counts as blinking. The last-edge age shows -1
// before any readable level. ms rounds to whole milliseconds, e.g. 0.4996 gives 500.
std::string SimWatch::status() const {
    std::lock_guard g(m_lock);
    const auto now = Clock::now();
    auto ms = [](double d) { return std::to_string(std::lround(d * 1000.0)); };
    std::string s;
    // "absent" only until a first readable level; after that a missing file keeps the last level,
    // so the line shows "still" or "blinking".
    s += "watchdog_line = " + std::string(m_bBlinking ? "blinking" : m_nWdtLevel < 0 ? "absent" : "still") + "\n";
    s += "watchdog_level = " + std::to_string(m_nWdtLevel) + "\n";
    s += "watchdog_edges = " + std::to_string(m_nEdges) + "\n";
    s += "watchdog_period_ms = " + ms(m_bBlinking ? m_dPeriod : 0) + "\n";
    s += "watchdog_high_ms = " + ms(m_bBlinking ? m_dHigh : 0) + "\n";
    s += "watchdog_last_edge_ms_ago = " +
         (m_nWdtLevel < 0 ? std::string("-1") : ms(std::chrono::duration<double>(now - m_tLastEdge).count())) + "\n";
    s += "power_down_line = " + std::to_string(m_nPwrLevel) + "\n";
    for (SimPty* p : m_ptys) {
        const auto t = p->settings();
        s += p->name() + "_tty = " + p->tty() + "\n";
        s += p->name() + "_line = " + (t ? describe_settings(*t) : std::string("down")) + "\n";
        s += p->name() + "_pending = " + std::to_string(p->pending()) + "\n";
    }
    return s;
}
