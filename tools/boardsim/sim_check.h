// "boardsim check <root> [<address>]": what the run script asks before it writes anything to a
// board root or starts anything on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// 0 when the root may take a board run (a new or empty directory, or a board on which no process
// runs: no doccam holds it, no simulator answers on it) and the address, when given, is a plain
// dotted IPv4 address (four decimal numbers 0..255 without leading zeros, signs or spaces) that
// this machine has (any 127.x.y.z, or one bound to one of its interfaces) and takes a connection
// on (not the loopback network's broadcast address). Else 1 with one line on standard error
// saying why; a running board's line names its processes by their ids.
// The places a run uses (sim_places.h) are judged before anything reads them, and the check opens
// nothing that could make it wait: anything but a folder at <root>/var/run, anything but a regular
// file at the lock's place, a socket folder in /tmp that is not this user's alone, anything but a
// socket of this user's at a socket's place (a stale one is replaced when the board starts) is
// refused with one line that names the place and says what to do.
int check_board(const std::filesystem::path& root, const std::optional<std::string>& szAddress);
