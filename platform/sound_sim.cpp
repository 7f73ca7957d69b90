// The sound seam: every PCM is a libasound PCM. A host card named by the board configuration is
// opened by name; otherwise the USB sound card of the camera head (card 0) is simulated by two
// ALSA I/O plugins driven by a clock: the microphone and the speaker sink. The library does the
// rest as for a card (parameter refinement, states, overruns, blocking waits). OSS devices are
// simulated on the board root's device files. See sound.h.
#include "sound.h"

#include "board_internal.h"
#include "sim_faults.h"
#include "usb_port_internal.h"

#include <alsa/asoundlib.h>
extern "C" {  // this header has no C++ guards of its own
#include <alsa/pcm_ioplug.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The rate bounds are shared by the simulated PCMs' hardware limits and the OSS dsp's
// SNDCTL_DSP_SPEED clamp.
constexpr unsigned kSimRateMin = 8000;
constexpr unsigned kSimRateMax = 48000;
// Buffer ceiling in bytes. Periods are limited to half of it, so at least two periods fit.
constexpr unsigned kSimBufferBytesMax = 256 * 1024;
// How often an open simulated device rereads the port power file. This keeps the pointer callback
// from reading the file on every call.
constexpr auto kPowerCheck = std::chrono::milliseconds(20);
constexpr int kToneHzDefault = 1000;
constexpr double kToneAmplitude = 8000.0;  // about -12 dBFS
// WAV data is resampled to this rate on load, and MicSignal::at rescales from it to the stream's
// rate.
constexpr unsigned kMicRate = 16000;       // the rate a WAV file is brought to

// The port power file reads 1: the USB sound device is on the bus.
bool usb_powered() { return plat_usb_power() == 1; }

// Library messages go to standard error once, not again on every retry of the same failure.
__attribute__((format(printf, 5, 6))) void alsa_message(const char* szFile, int nLine, const char* szFunc, int nErr,
                                                        const char* szFmt, ...) {
    // Builds "function: message[: error text]" and compares it with the previous message under a
    // lock. A message equal to the one just before it is dropped, so the same text can print again
    // after a different one.
    std::array<char, 512> text{};
    va_list ap;
    va_start(ap, szFmt);
    std::vsnprintf(text.data(), text.size(), szFmt, ap);
    va_end(ap);
    std::string sz = std::string(szFunc != nullptr ? szFunc : "?") + ": " + text.data();
    if (nErr != 0) sz += std::string(": ") + snd_strerror(nErr);
    static std::mutex lock;
    static std::string last;
    std::lock_guard g(lock);
    if (sz == last) return;
    last = sz;
    std::fprintf(stderr, "ALSA %s:%d %s\n", szFile != nullptr ? szFile : "?", nLine, sz.c_str());
}

void install_error_handler() {
    static std::once_flag once;
    // call_once installs the handler exactly once, even when opens happen on several threads.
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_message); });
}

// ---- The microphone's signal ---------------------------------------------------------------------

// A 16-bit little-endian PCM WAV file brought to 16 kHz mono; empty with a reason when it is not one.
struct WavSound {
    std::vector<std::int16_t> samples;
    std::string szError;
};

