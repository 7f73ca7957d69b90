// The web back-end inside the system: its thread as start-up creates it, served over its real
// FastCGI socket by libfcgi (pages, a form, a client that leaves half-way), the heartbeat with
// id 14 once the system is started, the reboot countdown, the HTTP server's start and death
// with the process; a busy port; and the handlers that need the system context or the open
// camera (camera controls, forced USB recovery, the discovery page).
#include "fcgi_client.h"
#include "web_test_util.h"

#include "camera.h"
#include "discover.h"
#include "file_bits_uvc.h"
#include "httpd.h"
#include "kit.h"
#include "msgq.h"
#include "oballoc.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_chain.h"
#include "sys_modules.h"
#include "usb_port.h"
#include "wdt_msg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace webtest;
using namespace std::chrono_literals;

namespace {

std::vector<std::pair<std::string, std::string>> get_params(const std::string& szScript, const std::string& szUser) {
    return {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/admin/" + szScript}, {"QUERY_STRING", ""}, {"REMOTE_USER", szUser}};
}

std::optional<std::string> fetch(const std::string& szSocket, const std::vector<std::pair<std::string, std::string>>& params,
                                 const std::string& body = "") {
    FcgiConnection c(szSocket);
    if (!c.connected() || !c.send_request(params, body)) return std::nullopt;
    return c.read_response(3000);
}

std::optional<WdtMsg> next_wdt_message(MsgQ* q) {
    if (!wait_until([q] { return msgq_count(q) > 0; }, 3000ms)) return std::nullopt;
    void* p = nullptr;
    if (msgq_get(q, &p) != 0 || p == nullptr) return std::nullopt;
    const WdtMsg m = *static_cast<WdtMsg*>(p);
    oballoc_free(p);
    return m;
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat;
    const std::string text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Runs in a child: the thread never ends. The exit code names the first step that failed.
int run_thread(const TestBoard& board) {
    const int fd = ::open(board.path("/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    kit_reset();
    if (oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK) != 0) return 10;
    sys_alloc_module_ctxs();
    nWdtTick = 0;
    settings_load_defaults();
    settings_backup();
    settings_restore_backup();
    sys_set_module_groups_enabled(false);
    sys_init_context();
    if (web_create() != 0) return 11;
    const std::string szSocket = plat_httpd_backend_socket(WEB_FCGI_PORT);
    if (!wait_until([&] { return FcgiConnection(szSocket).connected(); }, 5000ms)) return 12;

    // The socket lies under the board root, for its owner only; nothing listens on the board's
    // address, which stands for the network.
    struct stat st {};
    if (::stat(szSocket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 0777) != 0600 ||
        FcgiConnection(board.address(), WEB_FCGI_PORT).connected())
        return 13;

    const auto whoami = fetch(szSocket, get_params("cgiWhoAmI.cgi", "Admin"));
    if (!whoami || *whoami != std::string(kXmlHead) +
                                   "<user>\n<admin name=\"hAdminUser\" value=\"1\"/>\n<admin name=\"hszFwVersion\" value=\"QPF101\"/>\n</user>\n")
        return 14;
    auto post = get_params("cgiMediaSave.cgi", "Admin");
    post[0].second = "POST";
    post.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
    const std::string body = "nVBitrate=2000&nVFrameRate=1&nVResolution=0&nVPort=8557&pad=" + std::string(70000, 'p');
    post.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
    const auto saved = fetch(szSocket, post, body);
    if (!saved || saved->find(kLocalUpdate) == std::string::npos || settings_get_v_bitrate() != 2000) return 15;

    // A web server that leaves before the answer: the write fails, the process lives on.
    for (int i = 0; i < 5; ++i) {
        FcgiConnection c(szSocket);
        c.send_request(get_params("cgiWireless.cgi", "Admin"), "");
        c.abort();
    }
    std::this_thread::sleep_for(200ms);
    if (!fetch(szSocket, get_params("cgiMedia.cgi", "Quarno"))) return 16;

    const std::string transcript = board.transcript();
    if (transcript.find("/opt/ipnc/web/sbin/lighttpd -f /tmp/lighthttpd.conf &\n@lighttpd start pid=") == std::string::npos)
        return 17;

    // No heartbeat while the system is starting; the reboot page starts the countdown.
    MsgQ* q = msgq_lookup(MSGQ_WDT);
    nWdtTick = 100;
    std::this_thread::sleep_for(200ms);
    if (msgq_count(q) != 0) return 18;
    const auto reboot = fetch(szSocket, get_params("cgiReboot.cgi", "Admin"));
    if (!reboot || !reboot->empty()) return 19;

    // Started: the tick it has not seen yet is the first change; the fifth one asks for the reboot.
    sys_set_run_state(SYS_STATE_LIVE);
    for (int nChange = 1; nChange <= 6; ++nChange) {
        if (nChange > 1) nWdtTick = 99 + nChange;
        const auto beat = next_wdt_message(q);
        if (!beat || beat->nId != WDT_ID_WEB || beat->nType != WDT_MSG_HEARTBEAT) return 20 + nChange;
        if (nChange >= 5) {
            const auto req = next_wdt_message(q);
            if (!req || req->nId != WDT_ID_WEB || req->nType != WDT_MSG_REBOOT) return 30 + nChange;
        } else {
            std::this_thread::sleep_for(60ms);
            if (msgq_count(q) != 0) return 40 + nChange;
        }
    }
    if (count_in(board.read("/console.txt"), "Web Reboot\r\n") != 2) return 47;
    return 0;
}

TEST(WebThread, ServesItsSocketBeatsAndCountsDown) {
    TestBoard board;
    board.write("/etc/doccam/secrets", kTestSecrets);
    // The HTTP server the thread starts gets a port of its own.
    board.configure("web.port = " + std::to_string(20000 + ::getpid() % 20000));
    EXPECT_EXIT(std::_Exit(run_thread(board)), ::testing::ExitedWithCode(0), "");

    // The HTTP server died with the process that started it.
    const std::string transcript = board.transcript();
    const auto at = transcript.find("@lighttpd start pid=");
    ASSERT_NE(std::string::npos, at);
    const pid_t pid = std::stoi(transcript.substr(at + 20));
    EXPECT_TRUE(wait_until([pid] { return process_gone(pid); }, 5000ms));
}

// Another process listening on the back-end's socket.
int listen_on(const std::string& szPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, szPath.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(WebSocket, ABusySocketIsTriedAgainUntilItFrees) {
    TestBoard board;
    const std::string szSocket = plat_httpd_backend_socket(WEB_FCGI_PORT);
    const int blocker = listen_on(szSocket);
    ASSERT_GE(blocker, 0);
    web_reset_state();
    testing::internal::CaptureStdout();
    web_retry_socket();
    EXPECT_EQ(WEB_ERR_FCGI_SOCKET, web_get_error());
    EXPECT_EQ(-1, web_state().nListenFd);
    web_process_request();  // nothing to serve, and no end of the process
    const auto tFirst = web_state().tNextSocketTry;
    web_retry_socket();  // not yet: once a second
    EXPECT_EQ(tFirst, web_state().tNextSocketTry);
    EXPECT_TRUE(wait_until([tFirst] {
        web_retry_socket();
        return web_state().tNextSocketTry != tFirst;
    }, 5000ms)) << "tried again";
    EXPECT_GE(web_state().tNextSocketTry - tFirst, 1s);
    EXPECT_EQ(-1, web_state().nListenFd);
    ::close(blocker);

    // The file the other process left behind refuses connections: it is taken over.
    EXPECT_TRUE(wait_until([] {
        web_retry_socket();
        return web_state().nListenFd >= 0;
    }, 5000ms));
    EXPECT_TRUE(FcgiConnection(szSocket).connected());
    EXPECT_EQ("Web FastCGI socket not open (Address already in use), trying again every second\r\nWeb FastCGI socket open\r\n",
              testing::internal::GetCapturedStdout());
    web_reset_state();
}

// The system context with the chain started and the simulated camera on the USB port.
class WebCamera : public ::testing::Test {
protected:
    WebCamera() {
        kit_reset();
        sys_set_module_groups_enabled(false);
        board.configure("camera.sim.plug_delay_ms = 0");
        board.write("/dev/dev_dma", "");
        board.write("/etc/doccam/secrets", kTestSecrets);
        plat_camera_init();
        plat_camera_sim_reset();
    }
    ~WebCamera() override {
        oballoc_free(web_state().pReadBuf);
        web_reset_state();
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
        web_reset_state();
        ASSERT_TRUE(web_alloc_buffers());
        web_write_htdigest();
    }

    void open_camera() const {
        board.write(PLAT_USB_POWER_FILE, "1\n");
        ASSERT_TRUE(wait_until([this] { return !board.read("/sys/class/video4linux/video0/dev").empty(); }));
        ASSERT_EQ(1, file_bits_find_video_device());
        ASSERT_EQ(0, file_bits_make_video_node());
        ASSERT_EQ(0, file_bits_open_camera());
        ASSERT_EQ(0, file_bits_setup_camera());
    }

    static std::string replies(const std::string& szLines) { return std::string(kXmlHead) + szLines; }

    TestBoard board;
};

TEST_F(WebCamera, ControlsOnTheOpenCamera) {
    start();
    open_camera();
    EXPECT_EQ(replies("<9963776>12</9963776>\n"), get_page("cgiIoctlBrightness.cgi", "Quarno", "id=1,value=12"));
    EXPECT_EQ(replies("<9963776>64</9963776>\n"), get_page("cgiIoctlBrightness.cgi", "Quarno", "id=1,value=999"))
        << "the camera's own limit, read back";
    EXPECT_EQ(replies("<9963776>0</9963776>\n"), get_page("cgiIoctlBrightness.cgi", "Quarno", "id=5"));
    EXPECT_EQ(replies("<9963777>32</9963777>\n"), get_page("cgiIoctlPropietary.cgi", "Quarno", "id=9963777"));
    EXPECT_EQ(replies("<9963777>20</9963777>\n"), get_page("cgiIoctlPropietary.cgi", "Quarno", "id=9963777,value=20"));
    EXPECT_EQ(replies("<3>3</3>\n"), get_page("cgiIoctlDcCtrl.cgi", "Quarno", "id=3,value=7"));

    // The group: automatic focus on, so it goes off before the absolute position is written.
    const std::string group = "id=1,value=10,value=500,value=0,value=1,value=0,value=40,value=100";
    EXPECT_EQ(replies("<9963776>10</9963776>\n<10094858>500</10094858>\n<10094860>0</10094860>\n<10094849>1</10094849>\n"
                      "<9963788>0</9963788>\n<9963777>40</9963777>\n<9963778>100</9963778>\n"),
              get_page("cgiIoctlCidUser.cgi", "Quarno", group.c_str()));
    // Seven numbers set nothing; the report is the same seven lines.
    EXPECT_EQ(get_page("cgiIoctlCidUser.cgi", "Quarno"), get_page("cgiIoctlCidUser.cgi", "Quarno", "id=1,value=1,value=2,value=3"));
    EXPECT_EQ(replies("<9963776>10</9963776>\n"), get_page("cgiIoctlBrightness.cgi", "Quarno"));
}

TEST_F(WebCamera, ForcedRecoveryNeedsAnAdministrator) {
    start();
    EXPECT_NE(std::string::npos, get_page("cgiForceRecover.cgi", "Quarno").find(kResetMain));
    EXPECT_EQ(0, sys_usb_get_recover());
    EXPECT_EQ(replies("<KT-R38>\n<basic name=\"ForceRecover\" value=\"1\"/>\n</KT-R38>\n"), get_page("cgiForceRecover.cgi", "Admin"));
    EXPECT_EQ(1, sys_usb_get_recover());
}

TEST_F(WebCamera, DiscoveryPageIsThePongEscapedWithThePasswordForAnAdministratorOnly) {
    start();
    std::array<char, 2048> pong{};
    ASSERT_GT(discover_build_pong(pong, "FF:FF:FF:FF:FF:FF", false), 0);
    const std::string user = get_page("cgiDiscover.cgi", "Quarno");
    EXPECT_EQ(replies("<KT-R38>\n" + web_xml_escape(pong.data()) + "</KT-R38>\n"), user);
    EXPECT_NE(std::string::npos, user.find("&lt;acctpwd&gt;&lt;/acctpwd&gt;"));
    EXPECT_NE(std::string::npos, get_page("cgiDiscover.cgi", "Admin").find("&lt;acctpwd&gt;4321&lt;/acctpwd&gt;"));
}

}  // namespace
