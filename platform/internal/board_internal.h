// The board root as resolved, the configuration's numbers and lists, and the transcript: the
// stand-ins' own calls.
#pragma once

#include "board.h"

#include <string>
#include <string_view>
#include <vector>

// The board root ("" until resolved). Resolving it reads DOCCAM_ROOT once; the host build
// refuses an unset variable and "/" and ends the process with a message.
const std::string& plat_root();

// The key's last value as a number (strtol, any base), fallback when missing or not a number.
long plat_config_get_int(std::string_view key, long fallback);
// Every value of a list key, in file order.
std::vector<std::string> plat_config_get_all(std::string_view key);

// The transcript: one line for every command and system call the board is asked to run, which
// the stand-ins record instead of doing (the shell runner, the recorded system calls, the
// datagrams that would leave loopback, the HTTP server's start and stop).
void plat_transcript_append(std::string_view line);
inline constexpr const char* PLAT_TRANSCRIPT = "/var/log/commands.log";
