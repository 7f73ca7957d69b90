// What the values that leave the device's reach when wrong must be: the Wi-Fi daemons' names,
// channels and keys, the wlan0 network the start-up brings up and the subnet its DHCP clients
// get, the web accounts' passwords. Each rule says why a value is refused, in words that follow
// the field's name ("is empty"), or nullptr when the value is accepted. The text setters of these
// fields enforce their rule, the web forms check the rest before they store, and start-up puts
// the default in place of a stored value that breaks one, so a Save can never leave a record a
// daemon refuses at the next start.
#pragma once

#include "settings.h"

#include <cstddef>
#include <string_view>

// An SSID: 1 to 32 bytes (hostapd and wpa_supplicant refuse anything else).
inline constexpr std::size_t SETTINGS_SSID_MAX = 32;
// A WPA passphrase: 8 to 63 printable ASCII characters.
inline constexpr std::size_t SETTINGS_PASSPHRASE_MIN = 8;
inline constexpr std::size_t SETTINGS_PASSPHRASE_MAX = 63;
// A raw WPA key: 64 hexadecimal digits.
inline constexpr std::size_t SETTINGS_PSK_DIGITS = 64;
// A WEP key as the files write it, unquoted: 10, 26 or 32 hexadecimal digits that fit the
// 16-character field, which leaves 10.
inline constexpr std::size_t SETTINGS_WEP_KEY_MAX = 16;
// A web account's password: its 16-byte field, whole.
inline constexpr std::size_t SETTINGS_PASSWORD_MAX = 16;

const char* settings_ssid_refusal(std::string_view s);
const char* settings_passphrase_refusal(std::string_view s);
// Empty (no key learned) or 64 hexadecimal digits.
const char* settings_psk_refusal(std::string_view s);
const char* settings_wep_key_refusal(std::string_view s);
const char* settings_password_refusal(std::string_view s);

// The highest 2.4 GHz channel of a country class, as the wireless page lists them: 13 for class
// 6, else 11; channel 1 is the lowest.
int settings_top_ch_2_4g(int nClass);
const char* settings_ch_2_4g_refusal(int nChannel, int nClass);

// The wlan0 network as a whole: a unicast address that is neither the subnet's network nor its
// broadcast address, a contiguous netmask of /8 to /30 and, with the DHCP switch at 1, a pool
// whose ends are host addresses of the subnet (neither its network nor its broadcast address),
// in order. Every address is a plain dotted quad: numbers 0 to 255 without sign or leading zero,
// nothing after them. szField names the field at fault.
struct SettingsNetworkRefusal {
    const char* szField = nullptr;  // "wlan0 address", "netmask", "DHCP pool start", "DHCP pool end"
    const char* szWhy = nullptr;
    explicit operator bool() const { return szWhy != nullptr; }
};
SettingsNetworkRefusal settings_network_refusal(const SettingsNetwork& net);
// The subnet option the DHCP server hands out: the wlan0 netmask itself, whether the server runs
// or not, so every client sees the device as a host of its own subnet. Judged on a network that
// passes the rule above.
const char* settings_dhcp_subnet_refusal(const SettingsNetwork& net);

// What the network form changes, all at once: the netmask (also the DHCP clients' subnet), the
// DHCP switch (0 or 1), the pool (stored only with the switch at 1; nullptr keeps an end), then
// the address, which moves the pool into its network as settings_set_ip_add does.
struct SettingsNetworkChange {
    const char* szNetMas = nullptr;
    int nDhcpEnable = 0;
    const char* szDhcpAdd01 = nullptr;
    const char* szDhcpAdd02 = nullptr;
    const char* szIpAdd = nullptr;
};
// Stores the whole change when its DHCP switch is 0 or 1 and the network it leaves passes
// settings_network_refusal (and every text its setter's rule); otherwise stores none of it and
// returns SETTINGS_ERR_REFUSED.
int settings_set_network(const SettingsNetworkChange& change);
