// The web pages of the real program behind Debian's lighttpd, as a browser on the same machine
// uses them with curl --digest: the accounts and their levels, a wrong password stopped by the
// server, a Save form that survives a restart, the reboot countdown, firmware images installed
// and refused, every XML page well-formed, and the server gone with doccam, even a killed one.
#include "doccam_process.h"
#include "fcgi_client.h"
#include "httpd.h"
#include "oballoc.h"
#include "peer.h"
#include "settings.h"
#include "test_board.h"
#include "upgrade.h"
#include "web.h"
#include "crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kSecrets = "wifi.passphrase = knownpassphr\nwps.ap_pin = 12345670\nwifi.wep_key = 0A1B2C3D4E\n"
                                 "user.admin.password = 4321\nuser.quarno.password = abcdef\n";
constexpr const char* kAdmin = "Admin:4321";
constexpr const char* kUser = "Quarno:abcdef";
constexpr std::size_t kPartition = 0x800000;

struct Reply {
    int nCode = 0;
    std::string szBody;
};

std::vector<std::uint8_t> make_image(const std::vector<std::uint8_t>& data, std::uint8_t nType = 5, const char* szName = "kmt-352p") {
    UpgradeHeader h;
    h.nMagic = UPGRADE_MAGIC;
    h.nDataSize = static_cast<std::uint32_t>(data.size());
    h.nDataCrc = crc32(0, data.data(), data.size());
    h.nOs = UPGRADE_OS;
    h.nArch = UPGRADE_ARCH;
    h.nType = nType;
    std::memcpy(h.szName.data(), szName, std::min(std::strlen(szName) + 1, h.szName.size()));
    h.nHeaderCrc = upgrade_header_crc(h);
    std::vector<std::uint8_t> out(UPGRADE_HEADER_SIZE);
    upgrade_serialize_header(h, std::span<std::uint8_t, UPGRADE_HEADER_SIZE>(out.data(), UPGRADE_HEADER_SIZE));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> bytes(std::size_t n, unsigned nSeed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = nSeed;
    for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
}

class Web : public ::testing::Test {
protected:
    Web() {
        board.write("/etc/doccam/secrets", kSecrets);
        m_nPort = free_tcp_port(board.address());
        board.configure("web.port = " + std::to_string(m_nPort) + "\nmtd8.size = " + std::to_string(kPartition));
    }

    std::string url(const std::string& szPage) const {
        return "http://" + board.address() + ":" + std::to_string(m_nPort) + "/cgi-bin/admin/" + szPage;
    }

    Reply curl(const std::string& szAccount, const std::string& szPage, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"curl", "-s", "-S", "--max-time", "60", "-w", "\n%{http_code}"};
        if (!szAccount.empty()) {
            args.insert(args.end(), {"--digest", "-u", szAccount});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(szPage));
        const RunResult r = run(args, 90);
        Reply reply;
        const auto nl = r.szOutput.rfind('\n');
        if (r.nExit != 0 || nl == std::string::npos) return reply;
        reply.nCode = std::atoi(r.szOutput.c_str() + nl + 1);
        reply.szBody = r.szOutput.substr(0, nl);
        return reply;
    }

    // doccam started, and its pages served through the HTTP server to the account.
    void start(const std::string& szAccount = kAdmin) {
        m_doccam = std::make_unique<DoccamProcess>(board.root());
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return curl(szAccount, "cgiWhoAmI.cgi").nCode == 200; }, 30s))
            << m_doccam->console() << board.read("/var/log/lighttpd.log");
    }

    Reply upload(const std::string& szAccount, const std::vector<std::uint8_t>& image, const std::string& szPage = "upgrade.cgi") {
        const std::string file = board.root() + "/fw.img";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return curl(szAccount, szPage, {"-F", "file=@" + file + ";type=application/octet-stream"});
    }

    std::string partition() const { return board.read(UPGRADE_PARTITION); }

    // The partition holds the image, then 0xFF to the next 128 KiB multiple and beyond.
    void expect_installed(const std::vector<std::uint8_t>& image) const {
        const std::string p = partition();
        const std::size_t nEnd = (image.size() + UPGRADE_WRITE_BLOCK - 1) / UPGRADE_WRITE_BLOCK * UPGRADE_WRITE_BLOCK;
        ASSERT_GT(nEnd, image.size()) << "an image that leaves padding to check";
        ASSERT_GE(p.size(), nEnd);
        EXPECT_EQ(std::string(image.begin(), image.end()), p.substr(0, image.size()));
        EXPECT_EQ(std::string::npos, p.find_first_not_of('\xFF', image.size()));
    }

    pid_t server_pid() const {
        const std::string t = board.transcript();
        const auto at = t.rfind("@lighttpd start pid=");
        return at == std::string::npos ? -1 : std::stoi(t.substr(at + 20));
    }

    static bool gone(pid_t pid) {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }

    static bool has(const Reply& r, const std::string& what) { return r.szBody.find(what) != std::string::npos; }

    // doccam started again on a fresh transcript, up to its DHCP server.
    void restart_to_dhcp() {
        m_doccam.reset();
        board.write("/var/log/commands.log", "");
        start();
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(board.transcript(), "/usr/sbin/udhcpd") > 0; }, 30s))
            << board.transcript();
    }

    // A Save form posted by the user-level account, answered as accepted.
    void save_as_user(const std::string& szPage, const std::string& szBody) const {
        const Reply r = curl(kUser, szPage, {"--data", szBody});
        EXPECT_EQ(200, r.nCode) << szPage;
        EXPECT_TRUE(has(r, "/admin/localupdate_return.html?rnd=")) << szPage << ": " << r.szBody;
    }

    // Another program listening on the HTTP port at the board's address; -1 while it is taken.
    // SO_REUSEADDR: connections the server had leave the port in TIME_WAIT.
    int hold_port() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int nOn = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_nPort));
        inet_pton(AF_INET, board.address().c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // The doccam process, as the parent of its HTTP server.
    pid_t doccam_pid() const {
        const std::string stat = read_text_file("/proc/" + std::to_string(server_pid()) + "/stat");
        return std::atoi(stat.c_str() + stat.rfind(')') + 4);
    }

    // Children of pid that have ended and are not reaped.
    static int zombies_of(pid_t pid) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = read_text_file(e.path().string() + "/stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 4 < stat.size() && stat[close + 2] == 'Z' &&
                std::atoi(stat.c_str() + close + 4) == pid)
                ++n;
        }
        return n;
    }

    // The HTTP server's sockets: its clients', and its back-end connections.
    static int server_sockets(pid_t server) {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd", ec)) {
            if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
        }
        return n;
    }

    // A connection to the HTTP server from szFrom (the kernel's choice when null); -1 on failure.
    int connect_to_server(const char* szFrom = nullptr) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (szFrom != nullptr) {
            // The port is chosen at connect: one address serves any number of connections.
            const int nOne = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &nOne, sizeof nOne);
            inet_pton(AF_INET, szFrom, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return -1;
            }
        }
        a.sin_port = htons(static_cast<std::uint16_t>(m_nPort));
        inet_pton(AF_INET, board.address().c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The test's descriptors raised to its hard limit, which also bounds the server's own unless it
    // runs as root: false when that is below the descriptors the server's configuration asks for.
    static bool descriptors_for_the_server() {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
        r.rlim_cur = r.rlim_max;
        return ::setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= static_cast<rlim_t>(WEB_HTTP_MAX_FDS);
    }

    TestBoard board;
    unsigned m_nPort = 0;
    std::unique_ptr<DoccamProcess> m_doccam;
};

