// Measures of a recorded or decoded tone, for the sound tests: its frequency and its level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A raw signed 16-bit little-endian file; empty when it cannot be read.
std::vector<std::int16_t> read_s16(const std::string& szPath);

// The strongest frequency of a Hann-windowed stretch: a Goertzel scan of the band in fStepHz
// steps, then one 40 times finer around the peak (any frequency, not only FFT bins).
double tone_hz(std::span<const std::int16_t> s, int nRate, double fStepHz = 2.0);

// Frequency from the upward zero crossings from sample nFrom on; 0 with fewer than two.
double crossing_hz(std::span<const std::int16_t> s, int nRate, std::size_t nFrom = 0);
double crossing_hz(std::span<const float> s, int nRate, std::size_t nFrom = 0);

// Root mean square from sample nFrom on; NaN (which fails every comparison) when no samples are
// left.
double rms(std::span<const std::int16_t> s, std::size_t nFrom = 0);
double rms(std::span<const float> s, std::size_t nFrom = 0);
