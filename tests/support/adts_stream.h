// A short AAC stream made with the system's own encoder, as the recorder and the player see it.
#pragma once

#include <cstdint>
#include <vector>

// nFrames ADTS frames of a sine tone at dHz with peak nAmplitude: mono, 16 kHz, 32 kbit/s.
// Fewer when the encoder holds frames back at the start; empty when it cannot open.
std::vector<std::vector<std::uint8_t>> adts_tone_frames(int nFrames, double dHz, int nAmplitude);
