// The USB hot-plug loop: the whole system in this process on a simulated board (settings, module
// groups, the video chain), a viewer playing the video track over RTSP, and the camera head pulled
// out again and again (its port power file goes to 0, as when it loses power). After every pull
// the camera module lets the camera go, the video stops, the system hands the port over, powers it
// again, the camera module has the camera back and the viewer, which stays connected, receives
// video again. Each step waits for the system's own sign of it, never for a time. The main loop's
// services run every 100 ms here instead of every second; a pull still takes the system seconds
// (its power check comes every five), so a sanitizer build, slower by far, pulls fewer times.
// bench_hotplug measures the recovery at the real cadence.
#include "boot_net.h"
#include "process.h"
#include "rtsp_server.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_chain.h"
#include "sys_context.h"
#include "sys_mainloop.h"
#include "file_bits_uvc.h"
#include "rtsp_viewer.h"
#include "test_board.h"
#include "usb_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtspview::Clock;
using rtspview::Viewer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCycles = 20;
#else
constexpr int kCycles = 100;
#endif

// Polls a state of the system until it holds or the limit passes, the viewer kept alive meanwhile.
template <class Pred> bool until(Viewer& viewer, Pred p, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        viewer.keep_alive();
        if (p()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return p();
}

// The system's threads never end: once the test has run, the process leaves without running the
// destructors under them, taking the board root away first.
TestBoard* g_pBoard = nullptr;

class LeaveWithTheThreadsRunning : public ::testing::Environment {
public:
    void TearDown() override {
        std::fflush(stdout);
        std::fflush(stderr);
        if (g_pBoard != nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(g_pBoard->root(), ec);
        }
        ::_exit(::testing::UnitTest::GetInstance()->Failed() ? 1 : 0);
    }
};
const auto* const g_pEnv = ::testing::AddGlobalTestEnvironment(new LeaveWithTheThreadsRunning);

TEST(HotPlug, PulledAgainAndAgainTheViewerGetsVideoAfterEach) {
    g_pBoard = new TestBoard;
    const TestBoard& board = *g_pBoard;
    board.configure("camera.sim.plug_delay_ms = 200");
    sys_usb_power_off();
    pthread_mutex_init(&codecMutex, nullptr);
    sys_init_process();
    sys_boot_settings();
    sys_init_context();
    sys_start_chain();
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    std::thread([] {
        for (;;) {
            sys_usb_check_power();
            sys_usb_handle_event();
            std::this_thread::sleep_for(100ms);
        }
    }).detach();

    // The server answers once the encoder has given it the stream's header; until then a
    // connection waits in its backlog and the viewer tries again.
    std::unique_ptr<Viewer> pViewer;
    bool bJoined = false;
    const auto tJoinEnd = Clock::now() + 120s;
    do bJoined = (pViewer = std::make_unique<Viewer>())->open(board.address());
    while (!bJoined && Clock::now() < tJoinEnd);
    ASSERT_TRUE(bJoined) << "the server took no viewer";
    Viewer& viewer = *pViewer;
    ASSERT_TRUE(viewer.wait_video(30s)) << "no video before the first pull";

    std::vector<double> recovery;
    for (int i = 0; i < kCycles; ++i) {
        const auto t0 = Clock::now();
        board.write(PLAT_USB_POWER_FILE, "0\n");
        ASSERT_TRUE(until(viewer, [] { return file_bits_is_camera_open() == 0; }, 30s))
            << "the camera module kept the camera after pull " << i;
        ASSERT_TRUE(viewer.drain_until_quiet(300ms, 10s)) << "video kept coming after pull " << i;
        ASSERT_TRUE(until(viewer, [] { return file_bits_is_camera_open() != 0; }, 60s))
            << "the camera module did not get the camera back after pull " << i;
        ASSERT_TRUE(viewer.wait_video(30s)) << "no video after pull " << i;
        recovery.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(recovery.begin(), recovery.end());
    std::printf("hot-plug: %d pulls, video back after each: median %.2f s, max %.2f s (main loop every 100 ms)\n",
                kCycles, recovery[recovery.size() / 2], recovery.back());
    EXPECT_EQ(rtsp_get_client_count(), 1) << "the viewer stayed connected throughout";
}

}  // namespace
