// A function run in a forked child whose standard output the test reads as it comes; the child
// is killed by its id when the object goes (for code that ends in an endless loop, or threads
// that never end).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

class ForkedChild {
public:
    explicit ForkedChild(const std::function<void()>& fn);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Reads until the output contains want or the time is up.
    bool read_until(const std::string& want, int nTimeoutMs);
    // The child is still in its loop (it neither returned nor died).
    bool running() const;

    std::string out;

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};
