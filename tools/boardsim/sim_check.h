// "boardsim check <root> [<address>]": what the run script asks before it writes anything to a
// board root or starts anything on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// 0 when the root may take a board run (a new or empty directory, or a board on which no process
// runs: no doccam holds it, no simulator answers on it) and the address, when given, is a plain
// dotted IPv4 address (four decimal numbers 0..255 without leading zeros, signs or spaces) that
// this machine has (any 127.x.y.z, or one bound to one of its interfaces) and takes a connection
// on (not the loopback network's broadcast address). Else 1 with one line on standard error
// saying why; a running board's line names its processes by their ids.
// A board run uses places that anyone could have filled first; each is judged before anything
// reads it, and the check opens nothing that could make it wait. Refused with one line that names
// the place, says what is wrong and what to do: anything but a folder at <root>/var/run; anything
// but a regular file at the lock's place (<root>/var/run/doccam.lock); in /tmp, the board's
// socket folder when it is not a folder of this user's alone; at a socket's place, anything but a
// socket of this user's (a stale one is replaced when the board starts).
int check_board(const std::filesystem::path& root, const std::optional<std::string>& szAddress);

// Empty when the board's socket folder in /tmp is absent or a folder of this user's alone (or the
// board's sockets live under its root), else why not and what to do.
std::string socket_dir_refusal(const std::filesystem::path& root);
// Empty when nothing stands at a socket's place or a socket of this user's does, else why not and
// what to do; szWho names what listens there ("the board simulator").
std::string socket_place_refusal(const std::filesystem::path& p, std::string_view szWho);
