/*
 * Opens the simulator's serial pseudo-terminals for the board. A port path is resolved through the
 * board root and accepted only when it leads to a /dev/pts terminal that the process named in the
 * simulator's pid file holds open; the port is then opened read-only. The remaining calls pass
 * straight to termios or ioctl on that descriptor.
 */
#include "serial.h"

#include "board.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process named in the simulator's pid file, when it holds the terminal open.
bool held_by_server(std::string_view szTerminal) {
    std::string text;
    // strtol accepts leading whitespace and a trailing newline. No digits, zero, a negative value
    // or a value beyond int answers false.
    if (!plat_read_file(PLAT_SERIAL_SERVER_PID, text)) return false;
    char* pEnd = nullptr;
    const long nPid = std::strtol(text.c_str(), &pEnd, 10);
    if (pEnd == text.c_str() || nPid <= 0 || nPid > INT_MAX) return false;
    std::error_code ec;
    const std::filesystem::path dir = "/proc/" + std::to_string(nPid) + "/fd";
    // Each entry of /proc/<pid>/fd links to what that descriptor holds. An error, such as a
    // process that has exited, ends the loop and answers false instead of throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ecLink;
        if (std::filesystem::read_symlink(it->path(), ecLink) == szTerminal) return true;
    }
    return false;
}

}  // namespace

int plat_serial_open(const char* szDev) {
    if (szDev == nullptr) return -1;
    char szReal[PATH_MAX];
    // realpath follows the board's link to its terminal, so the comparison uses the canonical
    // /dev/pts path. A dangling link fails here with realpath's errno.
    if (::realpath(plat_path(szDev).c_str(), szReal) == nullptr) return -1;
    const std::string_view szTerminal(szReal);
    if (!szTerminal.starts_with("/dev/pts/") || !held_by_server(szTerminal)) {
        errno = ENODEV;
        return -1;
    }
    const int fd = ::open(szReal, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::isatty(fd) == 0) {
        ::close(fd);
        errno = ENOTTY;
        return -1;
    }
    return fd;
}

int plat_serial_get_attr(int fd, termios* pTio) { return ::tcgetattr(fd, pTio); }

int plat_serial_set_attr(int fd, const termios* pTio) { return ::tcsetattr(fd, TCSANOW, pTio); }

int plat_serial_flush_input(int fd) { return ::tcflush(fd, TCIFLUSH); }

int plat_serial_input_waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int plat_serial_close(int fd) { return ::close(fd); }