// Assembles the value byte by byte, so the result does not depend on host byte order or on
// alignment.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Walks the RIFF chunks after the 12-byte header. It takes the format from "fmt " and the samples
// from "data", averages the channels to mono, then resamples to kMicRate by linear interpolation.
WavSound parse_wav(const std::vector<std::uint8_t>& b) {
    WavSound w;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        w.szError = "not a RIFF WAVE file";
        return w;
    }
    unsigned nChannels = 0, nRate = 0, nBits = 0, nFormat = 0;
    const std::uint8_t* pData = nullptr;
    std::size_t nData = 0;
    for (std::size_t pos = 12; pos + 8 <= b.size();) {
        // A declared chunk length is clipped to the bytes that remain, so a truncated file still
        // yields its data. Chunk bodies are padded to an even length, hence the (nAvail & 1).
        const std::uint32_t nLen = le32(&b[pos + 4]);
        const std::size_t nBody = pos + 8;
        const std::size_t nAvail = std::min<std::size_t>(nLen, b.size() - nBody);
        if (std::memcmp(&b[pos], "fmt ", 4) == 0 && nAvail >= 16) {
            nFormat = le16(&b[nBody]);
            nChannels = le16(&b[nBody + 2]);
            nRate = le32(&b[nBody + 4]);
            // Offsets 0, 2, 4 and 14 of the fmt body hold the format tag, channel count, sample
            // rate and bits per sample. Format 1 is plain PCM.
            nBits = le16(&b[nBody + 14]);
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            pData = &b[nBody];
            nData = nAvail;
        }
        pos = nBody + nAvail + (nAvail & 1);
    }
    // With no fmt chunk the zeros fail this check. A later fmt or data chunk replaces an earlier
    // one.
    if (nFormat != 1 || nBits != 16 || nChannels < 1 || nChannels > 8 || nRate < 1000 || nRate > 192000) {
        w.szError = "not 16-bit PCM (1-8 channels, 1-192 kHz)";
        return w;
    }
    // Example: 2 channels and 10 data bytes give 2 whole frames; the trailing partial frame is
    // dropped.
    const std::size_t nFrames = nData / (2 * nChannels);
    if (nFrames == 0) {
        w.szError = "no samples";
        return w;
    }
    std::vector<std::int16_t> mono(nFrames);
    for (std::size_t i = 0; i < nFrames; ++i) {
        int nSum = 0;
        for (unsigned c = 0; c < nChannels; ++c)
            nSum += static_cast<std::int16_t>(le16(pData + (i * nChannels + c) * 2));
        // Integer division truncates toward zero; for example, samples 3 and -4 mix to 0.
        mono[i] = static_cast<std::int16_t>(nSum / static_cast<int>(nChannels));
    }
    // Linear interpolation to the microphone's rate.
    const std::size_t nOut = static_cast<std::size_t>(static_cast<double>(nFrames) * kMicRate / nRate);
    w.samples.resize(std::max<std::size_t>(nOut, 1));
    for (std::size_t i = 0; i < w.samples.size(); ++i) {
        const double x = static_cast<double>(i) * nRate / kMicRate;
        // Both k and k+1 are clamped to the last frame, so positions past the end repeat the final
        // sample.
        const auto k = std::min(static_cast<std::size_t>(x), nFrames - 1);
        const double f = x - static_cast<double>(k);
        const double v = mono[k] * (1.0 - f) + mono[std::min(k + 1, nFrames - 1)] * f;
        w.samples[i] = static_cast<std::int16_t>(std::lround(v));
    }
    return w;
}

// The signal of a microphone opened now: the WAV file named by "sound.wav" when it is readable,
// else a steady tone of "sound.tone_hz".
struct MicSignal {
    // Microphones opened with the same file share these samples, so they are not copied per open.
    // Null means the tone plays.
    std::shared_ptr<const std::vector<std::int16_t>> wav;
    double fToneHz = kToneHzDefault;

    // Sample number n of the stream at the given rate.
    std::int16_t at(std::uint64_t n, unsigned nRate) const {
        if (wav) {
            // Example: at 48 kHz, n=3 maps to WAV index 3*16000/48000 = 1. The modulo loops the
            // file.
            const auto k = static_cast<std::size_t>(n * kMicRate / nRate % wav->size());
            return (*wav)[k];
        }
        // Only the fractional cycle count reaches sin, so the phase stays precise as n grows. A
        // 1000 Hz tone at 8 kHz repeats every 8 samples.
        const double fCycles = std::fmod(static_cast<double>(n) * fToneHz / nRate, 1.0);
        return static_cast<std::int16_t>(std::lround(kToneAmplitude * std::sin(2.0 * M_PI * fCycles)));
    }
};

MicSignal mic_signal() {
    MicSignal s;
    // Tone settings outside 1 to 20000 Hz are clamped into that range.
    s.fToneHz = static_cast<double>(std::clamp<long>(plat_config_get_int("sound.tone_hz", kToneHzDefault), 1, 20000));
    const std::string szWav = plat_config_get("sound.wav");
    if (szWav.empty()) return s;
    static std::mutex lock;
    static std::string szLoaded;
    static std::shared_ptr<const std::vector<std::int16_t>> loaded;
    std::lock_guard g(lock);
    // The decoded file is cached by name across opens. The same name is reused without rereading,
    // and a new name replaces the cache. A failed load caches null, so the failure is reported
    // once until the name changes.
    if (szWav != szLoaded) {
        szLoaded = szWav;
        loaded.reset();
        std::vector<std::uint8_t> bytes;
        if (FILE* f = std::fopen(szWav.c_str(), "rb"); f != nullptr) {
            std::array<std::uint8_t, 65536> chunk{};
            std::size_t n = 0;
            // The 256 MiB limit is tested before each append, so the last chunk can pass it by
            // less than 64 KiB.
            while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0 && bytes.size() < (std::size_t{256} << 20))
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
            std::fclose(f);
            WavSound w = parse_wav(bytes);
            if (w.szError.empty())
                loaded = std::make_shared<const std::vector<std::int16_t>>(std::move(w.samples));
            else
                std::fprintf(stderr, "sound: %s: %s; the microphone plays its tone\n", szWav.c_str(),
                             w.szError.c_str());
        } else {
            std::fprintf(stderr, "sound: %s: %s; the microphone plays its tone\n", szWav.c_str(),
                         std::strerror(errno));
        }
    }
    s.wav = loaded;
    return s;
}

