// A serial device played by the test itself: a pseudo-terminal linked at the board path (as the
// board simulator links its own), with the test process named as the simulator, so the system's
// port opens on it.
#pragma once

#include "sim_pty.h"
#include "test_board.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

class SerialPeer {
public:
    SerialPeer(const TestBoard& board, const std::string& szDev);
    SimPty& pty() { return m_pty; }
    void send(std::string_view bytes);
    void send(std::initializer_list<std::uint8_t> bytes);
    // Waits until the system has read everything sent (or the limit passes).
    bool read_by_system(int nTimeoutMs = 2000) const;

private:
    SimPty m_pty;
};
