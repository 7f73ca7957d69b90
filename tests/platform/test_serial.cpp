// The serial port seam: a port opens only on a pseudo-terminal that the board's simulator holds,
// so a link into the board root never reaches a terminal of the machine; the terminal keeps the
// speed and flow-control settings it is given.
#include "serial.h"

#include "serial_peer.h"
#include "test_board.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(SerialPort, OpensTheSimulatorsTerminalAndKeepsItsSettings) {
    TestBoard board;
    SerialPeer peer(board, "/dev/ttyO2");
    const int fd = plat_serial_open("/dev/ttyO2");
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(plat_serial_get_attr(fd, &t), 0);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CRTSCTS | CLOCAL;
    ASSERT_EQ(plat_serial_flush_input(fd), 0);
    ASSERT_EQ(plat_serial_set_attr(fd, &t), 0);
    const auto seen = peer.pty().settings();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(cfgetispeed(&*seen), static_cast<speed_t>(B115200)) << "the simulator sees what the system set";
    EXPECT_NE(seen->c_cflag & CRTSCTS, 0u);
    peer.send("x");
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(plat_serial_close(fd), 0);
}

TEST(SerialPort, RefusesWhatIsNotTheSimulatorsTerminal) {
    TestBoard board;
    {
        SerialPeer peer(board, "/dev/ttyO1");
        // The pid file names a process that does not hold the terminal: a link left behind by a
        // simulator that is gone, whose terminal number the machine has given to someone else.
        board.write(PLAT_SERIAL_SERVER_PID, std::to_string(::getppid()) + "\n");
        errno = 0;
        EXPECT_EQ(plat_serial_open("/dev/ttyO1"), -1);
        EXPECT_EQ(errno, ENODEV);
        board.write(PLAT_SERIAL_SERVER_PID, "garbage\n");
        EXPECT_EQ(plat_serial_open("/dev/ttyO1"), -1);
    }
    EXPECT_EQ(plat_serial_open("/dev/ttyO1"), -1) << "no link";
    board.write(PLAT_SERIAL_SERVER_PID, std::to_string(::getpid()) + "\n");
    board.write("/dev/ttyO2", "a plain file\n");
    EXPECT_EQ(plat_serial_open("/dev/ttyO2"), -1);
    std::filesystem::remove(board.path("/dev/ttyO2"));
    std::filesystem::create_symlink("/dev/null", board.path("/dev/ttyO2"));
    EXPECT_EQ(plat_serial_open("/dev/ttyO2"), -1) << "a device outside /dev/pts";
}