// ---- The simulated USB sound card ----------------------------------------------------------------

struct SimGlobals {
    // Guards the OSS fields below. The open counts and nPlayed are atomics, so the PCM paths
    // update them without this lock.
    std::mutex lock;
    SimFaults<2> faults;
    // Open simulated PCMs, indexed 1 for capture and 0 for playback.
    std::array<std::atomic<int>, 2> anOpen{};
    // Frames the sink has consumed, summed over all playback handles.
    std::atomic<std::uint64_t> nPlayed{0};
    // OSS.
    std::map<int, int> ossFds;  // descriptor -> 0 mixer, 1 dsp
    std::deque<std::uint8_t> ossFeed;
    std::vector<std::uint8_t> ossWritten;
    int nOssVolume = 0;
    int nOssRecSrc = 0;
    int nOssIGain = 0;
    // The dsp rate last set by SNDCTL_DSP_SPEED; it paces the tone on reads.
    unsigned nOssRate = 8000;
    // Tone frames the dsp has produced, so consecutive reads continue the wave without a phase
    // jump.
    std::uint64_t nOssFrames = 0;
};

SimGlobals& sim() {
    // A function-local static is built on first use, so it exists before any caller touches it.
    static SimGlobals g;
    return g;
}

bool take_injected(int nFault) { return sim().faults.take(nFault); }

// One simulated PCM: an I/O plugin whose hardware pointer runs with the clock from its start.
// The microphone delivers its signal; the sink consumes what was written.
struct SimDevice {
    // io.private_data points back at this device, which is how the callbacks find it through
    // dev_of.
    snd_pcm_ioplug_t io{};
    int nTimer = -1;  // ticks once a period while running: the plugin's poll descriptor
    bool bCapture = true;
    MicSignal signal;
    // Clock time of the last start. The hardware pointer is derived from the time elapsed since
    // then.
    Clock::time_point t0{};
    std::uint64_t nSample = 0;    // microphone: samples delivered since the open
    std::uint64_t nConsumed = 0;  // sink: frames consumed since the start
    // Points into the owning PlatPcm, so a power loss seen here also fails the wrapper calls and
    // stays set.
    std::atomic<bool>* pGone = nullptr;
    // Time of the last power file read; reads are throttled to one per kPowerCheck.
    Clock::time_point tPowerChecked{};

    ~SimDevice() {
        if (nTimer >= 0) ::close(nTimer);
    }

    std::uint64_t frames_since_start() const {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        // Example: 0.5 s after start at 16000 Hz gives 8000 frames. The product is formed in 64
        // bits.
        return static_cast<std::uint64_t>(us) * io.rate / 1000000;
    }

    // Once the flag is set it is never cleared, as for a device that has left the bus.
    bool unplugged() {
        if (pGone->load()) return true;
        const auto now = Clock::now();
        if (now - tPowerChecked >= kPowerCheck) {
            tPowerChecked = now;
            if (!usb_powered()) pGone->store(true);
        }
        return pGone->load();
    }

    void arm(bool bOn) const {
        itimerspec t{};
        if (bOn) {
            // One period in nanoseconds, at least 1. For example, 160 frames at 16 kHz give
            // 10,000,000 ns. The first expiry and the interval are both one period; a zeroed
            // itimerspec disarms the timer.
            const long nNs = static_cast<long>(std::max<std::uint64_t>(1, io.period_size * 1000000000ULL / io.rate));
            t.it_interval.tv_sec = nNs / 1000000000;
            t.it_interval.tv_nsec = nNs % 1000000000;
            t.it_value = t.it_interval;
        }
        ::timerfd_settime(nTimer, 0, &t, nullptr);
    }
};

SimDevice* dev_of(snd_pcm_ioplug_t* io) { return static_cast<SimDevice*>(io->private_data); }

int sim_start(snd_pcm_ioplug_t* io) {
    SimDevice& d = *dev_of(io);
    // Frames are counted from this start, and the sink's consumed count restarts with it.
    d.t0 = Clock::now();
    d.nConsumed = 0;
    d.arm(true);
    return 0;
}

int sim_stop(snd_pcm_ioplug_t* io) {
    dev_of(io)->arm(false);
    return 0;
}

