/*
 * Makes a pseudo-terminal pair, keeps the slave open through m_keeper and publishes its path as a
 * symlink at m_link, which is renamed into place in one step. The device's bytes go into the
 * non-blocking master. Each method except name() takes m_lock, and the _locked helpers expect it
 * to be held already. An m_master of -1 marks the line as down: ok is false, send refuses and
 * take_output returns empty. hangup closes both ends and builds a fresh pair, relinking m_link to
 * the new slave.
 */
#include "sim_pty.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

SimPty::SimPty(fs::path link, std::string szName) : m_link(std::move(link)), m_szName(std::move(szName)) {
    std::lock_guard g(m_lock);
    create_locked();
}

SimPty::~SimPty() {
    // Called before the lock is taken here because unlink takes m_lock itself, and std::mutex is
    // not recursive.
    unlink();
    std::lock_guard g(m_lock);
    close_locked();
}

void SimPty::unlink() {
    std::lock_guard g(m_lock);
    std::error_code ec;
    // Only our own link goes: a later simulator may have linked its terminal meanwhile.
    if (fs::is_symlink(m_link, ec) && fs::read_symlink(m_link, ec) == m_szTty) fs::remove(m_link, ec);
}

bool SimPty::create_locked() {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal; O_CLOEXEC
    // keeps it out of child processes.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0) return false;
    std::array<char, 128> name{};
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 || ::ptsname_r(m_master, name.data(), name.size()) != 0) {
        close_locked();
        return false;
    }
    m_szTty = name.data();
    // The slave stays open for the terminal's whole life, so its input queue and settings can be
    // queried between the system's own opens.
    m_keeper = ::open(m_szTty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_keeper < 0) {
        close_locked();
        return false;
    }
    // A UART is raw until somebody configures it: no echo, no line editing, no CR mapping.
    termios t{};
    ::tcgetattr(m_keeper, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_keeper, TCSANOW, &t);
    // Read back after cfmakeraw, so m_szInitial shows what the kernel kept; it is empty when the
    // settings cannot be read.
    m_szInitial = ::tcgetattr(m_keeper, &t) == 0 ? describe_settings(t) : "";
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    std::error_code ec;
    fs::create_directories(m_link.parent_path(), ec);
    // The link is first made under a hidden name, .ttyO2.new for dev/ttyO2, and then renamed over
    // m_link. A reader therefore finds either the old link or the new one, never an empty place.
    // Any stale temporary link is removed first.
    std::string szTmp = ".";
    szTmp += m_link.filename().string();
    szTmp += ".new";
    const fs::path tmp = m_link.parent_path() / szTmp;
    fs::remove(tmp, ec);
    fs::create_symlink(m_szTty, tmp, ec);
    if (!ec) fs::rename(tmp, m_link, ec);
    // If linking fails, the line is left down with both ends closed.
    if (ec) {
        close_locked();
        return false;
    }
    return true;
}

void SimPty::close_locked() {
    if (m_keeper >= 0) ::close(m_keeper);
    if (m_master >= 0) ::close(m_master);
    // Reset to -1, so a later close from hangup or the destructor does not close the descriptors
    // twice.
    m_keeper = -1;
    m_master = -1;
}

bool SimPty::ok() const {
    std::lock_guard g(m_lock);
    return m_master >= 0;
}

std::string SimPty::initial_settings() const {
    std::lock_guard g(m_lock);
    return m_szInitial;
}

std::string SimPty::tty() const {
    std::lock_guard g(m_lock);
    return m_szTty;
}

bool SimPty::send(std::span<const std::uint8_t> bytes, std::string& szWhy) {
    std::lock_guard g(m_lock);
    if (m_master < 0) {
        szWhy = "the line is down";
        return false;
    }
    std::size_t nDone = 0;
    while (nDone < bytes.size()) {
        // write may take only part of the bytes; the loop resumes at nDone and retries when a
        // signal interrupts it.
        const ssize_t n = ::write(m_master, bytes.data() + nDone, bytes.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full buffer gives EAGAIN on the non-blocking master; bytes written before the
            // failure stay on the line.
            szWhy = errno == EAGAIN ? "the line is full: the system is not reading it" : std::strerror(errno);
            return false;
        }
        nDone += static_cast<std::size_t>(n);
    }
    return true;
}

int SimPty::pending() const {
    std::lock_guard g(m_lock);
    int n = 0;
    // FIONREAD on the kept slave counts the bytes in its input queue; the result is -1 when the
    // line is down or the query fails.
    if (m_keeper < 0 || ::ioctl(m_keeper, FIONREAD, &n) != 0) return -1;
    return n;
}

std::optional<termios> SimPty::settings() const {
    std::lock_guard g(m_lock);
    termios t{};
    if (m_master < 0 || ::tcgetattr(m_master, &t) != 0) return std::nullopt;
    return t;
}

std::string SimPty::take_output() {
    std::lock_guard g(m_lock);
    std::string out;
    std::array<char, 256> buf{};
    for (;;) {
        if (m_master < 0) break;
        // Reads up to 256 bytes at a time until the non-blocking master has nothing left or fails.
        const ssize_t n = ::read(m_master, buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

bool SimPty::hangup() {
    std::lock_guard g(m_lock);
    // Closing the master ends the system's reads on the old slave; the new pair is then linked at
    // the same place.
    close_locked();
    return create_locked();
}

std::string describe_settings(const termios& t) {
    struct Speed {
        speed_t code;
        const char* sz;
    };
    static constexpr std::array<Speed, 8> kSpeeds = {{{B1200, "1200"},
                                                      {B2400, "2400"},
                                                      {B4800, "4800"},
                                                      {B9600, "9600"},
                                                      {B19200, "19200"},
                                                      {B38400, "38400"},
                                                      {B57600, "57600"},
                                                      {B115200, "115200"}}};
    // Speeds missing from the table print as "speed?"; only the input speed is checked.
    std::string szSpeed = "speed?";
    for (const Speed& s : kSpeeds) {
        if (::cfgetispeed(&t) == s.code) szSpeed = s.sz;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    const char cBits = size == CS8 ? '8' : size == CS7 ? '7' : size == CS6 ? '6' : '5';
    // CS8 with PARENB and CSTOPB clear gives "8N1".
    const char cParity = (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    std::string s = szSpeed + " " + cBits + cParity + ((t.c_cflag & CSTOPB) != 0 ? "2" : "1");
    s += (t.c_cflag & CRTSCTS) != 0 ? " RTS/CTS" : " no flow control";
    // The line counts as raw only when both ICANON and ECHO are off; either one on means line
    // mode.
    s += (t.c_lflag & (ICANON | ECHO)) == 0 ? ", raw" : ", line mode";
    s += (t.c_iflag & IGNPAR) != 0 ? ", IGNPAR" : "";
    s += (t.c_iflag & IGNCR) != 0 ? ", IGNCR (carriage returns dropped!)" : ", no IGNCR";
    s += (t.c_iflag & ICRNL) != 0 ? ", ICRNL" : "";
    s += ", VMIN " + std::to_string(t.c_cc[VMIN]) + " VTIME " + std::to_string(t.c_cc[VTIME]);
    return s;
}
