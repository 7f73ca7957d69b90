// One simulated serial device: a pseudo-terminal whose slave side is linked into the board root
// (<root>/dev/ttyO2, <root>/dev/ttyO1), where the system opens it as its serial port. The
// simulator writes the device's bytes to the master side and keeps the slave open itself, so it
// can tell how much the system has not read yet and see the terminal settings the system applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <termios.h>

class SimPty {
public:
    SimPty(std::filesystem::path link, std::string szName);
    ~SimPty();
    SimPty(const SimPty&) = delete;
    SimPty& operator=(const SimPty&) = delete;

    bool ok() const;
    const std::string& name() const { return m_szName; }
    std::string tty() const;
    // Writes the bytes as the device sends them; false (with a reason) when the line is full.
    bool send(std::span<const std::uint8_t> bytes, std::string& szWhy);
    // Bytes sent and not yet read by the system.
    int pending() const;
    // The terminal settings in force (the system's, once it has configured the port).
    std::optional<termios> settings() const;
    // The settings the terminal had when it was made, before the system configured it.
    std::string initial_settings() const;
    // Bytes the system wrote to the device (read and returned; empty when none).
    std::string take_output();
    // The device hangs up: the terminal is closed (the system's reads end) and a new one is linked.
    bool hangup();
    // Removes the link into the board root when it still leads to this terminal.
    void unlink();

private:
    bool create_locked();
    void close_locked();

    mutable std::mutex m_lock;
    std::filesystem::path m_link;
    std::string m_szName;
    std::string m_szTty;
    std::string m_szInitial;
    int m_master = -1;
    int m_keeper = -1;
};

// "115200 8N1 RTS/CTS raw, IGNPAR, no IGNCR, VMIN 64 VTIME 1": what a person checks on a line.
std::string describe_settings(const termios& t);
