/*
 * Measures a recorded or decoded tone for the sound tests. read_s16 turns a raw little-endian file
 * into 16-bit samples. tone_hz windows those samples and scans Goertzel power across the band,
 * first in coarse steps and then in fine ones. crossing_hz counts upward zero crossings and rms
 * averages the energy; both start at a chosen sample and serve int16 and float samples through
 * shared templates. No state is kept between calls.
 */
#include "tone_check.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

// Power of a stretch at one frequency (Goertzel).
double power_at(std::span<const double> x, double fHz, int nRate) {
    // c is twice the cosine of the target's angular step; for example, 1000 Hz at 8000 Hz gives
    // 2·cos(π/4) ≈ 1.414, which drives the second-order recurrence below.
    const double c = 2 * std::cos(2 * M_PI * fHz / nRate);
    double s1 = 0, s2 = 0;
    for (const double v : x) {
        const double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // The squared magnitude at fHz comes from the last two recurrence states alone, since only
    // power is wanted and not phase.
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

template <typename T>
double crossing_hz_of(std::span<const T> s, int nRate, std::size_t nFrom) {
    std::size_t nFirst = 0, nLast = 0;
    int nCount = 0;
    for (std::size_t i = nFrom + 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (nCount == 0) nFirst = i;
            nLast = i;
            ++nCount;
        }
    if (nCount < 2) return 0;
    // Whole cycles between the first and last crossing, over the samples between them. For
    // example, three crossings at 10 and 110 at 48000 Hz give 2·48000/100 = 960 Hz; any partial
    // cycle before the first crossing is left out.
    return (nCount - 1) * static_cast<double>(nRate) / static_cast<double>(nLast - nFirst);
}

template <typename T>
double rms_of(std::span<const T> s, std::size_t nFrom) {
    if (nFrom >= s.size()) return std::numeric_limits<double>::quiet_NaN();
    double e = 0;
    for (std::size_t i = nFrom; i < s.size(); ++i) e += static_cast<double>(s[i]) * static_cast<double>(s[i]);
    return std::sqrt(e / static_cast<double>(s.size() - nFrom));
}

} // namespace

std::vector<std::int16_t> read_s16(const std::string& szPath) {
    std::ifstream f(szPath, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Halving the byte count drops an odd trailing byte.
    std::vector<std::int16_t> s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return s;
}

double tone_hz(std::span<const std::int16_t> s, int nRate, double fStepHz) {
    if (s.size() < 2) return 0;
    std::vector<double> x(s.size());
    // The Hann weight falls to zero at both ends, which keeps the cut edges of the stretch from
    // spreading power that could pull the peak away.
    for (std::size_t i = 0; i < s.size(); ++i)
        x[i] = static_cast<double>(s[i]) * 0.5 *
               (1 - std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(s.size() - 1)));
    double fBest = 0, pBest = -1;
    // The scan starts at 20 Hz, so DC is never picked, and stops below Nyquist.
    for (double f = 20; f < nRate / 2.0; f += fStepHz) {
        const double p = power_at(x, f, nRate);
        if (p > pBest) pBest = p, fBest = f;
    }
    const double fCoarse = fBest;
    const double fFine = fStepHz / 40;
    // The search covers one coarse step either side of the peak, in steps 40 times smaller (2 Hz
    // gives 0.05 Hz). pBest carries over, so a fine frequency wins only if it is stronger.
    for (double f = fCoarse - fStepHz; f <= fCoarse + fStepHz; f += fFine) {
        const double p = power_at(x, f, nRate);
        if (p > pBest) pBest = p, fBest = f;
    }
    return fBest;
}

double crossing_hz(std::span<const std::int16_t> s, int nRate, std::size_t nFrom) {
    return crossing_hz_of(s, nRate, nFrom);
}
double crossing_hz(std::span<const float> s, int nRate, std::size_t nFrom) { return crossing_hz_of(s, nRate, nFrom); }

double rms(std::span<const std::int16_t> s, std::size_t nFrom) { return rms_of(s, nFrom); }
double rms(std::span<const float> s, std::size_t nFrom) { return rms_of(s, nFrom); }
