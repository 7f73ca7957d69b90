/*
 * Starts doccam as a forked child with DOCCAM_ROOT set to the board root, stdin on /dev/null and
 * both output streams in console.txt. running() and stop() share the reaped flag and saved wait
 * status. Whichever one first sees the exit keeps the status, and later calls return it without
 * sending a signal.
 */
#include "doccam_process.h"

#include "test_board.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

DoccamProcess::DoccamProcess(const std::string& root) : m_szConsole(root + "/console.txt") {
    const std::string bin = test_bin_dir() + "/doccam";
    m_pid = ::fork();
    if (m_pid == 0) {
        const int fd = ::open(m_szConsole.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        const int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, STDIN_FILENO);
        ::setenv("DOCCAM_ROOT", root.c_str(), 1);
        ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

DoccamProcess::~DoccamProcess() { stop(); }

std::string DoccamProcess::console() const { return read_text_file(m_szConsole); }

bool DoccamProcess::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        // Checked every 50 ms, and pred runs once more after the deadline, so even a zero limit
        // evaluates it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

bool DoccamProcess::running() const {
    if (m_pid <= 0 || m_bReaped) return false;
    // A process found gone is reaped here: its status is kept and stop() signals no stale pid.
    const pid_t r = ::waitpid(m_pid, &m_nStatus, WNOHANG);
    if (r == m_pid) m_bReaped = true;
    // Zero from waitpid means the child has not changed state; an error (-1) also gives false.
    return r == 0;
}

int DoccamProcess::stop() {
    if (m_pid <= 0 || m_bReaped) return m_nStatus;
    ::kill(m_pid, SIGTERM);
    // About two seconds, 100 polls of 20 ms, before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, &m_nStatus, WNOHANG) == m_pid) {
            m_bReaped = true;
            return m_nStatus;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &m_nStatus, 0);
    m_bReaped = true;
    return m_nStatus;
}
