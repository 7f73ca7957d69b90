// What the simulated devices send: the microcontroller's 4-byte frames and the GPS receiver's
// NMEA lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The microcontroller's frame for a command ("alive", "power-key", "battery <reading 0..1023>",
// "sample <count>", "key <code 0..80>", or "raw <hex bytes>..."); none, with a reason, for a
// command it does not know.
std::optional<std::vector<std::uint8_t>> mcu_frame(const std::vector<std::string>& words, std::string& szWhy);
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

// An NMEA line as the receiver sends it: a sentence starting with '$' without a checksum gets its
// "*hh"; the line ends with CR LF. Raw text is sent as given, after its escapes (\r \n \t \\ \xHH).
std::string nmea_line(const std::string& szText, bool bRaw);
// One line of a script file: "<seconds from the start> <text>"; none for blank and '#' lines.
struct ScriptLine {
    double dAt;
    std::string szText;
};
std::optional<ScriptLine> parse_script_line(const std::string& szLine, std::string& szWhy);
