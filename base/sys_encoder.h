// The video encoder's controls: every command to the encoder goes through here, and here the
// bit-rate setting's kbit/s become the encoder's bit/s.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

// The encoder's top rate: where a rate reset puts it, the cap for a single viewer and the
// bit-rate setting's default.
inline constexpr int SYS_ENCODER_TOP_KBPS = 5000;

// kbit/s -> bit/s, saturated to the int range (a stored setting may hold any int).
constexpr int sys_encoder_bps(int nKbps) {
    const long long n = static_cast<long long>(nKbps) * 1000;
    return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Puts a rate (bit/s) in force: records it in the context, prints it and sends it to the
// encoder with the quantiser triple for that rate.
void sys_encoder_set_bitrate(int nBitrate);
