// The two back ends of the sound layer, reached through its operation table (sound_dev.h);
// they reach the devices through the platform's sound seam (sound.h).
#pragma once

#include "sound_dev.h"
#include "sound.h"

#include <cstdint>

struct PlatPcm;
struct PlatPcmHw;
struct PlatPcmSw;

struct SoundOssObject : SoundObject {
    int fd = -1;  // "/dev/dsp"
    int nSampleRate = 0;
    std::int16_t nChannels = 0;
};

struct SoundAlsaObject : SoundObject {
    PlatPcm* pCapture = nullptr;
    PlatPcm* pPlayback = nullptr;
    int nSampleRate = 0;
    std::int16_t nChannels = 0;
    unsigned long nPeriodFrames = 0;  // the request, then what the device granted
    unsigned long nBufferFrames = 0;
    std::int16_t b16Bit = 1;
    PlatPcmHw* pCaptureHw = nullptr;
    PlatPcmHw* pPlaybackHw = nullptr;
    PlatPcmSw* pCaptureSw = nullptr;
    PlatPcmSw* pPlaybackSw = nullptr;
};

SoundHandle Sound_oss_create(const SoundAttrs* a);
int Sound_oss_delete(SoundHandle h);
int Sound_oss_read(SoundHandle h, HBuf* buf);
int Sound_oss_write(SoundHandle h, HBuf* buf);
int Sound_oss_get_fd(SoundHandle h);

SoundHandle Sound_alsa_create(const SoundAttrs* a);
int Sound_alsa_delete(SoundHandle h);
int Sound_alsa_read(SoundHandle h, HBuf* buf);
int Sound_alsa_write(SoundHandle h, HBuf* buf);
int Sound_alsa_get_fd(SoundHandle h);
// 0, or a negative value when the device refuses (a period equal to the buffer among them).
int Sound_alsa_set_hw_params(SoundAlsaObject* o, PlatPcm* pcm, PlatPcmHw* hw);
