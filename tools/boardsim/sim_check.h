// "boardsim check <root> [<address>]": what the run script asks before it writes anything to a
// board root or starts anything on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A plain dotted IPv4 address: four decimal numbers 0..255 without leading zeros, signs or
// spaces. The address in host byte order; nullopt for anything else.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view szText);

// Empty when this machine has the address (any 127.x.y.z, or one bound to one of its
// interfaces), so a board can bind its sockets there; else why not and what to do.
std::string address_refusal(std::string_view szAddress);

// 0 when the root may take a board run (a new or empty directory, or a board on which no
// simulator runs) and the address, when given, is one of this machine's; else 1 with one line on
// standard error.
int check_board(const std::filesystem::path& root, const std::optional<std::string>& szAddress);
