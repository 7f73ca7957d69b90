// The board seen from the system: every absolute path, the board configuration and the
// board's network identity. On a PC the board is a directory (the board root) named by
// DOCCAM_ROOT; nothing outside it is touched.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Tests point the layer at a root of their own; this also drops the cached configuration.
void plat_set_root(std::string_view root);

// Maps an absolute board path ("/tmp/dhcp.ini") into the board root. Relative paths and
// paths already inside the root are returned unchanged; "." and ".." are resolved by name and
// never climb above the root.
std::string plat_path(std::string_view board_path);

// Board configuration (<root>/etc/board.conf, "key = value" lines, see README.md): the value of
// the key's last line, or fallback when no line names it.
std::string plat_config_get(std::string_view key, std::string_view fallback = "");
// Reads the configuration file again (a missing file leaves no keys).
void plat_config_reload();

// The IPv4 address of a network interface of the board (wlan0, eth0). A simulated board's
// interfaces answer with the board's address from the configuration ("net.address").
std::string plat_net_if_address(std::string_view szIfName);

// Small helpers for files under the root, used by the stand-ins and the tests; each returns
// false when the host call fails. The write makes the parent directories and replaces a regular
// file whole; the read fills out with the whole file; make_dirs is mkdir -p.
bool plat_write_file(std::string_view board_path, std::string_view text);
bool plat_read_file(std::string_view board_path, std::string& out);
bool plat_make_dirs(std::string_view board_path);

// One system on a board at a time: the calling process holds the board for the rest of its life
// (on a PC a write lock on <root>/var/run/doccam.lock, which the kernel drops however the process
// ends; a process that forks keeps it, its children do not get it). 0 when held now; else the id
// of the process that holds it, or -1 (errno set) when the lock cannot be taken at all: EEXIST
// when something other than a regular file (a directory, a link, a named pipe) stands in its
// place.
pid_t plat_board_hold();
// The host path of that lock file on the board at a root (a host path).
std::string plat_board_lock_path(std::string_view root);
// The process that holds the board at a root (a host path), 0 when none does; takes nothing and
// never waits: anything but a regular file in the lock's place holds nothing.
pid_t plat_board_holder(std::string_view root);

// The host directory of a board's Unix-domain sockets (the FastCGI back-end's, the board
// simulator's), whose paths must fit the 108 bytes of a socket address: <root>/var/run while the
// root's path (resolved: links, "." and "..") is at most 66 bytes long, else a directory of the
// board's own in /tmp, owner only: the first name of the series /tmp/doccam-<user id>-<16
// hexadecimal digits from the resolved root>, then the same with -2, -3 ... that no other user
// holds (free, or this user's). Every process finds the same directory for the same root,
// whatever its environment. root is a host path.
std::string plat_socket_dir(std::string_view root);
// Whether that directory is the board's own in /tmp (the root's path is too long for
// <root>/var/run).
bool plat_socket_dir_in_tmp(std::string_view root);
// Makes that directory; false (errno set) when it cannot, or EPERM when the board's directory in
// /tmp is this user's but not a directory of this user's alone (a link, one others may enter).
bool plat_make_socket_dir(std::string_view root);
