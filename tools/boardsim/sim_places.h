// The places a board run uses that anyone could have filled first, and what may stand there.
// Each judge looks at its place without opening it, so nothing there can make it wait; it returns
// empty when the place may be used, else one line that names it, says what stands there and what
// to do.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// <root>/var/run: absent or a folder.
std::string run_dir_refusal(const std::filesystem::path& root);
// The lock doccam holds the board by (<root>/var/run/doccam.lock): absent or a regular file.
std::string lock_refusal(const std::filesystem::path& root);
// The board's socket folder in /tmp (a deep root's): absent or a folder of this user's alone.
// One that another user holds is not the board's (plat_socket_dir passes it over).
std::string socket_dir_refusal(const std::filesystem::path& root);
// A socket's place: absent or a socket of this user's; szWho names what listens there ("the board
// simulator").
std::string socket_place_refusal(const std::filesystem::path& p, std::string_view szWho);
