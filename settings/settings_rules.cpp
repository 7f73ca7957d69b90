// The rules of the values a daemon, the network bring-up or the web server's login reads.
#include "settings_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) { return std::ranges::all_of(s, is_hex_digit); }

std::uint32_t as_u32(const std::array<int, 4>& a) {
    return static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
           static_cast<std::uint32_t>(a[2]) << 8 | static_cast<std::uint32_t>(a[3]);
}

constexpr const char* kNoQuad = "is not a dotted quad";
constexpr const char* kNoMask = "is not a contiguous netmask of /8 to /30";
constexpr const char* kNetworkAddress = "is the subnet's network address";
constexpr const char* kBroadcastAddress = "is the subnet's broadcast address";

// A stored address text as a number, or why it is none. Only the plain spelling counts: the
// start-up's commands read "016" as 16, but the DHCP server reads its file with inet_aton, to
// which a leading 0 means octal (14), so the rule would judge another address than it serves.
template <std::size_t N> const char* address_of(const std::array<char, N>& field, std::uint32_t& out) {
    std::array<int, 4> a{};
    if (!settings_parse_ipv4(field.data(), N - 1, a)) return kNoQuad;
    if (settings_ipv4_text(a) != std::string_view(field.data(), strnlen(field.data(), N - 1)))
        return "has a number written with a leading zero";
    out = as_u32(a);
    return nullptr;
}

bool contiguous_mask(std::uint32_t nMask) {
    const std::uint32_t nHost = ~nMask;
    const int nPrefix = std::popcount(nMask);
    return (nHost & (nHost + 1)) == 0 && nPrefix >= 8 && nPrefix <= 30;
}

} // namespace

const char* settings_ssid_refusal(std::string_view s) {
    if (s.empty()) return "is empty";
    if (s.size() > SETTINGS_SSID_MAX) return "is longer than 32 bytes";
    return nullptr;
}

const char* settings_passphrase_refusal(std::string_view s) {
    if (s.size() < SETTINGS_PASSPHRASE_MIN) return "is shorter than 8 characters";
    if (s.size() > SETTINGS_PASSPHRASE_MAX) return "is longer than 63 characters";
    if (!std::ranges::all_of(s, [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return "holds a character that is not printable ASCII";
    return nullptr;
}

const char* settings_psk_refusal(std::string_view s) {
    if (s.empty() || (s.size() == SETTINGS_PSK_DIGITS && all_hex(s))) return nullptr;
    return "is not 64 hexadecimal digits";
}

const char* settings_wep_key_refusal(std::string_view s) {
    // The lengths of a 40-, 104- and 128-bit key; only those that fit the field can be stored.
    constexpr std::array<std::size_t, 3> kDigits = {10, 26, 32};
    const bool bLength = std::ranges::any_of(kDigits, [&](std::size_t n) { return n == s.size() && n <= SETTINGS_WEP_KEY_MAX; });
    if (!bLength) return "is not 10 hexadecimal digits";
    if (!all_hex(s)) return "holds a character that is not a hexadecimal digit";
    return nullptr;
}

const char* settings_password_refusal(std::string_view s) {
    return s.size() > SETTINGS_PASSWORD_MAX ? "is longer than 16 bytes" : nullptr;
}

int settings_top_ch_2_4g(int nClass) { return nClass == 6 ? 13 : 11; }

const char* settings_ch_2_4g_refusal(int nChannel, int nClass) {
    const int nTop = settings_top_ch_2_4g(nClass);
    if (nChannel >= 1 && nChannel <= nTop) return nullptr;
    return nTop == 13 ? "is not a channel of the country class (1 to 13)" : "is not a channel of the country class (1 to 11)";
}

SettingsNetworkRefusal settings_network_refusal(const SettingsNetwork& net) {
    constexpr const char* kAddress = "wlan0 address";
    constexpr const char* kMask = "netmask";
    std::uint32_t nIp = 0;
    if (const char* szWhy = address_of(net.szIpAdd, nIp)) return {kAddress, szWhy};
    // Class A to C, without 0.x and the loopback network: multicast, 240.x and the limited
    // broadcast address are no address of an interface.
    const std::uint32_t nFirst = nIp >> 24;
    if (nFirst == 0 || nFirst == 127 || nFirst >= 224) return {kAddress, "is not a unicast address"};
    std::uint32_t nMask = 0;
    if (const char* szWhy = address_of(net.szNetMas, nMask)) return {kMask, szWhy};
    if (!contiguous_mask(nMask)) return {kMask, kNoMask};
    const std::uint32_t nHost = ~nMask;
    if ((nIp & nHost) == 0) return {kAddress, kNetworkAddress};
    if ((nIp & nHost) == nHost) return {kAddress, kBroadcastAddress};
    if (net.nDhcpEnable != 1) return {};
    // A pool end is judged as the address is: the server hands out every address between the
    // ends, and a client given the network or broadcast address cannot use it.
    const auto pool_end = [&](const auto& field, std::uint32_t& nOut) -> const char* {
        if (const char* szWhy = address_of(field, nOut)) return szWhy;
        if ((nOut & nMask) != (nIp & nMask)) return "is outside the subnet";
        if ((nOut & nHost) == 0) return kNetworkAddress;
        if ((nOut & nHost) == nHost) return kBroadcastAddress;
        return nullptr;
    };
    std::uint32_t nStart = 0;
    std::uint32_t nEnd = 0;
    if (const char* szWhy = pool_end(net.szDhcpAdd01, nStart)) return {"DHCP pool start", szWhy};
    if (const char* szWhy = pool_end(net.szDhcpAdd02, nEnd)) return {"DHCP pool end", szWhy};
    if (nEnd < nStart) return {"DHCP pool end", "comes before the pool's start"};
    return {};
}

const char* settings_dhcp_subnet_refusal(const SettingsNetwork& net) {
    std::uint32_t nSubnet = 0;
    if (const char* szWhy = address_of(net.szDhcpSubnet, nSubnet)) return szWhy;
    // Under any other subnet a client may take the device's address for its network's or
    // broadcast address, or find it outside its subnet, with no route to it.
    const auto text = [](const auto& field) { return std::string_view(field.data(), strnlen(field.data(), field.size() - 1)); };
    if (text(net.szDhcpSubnet) != text(net.szNetMas)) return "is not the wlan0 netmask";
    return nullptr;
}
