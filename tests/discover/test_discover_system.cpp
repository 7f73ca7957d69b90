// Discovery inside the system: the thread as start-up creates it (silent until the run state is
// live, then answering, beating with watchdog id 15 and sending the beacon at a tick change), a
// companion application's pings answered through a flood and behind bursts of large datagrams,
// its status word in the process status text, and the camera fields with the simulated USB camera.
#include "discover_test_util.h"

#include "camera.h"
#include "file_bits_uvc.h"
#include "kit.h"
#include "msgq.h"
#include "oballoc.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_chain.h"
#include "sys_modules.h"
#include "usb_port.h"
#include "wdt_msg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace discovertest;
using namespace std::chrono_literals;

namespace {

std::string status_word_of_discovery() { return std::string(sys_get_status_text()).substr(5, 4); }

// The system context as start-up sets it up and the discovery thread created: 0, or the exit code
// of the step that failed.
int start_discovery() {
    kit_reset();
    if (oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK) != 0) return 10;
    sys_alloc_module_ctxs();
    nWdtTick = 0;
    settings_load_defaults();
    settings_backup();
    settings_restore_backup();
    sys_set_module_groups_enabled(false);
    sys_init_context();
    discover_reset_state();
    return discover_create() != 0 ? 11 : 0;
}

// Runs in a child: the thread never ends. The exit code names the first step that failed.
int run_thread(const std::string& szAddr, const TestBoard& board) {
    if (const int r = start_discovery(); r != 0) return r;

    UdpPeer peer(peer_address(szAddr));
    if (!peer.bound()) return 12;
    peer.send_to(szAddr, ping("aa:bb:cc:dd:ee:ff"));
    if (peer.receive(400).has_value()) return 13;  // nothing before the run state is live

    sys_set_run_state(SYS_STATE_LIVE);
    PongFields f;
    f.szToMac = "aa:bb:cc:dd:ee:ff";
    f.szIp = szAddr;
    bool bAnswered = false;
    for (int i = 0; i < 30 && !bAnswered; ++i) {
        peer.send_to(szAddr, ping("aa:bb:cc:dd:ee:ff"));
        const auto pong = peer.receive(100);
        if (pong.has_value() && *pong != f.datagram()) return 14;
        bAnswered = pong.has_value();
    }
    if (!bAnswered) return 15;

    // A new second: the heartbeat with the loops counted so far, then the beacon.
    MsgQ* q = msgq_lookup(MSGQ_WDT);
    nWdtTick = 1000;
    if (!wait_until([q] { return msgq_count(q) > 0; }, 2000ms)) return 16;
    void* p = nullptr;
    if (msgq_get(q, &p) != 0 || p == nullptr) return 17;
    const WdtMsg m = *static_cast<WdtMsg*>(p);
    oballoc_free(p);
    if (m.nId != WDT_ID_DISCOVER || m.nType != WDT_MSG_HEARTBEAT || m.nValue <= 0) return 18;
    if (!wait_until([&board] { return count_in(board.transcript(), "@sendto 255.255.255.255:3455 KT-R38") == 1; }, 2000ms))
        return 19;

    // The status word reaches the process status text.
    if (status_word_of_discovery() != "0000") return 20;
    peer.send_to(szAddr, "<discover version=doccam1.3 action=dance_request>");
    if (!wait_until([] { return status_word_of_discovery() == "0108"; }, 2000ms)) return 21;
    return 0;
}

TEST(DiscoverThread, AnswersOnceLiveBeatsAndReportsItsStatus) {
    TestBoard board;
    board.write("/etc/doccam/secrets", kTestSecrets);
    const std::string szAddr = board.address();
    EXPECT_EXIT(std::_Exit(run_thread(szAddr, board)), ::testing::ExitedWithCode(0), "");
}

// The run state turns live and the thread answers the application's ping; late answers are let by.
bool go_live(const std::string& szAddr, const UdpPeer& app) {
    sys_set_run_state(SYS_STATE_LIVE);
    bool bUp = false;
    for (int i = 0; i < 50 && !bUp; ++i) {
        app.send_to(szAddr, ping("warm-up"));
        bUp = app.receive(200).has_value();
    }
    while (app.receive(200).has_value()) continue;
    return bUp;
}

// Short datagrams that are no request: each gets nothing.
std::vector<std::string> malformed_datagrams() {
    return {"<discover version=doccam1.3 action=ping_requ", kPing + "<to Mac>x</to Mac>" + kEnd,
            "<discover version=doccam1.3 action=auth_request><from Mac>aa</from Mac><to Mac>02:00:00:00:00:09</to Mac>",
            std::string(300, '<'), "", std::string("\x7f\0garbage", 9)};
}

// The flood: 2,000 datagrams a second for three seconds from one address, nineteen of twenty
// malformed and one a ping; a companion application pings every 100 ms from another.
constexpr int kFloodSlices = 300;  // of 10 ms
constexpr int kFloodPerSlice = 20;
constexpr int kPingEverySlices = 10;
constexpr auto kPingDeadline = 3000ms;  // generous: the figure to watch is the share within a second

