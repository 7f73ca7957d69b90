/*
 * Turns command words into the bytes and text the simulator sends on its microcontroller and GPS
 * lines. mcu_frame builds one frame from the words of an mcu command, and hex_bytes formats such
 * bytes for output. nmea_line prepares a GPS sentence, and parse_script_line splits a gps-script
 * line into its time and sentence. Failures come back as nullopt with the reason in szWhy.
 */
#include "sim_frames.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

bool to_number(const std::string& s, long nMin, long nMax, long& nOut) {
    // Without this check an empty string would pass, because strtol would stop at its end and the
    // '\0' test below would accept 0. Base 0 also accepts hex and octal, so "0x50" is 80 and "010"
    // is 8.
    if (s.empty()) return false;
    char* pEnd = nullptr;
    const long n = std::strtol(s.c_str(), &pEnd, 0);
    if (*pEnd != '\0' || n < nMin || n > nMax) return false;
    nOut = n;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> mcu_frame(const std::vector<std::string>& words, std::string& szWhy) {
    using Bytes = std::vector<std::uint8_t>;
    const std::string kind = words.empty() ? "" : words[0];
    long n = 0;
    // Every named frame is four bytes. A kind with the wrong number of words or an out-of-range
    // number falls through to the list of frames at the end.
    if (kind == "alive" && words.size() == 1) return Bytes{'P', 'A', 'C', 'X'};
    if (kind == "power-key" && words.size() == 1) return Bytes{'P', 'A', 'E', 'X'};
    if (kind == "battery" && words.size() == 2 && to_number(words[1], 0, 1023, n)) {
        // The reading is sent high byte first: 1000 gives 03 E8.
        return Bytes{'B', 'T', static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    }
    if (kind == "sample" && words.size() == 2 && to_number(words[1], 0, 0xFFFFFF, n)) {
        const auto b1 = static_cast<std::uint8_t>(n >> 16);
        const auto b2 = static_cast<std::uint8_t>(n >> 8);
        const auto b3 = static_cast<std::uint8_t>(n);
        // The first byte is 0xA0 combined with the low four bits of the sum of the three count
        // bytes. For 0x123456 the sum is 0x12 + 0x34 + 0x56 = 0x9C, so the frame is AC 12 34 56.
        return Bytes{static_cast<std::uint8_t>(0xA0 | ((b1 + b2 + b3) & 0x0F)), b1, b2, b3};
    }
    if (kind == "key" && words.size() == 2 && to_number(words[1], 0, 0x50, n)) {
        // The fourth byte is 0xFF minus the code: code 0x10 gives 86 6B 10 EF.
        return Bytes{0x86, 0x6B, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(0xFF - n)};
    }
    if (kind == "raw" && words.size() > 1) {
        Bytes out;
        // The words' bytes are joined in order, so "raw 0102 ff" yields 01 02 FF. An odd-length or
        // non-hex word rejects the whole frame.
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string& w = words[i];
            if (w.size() % 2 != 0) {
                szWhy = "raw bytes are pairs of hex digits: " + w;
                return std::nullopt;
            }
            for (std::size_t k = 0; k < w.size(); k += 2) {
                const int hi = hex_value(w[k]);
                const int lo = hex_value(w[k + 1]);
                if (hi < 0 || lo < 0) {
                    szWhy = "not hex: " + w;
                    return std::nullopt;
                }
                out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
            }
        }
        return out;
    }
    szWhy = "mcu frames: alive | power-key | battery <reading 0..1023> | sample <count 0..16777215> | "
            "key <code 0..80> | raw <hex bytes>... | hangup";
    return std::nullopt;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        // Produces upper-case pairs separated by single spaces, such as "01 AB"; buf holds the two
        // digits and the NUL.
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

std::string nmea_line(const std::string& szText, bool bRaw) {
    if (bRaw) {
        std::string out;
        for (std::size_t i = 0; i < szText.size(); ++i) {
            const char c = szText[i];
            // In raw mode the text is sent as written apart from backslash escapes. No checksum
            // and no line ending are added, and a lone backslash at the very end is kept.
            if (c != '\\' || i + 1 == szText.size()) {
                out += c;
                continue;
            }
            // "\x" needs two hex digits after it, or else the x is taken literally. Any other
            // escaped character stands for itself, so a doubled backslash gives one.
            const char e = szText[++i];
            if (e == 'r') {
                out += '\r';
            } else if (e == 'n') {
                out += '\n';
            } else if (e == 't') {
                out += '\t';
            } else if (e == 'x' && i + 2 < szText.size() && hex_value(szText[i + 1]) >= 0 &&
                       hex_value(szText[i + 2]) >= 0) {
                out += static_cast<char>(hex_value(szText[i + 1]) * 16 + hex_value(szText[i + 2]));
                i += 2;
            } else {
                out += e;
            }
        }
        return out;
    }
    // Trailing CR and LF are stripped so the sentence ends in exactly one CRLF, whatever the input
    // carried.
    std::string s = szText;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    // A checksum is added only to a sentence that starts with '$' and has none yet. It is the XOR
    // of every byte after the '$', so "$A" becomes "$A*41".
    if (!s.empty() && s[0] == '$' && s.find('*') == std::string::npos) {
        unsigned sum = 0;
        for (std::size_t i = 1; i < s.size(); ++i) sum ^= static_cast<unsigned char>(s[i]);
        char buf[4];
        std::snprintf(buf, sizeof buf, "*%02X", sum & 0xFF);
        s += buf;
    }
    return s + "\r\n";
}

std::optional<ScriptLine> parse_script_line(const std::string& szLine, std::string& szWhy) {
    std::size_t i = 0;
    while (i < szLine.size() && std::isspace(static_cast<unsigned char>(szLine[i]))) ++i;
    // Blank lines and '#' lines give nullopt with szWhy untouched, whereas a malformed line sets
    // it.
    if (i == szLine.size() || szLine[i] == '#') return std::nullopt;
    char* pEnd = nullptr;
    const double dAt = std::strtod(szLine.c_str() + i, &pEnd);
    const std::size_t nAfter = static_cast<std::size_t>(pEnd - szLine.c_str());
    // The time must be a non-negative number followed by whitespace: "1.5 $GPRMC,..." gives 1.5
    // and "$GPRMC,...". A time with nothing after it on the line is refused.
    if (nAfter == i || dAt < 0 || nAfter >= szLine.size() || !std::isspace(static_cast<unsigned char>(szLine[nAfter]))) {
        szWhy = "a script line is \"<seconds> <sentence>\": " + szLine;
        return std::nullopt;
    }
    std::size_t nText = nAfter;
    while (nText < szLine.size() && std::isspace(static_cast<unsigned char>(szLine[nText]))) ++nText;
    // Only the whitespace after the time is skipped. The rest of the line, trailing spaces
    // included, is the sentence, which is empty when only spaces follow the time.
    return ScriptLine{dAt, szLine.substr(nText)};
}