TEST_F(Web, AccountsAndLevels) {
    start();
    EXPECT_EQ(0u, curl(kAdmin, "cgiWhoAmI.cgi").szBody.find("<?xml version=\"1.0\" ?>\n<user>\n<admin name=\"hAdminUser\" value=\"1\"/>"));
    // Reported: the page is served with the result of the level test.
    EXPECT_TRUE(has(curl(kAdmin, "cgiAdmSet.cgi"), "<account name=\"hAdminUser\" value=\"1\"/>"));
    const Reply userAdmSet = curl(kUser, "cgiAdmSet.cgi");
    EXPECT_EQ(200, userAdmSet.nCode);
    EXPECT_TRUE(has(userAdmSet, "<account name=\"hAdminUser\" value=\"0\"/>"));
    EXPECT_TRUE(has(curl(kUser, "cgiMedia.cgi"), "<media name=\"hAdminUser\" value=\"1\"/>"));
    // Required: the request is refused with the reset_main page.
    EXPECT_TRUE(has(curl(kUser, "cgiReboot.cgi"), "/admin/reset_main.html"));
    EXPECT_TRUE(has(curl(kUser, "cgiResDefault.cgi"), "/admin/reset_main.html"));
    const Reply userSave = curl(kUser, "cgiAdmSetSave.cgi", {"--data", "szAdmPas=taken&szAdmPasCon=taken"});
    EXPECT_TRUE(has(userSave, "/admin/reset_main.html"));
    EXPECT_EQ(200, curl(kAdmin, "cgiWhoAmI.cgi").nCode) << "the administrator's password is unchanged";
}

TEST_F(Web, AWrongPasswordNeverReachesTheBackEnd) {
    start();
    const std::string log = board.read("/var/log/lighttpd.log");
    for (const auto& account : {std::string("Admin:1234"), std::string("Quarno:4321"), std::string("Ghost:4321")}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(401, curl(account, "cgiMediaSave.cgi", {"--data", "nVBitrate=1000&nVFrameRate=2&nVResolution=0&nVPort=8557"}).nCode);
        EXPECT_EQ(401, curl(account, "cgiReboot.cgi").nCode);
    }
    EXPECT_EQ(401, curl("", "cgiWhoAmI.cgi").nCode);
    // A forged header is no login either (lighttpd calls it a bad request).
    const Reply forged = curl("", "cgiWhoAmI.cgi", {"-H", "Authorization: Digest username=\"Admin\", realm=\"KT-R38\""});
    EXPECT_TRUE(forged.nCode == 400 || forged.nCode == 401) << forged.nCode;
    EXPECT_FALSE(has(forged, "hAdminUser"));
    EXPECT_TRUE(has(curl(kAdmin, "cgiMedia.cgi"), "<media name=\"hnVBitrate\" value=\"5000\"/>"));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(std::string::npos, m_doccam->console().find("Web Reboot")) << "no countdown was started";
    EXPECT_NE(std::string::npos, board.read("/var/log/lighttpd.log").find("auth failed for Admin: wrong password"));
}

TEST_F(Web, TheBackEndAnswersTheServerOnly) {
    start();
    // What any process that reaches the board's address could send straight to the back-end: the
    // discovery page (it carries the administrator's password) and a media Save, both as "Admin"
    // without a password.
    using Params = std::vector<std::pair<std::string, std::string>>;
    const std::string body = "nVBitrate=1000&nVFrameRate=2&nVResolution=0&nVPort=8557";
    const Params discover = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/admin/cgiDiscover.cgi"},
                             {"QUERY_STRING", ""}, {"REMOTE_USER", "Admin"}};
    const Params save = {{"REQUEST_METHOD", "POST"}, {"SCRIPT_NAME", "/cgi-bin/admin/cgiMediaSave.cgi"},
                         {"REMOTE_USER", "Admin"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                         {"CONTENT_LENGTH", std::to_string(body.size())}};
    int nRefused = 0;
    for (int i = 0; i < 5; ++i) {
        for (const auto& [params, input] : {std::pair{discover, std::string()}, std::pair{save, body}}) {
            webtest::FcgiConnection c(board.address(), 8000);
            if (!c.connected()) {
                ++nRefused;
                continue;
            }
            c.send_request(params, input);
            EXPECT_FALSE(c.read_response(3000)) << "answered without a login";
        }
    }
    EXPECT_EQ(10, nRefused);
    EXPECT_TRUE(has(curl(kAdmin, "cgiMedia.cgi"), "<media name=\"hnVBitrate\" value=\"5000\"/>"));

    // The server reaches it through a socket of its owner's only.
    struct stat st {};
    ASSERT_EQ(0, ::stat(plat_httpd_backend_socket(8000).c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // Logins through the server work as before.
    EXPECT_TRUE(has(curl(kAdmin, "cgiDiscover.cgi"), "&lt;acctpwd&gt;4321&lt;/acctpwd&gt;"));
    EXPECT_TRUE(has(curl(kUser, "cgiDiscover.cgi"), "&lt;acctpwd&gt;&lt;/acctpwd&gt;"));
    EXPECT_EQ(401, curl("Admin:1234", "cgiDiscover.cgi").nCode);
}

TEST_F(Web, TheMediaFormChangesTheSavedBitRate) {
    start();
    const Reply saved = curl(kAdmin, "cgiMediaSave.cgi", {"--data", "nVBitrate=2000&nVFrameRate=2&nVResolution=0&nVPort=8557"});
    EXPECT_EQ(200, saved.nCode);
    EXPECT_TRUE(has(saved, "/admin/localupdate_return.html?rnd="));
    const std::string image = board.read(SETTINGS_PARTITION);
    ASSERT_GE(image.size(), SETTINGS_RECORD_SIZE);
    SettingsRecord rec;
    settings_deserialize_record(std::span<const std::uint8_t, SETTINGS_RECORD_SIZE>(reinterpret_cast<const std::uint8_t*>(image.data()),
                                                                                    SETTINGS_RECORD_SIZE),
                                rec);
    EXPECT_EQ(2000, rec.media.nVBitrate);

    // The setting survives a restart.
    m_doccam.reset();
    start();
    EXPECT_TRUE(has(curl(kUser, "cgiMedia.cgi"), "<media name=\"hnVBitrate\" value=\"2000\"/>"));
    EXPECT_TRUE(has(curl(kUser, "cgiApiVBRate.cgi"), "<Bitrate>2000</Bitrate>"));
}

// The RTSP port is never the HTTP server's: both setters keep the port they had, and after a
// restart the web login works and RTSP answers on the kept port. A port stored before that clashes
// is not used: RTSP starts on 8557, and the console says why once.
TEST_F(Web, TheRtspPortIsNeverTheWebServersPort) {
    const auto rtsp_options = [this](unsigned nPort) {
        const std::string szUrl = "rtsp://" + board.address() + ":" + std::to_string(nPort) + "/rtpvideo1.sdp";
        RunResult r;
        DoccamProcess::wait_for([&] {
            r = run({"curl", "-s", "-S", "-i", "--max-time", "5", szUrl}, 10);
            return r.nExit == 0;
        }, 30s);
        return r.szOutput;
    };
    const std::string kOk = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    start();
    const std::string szWeb = std::to_string(m_nPort);
    const unsigned nKept = free_tcp_port(board.address());
    ASSERT_NE(0u, nKept);
    const std::string szKept = "<Port>" + std::to_string(nKept) + "</Port>";
    EXPECT_TRUE(has(curl(kAdmin, "cgiApiVPort.cgi?" + std::to_string(nKept)), szKept));
    const Reply api = curl(kAdmin, "cgiApiVPort.cgi?" + szWeb);
    EXPECT_EQ(200, api.nCode);
    EXPECT_TRUE(has(api, szKept)) << api.szBody;
    const Reply form = curl(kAdmin, "cgiMediaSave.cgi", {"--data", "nVBitrate=5000&nVFrameRate=2&nVResolution=0&nVPort=" + szWeb});
    EXPECT_EQ(200, form.nCode);
    EXPECT_TRUE(has(form, "/admin/localupdate_return.html?rnd="));
    EXPECT_TRUE(has(curl(kUser, "cgiMedia.cgi"), "<media name=\"hnVPort\" value=\"" + std::to_string(nKept) + "\"/>"));

    m_doccam.reset();
    start();
    EXPECT_EQ(0u, rtsp_options(nKept).find(kOk)) << m_doccam->console();
    EXPECT_TRUE(has(curl(kAdmin, "cgiApiVPort.cgi"), szKept));

    // A clashing port stored by an earlier firmware.
    m_doccam.reset();
    ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, 0));
    settings_load_defaults();
    settings_load();
    settings_set_v_port(static_cast<std::uint16_t>(m_nPort));
    ASSERT_EQ(0, settings_save());
    oballoc_exit();
    start();
    const std::string szWhy = "[/dev/mtd5] stored RTSP port " + szWeb + " is the web server's port, the default 8557 used\r\n";
    EXPECT_EQ(0u, rtsp_options(8557).find(kOk)) << m_doccam->console();
    EXPECT_TRUE(has(curl(kAdmin, "cgiApiVPort.cgi"), "<Port>8557</Port>"));
    EXPECT_EQ(1u, count_in(m_doccam->console(), szWhy)) << m_doccam->console();
    m_doccam.reset();
    start();
    EXPECT_EQ(0u, count_in(m_doccam->console(), "stored RTSP port")) << "said once";
}

