// The board seen from the system: every absolute path, the board configuration and the
// board's network identity. On a PC the board is a directory (the board root) named by
// DOCCAM_ROOT; nothing outside it is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The board root ("" until resolved). Resolving it reads DOCCAM_ROOT once; the host build
// refuses an unset variable and "/" and ends the process with a message.
const std::string& plat_root();

// Tests point the layer at a root of their own; this also drops the cached configuration.
void plat_set_root(std::string_view root);

// Maps an absolute board path ("/tmp/dhcp.ini") into the board root. Relative paths and
// paths already inside the root are returned unchanged; "." and ".." are resolved by name and
// never climb above the root.
std::string plat_path(std::string_view board_path);

// Board configuration (<root>/etc/board.conf, "key = value" lines, see README.md).
std::string plat_config_get(std::string_view key, std::string_view fallback = "");
long plat_config_get_int(std::string_view key, long fallback);
std::vector<std::string> plat_config_get_all(std::string_view key);
void plat_config_reload();

// The IPv4 address of a network interface of the board (wlan0, eth0). A simulated board's
// interfaces answer with the board's address from the configuration ("net.address").
std::string plat_net_if_address(std::string_view szIfName);

// Small helpers for files under the root, used by the stand-ins and the tests.
bool plat_write_file(std::string_view board_path, std::string_view text);
bool plat_read_file(std::string_view board_path, std::string& out);
bool plat_make_dirs(std::string_view board_path);

// The transcript: one line for every command and system call the board is asked to run, which
// the stand-ins record instead of doing (the shell runner, the recorded system calls, the
// datagrams that would leave loopback, the HTTP server's start and stop).
void plat_transcript_append(std::string_view line);
inline constexpr const char* PLAT_TRANSCRIPT = "/var/log/commands.log";
