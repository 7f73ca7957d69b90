/*
 * Builds the directory tree of a simulated board and seeds its files. init_root first asks
 * root_refusal whether the path may be used, then creates the standard directories and writes each
 * seed file only where none exists yet, so running it again over an earlier board root keeps any
 * edits. The seeded data covers the board configuration, LED and GPIO key controls, owner-only
 * random secrets, network tables under proc and canned tool output. replace_file lets other code
 * swap a file's whole content through a temporary sibling and a rename.
 */
#include "sim_card.h"
#include "sim_pngs.h"
#include "board_root.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An existing file counts as success and is left untouched. Directory errors are ignored and show
// up as the open failing. A permission error is also ignored. The result reflects the stream state
// after close, so a failed write or flush returns false.
bool write_if_missing(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::none) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (fs::exists(p, ec)) return true;
    std::ofstream out(p, std::ios::binary);
    if (!out) return false;
    out << text;
    out.close();
    if (mode != fs::perms::none) fs::permissions(p, mode, ec);
    return static_cast<bool>(out);
}

constexpr std::string_view kBoardConf = R"(# Board configuration of a simulated board; the format is described in platform/README.md.
# The board's own address: every socket of the system binds here.
net.address = 127.0.0.1
# wlan0's netmask, broadcast address, MAC and (client mode) bit rate; these are the defaults:
# net.netmask = 255.0.0.0
# net.broadcast = 127.255.255.255
# net.mac = 02:00:00:00:00:01
# net.bitrate = 72200000
# The port of the web pages (lighttpd) on the board's address; the board itself uses 80.
# web.port = 8080
# Module threads get real-time scheduling only when this is 1 (never on a shared machine).
sched.realtime = 0
# Scripted failures of shell commands, one prefix a line, for example:
# shell.fail = /usr/sbin/hostapd
)";

// The provisioning secrets of a new board (its "device label"): random, readable by the owner
// only. Format: "key = value" lines, see platform/README.md.
std::string random_text(std::string_view alphabet, int n) {
    // Draws each of the n characters uniformly from alphabet. The alphabet must not be empty,
    // since size() - 1 would wrap around. An n of zero or less gives an empty string.
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(alphabet[pick(rd)]);
    return out;
}

// Eight digits whose last is the WPS checksum of the first seven.
std::string random_wps_pin() {
    // Weights alternate 3,1,3,… over the seven digits, and the check digit brings the sum to a
    // multiple of ten. For example, 1234567 weighs 3+2+9+4+15+6+21 = 60, so the check digit is
    // (10-0)%10 = 0, giving 12345670. The outer %10 turns a remainder of 0 into the digit 0 rather
    // than 10.
    std::string pin = random_text("0123456789", 7);
    int sum = 0;
    for (int i = 0; i < 7; ++i) sum += (pin[static_cast<std::size_t>(i)] - '0') * (i % 2 == 0 ? 3 : 1);
    pin.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
    return pin;
}

bool write_secrets_if_missing(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (fs::exists(p, ec)) return true;
    // O_EXCL makes the open fail if the file appeared after the exists check. Mode 0600 is set at
    // creation, so the secrets never exist with wider permissions (umask can only remove bits).
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = "# Provisioning secrets of this board, as its label would show them. Owner only.\n"
                             "wifi.passphrase = " + random_text("abcdefghijklmnopqrstuvwxyz", 12) + "\n" +
                             "wps.ap_pin = " + random_wps_pin() + "\n" +
                             "wifi.wep_key = " + random_text("0123456789ABCDEF", 10) + "\n" +
                             "user.admin.password = " + random_text("0123456789", 4) + "\n" +
                             "user.quarno.password = " + random_text("abcdefghijklmnopqrstuvwxyz", 6) + "\n";
    // A short write counts as failure. The descriptor is still closed, and a failed close also
    // fails the result.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

// What the stand-in Wi-Fi control tools print: a client that has joined its network.
constexpr std::string_view kWpaCliOutput = R"(bssid=02:00:00:00:01:00
freq=2437
ssid=Quarno_Wireless_Vasko
id=0
mode=station
pairwise_cipher=CCMP
group_cipher=CCMP
key_mgmt=WPA2-PSK
wpa_state=COMPLETED
address=02:5c:3e:41:7a:91
)";
constexpr std::string_view kHostapdCliOutput = "OK\n";

// The kernel's routing table and wireless statistics as the board shows them: the default route
// through wlan0 to the gateway 127.0.0.1, and a client link of quality 52 out of 70.
constexpr std::string_view kProcNetRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "wlan0\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
constexpr std::string_view kProcNetWireless =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
    " wlan0: 0000   52.  -58.  -256        0      0      0      0      0        0\n";

