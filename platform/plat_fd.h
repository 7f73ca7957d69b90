// A descriptor or a stream its holder owns: closed when the holder goes.
#pragma once

#include <cstdio>
#include <memory>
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

struct PlatFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using PlatFile = std::unique_ptr<std::FILE, PlatFileCloser>;