// Runs in a child (the thread never ends) and writes "<pings> <within 1 s> <within the deadline>"
// to flood.txt in the board root. The exit code names the first step that failed.
int run_flood(const std::string& szAddr, const TestBoard& board) {
    if (const int r = start_discovery(); r != 0) return r;
    UdpPeer app(peer_address(szAddr));
    UdpPeer flooder("127.90" + szAddr.substr(szAddr.find('.', 4)), 0);
    if (!app.bound() || !flooder.bound()) return 12;
    if (!go_live(szAddr, app)) return 13;

    const std::vector<std::string> junk = malformed_datagrams();
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> sent;
    std::vector<std::optional<Clock::duration>> answered;
    const auto collect = [&](int nTimeoutMs) {
        for (auto d = app.receive(nTimeoutMs); d.has_value(); d = app.receive(0)) {
            const auto b = d->find("<to Mac>app-");
            if (b == std::string::npos) continue;
            const std::size_t k = std::stoul(d->substr(b + 12));
            if (k < answered.size() && !answered[k]) answered[k] = Clock::now() - sent[k];
        }
    };
    auto tNext = Clock::now();
    for (int nSlice = 0; nSlice < kFloodSlices; ++nSlice) {
        for (int i = 0; i < kFloodPerSlice; ++i) {
            flooder.send_to(szAddr, i == 0 ? ping("flood") : junk[static_cast<std::size_t>(nSlice + i) % junk.size()]);
            if (i == kFloodPerSlice / 2 && nSlice % kPingEverySlices == 0) {
                sent.push_back(Clock::now());
                answered.emplace_back();
                app.send_to(szAddr, ping("app-" + std::to_string(sent.size() - 1)));
            }
        }
        collect(0);
        // Never faster than the rate, also after a stall: a late slice is not made up.
        tNext = std::max(tNext + 10ms, Clock::now());
        std::this_thread::sleep_until(tNext);
    }
    for (auto tEnd = Clock::now() + kPingDeadline; Clock::now() < tEnd;) collect(50);
    const auto within = [&answered](Clock::duration limit) {
        return std::count_if(answered.begin(), answered.end(), [limit](const auto& d) { return d && *d <= limit; });
    };
    std::ofstream(board.path("/flood.txt")) << answered.size() << ' ' << within(1s) << ' ' << within(kPingDeadline) << '\n';
    return 0;
}

TEST(DiscoverThread, AFloodDoesNotStarveACompanionApplication) {
    TestBoard board;
    board.write("/etc/doccam/secrets", kTestSecrets);
    const std::string szAddr = board.address();
    EXPECT_EXIT(std::_Exit(run_flood(szAddr, board)), ::testing::ExitedWithCode(0), "");
    std::size_t nPings = 0, nWithinSecond = 0, nAnswered = 0;
    std::istringstream(board.read("/flood.txt")) >> nPings >> nWithinSecond >> nAnswered;
    ASSERT_EQ(static_cast<std::size_t>(kFloodSlices / kPingEverySlices), nPings);
    std::printf("pings answered within a second: %zu of %zu; within %lld ms: %zu\n", nWithinSecond, nPings,
                static_cast<long long>(kPingDeadline.count()), nAnswered);
    EXPECT_GE(nAnswered * 10, nPings * 8) << "at least 80 % answered";
}

// Bursts from three addresses land while the thread sleeps after serving the companion
// application's ping: datagrams of tens of kilobytes, short malformed ones behind them to fill what
// the large ones leave, together more than the kernel's default receive buffer holds (about
// 208 KB) and well inside what the module's socket is granted even where the host caps it (twice
// that). The companion's next ping comes behind them and gets its pong; the bursts get nothing.
constexpr int kBurstRounds = 5;
constexpr int kShortPerBurst = 40;

std::vector<std::string> burst_datagrams() {
    const std::string szLong(60000, '<');
    std::vector<std::string> burst = {szLong, std::string(60000, 'x'), std::string(65507, '\x7f'),
                                      std::string(30000, ' '), szLong, szLong};
    const std::vector<std::string> shorts = malformed_datagrams();
    for (int i = 0; i < kShortPerBurst; ++i) burst.push_back(shorts[static_cast<std::size_t>(i) % shorts.size()]);
    return burst;
}

