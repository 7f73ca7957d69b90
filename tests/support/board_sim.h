// The real board simulator ("boardsim run") on a test's board root, its report lines captured;
// its commands (key presses, microcontroller frames, NMEA sentences, status) run as a person runs
// them.
#pragma once

#include "peer.h"
#include "test_board.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class BoardSim {
public:
    // Starts "boardsim run <root> <options>" and waits until it answers.
    explicit BoardSim(const TestBoard& board, const std::vector<std::string>& options = {});
    ~BoardSim();
    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    bool ready() const { return m_bReady; }
    // Everything it has reported so far.
    std::string output() const;
    // "boardsim <command> <root> <args>".
    RunResult command(const std::string& szCommand, const std::vector<std::string>& args = {}) const;
    // Its "status" answer as key and value.
    std::map<std::string, std::string> status() const;
    // Ends it (SIGTERM) and waits for it.
    void stop();

private:
    std::string m_szRoot;
    std::string m_szOut;
    pid_t m_pid = -1;
    bool m_bReady = false;
};