// Position in the buffer; an overrun (reader more than a buffer behind) or underrun (sink ran
// dry) is -EPIPE; an unplugged device is gone.
snd_pcm_sframes_t sim_pointer(snd_pcm_ioplug_t* io) {
    SimDevice& d = *dev_of(io);
    if (d.unplugged()) return -ENODEV;
    if (io->state != SND_PCM_STATE_RUNNING) return 0;
    // Capture example: 16000 Hz, buffer 4000, appl_ptr 2000. At 0.3 s nNow is 4800, within 6000,
    // so the pointer is 800. At 0.4 s nNow is 6400 > 6000, an overrun.
    const std::uint64_t nNow = d.frames_since_start();
    const std::uint64_t nAppl = io->appl_ptr;
    if (d.bCapture) {
        if (nNow > nAppl + io->buffer_size) return -EPIPE;
        return static_cast<snd_pcm_sframes_t>(nNow % io->buffer_size);
    }
    // The sink consumes no further than the frames written (appl_ptr). Newly consumed frames are
    // added to the global count. Reaching appl_ptr means the sink ran dry, which is an underrun.
    const std::uint64_t nDone = std::min(nNow, nAppl);
    sim().nPlayed += nDone - d.nConsumed;
    d.nConsumed = nDone;
    if (nNow >= nAppl) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(nDone % io->buffer_size);
}

void put_sample(const snd_pcm_channel_area_t& a, snd_pcm_uframes_t nFrame, snd_pcm_format_t fmt, std::int16_t v) {
    // a.first and a.step are in bits, hence the division by 8. S8 keeps the high byte of the
    // 16-bit sample; for example, 8000 (0x1F40) becomes 0x1F.
    auto* p = static_cast<std::uint8_t*>(a.addr) + (a.first + nFrame * a.step) / 8;
    if (fmt == SND_PCM_FORMAT_S16_LE) {
        p[0] = static_cast<std::uint8_t>(v & 0xFF);
        p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    } else {
        p[0] = static_cast<std::uint8_t>(v >> 8);
    }
}

snd_pcm_sframes_t sim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t nOffset,
                               snd_pcm_uframes_t nSize) {
    SimDevice& d = *dev_of(io);
    // Playback data is discarded. Its pace is tracked by sim_pointer, so transfer only reports
    // every frame as taken.
    if (!d.bCapture) return static_cast<snd_pcm_sframes_t>(nSize);  // the sink keeps nothing
    for (snd_pcm_uframes_t i = 0; i < nSize; ++i) {
        // The same sample goes to every channel, so stereo is duplicated mono. nSample carries
        // across transfers, which keeps the signal continuous.
        const std::int16_t v = d.signal.at(d.nSample++, io->rate);
        for (unsigned c = 0; c < io->channels; ++c) put_sample(areas[c], nOffset + i, io->format, v);
    }
    return static_cast<snd_pcm_sframes_t>(nSize);
}

int sim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* pRevents) {
    SimDevice& d = *dev_of(io);
    // Reading the timerfd clears its expiry count, so it stops polling readable until the next
    // period. The device then always reports ready and leaves availability to the library's
    // pointer check.
    if (nfds >= 1 && (pfd[0].revents & POLLIN) != 0) {
        std::uint64_t nTicks = 0;
        [[maybe_unused]] const ssize_t n = ::read(d.nTimer, &nTicks, sizeof nTicks);
    }
    *pRevents = d.bCapture ? POLLIN : POLLOUT;
    return 0;
}

int sim_prepare(snd_pcm_ioplug_t* io) {
    dev_of(io)->arm(false);
    return 0;
}

// Callbacks not set here stay null in the value-initialised struct.
constexpr snd_pcm_ioplug_callback_t kSimCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = sim_start;
    c.stop = sim_stop;
    c.pointer = sim_pointer;
    c.transfer = sim_transfer;
    c.prepare = sim_prepare;
    c.poll_revents = sim_poll_revents;
    return c;
}();

