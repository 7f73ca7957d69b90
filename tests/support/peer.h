// A real peer program (ffmpeg, gst-launch-1.0, curl) run by a test, its output in a file,
// killed at a time limit.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct RunResult {
    int nExit = -1;  // -1: killed at the time limit
    std::string szOutput;
};

class Peer {
public:
    explicit Peer(const std::vector<std::string>& args);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Waits for the exit (killing the program at the limit) and returns its output.
    RunResult wait(int nTimeoutSec);
    // What the program has printed so far.
    std::string output() const;

private:
    pid_t m_pid = -1;
    bool m_bDone = false;
    std::string m_szOut;
};

inline RunResult run(const std::vector<std::string>& args, int nTimeoutSec) { return Peer(args).wait(nTimeoutSec); }

// gst-launch-1.0 receiving the H.264 track over RTSP/UDP, decoding it when bDecode, and ending
// after nFrames pictures ("Got EOS from element" in its output).
std::vector<std::string> gst_receive(const std::string& szUrl, int nFrames, bool bDecode);

// The pictures ffmpeg's last progress line ("frame= N") counts; 0 without one.
int ffmpeg_frames(const std::string& szOutput);