// No Save leaves the device out of reach, not even a user's: Wi-Fi and network values the
// daemons refuse are not stored, and after a restart the access point's file and wlan0's address
// are as before; values that fit are in force after the next restart.
TEST_F(Web, NoSaveLeavesTheAccessPointOrItsAddressBroken) {
    const std::string kConf = "/tmp/hostapd.v2.ol_r8.a8.10.conf";
    restart_to_dhcp();
    const std::string conf = board.read(kConf);
    const std::string kWlan0 = "/sbin/ifconfig wlan0 192.168.1.1 netmask 255.255.255.0 up > /dev/null";
    ASSERT_EQ(1u, count_in(board.transcript(), kWlan0)) << board.transcript();

    save_as_user("cgiWirelessSave.cgi", "szDevName=Cam&nWPSMode=1&nWirelessMode=0&nFrequency=0&szEss2_4G=&nWirelessCh2_4G=0"
                                        "&nEnc=2&szPriComKey=1234567&szEss_CM=&nEnc_CM=3&szPriComKey_CM=1234567");
    save_as_user("cgiNetConSave.cgi", "szNetMas=255.255.255.0&nDhcpEnable=1&szDhcpAdd01=192.168.1.101"
                                      "&szDhcpAdd02=192.168.1.131&szIpAdd=300.1.1.1");
    // Fields missing altogether, as a careless page would post them.
    save_as_user("cgiWirelessSave.cgi", "szDevName=Cam&nEnc=3");
    save_as_user("cgiNetConSave.cgi", "szIpAdd=10.0.0.1");
    restart_to_dhcp();
    EXPECT_EQ(conf, board.read(kConf));
    EXPECT_EQ(1u, count_in(board.transcript(), kWlan0)) << board.transcript();
    EXPECT_EQ(1u, count_in(board.transcript(), "/sbin/route add -net 0.0.0.0 netmask 0.0.0.0 gw 192.168.1.1 dev wlan0"));

    save_as_user("cgiWirelessSave.cgi", "szDevName=Cam&nWPSMode=1&nWirelessMode=0&nFrequency=0&szEss2_4G=Classroom+3"
                                        "&nWirelessCh2_4G=11&nEnc=2&szPriComKey=8chars%21%21&szEss_CM=Office&nEnc_CM=0");
    save_as_user("cgiNetConSave.cgi", "szNetMas=255.255.255.0&nDhcpEnable=1&szDhcpAdd01=10.0.0.50&szDhcpAdd02=10.0.0.80"
                                      "&szIpAdd=10.0.0.1");
    restart_to_dhcp();
    const std::string now = board.read(kConf);
    for (const char* szLine : {"\nssid=Classroom 3\n", "\nchannel=11\n", "\nwpa_passphrase=8chars!!\n"})
        EXPECT_NE(std::string::npos, now.find(szLine)) << szLine << "\n" << now;
    EXPECT_EQ(1u, count_in(board.transcript(), "/sbin/ifconfig wlan0 10.0.0.1 netmask 255.255.255.0 up > /dev/null"))
        << board.transcript();
    EXPECT_EQ(1u, count_in(board.transcript(), "/sbin/route add -net 0.0.0.0 netmask 0.0.0.0 gw 10.0.0.1 dev wlan0"));
    EXPECT_NE(std::string::npos, board.read("/tmp/dhcp.ini").find("start\t\t10.0.0.50\nend\t\t10.0.0.80\n"));
}

