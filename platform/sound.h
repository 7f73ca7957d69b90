// Sound devices: the ALSA PCM calls of the sound layer and the OSS devices "/dev/dsp" and
// "/dev/mixer". The sound layer talks to them through these calls exactly as it would to the
// library and the kernel: same steps, same results (negative errno values for the PCM calls).
//
// Every PCM is a libasound PCM:
// - host: the board configuration names a host ALSA device for the stream ("sound.capture =
//   plughw:1,0", "sound.playback = default"); it is opened by that name.
// - simulated (no such key): the camera head's USB sound card, card 0, as two ALSA I/O plugins
//   run by the clock: the microphone ("plughw:0,0": 8-48 kHz, mono or stereo, S16_LE or S8; a
//   steady tone of "sound.tone_hz", 1000 Hz by default, at about -12 dBFS, or the 16-bit PCM WAV
//   file named by "sound.wav", looped) and the speaker ("plughw:0,1"), a sink that consumes at
//   real-time pace. The library handles states, overruns, underruns and blocking waits.
// Either way the device sits on the board's USB port: it opens only while the port power file
// (/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off) reads 1, and once the power has
// gone to 0 every call on the open handle fails with -ENODEV, as a vanished USB device does.
// The library's own messages go to standard error, each distinct one once.
//
// OSS (on a PC always simulated): the board root's device files must exist; the mixer accepts the
// volume, recording source and input gain, the dsp speaks signed 16-bit stereo only (a mono
// request is answered with 2 channels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

struct PlatPcm;
struct PlatPcmHw;
struct PlatPcmSw;
struct PlatSndOutput;

// The library's values.
inline constexpr int PLAT_PCM_PLAYBACK = 0;
inline constexpr int PLAT_PCM_CAPTURE = 1;
inline constexpr int PLAT_PCM_NONBLOCK = 1;
inline constexpr int PLAT_PCM_FORMAT_S8 = 0;
inline constexpr int PLAT_PCM_FORMAT_S16_LE = 2;

// Each PCM call is its snd_pcm_* namesake: 0 (or a count) on success, a negative errno on
// failure (-ENODEV once the port power has gone, -EINVAL for a NULL handle). The open sets *pp
// (NULL on failure); the close frees the handle.
int plat_pcm_open(PlatPcm** pp, const char* szName, int nStream, int nMode);
int plat_pcm_close(PlatPcm* p);

// Hardware and software parameter records: the malloc calls set *pp and return 0 or a negative
// errno; the free calls take NULL.
int plat_pcm_hw_malloc(PlatPcmHw** pp);
void plat_pcm_hw_free(PlatPcmHw* h);
int plat_pcm_hw_any(PlatPcm* p, PlatPcmHw* h);
int plat_pcm_hw_set_access_rw_interleaved(PlatPcm* p, PlatPcmHw* h);
int plat_pcm_hw_set_format(PlatPcm* p, PlatPcmHw* h, int nFormat);
int plat_pcm_hw_set_rate_near(PlatPcm* p, PlatPcmHw* h, unsigned* pRate, int* pDir);
int plat_pcm_hw_set_channels(PlatPcm* p, PlatPcmHw* h, unsigned nChannels);
int plat_pcm_hw_set_period_size_near(PlatPcm* p, PlatPcmHw* h, unsigned long* pFrames, int* pDir);
int plat_pcm_hw_get_buffer_time_max(const PlatPcmHw* h, unsigned* pUs, int* pDir);
int plat_pcm_hw_set_buffer_time_near(PlatPcm* p, PlatPcmHw* h, unsigned* pUs, int* pDir);
int plat_pcm_hw_params(PlatPcm* p, PlatPcmHw* h);
int plat_pcm_hw_get_period_size(const PlatPcmHw* h, unsigned long* pFrames, int* pDir);
int plat_pcm_hw_get_buffer_size(const PlatPcmHw* h, unsigned long* pFrames);

int plat_pcm_sw_malloc(PlatPcmSw** pp);
void plat_pcm_sw_free(PlatPcmSw* s);
int plat_pcm_sw_current(PlatPcm* p, PlatPcmSw* s);
int plat_pcm_sw_set_avail_min(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames);
int plat_pcm_sw_set_start_threshold(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames);
int plat_pcm_sw_set_stop_threshold(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames);
int plat_pcm_sw_params(PlatPcm* p, PlatPcmSw* s);

// Frames transferred, or a negative errno (-EAGAIN, -EPIPE overrun/underrun, -ESTRPIPE
// suspended, -ENODEV device gone, ...).
long plat_pcm_readi(PlatPcm* p, void* pBuf, unsigned long nFrames);
long plat_pcm_writei(PlatPcm* p, const void* pBuf, unsigned long nFrames);
// 0, or a negative errno.
int plat_pcm_prepare(PlatPcm* p);
int plat_pcm_resume(PlatPcm* p);
// 1 when the device is ready for a transfer within the timeout, 0 on timeout, < 0 on error.
int plat_pcm_wait(PlatPcm* p, int nTimeoutMs);
// Frees the library's global configuration cache.
void plat_pcm_config_update_free_global();

// The library's diagnostic output on standard output: 0 with *pp set, or a negative errno; the
// close takes NULL.
int plat_snd_output_stdout(PlatSndOutput** pp);
void plat_snd_output_close(PlatSndOutput* o);

// OSS devices (board paths "/dev/dsp", "/dev/mixer"); results and errno as the syscalls.
int plat_oss_open(const char* szPath, int nFlags);
int plat_oss_close(int fd);
int plat_oss_ioctl(int fd, unsigned long nRequest, void* pArg);
ssize_t plat_oss_read(int fd, void* pBuf, std::size_t nLen);
ssize_t plat_oss_write(int fd, const void* pBuf, std::size_t nLen);

// --- Simulated devices: fault injection and observation (tests; board keys in README.md) ---

// Faults of the simulated OSS devices (PCM faults are the sound layer's tests' own business).
enum PlatSndFault : int {
    PLAT_SND_FAULT_EIO = 0,       // the next n OSS dsp reads or writes fail with EIO
    PLAT_SND_FAULT_OSS_MIXER = 1, // the next n OSS mixer requests fail with EINVAL
};
// Arms fault nFault (PlatSndFault) for its next nCount occurrences.
void plat_sound_sim_inject(int nFault, int nCount);
// Clears injected faults, counters and the OSS feed (a test's fresh start).
void plat_sound_sim_reset();
// Simulated PCM handles open now (capture and playback).
int plat_sound_sim_open_count(int nStream);
// Frames consumed by the simulated sink since the last reset.
std::uint64_t plat_sound_sim_frames_played();
// The bytes the next OSS dsp reads return before the tone (interleaved stereo 16-bit).
void plat_oss_sim_feed(const void* pData, std::size_t nLen);
// Everything written to the OSS dsp since the last reset.
std::vector<std::uint8_t> plat_oss_sim_written();
// The last OSS mixer settings: volume, recording source mask, input gain.
void plat_oss_sim_mixer(int* pVolume, int* pRecSrc, int* pIGain);
