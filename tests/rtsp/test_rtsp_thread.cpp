// The module as start-up creates it: the thread prepares, waits for the live run state and the
// stream header, then serves on the configured port. Run in a child, since the thread never ends.
#include "rtsp_test_util.h"
#include "settings.h"
#include "kit.h"
#include "sys.h"
#include "sys_context.h"
#include "sys_modules.h"
#include "sys_chain.h"

#include <thread>

using namespace rtsptest;

namespace {

int serve_one_options(const std::string& szAddr) {
    kit_reset();
    sys_set_module_groups_enabled(false);
    settings_load_defaults();
    settings_set_v_port(8621);
    sys_init_context();
    if (rtsp_server_create() != 0) return 2;
    // The thread opens its listening socket before it waits for the live run state; a client
    // that connects then waits in the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client early(szAddr, 8621);
    if (!early.connected()) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (rtsp_get_client_count() != 0) return 4;
    sys_set_run_state(SYS_STATE_LIVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (rtsp_get_client_count() != 0) return 5;  // still no stream header
    const Bytes key = make_key_frame(100);
    rtsp_save_stream_header(nullptr, key.data(), static_cast<int>(key.size()));
    for (int i = 0; i < 100 && rtsp_get_client_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rtsp_get_client_count() != 1 || rtsp_get_port() != 8621) return 6;
    early.send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    // The server's own thread answers; read without pumping it.
    std::string r;
    char buf[512];
    timeval tv{2, 0};
    const int fd = early.fd();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (r.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        r.append(buf, static_cast<std::size_t>(n));
    }
    return r == "RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n\r\n" ? 0 : 7;
}

TEST(ServerThread, ServesOnceLiveAndTheHeaderExists) {
    TestBoard board;
    const std::string szAddr = test_addr();
    board.configure("net.address = " + szAddr);
    rtsp_clear_stream_header();
    EXPECT_EXIT(std::_Exit(serve_one_options(szAddr)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
