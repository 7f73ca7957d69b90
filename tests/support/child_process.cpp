/*
 * Forks a child that runs fn with its standard output sent into a pipe, which the parent reads
 * into out. read_until keeps adding to out across calls. The destructor kills the child with
 * SIGKILL and reaps it, whatever state it is in.
 */
#include "child_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

ForkedChild::ForkedChild(const std::function<void()>& fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Flushing first stops text still buffered in the parent from being written a second time by
    // the child.
    std::fflush(stdout);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        fn();
        // The flush is needed because the _exit that follows skips stdio cleanup and atexit
        // handlers.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The write end was closed above, so a read returns end-of-file once the child exits.
    m_fd = fds[0];
}

ForkedChild::~ForkedChild() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) ::close(m_fd);
}

bool ForkedChild::read_until(const std::string& want, int nTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (out.find(want) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        // End-of-file or an error ends the wait early; the result is then whether want had already
        // arrived.
        if (n <= 0) return out.find(want) != std::string::npos;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool ForkedChild::running() const { return ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