int sim_open(std::unique_ptr<SimDevice>& pDev, snd_pcm_t** ppPcm, int nStream, int nMode,
             std::atomic<bool>* pGone) {
    auto d = std::make_unique<SimDevice>();
    d->bCapture = nStream == PLAT_PCM_CAPTURE;
    d->pGone = pGone;
    d->tPowerChecked = Clock::now();
    if (d->bCapture) d->signal = mic_signal();
    d->nTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // On failure the unique_ptr frees the device, and the destructor skips a negative timer.
    if (d->nTimer < 0) return -errno;
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = d->bCapture ? "Simulated USB microphone" : "Simulated USB speaker";
    d->io.callback = &kSimCallbacks;
    d->io.private_data = d.get();
    d->io.poll_fd = d->nTimer;
    d->io.poll_events = POLLIN;
    d->io.mmap_rw = 0;
    // PLAT_PCM_NONBLOCK is translated to the library's own flag.
    int rc = snd_pcm_ioplug_create(&d->io, d->io.name,
                                   d->bCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                   (nMode & PLAT_PCM_NONBLOCK) ? SND_PCM_NONBLOCK : 0);
    if (rc < 0) return rc;
    const std::array<unsigned, 1> access = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const std::array<unsigned, 2> formats = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S16_LE};
    // Hardware refinement chooses within these limits: interleaved read/write only, S8 or S16_LE,
    // 1 to 2 channels, 8 to 48 kHz, and 2 to 1024 periods in a buffer of 32 bytes to 256 KiB.
    if ((rc = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, access.size(), access.data())) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, formats.size(), formats.data())) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_RATE, kSimRateMin, kSimRateMax)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16, kSimBufferBytesMax / 2)) <
            0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 32, kSimBufferBytesMax)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
        // Deletes the PCM that the create made. The device itself is freed when d leaves scope.
        snd_pcm_ioplug_delete(&d->io);
        return rc;
    }
    *ppPcm = d->io.pcm;
    // The caller's PlatPcm takes the device only once every step has succeeded.
    pDev = std::move(d);
    return 0;
}

} // namespace

struct PlatPcm {
    snd_pcm_t* pPcm = nullptr;
    std::unique_ptr<SimDevice> pSim;  // the simulated card behind it, or none for a host device
    int nStream = PLAT_PCM_CAPTURE;
    // Power loss observed on this handle. The simulated device shares it by pointer.
    std::atomic<bool> bGone{false};

    ~PlatPcm() {
        if (pPcm != nullptr) snd_pcm_close(pPcm);  // the plugin's device goes after it
        // The count drops only for simulated handles, matching the increment in plat_pcm_open.
        if (pSim) --sim().anOpen[nStream == PLAT_PCM_CAPTURE ? 1 : 0];
    }
};

struct PlatPcmHw {
    snd_pcm_hw_params_t* p = nullptr;
    ~PlatPcmHw() {
        if (p != nullptr) snd_pcm_hw_params_free(p);
    }
};

struct PlatPcmSw {
    snd_pcm_sw_params_t* p = nullptr;
    ~PlatPcmSw() {
        if (p != nullptr) snd_pcm_sw_params_free(p);
    }
};

struct PlatSndOutput {
    snd_output_t* pOut = nullptr;
};

namespace {

// The power went away under an open handle: it stays gone.
bool gone(PlatPcm* p) {
    // The power file is read on every check until the flag is set, and never after.
    if (!p->bGone && !usb_powered()) p->bGone = true;
    return p->bGone;
}

} // namespace

// ---- PCM ----------------------------------------------------------------------------------------

int plat_pcm_open(PlatPcm** pp, const char* szName, int nStream, int nMode) {
    if (pp == nullptr || szName == nullptr) return -EINVAL;
    *pp = nullptr;
    install_error_handler();
    // Power is checked before any device opens, so an unpowered port answers -ENODEV even for a
    // host device.
    if (!usb_powered()) return -ENODEV;
    auto p = std::make_unique<PlatPcm>();
    p->nStream = nStream;
    // A host device named in the configuration replaces szName entirely.
    const std::string szHost = plat_config_get(nStream == PLAT_PCM_CAPTURE ? "sound.capture" : "sound.playback");
    if (!szHost.empty()) {
        const int rc = snd_pcm_open(&p->pPcm, szHost.c_str(),
                                    nStream == PLAT_PCM_CAPTURE ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                    (nMode & PLAT_PCM_NONBLOCK) ? SND_PCM_NONBLOCK : 0);
        if (rc < 0) {
            p->pPcm = nullptr;
            return rc;
        }
    } else {
        // The USB sound card is card 0: capture on device 0, playback on device 1.
        const std::string sz(szName);
        // Example: capture opened as "plughw:0,1" answers -ENOENT. The plughw and hw forms name
        // the same simulated device.
        const bool bKnown = (nStream == PLAT_PCM_CAPTURE && (sz == "plughw:0,0" || sz == "hw:0,0")) ||
                            (nStream == PLAT_PCM_PLAYBACK && (sz == "plughw:0,1" || sz == "hw:0,1"));
        if (!bKnown) return -ENOENT;
        // The count rises only after a successful open. On an early return, p's destructor closes
        // whatever was opened.
        if (const int rc = sim_open(p->pSim, &p->pPcm, nStream, nMode, &p->bGone); rc < 0) return rc;
        ++sim().anOpen[nStream == PLAT_PCM_CAPTURE ? 1 : 0];
    }
    *pp = p.release();
    return 0;
}

int plat_pcm_close(PlatPcm* p) {
    if (p == nullptr) return -EINVAL;
    // The unique_ptr's destructor closes the PCM and drops the open count. The result is 0
    // whatever snd_pcm_close reported.
    const std::unique_ptr<PlatPcm> own(p);
    return 0;
}

