// The two back ends of the sound layer, reached through its operation table (sound_dev.cpp);
// they reach the devices through the platform's sound seam (sound.h).
#pragma once

#include "sound.h"
#include "sound_types.h"

#include <cstdint>

struct PlatPcm;
struct PlatPcmHw;
struct PlatPcmSw;
struct PlatSndOutput;

// The ALSA calls of the ALSA back end. It makes them only through the table in force, so a
// test can put a scripted device (or one that fails on purpose) in the library's place.
struct SoundAlsaCalls {
    int (*open)(PlatPcm** pp, const char* szName, int nStream, int nMode);
    int (*close)(PlatPcm* p);
    int (*hwMalloc)(PlatPcmHw** pp);
    void (*hwFree)(PlatPcmHw* h);
    int (*hwAny)(PlatPcm* p, PlatPcmHw* h);
    int (*hwSetAccessRwInterleaved)(PlatPcm* p, PlatPcmHw* h);
    int (*hwSetFormat)(PlatPcm* p, PlatPcmHw* h, int nFormat);
    int (*hwSetRateNear)(PlatPcm* p, PlatPcmHw* h, unsigned* pRate, int* pDir);
    int (*hwSetChannels)(PlatPcm* p, PlatPcmHw* h, unsigned nChannels);
    int (*hwSetPeriodSizeNear)(PlatPcm* p, PlatPcmHw* h, unsigned long* pFrames, int* pDir);
    int (*hwGetBufferTimeMax)(const PlatPcmHw* h, unsigned* pUs, int* pDir);
    int (*hwSetBufferTimeNear)(PlatPcm* p, PlatPcmHw* h, unsigned* pUs, int* pDir);
    int (*hwParams)(PlatPcm* p, PlatPcmHw* h);
    int (*hwGetPeriodSize)(const PlatPcmHw* h, unsigned long* pFrames, int* pDir);
    int (*hwGetBufferSize)(const PlatPcmHw* h, unsigned long* pFrames);
    int (*swMalloc)(PlatPcmSw** pp);
    void (*swFree)(PlatPcmSw* s);
    int (*swCurrent)(PlatPcm* p, PlatPcmSw* s);
    int (*swSetAvailMin)(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames);
    int (*swSetStartThreshold)(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames);
    int (*swSetStopThreshold)(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames);
    int (*swParams)(PlatPcm* p, PlatPcmSw* s);
    long (*readi)(PlatPcm* p, void* pBuf, unsigned long nFrames);
    long (*writei)(PlatPcm* p, const void* pBuf, unsigned long nFrames);
    int (*prepare)(PlatPcm* p);
    int (*resume)(PlatPcm* p);
    int (*wait)(PlatPcm* p, int nTimeoutMs);
    void (*configUpdateFreeGlobal)();
    int (*outputStdout)(PlatSndOutput** pp);
    void (*outputClose)(PlatSndOutput* o);
};

inline constexpr SoundAlsaCalls SOUND_ALSA_CALLS_DEFAULT = {
    .open = &plat_pcm_open,
    .close = &plat_pcm_close,
    .hwMalloc = &plat_pcm_hw_malloc,
    .hwFree = &plat_pcm_hw_free,
    .hwAny = &plat_pcm_hw_any,
    .hwSetAccessRwInterleaved = &plat_pcm_hw_set_access_rw_interleaved,
    .hwSetFormat = &plat_pcm_hw_set_format,
    .hwSetRateNear = &plat_pcm_hw_set_rate_near,
    .hwSetChannels = &plat_pcm_hw_set_channels,
    .hwSetPeriodSizeNear = &plat_pcm_hw_set_period_size_near,
    .hwGetBufferTimeMax = &plat_pcm_hw_get_buffer_time_max,
    .hwSetBufferTimeNear = &plat_pcm_hw_set_buffer_time_near,
    .hwParams = &plat_pcm_hw_params,
    .hwGetPeriodSize = &plat_pcm_hw_get_period_size,
    .hwGetBufferSize = &plat_pcm_hw_get_buffer_size,
    .swMalloc = &plat_pcm_sw_malloc,
    .swFree = &plat_pcm_sw_free,
    .swCurrent = &plat_pcm_sw_current,
    .swSetAvailMin = &plat_pcm_sw_set_avail_min,
    .swSetStartThreshold = &plat_pcm_sw_set_start_threshold,
    .swSetStopThreshold = &plat_pcm_sw_set_stop_threshold,
    .swParams = &plat_pcm_sw_params,
    .readi = &plat_pcm_readi,
    .writei = &plat_pcm_writei,
    .prepare = &plat_pcm_prepare,
    .resume = &plat_pcm_resume,
    .wait = &plat_pcm_wait,
    .configUpdateFreeGlobal = &plat_pcm_config_update_free_global,
    .outputStdout = &plat_snd_output_stdout,
    .outputClose = &plat_snd_output_close,
};

// Puts a table in force (the table must outlive its use); nullptr restores the library's.
// Switch only while no ALSA handle is open, or with a table that passes on to the same PCMs.
void Sound_alsa_set_calls(const SoundAlsaCalls* pCalls);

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
