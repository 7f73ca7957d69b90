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

// One gst-launch-1.0 client of both RTSP tracks over UDP: the video depayloaded and parsed, the
// AAC sound decoded to 16-bit mono into szAudioFile. Each track passes an identity, "vid" and
// "aud", whose trace lines (GST_DEBUG=identity:7) carry the client's clock and each buffer's time
// stamp, and which ends its track after nVideo pictures and nAudio sound frames.
std::vector<std::string> gst_both_tracks(const std::string& szUrl, int nVideo, int nAudio, const std::string& szAudioFile);
// Runs that client up to the time limit. gst-launch links rtspsrc's pads as they appear; when both
// tracks' pads appear at the same instant it may drop one of the links ("Delayed linking failed")
// and that track never flows, a race in the client: then it runs once more.
RunResult receive_both_tracks(const std::string& szUrl, int nVideo, int nAudio, const std::string& szAudioFile,
                              int nTimeoutSec);

// The pictures ffmpeg's last progress line ("frame= N") counts; 0 without one.
int ffmpeg_frames(const std::string& szOutput);