namespace {

// The network a DHCP client gets after a network Save and a restart, read the way the server
// reads dhcp.ini (inet_aton: a leading 0 means octal) beside wlan0's address and netmask from the
// start-up's ifconfig line: every client can reach the device when the pool's ends and the
// device's address share one subnet under the subnet option, and the pool lies in wlan0's subnet,
// each of them a host address there (neither the subnet's network nor its broadcast address).
::testing::AssertionResult clients_reach_device(const std::string& szDhcpIni, const std::string& szTranscript,
                                                const std::string& szIp) {
    const auto aton = [](const std::string& sz, std::uint32_t& out) {
        in_addr a{};
        if (::inet_aton(sz.c_str(), &a) == 0) return false;
        out = ntohl(a.s_addr);
        return true;
    };
    const auto dotted = [](std::uint32_t n) {
        in_addr a{};
        a.s_addr = htonl(n);
        return std::string(::inet_ntoa(a));
    };
    std::uint32_t nStart = 0, nEnd = 0, nSubnet = 0, nIp = 0, nMask = 0;
    int nFound = 0;
    for (const std::string& line : lines_of(szDhcpIni)) {
        std::istringstream in(line);
        std::string szKey, szValue, szOption;
        in >> szKey >> szValue;
        if (szKey == "start") nFound += aton(szValue, nStart) ? 1 : 0;
        if (szKey == "end") nFound += aton(szValue, nEnd) ? 1 : 0;
        if (szKey == "option" && szValue == "subnet" && in >> szOption) nFound += aton(szOption, nSubnet) ? 1 : 0;
    }
    if (nFound != 3) return ::testing::AssertionFailure() << "dhcp.ini without start, end and subnet:\n" << szDhcpIni;
    for (const std::string& line : lines_of(szTranscript)) {
        std::istringstream in(line);
        std::string szCmd, szIf, szAddr, szWord, szMaskText;
        if (in >> szCmd >> szIf >> szAddr >> szWord >> szMaskText && szCmd == "/sbin/ifconfig" && szIf == "wlan0" &&
            szAddr == szIp && szWord == "netmask")
            aton(szMaskText, nMask);
    }
    if (!aton(szIp, nIp) || nMask == 0)
        return ::testing::AssertionFailure() << "no ifconfig line for " << szIp << ":\n" << szTranscript;
    for (const std::uint32_t nMaskOf : {nSubnet, nMask}) {
        if ((nStart & nMaskOf) != (nIp & nMaskOf) || (nEnd & nMaskOf) != (nIp & nMaskOf))
            return ::testing::AssertionFailure() << "the pool and " << szIp << " apart under " << std::hex << nMaskOf << ":\n"
                                                 << szDhcpIni;
        for (const std::uint32_t nAddr : {nIp, nStart, nEnd}) {
            if ((nAddr & ~nMaskOf) == 0 || (nAddr & ~nMaskOf) == ~nMaskOf)
                return ::testing::AssertionFailure() << dotted(nAddr) << " is no host address under " << dotted(nMaskOf)
                                                     << ":\n" << szDhcpIni;
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// The network Saves a user may post: a /8 network whose pool lies outside the device's /24 is
// served under its own netmask, and a pool written with leading zeros, which the DHCP server
// would read as other addresses, is refused; the page shows what the rule judged.
TEST_F(Web, EveryDhcpClientReachesTheDeviceAfterANetworkSave) {
    start();
    save_as_user("cgiNetConSave.cgi", "szIpAdd=10.1.16.1&szNetMas=255.255.240.0&nDhcpEnable=1&szDhcpAdd01=10.1.016.100"
                                      "&szDhcpAdd02=10.1.016.200");
    EXPECT_TRUE(has(curl(kUser, "cgiNetCon.cgi"), "<lan name=\"szDhcpAdd01\" value=\"192.168.1.101\"/>"));
    restart_to_dhcp();
    EXPECT_TRUE(clients_reach_device(board.read("/tmp/dhcp.ini"), board.transcript(), "192.168.1.1"));

    save_as_user("cgiNetConSave.cgi", "szIpAdd=10.1.2.3&szNetMas=255.0.0.0&nDhcpEnable=1&szDhcpAdd01=10.1.5.100"
                                      "&szDhcpAdd02=10.1.5.200");
    restart_to_dhcp();
    EXPECT_EQ(1u, count_in(board.transcript(), "/sbin/ifconfig wlan0 10.1.2.3 netmask 255.0.0.0 up > /dev/null"))
        << board.transcript();
    const std::string ini = board.read("/tmp/dhcp.ini");
    EXPECT_NE(std::string::npos, ini.find("start\t\t10.1.5.100\nend\t\t10.1.5.200\n")) << ini;
    EXPECT_TRUE(clients_reach_device(ini, board.transcript(), "10.1.2.3"));
    EXPECT_EQ(0u, count_in(m_doccam->console(), "[/dev/mtd5] stored")) << "the Save left nothing to repair";
    EXPECT_TRUE(has(curl(kUser, "cgiNetCon.cgi"), "<lan name=\"szIpAdd\" value=\"10.1.2.3\"/>"));
}

// A record saved before the network Save set the clients' subnet: a device at 10.1.2.255 under
// 255.255.0.0 with the old default subnet 255.255.255.0, under which its address is every
// client's broadcast address. It starts serving its netmask as the subnet, says so once, and its
// pages answer.
TEST_F(Web, AStoredSubnetUnderWhichTheDeviceIsTheBroadcastAddressGivesWayToTheNetmask) {
    ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, 0));
    settings_load_defaults();
    settings_set_net_mas("255.255.0.0");
    settings_set_ip_add("10.1.2.255");
    settings_set_dhcp_add01("10.1.2.100");
    settings_set_dhcp_add02("10.1.2.200");
    ASSERT_STREQ("255.255.255.0", settings_get_dhcp_subnet());
    ASSERT_EQ(0, settings_save());
    oballoc_exit();

    restart_to_dhcp();
    EXPECT_EQ(200, curl(kUser, "cgiWhoAmI.cgi").nCode);
    const std::string ini = board.read("/tmp/dhcp.ini");
    EXPECT_NE(std::string::npos, ini.find("start\t\t10.1.2.100\nend\t\t10.1.2.200\n")) << ini;
    EXPECT_NE(std::string::npos, ini.find("\noption\tsubnet\t255.255.0.0\n")) << ini;
    EXPECT_EQ(1u, count_in(board.transcript(), "/sbin/ifconfig wlan0 10.1.2.255 netmask 255.255.0.0 up > /dev/null"))
        << board.transcript();
    EXPECT_TRUE(clients_reach_device(ini, board.transcript(), "10.1.2.255"));
    const std::string console = m_doccam->console();
    EXPECT_EQ(1u, count_in(console, "[/dev/mtd5] stored DHCP subnet 255.255.255.0 is not the wlan0 netmask, the wlan0 netmask "
                                    "255.255.0.0 used\r\n"))
        << console;
    EXPECT_EQ(1u, count_in(console, "[/dev/mtd5] stored")) << console;

    restart_to_dhcp();
    EXPECT_EQ(200, curl(kUser, "cgiWhoAmI.cgi").nCode);
    EXPECT_NE(std::string::npos, board.read("/tmp/dhcp.ini").find("\noption\tsubnet\t255.255.0.0\n"));
    EXPECT_EQ(0u, count_in(m_doccam->console(), "[/dev/mtd5] stored")) << "said once";
}

// A /30 network Save: a pool that ends at the subnet's broadcast address, which the server would
// hand a client, is refused and changes nothing; the subnet's one free host address as the pool
// is stored and served after a restart.
TEST_F(Web, ANetworkSaveServesHostAddressesOnly) {
    start();
    const std::string flash = board.read(SETTINGS_PARTITION);
    const std::string page = curl(kUser, "cgiNetCon.cgi").szBody;
    ASSERT_NE(std::string::npos, page.find("<lan name=\"szIpAdd\" value=\"192.168.1.1\"/>")) << page;
    const std::string kNet = "szIpAdd=192.168.7.1&szNetMas=255.255.255.252&nDhcpEnable=1&szDhcpAdd01=192.168.7.2";
    save_as_user("cgiNetConSave.cgi", kNet + "&szDhcpAdd02=192.168.7.3");
    EXPECT_TRUE(flash == board.read(SETTINGS_PARTITION)) << "a refused Save changes nothing";
    EXPECT_EQ(page, curl(kUser, "cgiNetCon.cgi").szBody);

    save_as_user("cgiNetConSave.cgi", kNet + "&szDhcpAdd02=192.168.7.2");
    restart_to_dhcp();
    EXPECT_EQ(1u, count_in(board.transcript(), "/sbin/ifconfig wlan0 192.168.7.1 netmask 255.255.255.252 up > /dev/null"))
        << board.transcript();
    const std::string ini = board.read("/tmp/dhcp.ini");
    EXPECT_NE(std::string::npos, ini.find("start\t\t192.168.7.2\nend\t\t192.168.7.2\n")) << ini;
    EXPECT_NE(std::string::npos, ini.find("\noption\tsubnet\t255.255.255.252\n")) << ini;
    EXPECT_TRUE(clients_reach_device(ini, board.transcript(), "192.168.7.1"));
    EXPECT_EQ(0u, count_in(m_doccam->console(), "[/dev/mtd5] stored")) << "the Save left nothing to repair";
}

// A record that holds values the daemons refuse, written before these checks (or elsewhere), does
// not end the start-up in hostapd's wait for a reset: the defaults take their place, once.
TEST_F(Web, StoredWifiValuesTheDaemonsRefuseGetTheirDefaultsAtStart) {
    start();
    m_doccam.reset();
    std::string image = board.read(SETTINGS_PARTITION);
    ASSERT_GE(image.size(), SETTINGS_IMAGE_READ_SIZE);
    auto* p = reinterpret_cast<std::uint8_t*>(image.data());
    SettingsRecord rec;
    settings_deserialize_record(std::span<const std::uint8_t, SETTINGS_RECORD_SIZE>(p, SETTINGS_RECORD_SIZE), rec);
    rec.apWifi.nWirelessCh2_4G = 200;
    rec.apWifi.szPriComKey.fill(0);
    std::memcpy(rec.apWifi.szPriComKey.data(), "1234567", 7);
    settings_serialize_record(rec, std::span<std::uint8_t, SETTINGS_RECORD_SIZE>(p, SETTINGS_RECORD_SIZE));
    const std::uint32_t crc = crc32(SETTINGS_CRC_SEED, p, SETTINGS_RECORD_SIZE);
    for (int i = 0; i < 4; ++i) p[SETTINGS_IMAGE_CRC_OFFSET + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    board.write(SETTINGS_PARTITION, image);
    board.write("/tmp/hostapd.v2.ol_r8.a8.10.conf", "");
    board.write("/var/log/commands.log", "");

    start();
    const std::string kChannel = "[/dev/mtd5] stored 2.4 GHz channel 200 is not a channel of the country class (1 to 11), "
                                 "the default 6 used\r\n";
    const std::string kPassphrase = "[/dev/mtd5] stored access point's WPA passphrase is shorter than 8 characters, the default used\r\n";
    const std::string console = m_doccam->console();
    EXPECT_EQ(1u, count_in(console, kChannel)) << console;
    EXPECT_EQ(1u, count_in(console, kPassphrase)) << console;
    EXPECT_EQ(std::string::npos, console.find("HostAp error"));
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(board.transcript(), "/usr/sbin/udhcpd") > 0; }, 30s));
    const std::string conf = board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf");
    EXPECT_NE(std::string::npos, conf.find("\nchannel=6\n")) << conf;
    EXPECT_NE(std::string::npos, conf.find("\nwpa_passphrase=knownpassphr\n")) << conf;
    m_doccam.reset();
    start();
    EXPECT_EQ(0u, count_in(m_doccam->console(), "[/dev/mtd5] stored")) << "said once";
}

