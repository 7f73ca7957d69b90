/*
 * Lets a test play a serial device. The pseudo-terminal sits at the board path, and the test's own
 * pid is written where the simulator's belongs, so the system opens it. read_by_system polls until
 * nothing sent is left pending.
 */
#include "serial_peer.h"

#include "serial.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

SerialPeer::SerialPeer(const TestBoard& board, const std::string& szDev) : m_pty(board.path(szDev), "peer") {
    EXPECT_TRUE(m_pty.ok()) << "no pseudo-terminal for " << szDev;
    board.write(PLAT_SERIAL_SERVER_PID, std::to_string(::getpid()) + "\n");
}

void SerialPeer::send(std::string_view bytes) {
    std::string szWhy;
    const std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    EXPECT_TRUE(m_pty.send(v, szWhy)) << szWhy;
}

void SerialPeer::send(std::initializer_list<std::uint8_t> bytes) {
    std::string szWhy;
    const std::vector<std::uint8_t> v(bytes);
    EXPECT_TRUE(m_pty.send(v, szWhy)) << szWhy;
}

bool SerialPeer::read_by_system(int nTimeoutMs) const {
    return wait_until([&] { return m_pty.pending() == 0; }, std::chrono::milliseconds(nTimeoutMs));
}