bool write_network_files(const fs::path& root) {
    // Both tables are attempted even when the first write fails.
    const bool ok = write_if_missing(root / "proc/net/route", kProcNetRoute);
    return write_if_missing(root / "proc/net/wireless", kProcNetWireless) && ok;
}

// Together with etc/board.conf, this LED directory is what root_refusal takes as the sign of an
// earlier board root.
constexpr const char* kLedDir = "sys/devices/platform/leds-norvo/leds";
constexpr std::array<std::string_view, 4> kLeds = {"power", "wps_b", "wps_r", "usb_pwr"};

}  // namespace

fs::path gpio_value_path(const fs::path& root, int nGpio) {
    return root / "sys/class/gpio" / ("gpio" + std::to_string(nGpio)) / "value";
}

bool replace_file(const fs::path& p, std::string_view text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::string szTmp = ".";
    szTmp += p.filename().string();
    szTmp += ".new";
    // Because the temporary sits in the same directory, the rename replaces the target in one
    // step, so readers see either the old or the new content. An existing target is never
    // truncated in place.
    const fs::path tmp = p.parent_path() / szTmp;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    fs::rename(tmp, p, ec);
    return !ec;
}

std::string root_refusal(const fs::path& root) {
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    // An empty string means the path is acceptable. A path that does not exist, or whose status
    // cannot be read, counts as free.
    if (!fs::exists(st)) return {};
    if (!fs::is_directory(st))
        return root.string() + " is not a directory: name a new or empty directory for the board root";
    // An earlier board root is accepted again, which is what lets init_root be rerun.
    if (fs::is_regular_file(root / "etc/board.conf", ec) && fs::is_directory(root / kLedDir, ec)) return {};
    fs::directory_iterator it(root, ec);
    if (ec) return "cannot read " + root.string() + ": " + ec.message();
    // An empty directory is accepted. Any other entry makes the directory a refused foreign one.
    if (it == fs::directory_iterator()) return {};
    return root.string() +
           " holds files and is not a board root: name a new or empty directory, or a board root made by boardsim init";
}

int init_root(const fs::path& root) {
    if (const std::string szWhy = root_refusal(root); !szWhy.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", szWhy.c_str());
        return 1;
    }
    std::error_code ec;
    for (const char* dir : {"etc", "tmp", "var/run", "var/log", "proc/cpu", "proc/sys/vm", "dev", "mnt",
                            "sys/class/gpio", "opt/ipnc/web", "usr/local/bin/data"})
        fs::create_directories(root / dir, ec);
    // ec is overwritten by every create_directories call, so only the last directory's result is
    // checked here. Earlier failures surface when their files cannot be written.
    if (ec) {
        std::fprintf(stderr, "boardsim: cannot create the board root %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
    }
    // Each step is written as ok = step() && ok, so the step runs first. Every file is attempted
    // even after a failure, and the failures are reported once at the end.
    bool ok = write_if_missing(root / "etc/board.conf", kBoardConf);
    for (std::string_view led : kLeds) {
        const fs::path dir = root / kLedDir / led;
        ok = write_if_missing(dir / "default_on_off", "0\n") && ok;
        ok = write_if_missing(dir / "freq", "0\n") && ok;
    }
    // The export control starts out as an empty file.
    ok = write_if_missing(root / "sys/class/gpio/export", "") && ok;
    // The keys' input lines read 1 while released.
    for (int nGpio : {SIM_GPIO_KEY_WPS, SIM_GPIO_KEY_RESET}) ok = write_if_missing(gpio_value_path(root, nGpio), "1\n") && ok;
    ok = write_if_missing(root / "proc/cpu/alignment", "0\n") && ok;
    // The OSS sound devices' nodes (the simulated devices answer on them).
    ok = write_if_missing(root / "dev/dsp", "") && ok;
    ok = write_if_missing(root / "dev/mixer", "") && ok;
    // The secrets go through their own writer so they are created owner-only and never
    // overwritten.
    ok = write_secrets_if_missing(root / "etc/doccam/secrets") && ok;
    ok = write_network_files(root) && ok;
    ok = card_init_board(root) && ok;
    ok = pngs_init_board(root) && ok;
    ok = write_if_missing(root / "etc/boardsim/output/wpa_cli", kWpaCliOutput) && ok;
    ok = write_if_missing(root / "etc/boardsim/output/hostapd_cli", kHostapdCliOutput) && ok;
    // Returns 1 to the caller on any failure, 0 when every file exists.
    if (!ok) {
        std::fprintf(stderr, "boardsim: cannot write the board files under %s\n", root.c_str());
        return 1;
    }
    return 0;
}
