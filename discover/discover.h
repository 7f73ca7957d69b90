// Discovery: companion applications find the device and read its state over UDP port 3455. In
// access-point mode the device broadcasts a beacon every tenth second; a ping request gets a pong
// with 21 status fields; authentication, get-setting and encrypted set requests are recognised,
// validated and left unanswered. The web back-end shows the same pong text on its discovery page
// and the Wi-Fi mode, speed and signal on its diagnostics page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::uint16_t DISCOVER_PORT = 3455;

// The status word (the last error stays until the next start).
inline constexpr int DISCOVER_ERR_SOCKET = 0x101;
inline constexpr int DISCOVER_ERR_BIND = 0x102;
inline constexpr int DISCOVER_ERR_NONBLOCK = 0x103;
inline constexpr int DISCOVER_ERR_SELECT = 0x107;
inline constexpr int DISCOVER_ERR_UNKNOWN_REQUEST = 0x108;
inline constexpr int DISCOVER_ERR_RECV = 0x109;
inline constexpr int DISCOVER_ERR_MAC = 0x10A;
inline constexpr int DISCOVER_ERR_IP = 0x10B;
inline constexpr int DISCOVER_ERR_NETMASK = 0x10C;
inline constexpr int DISCOVER_ERR_CAMERA_ID = 0x10D;
inline constexpr int DISCOVER_ERR_SEND = 0x110;

// Starts the discovery thread (module group 1). 0, or what the thread creation returned.
int discover_create();
int discover_get_status();

// The pong text for the given to-Mac value, written into buf and terminated; the buffer is
// cleared first. The first account's password is shown only with bShowPassword (an
// administrator's page): a pong on the network carries its field empty. Returns the text's
// length, or -1 (buffer left cleared) when it does not fit. Safe on any thread.
int discover_build_pong(std::span<char> buf, std::string_view szToMac, bool bShowPassword);

// Wi-Fi state for the diagnostics page: "STA" or "AP"; the link speed ("150M", "72.2M", or the
// client link's rate as "%3.1fM"); the signal strength ("100%" as access point, else the client
// link's quality as "%3.1f%%").
std::string discover_get_wlan_mode();
std::string discover_get_wlan_speed();
std::string discover_get_signal_strength();
