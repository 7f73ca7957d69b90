// The pong and its fields: the interface queries, the routing and wireless tables, the camera,
// the settings. Every text is built per call: the web thread builds pongs too.
#include "board.h"
#include "discover_internal.h"
#include "file_bits_uvc.h"
#include "net.h"
#include "plat_fd.h"
#include "rtsp_server.h"
#include "settings.h"
#include "settings_fields.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
// After <net/if.h>: the kernel's header then leaves the C library's interface records alone.
#include <linux/wireless.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kIfName = "wlan0";
constexpr const char* kZeroMac = "00:00:00:00:00:00";
constexpr const char* kNoAddress = "0.0.0.0";
constexpr const char* kUsbIdVendor = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/idVendor";
constexpr const char* kUsbIdProduct = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/idProduct";
constexpr const char* kProcNetRoute = "/proc/net/route";
constexpr const char* kProcNetWireless = "/proc/net/wireless";

// A query socket, closed after its query.
class QuerySocket {
public:
    // The socket can fail and leave m_fd at -1; ok() reports this, and the destructor closes only
    // a valid descriptor. SOCK_CLOEXEC keeps the descriptor from passing into a program started
    // with exec.
    QuerySocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~QuerySocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    QuerySocket(const QuerySocket&) = delete;
    QuerySocket& operator=(const QuerySocket&) = delete;
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

PlatFile open_board_file(const char* szPath) { return PlatFile(std::fopen(plat_path(szPath).c_str(), "r")); }

ifreq interface_request() {
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes into the zero-initialised record keeps the last byte of
    // ifr_name as the terminator.
    std::strncpy(ifr.ifr_name, kIfName, IFNAMSIZ - 1);
    return ifr;
}

std::string address_text(in_addr a) {
    std::array<char, INET_ADDRSTRLEN> sz{};
    if (inet_ntop(AF_INET, &a, sz.data(), sz.size()) == nullptr) return kNoAddress;
    return sz.data();
}

// An IPv4 query of wlan0; "0.0.0.0" when the query fails, the error code when the query socket
// cannot be made.
std::string query_address(unsigned long nRequest, int nSocketError) {
    QuerySocket s;
    if (!s.ok()) {
        discover_set_status(nSocketError);
        return kNoAddress;
    }
    ifreq ifr = interface_request();
    if (plat_net_ioctl(s.fd(), nRequest, &ifr) != 0 || ifr.ifr_addr.sa_family != AF_INET) return kNoAddress;
    sockaddr_in sin{};
    // The generic address is copied into a sockaddr_in, not read through a cast of its pointer.
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return address_text(sin.sin_addr);
}

// A boot wireless mode of 1 counts as client (STA) mode; any other value is treated as access
// point.
bool is_boot_client_mode() { return settings_get_boot_wireless_mode() == 1; }

// The first four characters of a USB id file, or the fallback and the error code.
std::string camera_id(bool bOpen, const char* szPath, const char* szFallback) {
    // With the camera closed, the id is "0000" and the status word is left alone; only a file that
    // cannot be opened sets DISCOVER_ERR_CAMERA_ID.
    if (!bOpen) return "0000";
    const PlatFile f = open_board_file(szPath);
    if (!f) {
        discover_set_status(DISCOVER_ERR_CAMERA_ID);
        return szFallback;
    }
    std::array<char, 5> sz{};
    // The 5-byte buffer lets fgets take at most four characters. "abcd\n" gives "abcd", and "ab\n"
    // gives "ab" once the newline is cut. A failed read gives an empty id.
    if (std::fgets(sz.data(), static_cast<int>(sz.size()), f.get()) == nullptr) sz[0] = '\0';
    std::string id(sz.data());
    if (const auto nl = id.find_first_of("\r\n"); nl != std::string::npos) id.resize(nl);
    return id;
}

struct VideoMode {
    const char* szWidth;
    const char* szHeight;
    std::array<int, 3> anRates;  // by frame-rate setting 0, 1, 2
};

// Rows follow the resolution setting's values upward from the field's minimum, so row (setting -
// nMin) is used. Each row's rates are indexed by the frame-rate setting.
constexpr std::array<VideoMode, 6> kVideoModes = {{
    {"1920", "1080", {5, 15, 30}},
    {"1280", "720", {5, 15, 30}},
    {"1280", "960", {6, 10, 20}},
    {"1024", "768", {6, 10, 20}},
    {"800", "600", {6, 10, 20}},
    {"640", "480", {6, 10, 20}},
}};

const VideoMode* boot_video_mode() {
    const int nMode = settings_get_boot_v_resolution();
    if (!settings_field_accepts(SETTINGS_FIELD_V_RESOLUTION, nMode)) return nullptr;
    // settings_field_accepts has already bounded nMode, and subtracting the minimum turns it into
    // a row index.
    return &kVideoModes[static_cast<std::size_t>(nMode - settings_field(SETTINGS_FIELD_V_RESOLUTION).nMin)];
}

// This writes one "<tag>value</tag>\r\n" line. The value is appended exactly as given.
void add_line(std::string& out, std::string_view szTag, std::string_view szValue) {
    out += '<';
    out += szTag;
    out += '>';
    out += szValue;
    out += "</";
    out += szTag;
    out += ">\r\n";
}

}  // namespace