// A password that does not fit its 16 bytes is not stored, so nobody is locked out: after a
// restart the old one logs in through the HTTP server; passwords that fit, in any bytes, log in.
TEST_F(Web, APasswordThatDoesNotFitLeavesTheOldOneInForce) {
    const std::string kSixCjk = "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81";  // 18 bytes
    const std::string k28(28, 'L');
    const auto set_admin = [this](const std::string& szAccount, const std::string& szPassword) {
        const Reply r = curl(szAccount, "cgiAdmSetSave.cgi", {"--data-urlencode", "szAdmPas=" + szPassword});
        EXPECT_TRUE(has(r, "/admin/localupdate_return.html?rnd=")) << r.nCode << " " << r.szBody;
    };
    const auto login = [this](const std::string& szPassword) { return curl("Admin:" + szPassword, "cgiWhoAmI.cgi").nCode; };
    start();
    set_admin(kAdmin, kSixCjk);
    set_admin(kAdmin, k28);
    m_doccam.reset();
    start();
    EXPECT_EQ(200, login("4321"));
    for (const std::string& sz : {kSixCjk, kSixCjk.substr(0, 15), kSixCjk.substr(0, 16), k28, k28.substr(0, 16)})
        EXPECT_EQ(401, login(sz)) << sz.size() << " bytes";

    const std::string k16(16, 'A');
    const std::string kFiveCjkAndOne = kSixCjk.substr(0, 15) + "!";  // 16 bytes, six characters
    set_admin(kAdmin, k16);
    m_doccam.reset();
    start("Admin:" + k16);
    EXPECT_EQ(401, login("4321"));
    set_admin("Admin:" + k16, kFiveCjkAndOne);
    m_doccam.reset();
    start("Admin:" + kFiveCjkAndOne);
    EXPECT_EQ(401, login(k16));
}

TEST_F(Web, ASaveTheFlashRefusesIsNoSuccess) {
    start();
    ASSERT_TRUE(has(curl(kAdmin, "cgiMediaSave.cgi", {"--data", "nVBitrate=3000&nVFrameRate=2&nVResolution=0&nVPort=8557"}),
                    "/admin/localupdate_return.html?rnd="));
    m_doccam.reset();
    // The flash's erase now fails wherever the settings go.
    board.configure("mtd5.erase_fail = 0\nmtd5.erase_fail = 1");
    start();
    const Reply failed = curl(kAdmin, "cgiMediaSave.cgi", {"--data", "nVBitrate=2000&nVFrameRate=2&nVResolution=0&nVPort=8557"});
    EXPECT_EQ(500, failed.nCode);
    EXPECT_EQ("Settings not saved: flash erase failed\n", failed.szBody);
    const Reply api = curl(kAdmin, "cgiApiVBRate.cgi?1000");
    EXPECT_EQ(500, api.nCode);
    EXPECT_TRUE(has(curl(kUser, "cgiMedia.cgi"), "<media name=\"hnVBitrate\" value=\"3000\"/>"));
    const std::string console = m_doccam->console();
    EXPECT_EQ(1u, count_in(console, "cgiMediaSave.cgi: settings not saved, flash erase failed\r\n")) << console;
    EXPECT_EQ(1u, count_in(console, "cgiApiVBRate.cgi: settings not saved, flash erase failed\r\n")) << console;

    m_doccam.reset();
    start();
    EXPECT_TRUE(has(curl(kUser, "cgiMedia.cgi"), "<media name=\"hnVBitrate\" value=\"3000\"/>"));
}