int plat_pcm_hw_malloc(PlatPcmHw** pp) {
    auto h = std::make_unique<PlatPcmHw>();
    if (const int rc = snd_pcm_hw_params_malloc(&h->p); rc < 0) return rc;
    *pp = h.release();
    return 0;
}

void plat_pcm_hw_free(PlatPcmHw* h) { const std::unique_ptr<PlatPcmHw> own(h); }

int plat_pcm_hw_any(PlatPcm* p, PlatPcmHw* h) {
    // Power is checked by any, hw_params, sw_params, the transfers, prepare, resume and wait. The
    // setters and getters go straight to the library.
    return gone(p) ? -ENODEV : snd_pcm_hw_params_any(p->pPcm, h->p);
}

int plat_pcm_hw_set_access_rw_interleaved(PlatPcm* p, PlatPcmHw* h) {
    return snd_pcm_hw_params_set_access(p->pPcm, h->p, SND_PCM_ACCESS_RW_INTERLEAVED);
}

int plat_pcm_hw_set_format(PlatPcm* p, PlatPcmHw* h, int nFormat) {
    return snd_pcm_hw_params_set_format(p->pPcm, h->p, static_cast<snd_pcm_format_t>(nFormat));
}

int plat_pcm_hw_set_rate_near(PlatPcm* p, PlatPcmHw* h, unsigned* pRate, int* pDir) {
    return snd_pcm_hw_params_set_rate_near(p->pPcm, h->p, pRate, pDir);
}

int plat_pcm_hw_set_channels(PlatPcm* p, PlatPcmHw* h, unsigned nChannels) {
    return snd_pcm_hw_params_set_channels(p->pPcm, h->p, nChannels);
}

int plat_pcm_hw_set_period_size_near(PlatPcm* p, PlatPcmHw* h, unsigned long* pFrames, int* pDir) {
    // A local snd_pcm_uframes_t carries the value in and out, so the library gets a pointer of its
    // own type.
    snd_pcm_uframes_t n = *pFrames;
    const int rc = snd_pcm_hw_params_set_period_size_near(p->pPcm, h->p, &n, pDir);
    *pFrames = n;
    return rc;
}

int plat_pcm_hw_get_buffer_time_max(const PlatPcmHw* h, unsigned* pUs, int* pDir) {
    return snd_pcm_hw_params_get_buffer_time_max(h->p, pUs, pDir);
}

int plat_pcm_hw_set_buffer_time_near(PlatPcm* p, PlatPcmHw* h, unsigned* pUs, int* pDir) {
    return snd_pcm_hw_params_set_buffer_time_near(p->pPcm, h->p, pUs, pDir);
}

int plat_pcm_hw_params(PlatPcm* p, PlatPcmHw* h) { return gone(p) ? -ENODEV : snd_pcm_hw_params(p->pPcm, h->p); }

int plat_pcm_hw_get_period_size(const PlatPcmHw* h, unsigned long* pFrames, int* pDir) {
    snd_pcm_uframes_t n = 0;
    const int rc = snd_pcm_hw_params_get_period_size(h->p, &n, pDir);
    *pFrames = n;
    return rc;
}

int plat_pcm_hw_get_buffer_size(const PlatPcmHw* h, unsigned long* pFrames) {
    snd_pcm_uframes_t n = 0;
    const int rc = snd_pcm_hw_params_get_buffer_size(h->p, &n);
    *pFrames = n;
    return rc;
}

int plat_pcm_sw_malloc(PlatPcmSw** pp) {
    auto s = std::make_unique<PlatPcmSw>();
    if (const int rc = snd_pcm_sw_params_malloc(&s->p); rc < 0) return rc;
    *pp = s.release();
    return 0;
}

void plat_pcm_sw_free(PlatPcmSw* s) { const std::unique_ptr<PlatPcmSw> own(s); }

int plat_pcm_sw_current(PlatPcm* p, PlatPcmSw* s) { return snd_pcm_sw_params_current(p->pPcm, s->p); }

int plat_pcm_sw_set_avail_min(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames) {
    return snd_pcm_sw_params_set_avail_min(p->pPcm, s->p, nFrames);
}

int plat_pcm_sw_set_start_threshold(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames) {
    return snd_pcm_sw_params_set_start_threshold(p->pPcm, s->p, nFrames);
}

int plat_pcm_sw_set_stop_threshold(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames) {
    return snd_pcm_sw_params_set_stop_threshold(p->pPcm, s->p, nFrames);
}

int plat_pcm_sw_params(PlatPcm* p, PlatPcmSw* s) { return gone(p) ? -ENODEV : snd_pcm_sw_params(p->pPcm, s->p); }

