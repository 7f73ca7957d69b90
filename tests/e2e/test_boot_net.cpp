// Start-up of the real binary from stored settings: the network bring-up as the transcript of
// shell commands shows it, the daemon files it leaves under the board root, and a restart.
#include "doccam_process.h"
#include "oballoc.h"
#include "settings.h"
#include "test_board.h"

#include "board.h"
#include "crc32.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kSecrets = "wifi.passphrase = knownpassphr\nwps.ap_pin = 12345670\nwifi.wep_key = 0A1B2C3D4E\n"
                                 "user.admin.password = 4321\nuser.quarno.password = abcdef\n";
const std::string kMod = "/sbin/insmod /lib/modules/2.6.37_DM385_IPNC_3.50.00/updates/";
const std::string kUdhcpd = "/usr/sbin/udhcpd -f /tmp/dhcp.ini > /tmp/dhcp.log &";
const std::string kLastClientRoute = "/sbin/route add -net 239.1.1.1 netmask 255.255.255.255 wlan0";

std::vector<std::string> ap_sequence(const std::string& szConf) {
    return {
        "/sbin/ifconfig eth0 192.168.66.148 hw ether 02:5C:3E:41:7A:90 up > /dev/null",
        "/sbin/ifconfig lo 127.0.0.1 up > /dev/null",
        kMod + "compat/compat.ko",
        kMod + "net/wireless/cfg80211.ko",
        kMod + "net/mac80211/mac80211.ko",
        kMod + "drivers/net/wireless/ti/wlcore/wlcore.ko wl_conf_name=" + szConf,
        kMod + "drivers/net/wireless/ti/wl18xx/wl18xx.ko n_antennas_2=1 n_antennas_5=1",
        kMod + "drivers/net/wireless/ti/wlcore/wlcore_sdio.ko",
        "iw reg set US",
        "/sbin/ifconfig wlan0 192.168.1.1 netmask 255.255.255.0 up > /dev/null",
        "/usr/sbin/hostapd -B /tmp/hostapd.v2.ol_r8.a8.10.conf -P /tmp/hostapd.pid > /dev/null",
        "/sbin/route add -net 0.0.0.0 netmask 0.0.0.0 gw 192.168.1.1 dev wlan0",
        "/sbin/route add -net 225.1.1.1 netmask 255.255.255.255 eth0",
        "/sbin/route add -net 224.1.1.1 netmask 255.255.255.255 wlan0",
        "/sbin/route add -net 239.1.1.1 netmask 255.255.255.255 wlan0",
        kUdhcpd,
    };
}

int count_line(const std::string& text, const std::string& line) {
    int n = 0;
    for (const auto& l : lines_of(text)) n += l == line ? 1 : 0;
    return n;
}

// The wanted lines appear in this order (other steps may come between them).
::testing::AssertionResult in_order(const std::string& transcript, const std::vector<std::string>& want) {
    const auto lines = lines_of(transcript);
    std::size_t at = 0;
    for (const auto& w : want) {
        while (at < lines.size() && lines[at] != w) ++at;
        if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w << "\n" << transcript;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// A board whose flash holds the defaults changed by `change`.
struct Board {
    explicit Board(const std::function<void()>& change, const std::string& conf = "") {
        board.write("/etc/doccam/secrets", kSecrets);
        ::chmod(board.path("/etc/doccam/secrets").c_str(), 0600);
        if (!conf.empty()) board.configure(conf);
        plat_set_root(board.root());
        oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK);
        settings_load_defaults();
        change();
        settings_save();
        oballoc_exit();
    }
    void start() { proc = std::make_unique<DoccamProcess>(board.root()); }
    bool wait_line(const std::string& line, std::chrono::milliseconds limit = 30s) {
        return DoccamProcess::wait_for([&] { return count_line(board.transcript(), line) > 0; }, limit);
    }
    TestBoard board;
    std::unique_ptr<DoccamProcess> proc;
};

} // namespace