TEST_F(Web, TheRebootCountdownReachesTheWaitForReset) {
    start();
    // The back-end finishes the request without a word; lighttpd reports the empty answer as 500.
    EXPECT_EQ(500, curl(kAdmin, "cgiReboot.cgi").nCode);
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return m_doccam->console().find("WDT_REBOOT sleep") != std::string::npos; }, 30s))
        << m_doccam->console();
    const std::string console = m_doccam->console();
    EXPECT_NE(std::string::npos, console.find("Web Reboot\r\n"));
    EXPECT_LT(console.find("Web Reboot\r\n"), console.find("WDT_REBOOT sleep"));
    EXPECT_TRUE(m_doccam->running()) << "it waits for the board to be reset";
}

TEST_F(Web, FirmwareImagesAreInstalledOrRefused) {
    start();
    const auto valid = make_image(bytes(1500000, 7));
    const std::string erased = partition();

    // Refused images leave the partition as it was.
    auto badMagic = valid;
    badMagic[0] ^= 1;
    auto badHeaderCrc = valid;
    badHeaderCrc[4] ^= 1;
    auto badDataCrc = valid;
    badDataCrc[UPGRADE_HEADER_SIZE + 100] ^= 1;
    const auto badType = make_image(bytes(100000, 3), 2);
    const auto badName = make_image(bytes(100000, 3), 5, "kmt-353p");
    const std::vector<std::uint8_t> truncated(valid.begin(), valid.end() - 1000);
    const auto tooLarge = make_image(bytes(kPartition, 5));
    struct Case {
        const char* szName;
        const std::vector<std::uint8_t>& image;
        const char* szConsole;
    };
    const Case cases[] = {
        {"magic", badMagic, "Header Magic Error"},       {"header crc", badHeaderCrc, "Header CRC Error"},
        {"data crc", badDataCrc, "CRC incorrect"},       {"type", badType, "Type invalid"},
        {"name", badName, "Product invalid"},            {"truncated", truncated, "Img is verified error"},
        {"too large", tooLarge, "Img too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        const Reply r = upload(kAdmin, c.image);
        EXPECT_EQ(200, r.nCode);
        EXPECT_TRUE(has(r, "/admin/localupdate_return.html?rnd="));
        EXPECT_TRUE(DoccamProcess::wait_for([&] { return m_doccam->console().find(c.szConsole) != std::string::npos; }, 5s));
        EXPECT_EQ(erased, partition());
    }
    EXPECT_TRUE(has(curl(kUser, "cgiReadStatus.cgi"), "/2003/")) << "the web word of the status text";

    // A user may not install anything.
    EXPECT_TRUE(has(upload(kUser, valid), "/admin/reset_main.html"));
    EXPECT_EQ(erased, partition());

    // The administrator's valid image lands, padded with 0xFF, under the write protection.
    const Reply ok = upload(kAdmin, valid);
    EXPECT_TRUE(has(ok, "/admin/localupdate_return.html?rnd="));
    expect_installed(valid);
    EXPECT_NE(std::string::npos, m_doccam->console().find("Img file content is verified ok\r\n"));
    EXPECT_EQ("0 1 ", board.read("/sys/devices/virtual/davinci_display/ch0/nandwp"));
    EXPECT_FALSE(std::filesystem::exists(board.path("/tmp/upload.img")));

    // A header that declares no data passes every header test but leaves nothing to boot: it is
    // refused and the installed firmware stays, byte for byte. The next valid image lands.
    const std::string installed = partition();
    const Reply empty = upload(kAdmin, make_image({}));
    EXPECT_TRUE(has(empty, "/admin/localupdate_return.html?rnd="));
    EXPECT_TRUE(DoccamProcess::wait_for(
        [&] { return m_doccam->console().find("Img is verified error, ignored, [72]\r\n") != std::string::npos; }, 5s));
    EXPECT_EQ(installed, partition());
    const auto next = make_image(bytes(200000, 11), 1);
    EXPECT_TRUE(has(upload(kAdmin, next), "/admin/localupdate_return.html?rnd="));
    expect_installed(next);
    EXPECT_EQ(2u, count_in(m_doccam->console(), "Img file content is verified ok\r\n"));
    EXPECT_TRUE(m_doccam->running());
}

TEST_F(Web, EveryXmlPageIsWellFormed) {
    if (run({"xmllint", "--version"}, 10).nExit != 0) GTEST_SKIP() << "no xmllint";
    start();
    // Values that XML would choke on, unescaped.
    const Reply saved = curl(kAdmin, "cgiWirelessSave.cgi",
                             {"--data", "szDevName=%22Cam%22+%3C1%3E+%26+it%27s&nWPSMode=1&nWirelessMode=0&nFrequency=0"
                                        "&szEss2_4G=a%3Cb&nWirelessCh2_4G=6&nEnc=3&szPriComKey=x%26y%22z&szEss_CM=c%3Ed"
                                        "&nEnc_CM=3&szPriComKey_CM=p%27q"});
    ASSERT_TRUE(has(saved, "localupdate_return"));
    // The camera replies (numeric tags, no root) are lines for the browser application, not documents.
    const char* pages[] = {"cgiWireless.cgi", "cgiNetCon.cgi",    "cgiMedia.cgi",        "cgiAdmSet.cgi",     "cgiWhoAmI.cgi",
                           "cgiReadStatus.cgi", "cgiHidden.cgi",  "cgiHidden2.cgi",      "cgiDf.cgi?a%3Cb",   "cgiV4lCtl.cgi",
                           "cgiDiscover.cgi", "cgiApiVSize.cgi", "cgiApiVFRate.cgi",    "cgiApiVBRate.cgi",  "cgiApiVPort.cgi"};
    for (const char* szAccount : {kAdmin, kUser}) {
        for (const char* szPage : pages) {
            SCOPED_TRACE(std::string(szPage) + " as " + szAccount);
            const Reply r = curl(szAccount, szPage);
            ASSERT_EQ(200, r.nCode);
            const std::string file = board.root() + "/page.xml";
            std::ofstream(file) << r.szBody;
            const RunResult lint = run({"xmllint", "--noout", file}, 20);
            EXPECT_EQ(0, lint.nExit) << lint.szOutput << r.szBody;
        }
    }
    EXPECT_TRUE(has(curl(kUser, "cgiWireless.cgi"), "value=\"&quot;Cam&quot; &lt;1&gt; &amp; it&apos;s\""));
}

// The README's firmware image and upload command, run as written with this board's address,
// port and password.
TEST_F(Web, TheReadmeImageAndUploadCommand) {
    if (run({"python3", "-c", "pass"}, 10).nExit != 0) GTEST_SKIP() << "no python3";
    const std::string readme = read_text_file(test_source_dir() + "/README.md");
    const auto product = readme.find("b'kmt-352p'");
    ASSERT_NE(std::string::npos, product);
    const std::string open = "python3 - <<'EOF'\n";
    const auto b = readme.rfind(open, product);
    const auto e = readme.find("\nEOF\n", product);
    ASSERT_NE(std::string::npos, b);
    ASSERT_NE(std::string::npos, e);
    const std::string image = board.root() + "/fw.img";
    std::string script = readme.substr(b + open.size(), e - b - open.size() + 1);
    const auto name = script.find("'fw.img'");
    ASSERT_NE(std::string::npos, name);
    script.replace(name + 1, 6, image);
    std::ofstream(board.root() + "/image.py") << script;
    ASSERT_EQ(0, run({"python3", board.root() + "/image.py"}, 30).nExit);

    const auto c = readme.find("curl --digest -u Admin:PASSWORD -F file=@fw.img ", e);
    ASSERT_NE(std::string::npos, c);
    std::vector<std::string> args;
    const std::string line = readme.substr(c, readme.find('\n', c) - c);
    for (std::size_t p = 0; p < line.size();) {
        const auto q = std::min(line.find(' ', p), line.size());
        std::string word = line.substr(p, q - p);
        if (word == "Admin:PASSWORD") word = kAdmin;
        if (word == "file=@fw.img") word = "file=@" + image;
        if (const auto at = word.find("127.0.0.1:8080"); at != std::string::npos)
            word.replace(at, 14, board.address() + ":" + std::to_string(m_nPort));
        args.push_back(word);
        p = q + 1;
    }
    start();
    const RunResult r = run(args, 60);
    EXPECT_EQ(0, r.nExit) << r.szOutput;
    const std::string written = read_text_file(image);
    ASSERT_EQ(72u + (1u << 20), written.size());
    EXPECT_EQ(written, partition().substr(0, written.size())) << m_doccam->console();
}

// Other programs hold the HTTP port on the board's address and the back-end's socket when doccam
// starts: both are tried again once a second, each says so once, and the web is back once they
// free, with no zombie left behind.
TEST_F(Web, TheWebComesBackWhenItsPortAndSocketFree) {
    const int httpBlocker = hold_port();
    ASSERT_GE(httpBlocker, 0);
    const std::string szSocket = plat_httpd_backend_socket(8000);
    const int fcgiBlocker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strncpy(u.sun_path, szSocket.c_str(), sizeof u.sun_path - 1);
    ASSERT_EQ(0, ::bind(fcgiBlocker, reinterpret_cast<const sockaddr*>(&u), sizeof u));
    ASSERT_EQ(0, ::listen(fcgiBlocker, 4));

    m_doccam = std::make_unique<DoccamProcess>(board.root());
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(board.transcript(), "@lighttpd exit pid=") >= 3; }, 60s))
        << m_doccam->console();
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] { return m_doccam->console().find("Web FastCGI socket not open (Address already in use)") != std::string::npos; }, 30s));

    ::close(fcgiBlocker);
    const auto tSocketFree = std::chrono::steady_clock::now();
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return m_doccam->console().find("Web FastCGI socket open\r\n") != std::string::npos; }, 30s));
    const auto tSocketOpen = std::chrono::steady_clock::now();
    ::close(httpBlocker);
    const auto tPortFree = std::chrono::steady_clock::now();
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return curl(kAdmin, "cgiWhoAmI.cgi").nCode == 200; }, 30s));
    const auto tWeb = std::chrono::steady_clock::now();

    // The watch says so at its next look.
    const std::string up = "HTTP server up at http://" + board.address() + ":" + std::to_string(m_nPort) + "/\r\n";
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return m_doccam->console().find(up) != std::string::npos; }, 10s));
    const std::string console = m_doccam->console();
    EXPECT_EQ(1u, count_in(console, "HTTP server ended (")) << console;
    EXPECT_EQ(1u, count_in(console, up)) << console;
    EXPECT_EQ(1u, count_in(console, "Web FastCGI socket not open (")) << console;
    EXPECT_EQ(1u, count_in(console, "Web FastCGI socket open\r\n")) << console;
    EXPECT_EQ(0, zombies_of(doccam_pid()));
    const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("web back after its port freed: %lld ms; FastCGI socket open after it freed: %lld ms; %zu server starts\n",
                ms(tWeb - tPortFree), ms(tSocketOpen - tSocketFree), count_in(board.transcript(), "@lighttpd start pid="));
}