std::string discover_get_mac() {
    // Until the socket is ready and bIfName is set, the zero MAC is returned without an interface
    // query.
    if (!discover_state().bIfName) return kZeroMac;
    QuerySocket s;
    if (!s.ok()) {
        discover_set_status(DISCOVER_ERR_MAC);
        return kZeroMac;
    }
    ifreq ifr = interface_request();
    if (plat_net_ioctl(s.fd(), SIOCGIFHWADDR, &ifr) != 0) return kZeroMac;
    const auto* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    // Eighteen bytes hold the 17 characters of six hex pairs and five colons, plus the terminator.
    std::array<char, 18> sz{};
    std::snprintf(sz.data(), sz.size(), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return sz.data();
}

std::string discover_get_ip() { return query_address(SIOCGIFADDR, DISCOVER_ERR_IP); }

std::string discover_get_netmask() {
    if (!discover_state().bIfName) return kNoAddress;
    return query_address(SIOCGIFNETMASK, DISCOVER_ERR_NETMASK);
}

// wlan0's broadcast address; the access point network's when the query fails.
std::string discover_get_broadcast() {
    // No status is set here. A failed socket, a failed ioctl, or a family other than AF_INET all
    // give the fixed fallback text.
    QuerySocket s;
    ifreq ifr = interface_request();
    if (!s.ok() || plat_net_ioctl(s.fd(), SIOCGIFBRDADDR, &ifr) != 0 || ifr.ifr_broadaddr.sa_family != AF_INET)
        return "192.168.1.255";
    sockaddr_in sin{};
    std::memcpy(&sin, &ifr.ifr_broadaddr, sizeof sin);
    return address_text(sin.sin_addr);
}

std::uint32_t discover_get_gateway() {
    const PlatFile f = open_board_file(kProcNetRoute);
    if (!f) return 0;
    std::array<char, 256> line{};
    // The first line of the routing table holds the column names and is skipped.
    if (std::fgets(line.data(), static_cast<int>(line.size()), f.get()) == nullptr) return 0;  // the header
    while (std::fgets(line.data(), static_cast<int>(line.size()), f.get()) != nullptr) {
        // The interface column is skipped. sscanf then reads destination, gateway, flags,
        // refcount, use, metric and mask, and the scan stops at the first line it cannot read.
        const char* pRest = std::strpbrk(line.data(), " \t");
        if (pRest == nullptr) break;
        unsigned long nDest = 0, nGateway = 0, nMask = 0;
        unsigned nFlags = 0;
        int nRefCnt = 0, nUse = 0, nMetric = 0;
        if (std::sscanf(pRest, "%lx%lx%X%d%d%d%lx", &nDest, &nGateway, &nFlags, &nRefCnt, &nUse, &nMetric, &nMask) != 7)
            break;
        // The table prints the addresses as the kernel holds them, in network byte order.
        if ((nFlags & 1U) != 0 && nDest == 0) return static_cast<std::uint32_t>(nGateway);
    }
    return 0;
}

std::string discover_get_gateway_text() {
    in_addr a{};
    // The gateway is already in network byte order, so it goes straight into s_addr with no
    // conversion.
    a.s_addr = discover_get_gateway();
    return address_text(a);
}

std::string discover_get_wlan_mode() { return is_boot_client_mode() ? "STA" : "AP"; }

std::string discover_get_wlan_speed() {
    // As access point, the speed comes from the boot frequency setting alone: 1 gives "150M", and
    // any other value gives "72.2M".
    if (!is_boot_client_mode()) return settings_get_boot_frequency() == 1 ? "150M" : "72.2M";
    double dRate = 0.0;
    QuerySocket s;
    if (s.ok()) {
        iwreq wrq{};
        std::strncpy(wrq.ifr_name, kIfName, IFNAMSIZ - 1);
        // The driver reports bits per second, so 72200000 becomes 72.2 and prints as "72.2M". A
        // failed socket or query leaves "0.0M".
        if (plat_net_ioctl(s.fd(), SIOCGIWRATE, &wrq) == 0) dRate = wrq.u.bitrate.value / 1000000.0;
    }
    std::array<char, 32> sz{};
    std::snprintf(sz.data(), sz.size(), "%3.1fM", dRate);
    return sz.data();
}

std::string discover_get_signal_strength() {
    if (!is_boot_client_mode()) return "100%";
    double dQuality = 0.0;
    if (const PlatFile f = open_board_file(kProcNetWireless)) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), static_cast<int>(line.size()), f.get()) != nullptr) {
            const char* p = line.data();
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
            if (std::strncmp(p, "wlan0:", 6) != 0) continue;
            unsigned nState = 0;
            int nLink = 0, nLevel = 0, nNoise = 0;
            // The link column is printed with a trailing dot (such as "56."), so %d stops at the
            // dot and the later fields fail. Two conversions are therefore enough. Quality is
            // scaled against 70, so 56 gives 80.0%.
            if (std::sscanf(p + 6, " %X %d %d %d", &nState, &nLink, &nLevel, &nNoise) >= 2) dQuality = nLink * 100 / 70.0;
            // Only the first wlan0 line is read, whether or not it parsed.
            break;
        }
    }
    std::array<char, 32> sz{};
    std::snprintf(sz.data(), sz.size(), "%3.1f%%", dQuality);
    return sz.data();
}

