// What the board's side sees of the running system: the watchdog line (GPIO 52), sampled every
// 5 ms, with its blink period and the moment it stops toggling; the power-down request line
// (GPIO 45); the serial lines' settings, what the system has read of them and what it wrote.
#pragma once

#include "sim_pty.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimWatch {
public:
    SimWatch(std::filesystem::path root, std::vector<SimPty*> ptys);
    ~SimWatch();
    SimWatch(const SimWatch&) = delete;
    SimWatch& operator=(const SimWatch&) = delete;

    // Reports once the system has read what was just sent on the line.
    void expect_read(SimPty* pPty, std::string szWhat);
    // "key = value" lines: the lines' state now.
    std::string status() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        SimPty* pPty;
        std::string szWhat;
        Clock::time_point tWarn;
        bool bWarned;
    };
    struct PtySeen {
        std::string szTty;
        std::string szSettings;
    };

    void run();
    void sample_wdt(Clock::time_point now);
    void sample_power_down();
    void check_ptys(Clock::time_point now);

    std::filesystem::path m_root;
    std::vector<SimPty*> m_ptys;
    std::vector<PtySeen> m_seen;
    std::atomic<bool> m_bStop{false};

    mutable std::mutex m_lock;
    std::vector<Pending> m_pending;
    // The watchdog line.
    int m_nWdtLevel = -1;
    bool m_bBlinking = false;
    long m_nEdges = 0;
    Clock::time_point m_tLastEdge{};
    Clock::time_point m_tLastRise{};
    bool m_bRiseValid = false;
    double m_dPeriod = 0;
    double m_dHigh = 0;
    double m_dReportedPeriod = 0;
    // The power-down line.
    int m_nPwrLevel = -1;

    std::thread m_thread;
};