// The port held when doccam starts, freed, and held again while it runs: lighttpd's own bind
// error reaches the console once per outage, and its log holds every retry's line.
TEST_F(Web, TheServersBindErrorShowsOncePerOutageAndEveryRetryIsLogged) {
    constexpr const char* kBindError = "can't bind to socket";
    const auto failedStarts = [&] { return count_in(board.transcript(), " status 255\n"); };
    const std::string up = "HTTP server up at http://" + board.address() + ":" + std::to_string(m_nPort) + "/\r\n";
    int blocker = hold_port();
    ASSERT_GE(blocker, 0);
    m_doccam = std::make_unique<DoccamProcess>(board.root());
    std::size_t anShown[2] = {};
    std::size_t anFailed[2] = {};
    for (int nOutage = 0; nOutage < 2; ++nOutage) {
        SCOPED_TRACE(nOutage);
        const std::size_t nFailedBefore = failedStarts();
        const std::size_t nShownBefore = count_in(m_doccam->console(), kBindError);
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return failedStarts() >= nFailedBefore + 4; }, 60s))
            << m_doccam->console() << board.transcript();
        anShown[nOutage] = count_in(m_doccam->console(), kBindError) - nShownBefore;
        ::close(blocker);
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(m_doccam->console(), up) > std::size_t(nOutage); }, 30s))
            << m_doccam->console();
        ASSERT_EQ(200, curl(kAdmin, "cgiWhoAmI.cgi").nCode);
        anFailed[nOutage] = failedStarts() - nFailedBefore;
        EXPECT_EQ(1u, anShown[nOutage]) << m_doccam->console();
        EXPECT_EQ(1u, count_in(m_doccam->console(), kBindError) - nShownBefore) << "none shown after the port freed";
        if (nOutage == 1) break;

        // The serving server killed, and its port taken before the watch starts it again (a
        // server the watch started first is killed in turn).
        blocker = -1;
        for (int nTry = 0; nTry < 10 && blocker < 0; ++nTry) {
            const pid_t server = server_pid();
            ::kill(server, SIGKILL);
            const auto tEnd = std::chrono::steady_clock::now() + 10s;
            while ((blocker = hold_port()) < 0 && !gone(server) && std::chrono::steady_clock::now() < tEnd)
                std::this_thread::sleep_for(1ms);
            if (blocker < 0) blocker = hold_port();
        }
        ASSERT_GE(blocker, 0);
    }
    const std::string log = board.read("/var/log/lighttpd.log");
    EXPECT_EQ(failedStarts(), count_in(log, kBindError)) << log;
    std::printf("lighttpd's bind error on the console: %zu of %zu failed starts in the first outage, %zu of %zu in the "
                "second; %zu lines in its log\n",
                anShown[0], anFailed[0], anShown[1], anFailed[1], count_in(log, kBindError));
}

