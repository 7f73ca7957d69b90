// doccam running on a simulated board, for the whole-system tests: the RTSP port, the simulated
// co-processor's counters, and a board brought up to where encoded video flows.
#pragma once

#include "doccam_process.h"
#include "test_board.h"

#include <map>
#include <memory>
#include <string>

inline constexpr int kRtspPort = 8557;

// True when something accepts a TCP connection on the RTSP port at szAddr.
bool rtsp_listening(const std::string& szAddr);

// The simulated co-processor's counters, written on a display request.
std::map<std::string, long> coproc_status(const TestBoard& board);

// A board running doccam at the given output resolution (settings index), up to the point where
// encoded video flows and the RTSP server listens.
class LiveBoard {
public:
    explicit LiveBoard(int nResolution);
    bool ready() const { return m_bReady; }
    const TestBoard& board() const { return m_board; }
    DoccamProcess& doccam() { return *m_doccam; }
    std::string url() const;

private:
    TestBoard m_board;
    std::unique_ptr<DoccamProcess> m_doccam;
    bool m_bReady = false;
};