long plat_pcm_readi(PlatPcm* p, void* pBuf, unsigned long nFrames) {
    if (p == nullptr || pBuf == nullptr) return -EINVAL;
    if (gone(p)) return -ENODEV;
    const long n = static_cast<long>(snd_pcm_readi(p->pPcm, pBuf, nFrames));
    // Power is checked again after the transfer because a blocking read can span the moment power
    // goes. The frames it returned are then reported as -ENODEV.
    return gone(p) ? -ENODEV : n;
}

long plat_pcm_writei(PlatPcm* p, const void* pBuf, unsigned long nFrames) {
    if (p == nullptr || pBuf == nullptr) return -EINVAL;
    if (gone(p)) return -ENODEV;
    const long n = static_cast<long>(snd_pcm_writei(p->pPcm, pBuf, nFrames));
    return gone(p) ? -ENODEV : n;
}

int plat_pcm_prepare(PlatPcm* p) {
    if (p == nullptr) return -EINVAL;
    return gone(p) ? -ENODEV : snd_pcm_prepare(p->pPcm);
}

int plat_pcm_resume(PlatPcm* p) {
    if (p == nullptr) return -EINVAL;
    return gone(p) ? -ENODEV : snd_pcm_resume(p->pPcm);
}

int plat_pcm_wait(PlatPcm* p, int nTimeoutMs) {
    if (p == nullptr) return -EINVAL;
    return gone(p) ? -ENODEV : snd_pcm_wait(p->pPcm, nTimeoutMs);
}

void plat_pcm_config_update_free_global() { snd_config_update_free_global(); }

int plat_snd_output_stdout(PlatSndOutput** pp) {
    auto o = std::make_unique<PlatSndOutput>();
    // The output wraps stdout without taking ownership of it (close flag 0).
    if (const int rc = snd_output_stdio_attach(&o->pOut, stdout, 0); rc < 0) return rc;
    *pp = o.release();
    return 0;
}

void plat_snd_output_close(PlatSndOutput* o) {
    const std::unique_ptr<PlatSndOutput> own(o);
    // own is destroyed after snd_output_close, so o is still valid here. A null o does nothing.
    if (o != nullptr) snd_output_close(o->pOut);
}

// ---- OSS ----------------------------------------------------------------------------------------

namespace {

// OSS calls report failure as -1 with errno, unlike the PCM calls' negative errno.
int oss_fail(int nErr) {
    errno = nErr;
    return -1;
}

int oss_kind(int fd) {
    auto& g = sim();
    std::lock_guard l(g.lock);
    const auto it = g.ossFds.find(fd);
    // 0 for the mixer, 1 for the dsp, -1 for a descriptor this layer did not open.
    return it == g.ossFds.end() ? -1 : it->second;
}

} // namespace

