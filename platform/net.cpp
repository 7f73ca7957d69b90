/*
 * Answers the board's network-interface queries from the board configuration, and keeps datagrams
 * bound off the machine out of the network by writing them to the transcript. plat_net_ioctl
 * checks the request, then the descriptor, then the interface name, and lets the "net.fail"
 * configuration list force a failure per request name. plat_sendto really sends only loopback
 * traffic, and records it too when "net.record_loopback" is 1.
 */
#include "net.h"

#include "board_internal.h"
#include "shell.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <net/if_arp.h>
#include <netinet/in.h>
// After <net/if.h>: the kernel's header then leaves the C library's interface records alone.
#include <linux/wireless.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kDefaultNetmask = "255.0.0.0";
constexpr std::string_view kDefaultBroadcast = "127.255.255.255";
constexpr std::string_view kDefaultMac = "02:00:00:00:00:01";
constexpr long kDefaultBitrate = 72200000;
// The longest piece of a recorded datagram's text.
constexpr std::size_t kRecordMax = 256;

// Only these five requests are served; any other maps to NULL and the ioctl fails with EINVAL.
const char* request_name(unsigned long nRequest) {
    switch (nRequest) {
    case SIOCGIFADDR: return "SIOCGIFADDR";
    case SIOCGIFNETMASK: return "SIOCGIFNETMASK";
    case SIOCGIFBRDADDR: return "SIOCGIFBRDADDR";
    case SIOCGIFHWADDR: return "SIOCGIFHWADDR";
    case SIOCGIWRATE: return "SIOCGIWRATE";
    default: return nullptr;
    }
}

bool scripted_failure(const char* szRequest) {
    // net.fail may hold several values; a request fails when its name, such as "SIOCGIFNETMASK",
    // is among them.
    const auto fails = plat_config_get_all("net.fail");
    return std::find(fails.begin(), fails.end(), szRequest) != fails.end();
}

int fail(int nErrno) {
    errno = nErrno;
    return -1;
}

bool known_interface(std::string_view szName) { return szName == "wlan0" || szName == "eth0"; }

// An address key of the configuration; a value that does not parse reads as 0.0.0.0.
in_addr config_address(std::string_view key, std::string_view fallback) {
    in_addr a{};
    const std::string v = plat_config_get(key, fallback);
    if (inet_pton(AF_INET, v.c_str(), &a) != 1) a.s_addr = 0;
    return a;
}

std::array<std::uint8_t, 6> config_mac() {
    std::array<unsigned, 6> o{};
    std::array<std::uint8_t, 6> mac{};
    const std::string v = plat_config_get("net.mac", kDefaultMac);
    char cEnd = 0;
    // The trailing %c makes sscanf return 7 when anything follows the six bytes, so only an exact
    // six-byte text is taken; otherwise the address stays all zero.
    if (std::sscanf(v.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &cEnd) == 6) {
        std::copy(o.begin(), o.end(), mac.begin());
    }
    return mac;
}

