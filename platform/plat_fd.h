// A descriptor its holder owns: closed when the holder goes.
#pragma once

#include <unistd.h>

class PlatFd {
public:
    explicit PlatFd(int fd = -1) : m_fd(fd) {}
    ~PlatFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    PlatFd(const PlatFd&) = delete;
    PlatFd& operator=(const PlatFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};
