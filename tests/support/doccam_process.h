// The real doccam binary running on a test's board root, its console captured.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

class DoccamProcess {
public:
    explicit DoccamProcess(const std::string& root);
    ~DoccamProcess();
    DoccamProcess(const DoccamProcess&) = delete;
    DoccamProcess& operator=(const DoccamProcess&) = delete;

    // Everything the process has printed so far.
    std::string console() const;
    // Polls until pred() holds or the time is up; returns pred()'s last value.
    static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit);
    bool running() const;
    pid_t pid() const { return m_pid; }
    // Ends the process (SIGTERM, then SIGKILL); returns its wait status.
    int stop();

private:
    pid_t m_pid = -1;
    std::string m_szConsole;
    mutable int m_nStatus = 0;
    mutable bool m_bReaped = false;
};