std::string printable(const void* pData, std::size_t nLen) {
    const auto* p = static_cast<const unsigned char*>(pData);
    std::string out;
    for (std::size_t i = 0; i < std::min(nLen, kRecordMax); ++i) {
        const unsigned char c = p[i];
        // A backslash is escaped as well, so a literal backslash in the transcript always starts
        // an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    if (nLen > kRecordMax) out += "...";
    return out;
}

// The IPv4 or IPv6 destination of a datagram, when it is one.
std::optional<sockaddr_in> ipv4_of(const sockaddr* pTo, socklen_t nToLen) {
    if (pTo == nullptr || pTo->sa_family != AF_INET || nToLen < static_cast<socklen_t>(sizeof(sockaddr_in))) return std::nullopt;
    sockaddr_in to{};
    std::memcpy(&to, pTo, sizeof to);
    return to;
}

std::optional<sockaddr_in6> ipv6_of(const sockaddr* pTo, socklen_t nToLen) {
    if (pTo == nullptr || pTo->sa_family != AF_INET6 || nToLen < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
    sockaddr_in6 to{};
    std::memcpy(&to, pTo, sizeof to);
    return to;
}

// False only for an IP destination outside loopback: that one never leaves the machine.
bool stays_on_loopback(const sockaddr* pTo, socklen_t nToLen) {
    if (const auto v4 = ipv4_of(pTo, nToLen)) return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    if (const auto v6 = ipv6_of(pTo, nToLen)) return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    // A NULL destination or another address family counts as local and goes to the real sendto.
    return true;
}

// "<address>:<port>", "[<address>]:<port>" for IPv6, for the transcript; empty for another family.
std::string destination_text(const sockaddr* pTo, socklen_t nToLen) {
    if (const auto v4 = ipv4_of(pTo, nToLen)) {
        char szAddr[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v4->sin_addr, szAddr, sizeof szAddr);
        return std::string(szAddr) + ':' + std::to_string(ntohs(v4->sin_port));
    }
    if (const auto v6 = ipv6_of(pTo, nToLen)) {
        char szAddr[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &v6->sin6_addr, szAddr, sizeof szAddr);
        return '[' + std::string(szAddr) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return {};
}

}  // namespace

int plat_net_ioctl(int fd, unsigned long nRequest, void* pArg) {
    const char* szRequest = request_name(nRequest);
    if (szRequest == nullptr || pArg == nullptr) return fail(EINVAL);
    // F_GETFD fails for a descriptor that is not open, which yields the EBADF the kernel would
    // give.
    if (::fcntl(fd, F_GETFD) == -1) return fail(EBADF);
    if (nRequest == SIOCGIWRATE) {
        auto* wrq = static_cast<iwreq*>(pArg);
        const std::string_view szName(wrq->ifr_name, strnlen(wrq->ifr_name, IFNAMSIZ));
        if (!known_interface(szName)) return fail(ENODEV);
        // eth0 is a known interface without wireless extensions, so it gets EOPNOTSUPP rather than
        // ENODEV.
        if (szName != "wlan0") return fail(EOPNOTSUPP);
        // A scripted failure of the rate query reports ENODEV, whereas the address queries below
        // report EADDRNOTAVAIL.
        if (scripted_failure(szRequest)) return fail(ENODEV);
        wrq->u.bitrate = iw_param{};
        wrq->u.bitrate.value = static_cast<std::int32_t>(plat_config_get_int("net.bitrate", kDefaultBitrate));
        return 0;
    }
    auto* ifr = static_cast<ifreq*>(pArg);
    if (!known_interface(std::string_view(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ)))) return fail(ENODEV);
    if (scripted_failure(szRequest)) return fail(EADDRNOTAVAIL);
    if (nRequest == SIOCGIFHWADDR) {
        ifr->ifr_hwaddr = sockaddr{};
        // The hardware address comes back as an Ethernet-type sockaddr whose first six data bytes
        // hold the MAC.
        ifr->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        const auto mac = config_mac();
        std::memcpy(ifr->ifr_hwaddr.sa_data, mac.data(), mac.size());
        return 0;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (nRequest == SIOCGIFADDR) {
        sin.sin_addr = config_address("net.address", "127.0.0.1");
    } else if (nRequest == SIOCGIFNETMASK) {
        sin.sin_addr = config_address("net.netmask", kDefaultNetmask);
    } else {
        sin.sin_addr = config_address("net.broadcast", kDefaultBroadcast);
    }
    static_assert(sizeof(sin) <= sizeof(ifr->ifr_addr));
    // ifr_addr shares storage with the netmask and broadcast fields of ifreq, so one copy serves
    // all three requests.
    std::memcpy(&ifr->ifr_addr, &sin, sizeof sin);
    return 0;
}

int plat_net_set_rcvbuf(int fd, int nBytes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes) != 0) return -1;
    int nGranted = 0;
    socklen_t nLen = sizeof nGranted;
    // Returns the size the kernel granted, which on Linux is double the request within its limits.
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nGranted, &nLen) == 0 ? nGranted : -1;
}

ssize_t plat_sendto(int fd, const void* pData, std::size_t nLen, int nFlags, const sockaddr* pTo, socklen_t nToLen) {
    if (stays_on_loopback(pTo, nToLen)) {
        const ssize_t n = ::sendto(fd, pData, nLen, nFlags, pTo, nToLen);
        if (n >= 0 && plat_config_get_int("net.record_loopback", 0) == 1) {
            const std::string szTo = destination_text(pTo, nToLen);
            if (!szTo.empty()) plat_transcript_append("@sendto " + szTo + ' ' + printable(pData, nLen));
        }
        return n;
    }
    // The descriptor is still checked, so a send on a closed socket fails as it would on the
    // board.
    if (::fcntl(fd, F_GETFD) == -1) return fail(EBADF);
    plat_transcript_append("@sendto " + destination_text(pTo, nToLen) + ' ' + printable(pData, nLen));
    // The datagram is not sent; the full length is reported as sent so the caller carries on as
    // after a real send.
    return static_cast<ssize_t>(nLen);
}
