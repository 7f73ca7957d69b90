// The sound device layer's records: the device attributes, the common head of every handle and
// the table of operations per driver.
#pragma once

#include "oballoc.h"

#include <array>
#include <cstdint>

inline constexpr int SOUND_DRIVER_OSS = 0;
inline constexpr int SOUND_DRIVER_ALSA = 1;
inline constexpr int SOUND_MODE_PLAYBACK = 0;
inline constexpr int SOUND_MODE_CAPTURE = 1;
inline constexpr int SOUND_MODE_BOTH = 2;
inline constexpr int SOUND_ERR_OSS = -3;
inline constexpr int SOUND_ERR_ALSA = -1;

struct SoundAttrs {
    std::int32_t nSampleRate;
    std::int32_t nChannels;     // 1 or 2
    std::int32_t nGainLeft;     // 0..127, OSS mixer levels
    std::int32_t nGainRight;
    std::int32_t b16Bit;        // 1: signed 16-bit little-endian, 0: 8-bit
    std::int32_t nMode;         // SOUND_MODE_*
    std::int32_t bLineIn;       // OSS: record from the line input instead of the microphone
    std::int32_t nDriver;       // SOUND_DRIVER_*
    std::int32_t nPeriodFrames; // ALSA period request
};
static_assert(sizeof(SoundAttrs) == 36);

inline constexpr SoundAttrs SOUND_ATTRS_STEREO_44K = {44100, 2, 127, 127, 1, 2, 0, 1, 2048};
inline constexpr SoundAttrs SOUND_ATTRS_MONO_8K = {8000, 1, 127, 127, 1, 2, 0, 1, 2048};

// The common head of every handle.
struct SoundObject {
    int nDriver;
};
using SoundHandle = SoundObject*;

// Operation x 2 + driver: create, delete, read, write, get descriptor.
struct SoundOps {
    std::array<SoundHandle (*)(const SoundAttrs*), 2> create;
    std::array<int (*)(SoundHandle), 2> destroy;
    std::array<int (*)(SoundHandle, HBuf*), 2> read;
    std::array<int (*)(SoundHandle, HBuf*), 2> write;
    std::array<int (*)(SoundHandle), 2> getFd;
};
