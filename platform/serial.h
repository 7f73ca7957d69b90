// The board's serial ports ("/dev/ttyO2" to the supervisor microcontroller, "/dev/ttyO1" from the
// GPS receiver) and the termios calls the system makes on them.
//
// On a PC a port is a pseudo-terminal that the board simulator creates and links at
// <root>/dev/ttyO2 and <root>/dev/ttyO1. A port opens only when the link leads to a terminal
// under /dev/pts that the process named in <root>/var/run/boardsim.pid holds open: a link left
// behind by a simulator that is gone can never reach somebody else's terminal. The terminal
// keeps the speed and flow-control flags it is given, so the simulator sees the settings.
#pragma once

#include <termios.h>

// Board path of the file naming the process that serves the board's serial ports.
inline constexpr const char* PLAT_SERIAL_SERVER_PID = "/var/run/boardsim.pid";

// Opens a port read-only without making it the controlling terminal (a blocking descriptor).
// Returns the descriptor, or -1 when the port is absent or not the simulator's.
int plat_serial_open(const char* szDev);
// tcgetattr: 0, or -1 with errno.
int plat_serial_get_attr(int fd, termios* pTio);
// Applies the settings at once (TCSANOW).
int plat_serial_set_attr(int fd, const termios* pTio);
// Drops input received and not yet read (TCIFLUSH).
int plat_serial_flush_input(int fd);
// Bytes received and not yet read (FIONREAD); -1 on an error, as on a line that hung up. A read
// of at most that many bytes returns at once whatever VMIN and VTIME say.
int plat_serial_input_waiting(int fd);
// close: 0, or -1 with errno.
int plat_serial_close(int fd);
