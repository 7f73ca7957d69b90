// Discovery inside the system: the thread as start-up creates it (silent until the run state is
// live, then answering, beating with watchdog id 15 and sending the beacon at a tick change), its
// status word in the process status text, and the camera fields with the simulated USB camera.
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

#include <chrono>
#include <cstdio>
#include <thread>

using namespace discovertest;
using namespace std::chrono_literals;

namespace {

std::string status_word_of_discovery() { return std::string(sys_get_status_text()).substr(5, 4); }

// Runs in a child: the thread never ends. The exit code names the first step that failed.
int run_thread(const std::string& szAddr, const TestBoard& board) {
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
    if (discover_create() != 0) return 11;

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