// SIGINT and SIGTERM end doccam in order: its HTTP server is stopped, and the stop is in the
// transcript; nothing saved changes.
TEST_F(Web, SigintAndSigtermStopInOrder) {
    for (const int nSignal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(nSignal);
        start();
        const pid_t server = server_pid();
        const pid_t doccam = doccam_pid();
        ASSERT_GT(doccam, 1);
        const std::string settings = board.read(SETTINGS_PARTITION);
        const std::string firmware = partition();
        ::kill(doccam, nSignal);
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return !m_doccam->running(); }, 20s));
        const int status = m_doccam->stop();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == nSignal) << status;
        EXPECT_TRUE(gone(server));
        const std::string t = board.transcript();
        EXPECT_NE(std::string::npos, t.find("@lighttpd stop pid=" + std::to_string(server) + "\n")) << t;
        EXPECT_EQ(settings, board.read(SETTINGS_PARTITION));
        EXPECT_EQ(firmware, partition());
        m_doccam.reset();
    }
}

// More half-open requests than the server's connection limit (a request head without its end, then
// nothing): the server holds no more connections than its limit, drops each once it has been idle,
// and logged-in requests are answered all the same.
TEST_F(Web, HalfOpenRequestsDoNotStallLogins) {
    if (!descriptors_for_the_server()) GTEST_SKIP() << "the descriptor hard limit is below the server's " << WEB_HTTP_MAX_FDS;
    start();
    const pid_t server = server_pid();
    const auto sockets = [server] { return server_sockets(server); };
    const int nBase = sockets();
    constexpr int kHeld = WEB_HTTP_MAX_CONNECTIONS + 8;
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
        const int fd = connect_to_server();
        ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
        const std::string head = "GET /cgi-bin/admin/cgiWhoAmI.cgi HTTP/1.1\r\nHost: board\r\n";
        ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), MSG_NOSIGNAL));
        held.push_back(fd);
    }
    std::atomic<bool> bDone{false};
    std::atomic<int> nMost{0};
    std::thread watch([&] {
        while (!bDone) {
            nMost = std::max(nMost.load(), sockets() - nBase);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    int nAnswered = 0;
    for (int i = 0; i < 5; ++i) nAnswered += curl(kAdmin, "cgiWhoAmI.cgi").nCode == 200 ? 1 : 0;
    const auto tLogins = std::chrono::steady_clock::now() - t0;
    bDone = true;
    watch.join();
    EXPECT_EQ(5, nAnswered);
    // Its clients, and the back-end's connection of the login it serves.
    EXPECT_LE(nMost.load(), WEB_HTTP_MAX_CONNECTIONS + 1);
    EXPECT_GE(nMost.load(), WEB_HTTP_MAX_CONNECTIONS) << "the server took as many as it may";

    int nClosed = 0;
    for (const int fd : held) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 60000) == 1 && ::recv(fd, &c, 1, 0) <= 0) ++nClosed;
        ::close(fd);
    }
    EXPECT_EQ(kHeld, nClosed) << "every half-open request is dropped by the server";
    std::printf("%d half-open requests held: 5 logins answered in %lld ms, at most %d connections held\n", kHeld,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tLogins).count()), nMost.load());
}

// Half-open requests that send a header byte a second, so that they are never idle long enough
// to be dropped, twice as many as the server's connection limit once was and all from one
// address: the server holds every one of them, and logins from another address are answered all
// the same.
TEST_F(Web, TricklingHalfOpenRequestsDoNotLockOutLogins) {
    if (!descriptors_for_the_server()) GTEST_SKIP() << "the descriptor hard limit is below the server's " << WEB_HTTP_MAX_FDS;
    constexpr int kTrickling = 1024;
    constexpr const char* kFloodFrom = "127.89.0.1";
    constexpr const char* kLoginFrom = "127.90.0.1";
    start();
    const pid_t server = server_pid();
    const std::string head = "GET /cgi-bin/admin/cgiWhoAmI.cgi HTTP/1.1\r\nHost: board\r\n";
    std::vector<int> held;
    const auto closeAll = [&held] {
        for (const int fd : held) ::close(fd);
    };
    for (int i = 0; i < kTrickling; ++i) {
        const int fd = connect_to_server(kFloodFrom);
        if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            closeAll();
            FAIL() << "connection " << i << ": " << std::strerror(errno);
        }
        held.push_back(fd);
    }
    // A header line, one byte a second on each connection, spread over the second.
    std::atomic<bool> bDone{false};
    std::thread trickle([&] {
        constexpr std::string_view kLine = "X-a: b\r\n";
        constexpr std::size_t kSlices = 10;
        for (std::size_t n = 0; !bDone; ++n) {
            for (std::size_t i = n % kSlices; i < held.size(); i += kSlices)
                ::send(held[i], &kLine[(n / kSlices) % kLine.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(1000ms / kSlices);
        }
    });
    // A connection the server let go reads its end (or an answer).
    const auto dropped = [&held] {
        int n = 0;
        for (const int fd : held) {
            pollfd p{fd, POLLIN, 0};
            n += ::poll(&p, 1, 0) == 1 ? 1 : 0;
        }
        return n;
    };
    // Past the idle limit, none is dropped, and the server has taken them all.
    std::this_thread::sleep_for(std::chrono::seconds(WEB_HTTP_MAX_READ_IDLE + 3));
    EXPECT_EQ(0, dropped());
    EXPECT_GE(server_sockets(server), kTrickling);
    // The limit is a generous guard against a hang; one login not answered is enough to fail.
    int nAnswered = 0;
    for (int i = 0; i < 5; ++i) {
        const Reply r = curl(kAdmin, "cgiWhoAmI.cgi", {"--interface", kLoginFrom, "--max-time", "15"});
        if (r.nCode != 200 || !has(r, "<admin name=\"hAdminUser\" value=\"1\"/>")) break;
        ++nAnswered;
    }
    EXPECT_EQ(5, nAnswered);
    EXPECT_EQ(0, dropped()) << "the connections were held throughout";
    bDone = true;
    trickle.join();
    closeAll();
}

TEST_F(Web, TheServerEndsWithDoccam) {
    start();
    const pid_t first = server_pid();
    ASSERT_GT(first, 0);
    m_doccam->stop();
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return gone(first); }, 5s));

    // Killed outright, doccam still takes its server along.
    start();
    const pid_t second = server_pid();
    ASSERT_NE(first, second);
    const std::string stat = read_text_file("/proc/" + std::to_string(second) + "/stat");
    const pid_t doccam = std::atoi(stat.c_str() + stat.rfind(')') + 4);
    ASSERT_GT(doccam, 1);
    ::kill(doccam, SIGKILL);
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return gone(second); }, 5s));
    m_doccam->stop();
}

}  // namespace