std::string discover_get_rtsp_port_text() { return std::to_string(settings_get_boot_v_port()); }
std::string discover_get_client_count_text() { return std::to_string(rtsp_get_client_count()); }
std::string discover_get_bitrate_text() { return std::to_string(settings_get_boot_v_bitrate()); }

std::string discover_get_video_width() {
    const VideoMode* m = boot_video_mode();
    return m != nullptr ? m->szWidth : "Unknown";
}

std::string discover_get_video_height() {
    const VideoMode* m = boot_video_mode();
    return m != nullptr ? m->szHeight : "Unknown";
}

std::string discover_get_video_frame_rate() {
    // The web thread and the discovery thread both build pongs, so the last value lives in shared
    // atomic state.
    auto& last = discover_state().nLastFrameRate;
    const VideoMode* m = boot_video_mode();
    if (m == nullptr) {
        last = -1;
        return "Unknown";
    }
    const int nIndex = settings_get_v_frame_rate();
    // An index the table does not know keeps the text of the previous pong.
    if (settings_field_accepts(SETTINGS_FIELD_V_FRAME_RATE, nIndex)) last = m->anRates[static_cast<std::size_t>(nIndex)];
    const int n = last.load();
    // 0 (no valid index seen yet) gives an empty field, and -1 gives "Unknown".
    return n > 0 ? std::to_string(n) : n < 0 ? "Unknown" : "";
}

std::string discover_get_account_name() {
    // strnlen bounds the copy, so a name that fills the whole fixed array still yields a complete
    // string.
    const auto& id = settings_get_boot_users()[0].szUserId;
    return std::string(id.data(), strnlen(id.data(), id.size()));
}

std::string discover_get_account_password() {
    const auto& pas = settings_get_boot_users()[0].szUserPas;
    return std::string(pas.data(), strnlen(pas.data(), pas.size()));
}

std::string discover_pong_text(std::string_view szToMac, bool bShowPassword) {
    // The camera state is read once, so the "camconn" line and both id lines agree within one
    // pong.
    const bool bCamera = file_bits_is_camera_open() == 1;
    std::string out = "<discover version=doccam1.3 action=pong_response>\r\n";
    // The "from Mac" and "MAC address" lines each query the interface separately.
    add_line(out, "from Mac", discover_get_mac());
    add_line(out, "to Mac", szToMac);
    add_line(out, "MAC address", discover_get_mac());
    add_line(out, "ip address", discover_get_ip());
    add_line(out, "netmask", discover_get_netmask());
    add_line(out, "gateway", discover_get_gateway_text());
    add_line(out, "devname", settings_get_boot_dev_name());
    add_line(out, "rtsport", discover_get_rtsp_port_text());
    add_line(out, "camconn", bCamera ? "Connected" : "Not Connected");
    add_line(out, "camvrid", camera_id(bCamera, kUsbIdVendor, "XXXX"));
    add_line(out, "camprid", camera_id(bCamera, kUsbIdProduct, "YYYY"));
    add_line(out, "clinums", discover_get_client_count_text());
    add_line(out, "wlanmod", discover_get_wlan_mode());
    add_line(out, "wlanspd", discover_get_wlan_speed());
    add_line(out, "sigstrg", discover_get_signal_strength());
    add_line(out, "vidresw", discover_get_video_width());
    add_line(out, "vidresh", discover_get_video_height());
    add_line(out, "vidfrrt", discover_get_video_frame_rate());
    add_line(out, "vidbtrt", discover_get_bitrate_text());
    add_line(out, "acctnam", discover_get_account_name());
    // The password goes only to an administrator's page, never onto the network.
    add_line(out, "acctpwd", bShowPassword ? discover_get_account_password() : std::string());
    out += "</discover>\r\n\r\n";
    return out;
}

int discover_build_pong(std::span<char> buf, std::string_view szToMac, bool bShowPassword) {
    // The buffer is cleared before the text is built, so the terminator after a copied text is the
    // zero already in place, and a failed build leaves the buffer empty.
    std::fill(buf.begin(), buf.end(), '\0');
    const std::string text = discover_pong_text(szToMac, bShowPassword);
    // The text must be strictly shorter than the buffer to leave room for the terminator: a
    // 1400-byte text in a 1400-byte buffer returns -1.
    if (text.size() >= buf.size()) return -1;
    std::copy(text.begin(), text.end(), buf.begin());
    return static_cast<int>(text.size());
}