// Runs in a child (the thread never ends). The exit code names the first step that failed.
int run_bursts(const std::string& szAddr) {
    if (const int r = start_discovery(); r != 0) return r;
    UdpPeer app(peer_address(szAddr));
    const std::string szHost = szAddr.substr(szAddr.find('.', 4));
    std::vector<std::unique_ptr<UdpPeer>> flooders;
    for (const char* szNet : {"127.90", "127.91", "127.92"}) flooders.push_back(std::make_unique<UdpPeer>(szNet + szHost));
    if (!app.bound() || std::any_of(flooders.begin(), flooders.end(), [](const auto& f) { return !f->bound(); })) return 12;
    if (!go_live(szAddr, app)) return 13;

    const std::vector<std::string> burst = burst_datagrams();
    for (int nRound = 0; nRound < kBurstRounds; ++nRound) {
        std::this_thread::sleep_for(2ms);  // past the pong: the thread has gone to sleep
        for (std::size_t i = 0; i < burst.size(); ++i) flooders[i % flooders.size()]->send_to(szAddr, burst[i]);
        const std::string szMac = "app-" + std::to_string(nRound);
        app.send_to(szAddr, ping(szMac));
        PongFields f;
        f.szToMac = szMac;
        f.szIp = szAddr;
        const auto pong = app.receive(10000);  // a guard against a hang only
        if (!pong.has_value()) return 20 + nRound;
        if (*pong != f.datagram()) return 14;
    }
    // The bursts were served before the last ping: whatever they got has come by now.
    for (const auto& f : flooders) {
        if (f->receive(200).has_value()) return 15;
    }
    return 0;
}

TEST(DiscoverThread, BurstsOfLargeDatagramsDoNotCostACompanionsPing) {
    TestBoard board;
    board.write("/etc/doccam/secrets", kTestSecrets);
    const std::string szAddr = board.address();
    EXPECT_EXIT(std::_Exit(run_bursts(szAddr)), ::testing::ExitedWithCode(0), "");
}

// The camera as the camera thread finds it, opens and sets it up.
class DiscoverCamera : public ::testing::Test {
protected:
    DiscoverCamera() {
        kit_reset();
        sys_set_module_groups_enabled(false);
        board.configure("camera.sim.plug_delay_ms = 0");
        board.write("/dev/dev_dma", "");
        board.write("/etc/doccam/secrets", kTestSecrets);
        plat_camera_init();
        plat_camera_sim_reset();
    }
    ~DiscoverCamera() override {
        discover_close_socket();
        file_bits_uvc_delete();
        plat_camera_sim_reset();
        kit_reset();
    }

    void start() {
        ASSERT_EQ(oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK), 0);
        settings_load_defaults();
        settings_set_v_resolution(7);
        settings_backup();
        settings_restore_backup();
        bUvcUserPtr = 0;
        sys_init_context();
        ASSERT_EQ(0, file_bits_uvc_create());
        file_bits_uvc_delete();
        sys_start_chain();
        discover_reset_state();
        discover_open_socket();
        ASSERT_GE(discover_state().nSocket, 0);
    }

    void open_camera() const {
        board.write(PLAT_USB_POWER_FILE, "1\n");
        ASSERT_TRUE(wait_until([this] { return !board.read("/sys/class/video4linux/video0/dev").empty(); }));
        ASSERT_EQ(1, file_bits_find_video_device());
        ASSERT_EQ(0, file_bits_make_video_node());
        ASSERT_EQ(0, file_bits_open_camera());
        ASSERT_EQ(0, file_bits_setup_camera());
    }

    static std::string field(const char* szTag) {
        std::array<char, 64> v{};
        return discover_get_tag(discover_pong_text("x", false), szTag, v.data(), v.size()) == 1 ? v.data() : "<missing>";
    }

    TestBoard board;
};

TEST_F(DiscoverCamera, CameraFieldsFollowTheCameraAndItsIdFiles) {
    start();
    EXPECT_EQ("Not Connected", field("camconn"));
    EXPECT_EQ("0000", field("camvrid"));
    EXPECT_EQ("0000", field("camprid"));

    open_camera();
    ASSERT_EQ(1, file_bits_is_camera_open());
    UdpPeer peer(peer_address(board.address()));
    ASSERT_TRUE(peer.bound());
    peer.send_to(board.address(), ping("aa:bb:cc:dd:ee:ff"));
    discover_wait_socket();
    PongFields f;
    f.szToMac = "aa:bb:cc:dd:ee:ff";
    f.szIp = board.address();
    f.szCamConn = "Connected";
    f.szVendor = "1d6c";
    f.szProduct = "0410";
    f.szWidth = "640";
    f.szHeight = "480";
    f.szRate = "20";
    EXPECT_EQ(f.datagram(), peer.receive(300).value_or("<none>"));
    EXPECT_EQ(0, discover_get_status());

    const std::string usb = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/";
    ASSERT_EQ(0, std::remove(board.path(usb + "idVendor").c_str()));
    EXPECT_EQ("XXXX", field("camvrid"));
    EXPECT_EQ("0410", field("camprid"));
    EXPECT_EQ(DISCOVER_ERR_CAMERA_ID, discover_get_status());
    EXPECT_EQ("010D", status_word_of_discovery());
    ASSERT_EQ(0, std::remove(board.path(usb + "idProduct").c_str()));
    EXPECT_EQ("YYYY", field("camprid"));

    file_bits_close_camera();
    EXPECT_EQ("Not Connected", field("camconn"));
    EXPECT_EQ("0000", field("camvrid"));
    EXPECT_EQ("0000", field("camprid"));
}

}  // namespace