TEST(BootNet, AccessPointFromStoredSettingsThenAgainAfterARestart) {
    TestBoard board;
    board.write("/etc/doccam/secrets", kSecrets);
    {
        // A new board: blank flash, the defaults are stored at the first start.
        DoccamProcess doccam(board.root());
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_line(board.transcript(), kUdhcpd) > 0; }, 30s))
            << board.transcript() << doccam.console();
        EXPECT_TRUE(in_order(board.transcript(), ap_sequence("siso20")));
        const std::string conf = board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf");
        EXPECT_NE(conf.find("\nssid=Quarno_Wireless_Vasko\n"), std::string::npos);
        EXPECT_NE(conf.find("\nwpa_passphrase=knownpassphr\n"), std::string::npos);
        struct stat st{};
        ASSERT_EQ(::stat(board.path("/tmp/hostapd.v2.ol_r8.a8.10.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(board.read("/tmp/dhcp.ini").find("start\t\t192.168.1.101\n"), std::string::npos);
        const std::string console = doccam.console();
        for (const char* secret : {"knownpassphr", "12345670", "0A1B2C3D4E", "abcdef"})
            EXPECT_EQ(console.find(secret), std::string::npos) << "a secret on the console";
        doccam.stop();
    }
    const std::string image = board.read("/dev/mtd5");
    ASSERT_GE(image.size(), 1944u);
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(static_cast<unsigned char>(image[1880 + i])) << (8 * i);
    EXPECT_EQ(stored, crc32(0xA55A5AA5u, image.data(), 1880)) << "the first start stored its settings";

    // The device's settings change and are saved; the next start runs from them.
    plat_set_root(board.root());
    oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK);
    settings_load_defaults();
    settings_load();
    settings_set_ess_2_4g("Saved_Net");
    settings_set_ip_add("10.1.2.1");
    settings_save();
    oballoc_exit();
    board.write("/var/log/commands.log", "");
    {
        DoccamProcess doccam(board.root());
        ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_line(board.transcript(), kUdhcpd) > 0; }, 30s))
            << board.transcript() << doccam.console();
        EXPECT_NE(board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf").find("\nssid=Saved_Net\n"), std::string::npos);
        EXPECT_EQ(count_line(board.transcript(), "/sbin/ifconfig wlan0 10.1.2.1 netmask 255.255.255.0 up > /dev/null"), 1);
        EXPECT_NE(board.read("/tmp/dhcp.ini").find("start\t\t10.1.2.101\nend\t\t10.1.2.131\n"), std::string::npos);
    }
}

// The variants run side by side, each on its own board; unrelated variants share a board.
TEST(BootNet, ModesAndFailuresSeenInTheTranscript) {
    Board clientDhcp([] { settings_set_wireless_mode(1); });
    Board clientFixed([] {
        settings_set_wireless_mode(1);
        settings_set_dhcp_enable(0);
    });
    Board hostapdFails([] {}, "shell.fail = /usr/sbin/hostapd");
    // A Wi-Fi module that does not load, on 5 GHz, at resolution 5.
    Board fiveGhz(
        [] {
            settings_set_frequency(1);
            settings_set_v_resolution(5);
        },
        "shell.fail = " + kMod + "drivers/net/wireless/ti/wl18xx");
    // Country class 6, a malformed factory MAC, resolution 9.
    Board country6([] {
        settings_set_wifi_country(6);
        settings_set_v_resolution(9);
    });
    {
        // The MAC has a multicast first octet; it is stored past the setter's check.
        std::string img = country6.board.read("/dev/mtd5");
        img.replace(1884 + 34, 17, "03:5C:3E:41:7A:90");
        country6.board.write("/dev/mtd5", img);
    }
    for (Board* b : {&clientDhcp, &clientFixed, &hostapdFails, &fiveGhz, &country6}) b->start();

    // Client mode with its DHCP client: no access point, no default route.
    ASSERT_TRUE(clientDhcp.wait_line(kLastClientRoute)) << clientDhcp.board.transcript();
    {
        const std::string t = clientDhcp.board.transcript();
        EXPECT_TRUE(in_order(t, {kMod + "drivers/net/wireless/ti/wlcore/wlcore.ko wl_conf_name=siso40", "iw reg set US",
                                 "/usr/sbin/wpa_supplicant -Dnl80211 -iwlan0 -c/tmp/wpa.v2.ol_r8.a8.10.conf > /dev/null &",
                                 "/sbin/udhcpc -b -i wlan0 &",
                                 "/sbin/route add -net 225.1.1.1 netmask 255.255.255.255 eth0",
                                 "/sbin/route add -net 224.1.1.1 netmask 255.255.255.255 wlan0", kLastClientRoute}));
        EXPECT_EQ(t.find("hostapd"), std::string::npos);
        EXPECT_EQ(t.find("ifconfig wlan0"), std::string::npos);
        EXPECT_EQ(t.find("-net 0.0.0.0"), std::string::npos);
        EXPECT_EQ(t.find("udhcpd"), std::string::npos);
        EXPECT_NE(clientDhcp.board.read("/tmp/wpa.v2.ol_r8.a8.10.conf").find("psk=\"knownpassphr\""), std::string::npos);
    }
    clientDhcp.proc->stop();

    // Client mode without DHCP: the fixed address, once, after the supplicant.
    ASSERT_TRUE(clientFixed.wait_line(kLastClientRoute)) << clientFixed.board.transcript();
    {
        const std::string t = clientFixed.board.transcript();
        const std::string wlan0 = "/sbin/ifconfig wlan0 192.168.1.1 netmask 255.255.255.0 up > /dev/null";
        EXPECT_TRUE(in_order(t, {"/usr/sbin/wpa_supplicant -Dnl80211 -iwlan0 -c/tmp/wpa.v2.ol_r8.a8.10.conf > /dev/null &",
                                 wlan0, kLastClientRoute}));
        EXPECT_EQ(count_line(t, wlan0), 1);
        EXPECT_EQ(t.find("udhcpc"), std::string::npos);
    }
    clientFixed.proc->stop();

    // hostapd fails: start-up ends and the board waits for its reset.
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] {
            const std::string c = hostapdFails.proc->console();
            const auto first = c.find("HostAp error wait reboot\r\n");
            return first != std::string::npos && c.find("HostAp error wait reboot\r\n", first + 1) != std::string::npos;
        },
        30s))
        << hostapdFails.proc->console();
    {
        const std::string c = hostapdFails.proc->console();
        EXPECT_NE(c.find("HostAp error\r\nHostAp error\r\nHostAp error\r\nHostAp error wait reboot\r\n"), std::string::npos);
        const std::string t = hostapdFails.board.transcript();
        EXPECT_TRUE(in_order(t, {"/usr/sbin/hostapd -B /tmp/hostapd.v2.ol_r8.a8.10.conf -P /tmp/hostapd.pid > /dev/null",
                                 "/sbin/ifconfig -a", "/sbin/lsmod"}));
        EXPECT_EQ(t.find("route add"), std::string::npos);
        EXPECT_EQ(t.find("udhcpd"), std::string::npos);
        EXPECT_TRUE(hostapdFails.proc->running());
    }
    hostapdFails.proc->stop();

    // 5 GHz takes the 40 MHz Wi-Fi configuration; a module that does not load does not stop the start-up.
    ASSERT_TRUE(fiveGhz.wait_line(kUdhcpd)) << fiveGhz.board.transcript();
    EXPECT_TRUE(in_order(fiveGhz.board.transcript(), ap_sequence("siso40")));
    EXPECT_NE(fiveGhz.board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf").find("\nhw_mode=a\nchannel=157\n"), std::string::npos);
    fiveGhz.proc->stop();

    // Country class 6 skips the regulatory domain; the malformed MAC brings eth0 up with the fixed address.
    ASSERT_TRUE(country6.wait_line(kUdhcpd)) << country6.board.transcript();
    {
        const std::string t = country6.board.transcript();
        EXPECT_EQ(t.find("iw reg set US"), std::string::npos);
        EXPECT_EQ(count_line(t, "/sbin/ifconfig eth0 192.168.66.148 up > /dev/null"), 1);
        EXPECT_EQ(t.find("hw ether"), std::string::npos);
    }
    country6.proc->stop();

    // Output resolutions: the corrected code is not saved; the display mode follows the boot code
    // once the display step is in the start-up.
    for (auto [b, code, mode] : {std::tuple{&fiveGhz, 5, "mode=hdmi:1024x768@60"}, std::tuple{&country6, 9, "mode=hdmi:1080p-60"}}) {
        const std::string img = b->board.read("/dev/mtd5");
        std::int32_t stored = 0;
        std::memcpy(&stored, img.data() + 1368, 4);
        EXPECT_EQ(stored, code);
        const std::string t = b->board.transcript();
        if (t.find("/opt/ipnc/kermod/vpss.ko") != std::string::npos) {
            EXPECT_NE(t.find(mode), std::string::npos) << t;
        }
    }
}