int plat_oss_open(const char* szPath, int nFlags) {
    if (szPath == nullptr) return oss_fail(EFAULT);
    const std::string sz(szPath);
    int nKind = -1;
    if (sz == "/dev/mixer") nKind = 0;
    if (sz == "/dev/dsp") nKind = 1;
    if (nKind < 0) return oss_fail(ENOENT);
    // The device node on the board root; a board without it has no such card.
    const int fd = ::open(plat_path(sz).c_str(), (nFlags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    auto& g = sim();
    std::lock_guard l(g.lock);
    g.ossFds[fd] = nKind;
    return fd;
}

int plat_oss_close(int fd) {
    {
        auto& g = sim();
        std::lock_guard l(g.lock);
        // A descriptor not opened here fails with EBADF and is left open.
        if (g.ossFds.erase(fd) == 0) return oss_fail(EBADF);
    }
    return ::close(fd);
}

int plat_oss_ioctl(int fd, unsigned long nRequest, void* pArg) {
    const int nKind = oss_kind(fd);
    if (nKind < 0) return oss_fail(EBADF);
    if (pArg == nullptr) return oss_fail(EFAULT);
    // Every handled request carries an int in and out.
    int& v = *static_cast<int*>(pArg);
    auto& g = sim();
    std::lock_guard l(g.lock);
    if (nKind == 0) {
        // An armed mixer fault fails the next mixer request, whatever it is; dsp requests are not
        // affected.
        if (take_injected(PLAT_SND_FAULT_OSS_MIXER)) return oss_fail(EINVAL);
        switch (nRequest) {
        case SOUND_MIXER_WRITE_VOLUME: g.nOssVolume = v; return 0;
        // The mixer offers microphone and line as recording sources.
        case SOUND_MIXER_READ_RECMASK: v = SOUND_MASK_MIC | SOUND_MASK_LINE; return 0;
        case SOUND_MIXER_WRITE_RECSRC: g.nOssRecSrc = v; return 0;
        case SOUND_MIXER_WRITE_IGAIN: g.nOssIGain = v; return 0;
        default: return oss_fail(EINVAL);
        }
    }
    switch (nRequest) {
    // The requested format is ignored, and S16_LE is written back so the caller sees what it gets.
    case SNDCTL_DSP_SETFMT: v = AFMT_S16_LE; return 0;
    case SNDCTL_DSP_CHANNELS: v = 2; return 0;  // the codec only does stereo
    case SNDCTL_DSP_SPEED:
        // Example: a request for 96000 is written back as 48000, and the tone is paced at that
        // rate.
        v = std::clamp(v, static_cast<int>(kSimRateMin), static_cast<int>(kSimRateMax));
        g.nOssRate = static_cast<unsigned>(v);
        return 0;
    default: return oss_fail(EINVAL);
    }
}

ssize_t plat_oss_read(int fd, void* pBuf, std::size_t nLen) {
    if (oss_kind(fd) != 1) return oss_fail(EBADF);
    if (take_injected(PLAT_SND_FAULT_EIO)) return oss_fail(EIO);
    auto& g = sim();
    std::lock_guard l(g.lock);
    auto* p = static_cast<std::uint8_t*>(pBuf);
    std::size_t i = 0;
    // Fed bytes come first, then the default tone fills whole stereo frames. A tail shorter than 4
    // bytes is zeroed, so a read always returns nLen.
    for (; i < nLen && !g.ossFeed.empty(); ++i) {
        p[i] = g.ossFeed.front();
        g.ossFeed.pop_front();
    }
    // Then the tone, both channels alike.
    for (; i + 4 <= nLen; i += 4) {
        // At 8000 Hz the 1000 Hz tone repeats every 8 frames. nOssFrames carries the phase into
        // the next read.
        const std::int16_t s = MicSignal{}.at(g.nOssFrames++, g.nOssRate);  // the default tone
        p[i] = p[i + 2] = static_cast<std::uint8_t>(s & 0xFF);
        p[i + 1] = p[i + 3] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
    }
    for (; i < nLen; ++i) p[i] = 0;
    return static_cast<ssize_t>(nLen);
}

ssize_t plat_oss_write(int fd, const void* pBuf, std::size_t nLen) {
    if (oss_kind(fd) != 1) return oss_fail(EBADF);
    if (take_injected(PLAT_SND_FAULT_EIO)) return oss_fail(EIO);
    auto& g = sim();
    std::lock_guard l(g.lock);
    const auto* p = static_cast<const std::uint8_t*>(pBuf);
    // Written data is kept whole for the tests to read; nothing paces or limits it.
    g.ossWritten.insert(g.ossWritten.end(), p, p + nLen);
    return static_cast<ssize_t>(nLen);
}

// ---- Test hooks ---------------------------------------------------------------------------------

void plat_sound_sim_inject(int nFault, int nCount) {
    sim().faults.inject(nFault, nCount);
}

void plat_sound_sim_reset() {
    auto& g = sim();
    // Open counts and the OSS rate are not reset. The faults and nPlayed are cleared outside the
    // lock.
    g.faults.clear();
    g.nPlayed = 0;
    std::lock_guard l(g.lock);
    g.ossFeed.clear();
    g.ossWritten.clear();
    g.nOssVolume = g.nOssRecSrc = g.nOssIGain = 0;
    g.nOssFrames = 0;
}

// Index 1 is capture and 0 is playback, as in plat_pcm_open.
int plat_sound_sim_open_count(int nStream) { return sim().anOpen[nStream == PLAT_PCM_CAPTURE ? 1 : 0].load(); }
std::uint64_t plat_sound_sim_frames_played() { return sim().nPlayed.load(); }

void plat_oss_sim_feed(const void* pData, std::size_t nLen) {
    auto& g = sim();
    std::lock_guard l(g.lock);
    const auto* p = static_cast<const std::uint8_t*>(pData);
    g.ossFeed.insert(g.ossFeed.end(), p, p + nLen);
}

std::vector<std::uint8_t> plat_oss_sim_written() {
    auto& g = sim();
    std::lock_guard l(g.lock);
    // Returns a copy taken under the lock.
    return g.ossWritten;
}

void plat_oss_sim_mixer(int* pVolume, int* pRecSrc, int* pIGain) {
    auto& g = sim();
    std::lock_guard l(g.lock);
    // Null outputs are skipped.
    if (pVolume != nullptr) *pVolume = g.nOssVolume;
    if (pRecSrc != nullptr) *pRecSrc = g.nOssRecSrc;
    if (pIGain != nullptr) *pIGain = g.nOssIGain;
}
