/*
 * Helpers and a fixture that run the real doccam on a test board and wait for its video to go
 * live. The fixture saves settings with the chosen resolution and starts doccam. It counts as
 * ready once the co-processor reports at least 30 encoded frames and the RTSP port accepts
 * connections, within 90 seconds.
 */
#include "live_board.h"

#include "oballoc.h"
#include "settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

bool rtsp_listening(const std::string& szAddr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRtspPort);
    ::inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::map<std::string, long> coproc_status(const TestBoard& board) {
    ::unlink(board.path("/tmp/coproc.status").c_str());
    board.write("/tmp/display.req", "");
    std::map<std::string, long> out;
    DoccamProcess::wait_for([&] { return !board.read("/tmp/coproc.status").empty(); }, 5s);
    std::istringstream in(board.read("/tmp/coproc.status"));
    std::string name;
    long value = 0;
    while (in >> name >> value) out[name] = value;
    return out;
}

LiveBoard::LiveBoard(int nResolution) {
    oballoc_init(nullptr, std::size_t{4} << 20, 0);
    settings_load_defaults();
    settings_set_v_resolution(nResolution);
    EXPECT_EQ(settings_save(), 0);
    m_doccam = std::make_unique<DoccamProcess>(m_board.root());
    m_bReady = DoccamProcess::wait_for(
        [&] { return coproc_status(m_board)["frames_encoded"] >= 30 && rtsp_listening(m_board.address()); }, 90s);
}

std::string LiveBoard::url() const {
    return "rtsp://" + m_board.address() + ":" + std::to_string(kRtspPort) + "/rtpvideo1.sdp";
}