// A record whose DHCP subnet leaves the device outside its clients' subnet (a /16 network whose
// pool lies outside the device's /24, under the default subnet): the server hands out the
// device's netmask from this start on, said once on the console.
TEST(BootNet, TheDhcpClientsGetASubnetThatHoldsTheDevice) {
    Board b([] {
        settings_set_net_mas("255.255.0.0");
        settings_set_ip_add("10.1.2.3");
        settings_set_dhcp_add01("10.1.5.100");
        settings_set_dhcp_add02("10.1.5.200");
    });
    const std::string kLine = "[/dev/mtd5] stored DHCP subnet 255.255.255.0 is not the wlan0 netmask, the wlan0 netmask "
                              "255.255.0.0 used\r\n";
    b.start();
    ASSERT_TRUE(b.wait_line(kUdhcpd)) << b.board.transcript() << b.proc->console();
    EXPECT_EQ(b.board.read("/tmp/dhcp.ini"), "start\t\t10.1.5.100\nend\t\t10.1.5.200\ninterface\twlan0\nmax_leases\t21\n"
                                             "option\tsubnet\t255.255.0.0\noption\tlease\t864000\n"
                                             "lease_file\t/tmp/udhcpd.leases\npidfile\t/tmp/udhcpd.pid\noption\tdomain\tKT-R38\n");
    EXPECT_EQ(count_line(b.board.transcript(), "/sbin/ifconfig wlan0 10.1.2.3 netmask 255.255.0.0 up > /dev/null"), 1);
    const std::string console = b.proc->console();
    EXPECT_EQ(1u, count_in(console, kLine)) << console;
    EXPECT_EQ(1u, count_in(console, "[/dev/mtd5] stored")) << console;
    b.proc->stop();

    b.board.write("/var/log/commands.log", "");
    b.start();
    ASSERT_TRUE(b.wait_line(kUdhcpd)) << b.board.transcript() << b.proc->console();
    EXPECT_NE(std::string::npos, b.board.read("/tmp/dhcp.ini").find("\noption\tsubnet\t255.255.0.0\n"));
    EXPECT_EQ(0u, count_in(b.proc->console(), "[/dev/mtd5] stored")) << "said once";
}
