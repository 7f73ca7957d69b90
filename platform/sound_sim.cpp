// The sound seam: ALSA PCM handles on a host card named by the board configuration, or the
// simulated USB microphone and sink; OSS devices simulated. See sound.h.
#include "sound.h"

#include "board.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <linux/soundcard.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsbPowerFile = "/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off";
constexpr unsigned kSimRateMin = 8000;
constexpr unsigned kSimRateMax = 48000;
constexpr unsigned long kSimPeriodMin = 16;
constexpr unsigned long kSimPeriodMax = 16384;
constexpr unsigned kSimBufferTimeMaxUs = 500000;
constexpr int kPowerPollMs = 20;
constexpr double kToneHz = 1000.0;

// The port power file reads 1: the USB sound device is on the bus.
bool usb_powered() {
    std::string s;
    return plat_read_file(kUsbPowerFile, s) && !s.empty() && s[0] >= '1' && s[0] <= '9';
}

enum class SimState { Open, Setup, Prepared, Running, Xrun, Suspended };

struct SimPcm {
    int nStream = PLAT_PCM_CAPTURE;
    bool bNonBlock = false;
    SimState state = SimState::Open;
    unsigned nRate = 0;
    unsigned nChannels = 0;
    unsigned nSampleBytes = 2;
    unsigned long nPeriod = 0;
    unsigned long nBuffer = 0;
    unsigned long nStartThreshold = 1;
    Clock::time_point t0{};
    std::int64_t nWall0 = 0;       // wall-clock ns of the first frame since the start
    std::uint64_t nFramesDone = 0; // since the start
    std::uint64_t nQueued = 0;     // sink: frames not yet consumed at the last look
    Clock::time_point tLast{};
    int nResumeAgain = 0;
};

struct HwSim {
    unsigned nRate = 48000;
    unsigned nChannels = 2;
    int nFormat = PLAT_PCM_FORMAT_S16_LE;
    unsigned long nPeriod = 1024;
    unsigned nBufferTimeUs = kSimBufferTimeMaxUs;
    unsigned long nBufferFrames = 0;
};

struct SwSim {
    unsigned long nAvailMin = 1;
    unsigned long nStart = 1;
    unsigned long nStop = 0;
};

std::int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct SimGlobals {
    std::mutex lock;
    std::array<std::atomic<int>, 7> anInject{};
    std::array<std::atomic<int>, 2> anOpen{};
    std::atomic<int> nPrepares{0};
    std::atomic<std::uint64_t> nPlayed{0};
    // OSS.
    std::map<int, int> ossFds;  // descriptor -> 0 mixer, 1 dsp
    std::deque<std::uint8_t> ossFeed;
    std::vector<std::uint8_t> ossWritten;
    int nOssVolume = 0;
    int nOssRecSrc = 0;
    int nOssIGain = 0;
    unsigned nOssRate = 8000;
    std::uint64_t nOssFrames = 0;
};

SimGlobals& sim() {
    static SimGlobals g;
    return g;
}

bool take_injected(int nFault) {
    auto& n = sim().anInject[static_cast<std::size_t>(nFault)];
    int v = n.load();
    while (v > 0)
        if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

} // namespace

struct PlatPcm {
    snd_pcm_t* pReal = nullptr;
    std::unique_ptr<SimPcm> pSim;
    bool bGone = false;
};

struct PlatPcmHw {
    snd_pcm_hw_params_t* pReal = nullptr;
    bool bSim = false;  // filled for a simulated device
    HwSim sim;
};

struct PlatPcmSw {
    snd_pcm_sw_params_t* pReal = nullptr;
    SwSim sim;
};

struct PlatSndOutput {
    snd_output_t* pOut = nullptr;
};

namespace {

// The power went away under an open handle: it stays gone.
bool gone(PlatPcm* p) {
    if (!p->bGone && !usb_powered()) p->bGone = true;
    return p->bGone;
}

// The tone with the loud first 100 ms of each second.
std::int16_t tone_at(std::int64_t nWallNs) {
    const double t = static_cast<double>(nWallNs % 1000000000) / 1e9;
    const double amp = (nWallNs % 1000000000) < 100000000 ? 16000.0 : 4000.0;
    return static_cast<std::int16_t>(std::lround(amp * std::sin(2.0 * M_PI * kToneHz * t)));
}

void fill_tone(const SimPcm& s, std::uint8_t* pOut, std::uint64_t nFirst, unsigned long nFrames) {
    for (unsigned long i = 0; i < nFrames; ++i) {
        const auto nNs = s.nWall0 + static_cast<std::int64_t>((nFirst + i) * 1000000000ULL / s.nRate);
        const std::int16_t v = tone_at(nNs);
        for (unsigned c = 0; c < s.nChannels; ++c) {
            if (s.nSampleBytes == 2) {
                pOut[0] = static_cast<std::uint8_t>(v & 0xFF);
                pOut[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
                pOut += 2;
            } else {
                *pOut++ = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
}

std::uint64_t frames_elapsed(const SimPcm& s) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.t0).count();
    return static_cast<std::uint64_t>(us) * s.nRate / 1000000;
}

void start(SimPcm& s) {
    s.state = SimState::Running;
    s.t0 = Clock::now();
    s.tLast = s.t0;
    s.nWall0 = wall_ns();
    s.nFramesDone = 0;
    s.nQueued = 0;
}

// Common checks before a transfer; 0 to go on.
int transfer_checks(PlatPcm* p, SimPcm& s) {
    if (gone(p)) return -ENODEV;
    if (s.state == SimState::Open || s.state == SimState::Setup) return -EBADFD;
    if (take_injected(PLAT_SND_FAULT_EIO)) return -EIO;
    if (take_injected(PLAT_SND_FAULT_EAGAIN)) return -EAGAIN;
    if (take_injected(PLAT_SND_FAULT_SUSPEND)) s.state = SimState::Suspended;
    if (s.state == SimState::Suspended) return -ESTRPIPE;
    if (s.state == SimState::Xrun) return -EPIPE;
    return 0;
}

long sim_readi(PlatPcm* p, void* pBuf, unsigned long nFrames) {
    SimPcm& s = *p->pSim;
    if (s.nStream != PLAT_PCM_CAPTURE) return -EBADFD;
    if (const int rc = transfer_checks(p, s); rc != 0) return rc;
    if (take_injected(PLAT_SND_FAULT_OVERRUN)) {
        s.state = SimState::Xrun;
        return -EPIPE;
    }
    if (s.state == SimState::Prepared) start(s);
    for (;;) {
        const std::uint64_t nAvail = frames_elapsed(s) - s.nFramesDone;
        if (nAvail > s.nBuffer) {
            s.state = SimState::Xrun;
            return -EPIPE;
        }
        if (nAvail >= nFrames) break;
        if (s.bNonBlock) return -EAGAIN;
        const auto nMissingUs = static_cast<long>((nFrames - nAvail) * 1000000ULL / s.nRate) + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<long>(nMissingUs, kPowerPollMs * 1000)));
        if (gone(p)) return -ENODEV;
    }
    fill_tone(s, static_cast<std::uint8_t*>(pBuf), s.nFramesDone, nFrames);
    s.nFramesDone += nFrames;
    return static_cast<long>(nFrames);
}

// The sink: frames queued drain at the rate since the last look.
void sink_drain(SimPcm& s) {
    if (s.state != SimState::Running) return;
    const auto now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - s.tLast).count();
    const std::uint64_t n = static_cast<std::uint64_t>(us) * s.nRate / 1000000;
    if (n == 0) return;
    s.tLast = now;
    const std::uint64_t nUsed = std::min(n, s.nQueued);
    s.nQueued -= nUsed;
    sim().nPlayed += nUsed;
    if (s.nQueued == 0) s.state = SimState::Xrun;  // underrun
}

long sim_writei(PlatPcm* p, const void* /*pBuf*/, unsigned long nFrames) {
    SimPcm& s = *p->pSim;
    if (s.nStream != PLAT_PCM_PLAYBACK) return -EBADFD;
    sink_drain(s);
    if (const int rc = transfer_checks(p, s); rc != 0) return rc;
    unsigned long nDone = 0;
    while (nDone < nFrames) {
        sink_drain(s);
        if (s.state == SimState::Xrun) return nDone ? static_cast<long>(nDone) : -EPIPE;
        const std::uint64_t nRoom = s.nBuffer > s.nQueued ? s.nBuffer - s.nQueued : 0;
        if (nRoom == 0) {
            if (s.bNonBlock) return nDone ? static_cast<long>(nDone) : -EAGAIN;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1UL, s.nPeriod * 1000 / s.nRate)));
            if (gone(p)) return -ENODEV;
            continue;
        }
        const auto n = static_cast<unsigned long>(std::min<std::uint64_t>(nRoom, nFrames - nDone));
        s.nQueued += n;
        nDone += n;
        if (s.state == SimState::Prepared && s.nQueued >= s.nStartThreshold) {
            const std::uint64_t nQ = s.nQueued;
            start(s);
            s.nQueued = nQ;
        }
    }
    return static_cast<long>(nDone);
}

bool is_real(const PlatPcm* p) { return p != nullptr && p->pReal != nullptr; }

} // namespace

// ---- PCM ----------------------------------------------------------------------------------------

int plat_pcm_open(PlatPcm** pp, const char* szName, int nStream, int nMode) {
    if (pp == nullptr || szName == nullptr) return -EINVAL;
    *pp = nullptr;
    if (!usb_powered()) return -ENODEV;
    auto p = std::make_unique<PlatPcm>();
    const std::string szHost = plat_config_get(nStream == PLAT_PCM_CAPTURE ? "sound.capture" : "sound.playback");
    if (!szHost.empty()) {
        const int rc = snd_pcm_open(&p->pReal, szHost.c_str(),
                                    nStream == PLAT_PCM_CAPTURE ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                    (nMode & PLAT_PCM_NONBLOCK) ? SND_PCM_NONBLOCK : 0);
        if (rc < 0) return rc;
    } else {
        // The USB sound card is card 0: capture on device 0, playback on device 1.
        const std::string sz(szName);
        const bool bKnown = (nStream == PLAT_PCM_CAPTURE && (sz == "plughw:0,0" || sz == "hw:0,0")) ||
                            (nStream == PLAT_PCM_PLAYBACK && (sz == "plughw:0,1" || sz == "hw:0,1"));
        if (!bKnown) return -ENOENT;
        if (take_injected(PLAT_SND_FAULT_OPEN)) return -EBUSY;
        p->pSim = std::make_unique<SimPcm>();
        p->pSim->nStream = nStream;
        p->pSim->bNonBlock = (nMode & PLAT_PCM_NONBLOCK) != 0;
        ++sim().anOpen[nStream == PLAT_PCM_CAPTURE ? 1 : 0];
    }
    *pp = p.release();
    return 0;
}

int plat_pcm_close(PlatPcm* p) {
    if (p == nullptr) return -EINVAL;
    std::unique_ptr<PlatPcm> own(p);
    if (is_real(p)) return snd_pcm_close(p->pReal);
    --sim().anOpen[p->pSim->nStream == PLAT_PCM_CAPTURE ? 1 : 0];
    return 0;
}

int plat_pcm_hw_malloc(PlatPcmHw** pp) {
    auto h = std::make_unique<PlatPcmHw>();
    if (const int rc = snd_pcm_hw_params_malloc(&h->pReal); rc < 0) return rc;
    *pp = h.release();
    return 0;
}

void plat_pcm_hw_free(PlatPcmHw* h) {
    if (h == nullptr) return;
    snd_pcm_hw_params_free(h->pReal);
    delete h;
}

int plat_pcm_hw_any(PlatPcm* p, PlatPcmHw* h) {
    if (is_real(p)) return snd_pcm_hw_params_any(p->pReal, h->pReal);
    if (gone(p)) return -ENODEV;
    h->sim = HwSim{};
    h->bSim = true;
    return 0;
}

int plat_pcm_hw_set_access_rw_interleaved(PlatPcm* p, PlatPcmHw* h) {
    if (is_real(p)) return snd_pcm_hw_params_set_access(p->pReal, h->pReal, SND_PCM_ACCESS_RW_INTERLEAVED);
    return 0;
}

int plat_pcm_hw_set_format(PlatPcm* p, PlatPcmHw* h, int nFormat) {
    if (is_real(p)) return snd_pcm_hw_params_set_format(p->pReal, h->pReal, static_cast<snd_pcm_format_t>(nFormat));
    if (nFormat != PLAT_PCM_FORMAT_S16_LE && nFormat != PLAT_PCM_FORMAT_S8) return -EINVAL;
    h->sim.nFormat = nFormat;
    return 0;
}

int plat_pcm_hw_set_rate_near(PlatPcm* p, PlatPcmHw* h, unsigned* pRate, int* pDir) {
    if (is_real(p)) return snd_pcm_hw_params_set_rate_near(p->pReal, h->pReal, pRate, pDir);
    *pRate = std::clamp(*pRate, kSimRateMin, kSimRateMax);
    h->sim.nRate = *pRate;
    if (pDir != nullptr) *pDir = 0;
    return 0;
}

int plat_pcm_hw_set_channels(PlatPcm* p, PlatPcmHw* h, unsigned nChannels) {
    if (is_real(p)) return snd_pcm_hw_params_set_channels(p->pReal, h->pReal, nChannels);
    if (nChannels < 1 || nChannels > 2) return -EINVAL;
    h->sim.nChannels = nChannels;
    return 0;
}

int plat_pcm_hw_set_period_size_near(PlatPcm* p, PlatPcmHw* h, unsigned long* pFrames, int* pDir) {
    if (is_real(p)) {
        snd_pcm_uframes_t n = *pFrames;
        const int rc = snd_pcm_hw_params_set_period_size_near(p->pReal, h->pReal, &n, pDir);
        *pFrames = n;
        return rc;
    }
    *pFrames = std::clamp(*pFrames, kSimPeriodMin, kSimPeriodMax);
    h->sim.nPeriod = *pFrames;
    if (pDir != nullptr) *pDir = 0;
    return 0;
}

int plat_pcm_hw_get_buffer_time_max(const PlatPcmHw* h, unsigned* pUs, int* pDir) {
    if (h->bSim) {
        *pUs = static_cast<unsigned>(plat_config_get_int("sound.sim.buffer_time_max_us", kSimBufferTimeMaxUs));
        if (pDir != nullptr) *pDir = 0;
        return 0;
    }
    return snd_pcm_hw_params_get_buffer_time_max(h->pReal, pUs, pDir);
}

int plat_pcm_hw_set_buffer_time_near(PlatPcm* p, PlatPcmHw* h, unsigned* pUs, int* pDir) {
    if (is_real(p)) return snd_pcm_hw_params_set_buffer_time_near(p->pReal, h->pReal, pUs, pDir);
    const auto nMax = static_cast<unsigned>(plat_config_get_int("sound.sim.buffer_time_max_us", kSimBufferTimeMaxUs));
    *pUs = std::min(*pUs, nMax);
    h->sim.nBufferTimeUs = *pUs;
    if (pDir != nullptr) *pDir = 0;
    return 0;
}

int plat_pcm_hw_params(PlatPcm* p, PlatPcmHw* h) {
    if (is_real(p)) return snd_pcm_hw_params(p->pReal, h->pReal);
    if (gone(p)) return -ENODEV;
    HwSim& hw = h->sim;
    hw.nBufferFrames = std::max<unsigned long>(1, static_cast<unsigned long>(hw.nBufferTimeUs) * hw.nRate / 1000000);
    hw.nPeriod = std::min(hw.nPeriod, hw.nBufferFrames);
    SimPcm& s = *p->pSim;
    s.nRate = hw.nRate;
    s.nChannels = hw.nChannels;
    s.nSampleBytes = hw.nFormat == PLAT_PCM_FORMAT_S16_LE ? 2 : 1;
    s.nPeriod = hw.nPeriod;
    s.nBuffer = hw.nBufferFrames;
    s.state = SimState::Prepared;  // the library prepares after a successful set-up
    return 0;
}

int plat_pcm_hw_get_period_size(const PlatPcmHw* h, unsigned long* pFrames, int* pDir) {
    if (!h->bSim) {
        snd_pcm_uframes_t n = 0;
        const int rc = snd_pcm_hw_params_get_period_size(h->pReal, &n, pDir);
        *pFrames = n;
        return rc;
    }
    *pFrames = h->sim.nPeriod;
    if (pDir != nullptr) *pDir = 0;
    return 0;
}

int plat_pcm_hw_get_buffer_size(const PlatPcmHw* h, unsigned long* pFrames) {
    if (!h->bSim) {
        snd_pcm_uframes_t n = 0;
        const int rc = snd_pcm_hw_params_get_buffer_size(h->pReal, &n);
        *pFrames = n;
        return rc;
    }
    *pFrames = h->sim.nBufferFrames;
    return 0;
}

int plat_pcm_sw_malloc(PlatPcmSw** pp) {
    auto s = std::make_unique<PlatPcmSw>();
    if (const int rc = snd_pcm_sw_params_malloc(&s->pReal); rc < 0) return rc;
    *pp = s.release();
    return 0;
}

void plat_pcm_sw_free(PlatPcmSw* s) {
    if (s == nullptr) return;
    snd_pcm_sw_params_free(s->pReal);
    delete s;
}

int plat_pcm_sw_current(PlatPcm* p, PlatPcmSw* s) {
    if (is_real(p)) return snd_pcm_sw_params_current(p->pReal, s->pReal);
    s->sim = SwSim{};
    s->sim.nStop = p->pSim->nBuffer;
    return 0;
}

int plat_pcm_sw_set_avail_min(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames) {
    if (is_real(p)) return snd_pcm_sw_params_set_avail_min(p->pReal, s->pReal, nFrames);
    s->sim.nAvailMin = nFrames;
    return 0;
}

int plat_pcm_sw_set_start_threshold(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames) {
    if (is_real(p)) return snd_pcm_sw_params_set_start_threshold(p->pReal, s->pReal, nFrames);
    s->sim.nStart = nFrames;
    return 0;
}

int plat_pcm_sw_set_stop_threshold(PlatPcm* p, PlatPcmSw* s, unsigned long nFrames) {
    if (is_real(p)) return snd_pcm_sw_params_set_stop_threshold(p->pReal, s->pReal, nFrames);
    s->sim.nStop = nFrames;
    return 0;
}

int plat_pcm_sw_params(PlatPcm* p, PlatPcmSw* s) {
    if (is_real(p)) return snd_pcm_sw_params(p->pReal, s->pReal);
    if (gone(p)) return -ENODEV;
    p->pSim->nStartThreshold = std::max<unsigned long>(1, s->sim.nStart);
    return 0;
}

long plat_pcm_readi(PlatPcm* p, void* pBuf, unsigned long nFrames) {
    if (p == nullptr || pBuf == nullptr) return -EINVAL;
    if (is_real(p)) return gone(p) ? -ENODEV : static_cast<long>(snd_pcm_readi(p->pReal, pBuf, nFrames));
    return sim_readi(p, pBuf, nFrames);
}

long plat_pcm_writei(PlatPcm* p, const void* pBuf, unsigned long nFrames) {
    if (p == nullptr || pBuf == nullptr) return -EINVAL;
    if (is_real(p)) return gone(p) ? -ENODEV : static_cast<long>(snd_pcm_writei(p->pReal, pBuf, nFrames));
    return sim_writei(p, pBuf, nFrames);
}

int plat_pcm_prepare(PlatPcm* p) {
    if (p == nullptr) return -EINVAL;
    if (gone(p)) return -ENODEV;
    if (is_real(p)) return snd_pcm_prepare(p->pReal);
    SimPcm& s = *p->pSim;
    if (s.state == SimState::Open || s.state == SimState::Setup) return -EBADFD;
    s.state = SimState::Prepared;
    s.nQueued = 0;
    ++sim().nPrepares;
    return 0;
}

int plat_pcm_resume(PlatPcm* p) {
    if (p == nullptr) return -EINVAL;
    if (gone(p)) return -ENODEV;
    if (is_real(p)) return snd_pcm_resume(p->pReal);
    if (take_injected(PLAT_SND_FAULT_RESUME_AGAIN)) return -EAGAIN;
    SimPcm& s = *p->pSim;
    // The device comes back stopped; the caller prepares it.
    if (s.state == SimState::Suspended) s.state = SimState::Xrun;
    return 0;
}

int plat_pcm_wait(PlatPcm* p, int nTimeoutMs) {
    if (p == nullptr) return -EINVAL;
    if (gone(p)) return -ENODEV;
    if (is_real(p)) return snd_pcm_wait(p->pReal, nTimeoutMs);
    SimPcm& s = *p->pSim;
    if (s.nStream == PLAT_PCM_PLAYBACK) {
        const auto end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            sink_drain(s);
            if (s.state != SimState::Running || s.nQueued + s.nPeriod <= s.nBuffer) return 1;
            if (Clock::now() >= end) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (s.state != SimState::Running) return 1;
    const auto end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (frames_elapsed(s) - s.nFramesDone < s.nPeriod) {
        if (Clock::now() >= end) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

void plat_pcm_config_update_free_global() { snd_config_update_free_global(); }

int plat_snd_output_stdout(PlatSndOutput** pp) {
    auto o = std::make_unique<PlatSndOutput>();
    if (const int rc = snd_output_stdio_attach(&o->pOut, stdout, 0); rc < 0) return rc;
    *pp = o.release();
    return 0;
}

void plat_snd_output_close(PlatSndOutput* o) {
    if (o == nullptr) return;
    snd_output_close(o->pOut);
    delete o;
}

// ---- OSS ----------------------------------------------------------------------------------------

namespace {

int oss_fail(int nErr) {
    errno = nErr;
    return -1;
}

int oss_kind(int fd) {
    auto& g = sim();
    std::lock_guard l(g.lock);
    const auto it = g.ossFds.find(fd);
    return it == g.ossFds.end() ? -1 : it->second;
}

} // namespace

int plat_oss_open(const char* szPath, int /*nFlags*/) {
    if (szPath == nullptr) return oss_fail(EFAULT);
    const std::string sz(szPath);
    int nKind = -1;
    if (sz == "/dev/mixer") nKind = 0;
    if (sz == "/dev/dsp") nKind = 1;
    if (nKind < 0) return oss_fail(ENOENT);
    const int fd = ::eventfd(0, EFD_CLOEXEC);  // a descriptor of its own for the handle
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
        if (g.ossFds.erase(fd) == 0) return oss_fail(EBADF);
    }
    return ::close(fd);
}

int plat_oss_ioctl(int fd, unsigned long nRequest, void* pArg) {
    const int nKind = oss_kind(fd);
    if (nKind < 0) return oss_fail(EBADF);
    if (pArg == nullptr) return oss_fail(EFAULT);
    int& v = *static_cast<int*>(pArg);
    auto& g = sim();
    std::lock_guard l(g.lock);
    if (nKind == 0) {
        if (take_injected(PLAT_SND_FAULT_OSS_MIXER)) return oss_fail(EINVAL);
        switch (nRequest) {
        case SOUND_MIXER_WRITE_VOLUME: g.nOssVolume = v; return 0;
        case SOUND_MIXER_READ_RECMASK: v = SOUND_MASK_MIC | SOUND_MASK_LINE; return 0;
        case SOUND_MIXER_WRITE_RECSRC: g.nOssRecSrc = v; return 0;
        case SOUND_MIXER_WRITE_IGAIN: g.nOssIGain = v; return 0;
        default: return oss_fail(EINVAL);
        }
    }
    switch (nRequest) {
    case SNDCTL_DSP_SETFMT: v = AFMT_S16_LE; return 0;
    case SNDCTL_DSP_CHANNELS: v = 2; return 0;  // the codec only does stereo
    case SNDCTL_DSP_SPEED:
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
    for (; i < nLen && !g.ossFeed.empty(); ++i) {
        p[i] = g.ossFeed.front();
        g.ossFeed.pop_front();
    }
    // Then the tone, both channels alike.
    for (; i + 4 <= nLen; i += 4) {
        const std::int16_t s = tone_at(static_cast<std::int64_t>(g.nOssFrames++ * 1000000000ULL / g.nOssRate));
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
    g.ossWritten.insert(g.ossWritten.end(), p, p + nLen);
    return static_cast<ssize_t>(nLen);
}

// ---- Test hooks ---------------------------------------------------------------------------------

void plat_sound_sim_inject(int nFault, int nCount) {
    if (nFault < 0 || nFault >= static_cast<int>(sim().anInject.size())) return;
    sim().anInject[static_cast<std::size_t>(nFault)] = std::max(nCount, 0);
}

void plat_sound_sim_reset() {
    auto& g = sim();
    for (auto& n : g.anInject) n = 0;
    g.nPrepares = 0;
    g.nPlayed = 0;
    std::lock_guard l(g.lock);
    g.ossFeed.clear();
    g.ossWritten.clear();
    g.nOssVolume = g.nOssRecSrc = g.nOssIGain = 0;
    g.nOssFrames = 0;
}

int plat_sound_sim_open_count(int nStream) { return sim().anOpen[nStream == PLAT_PCM_CAPTURE ? 1 : 0].load(); }
int plat_sound_sim_prepare_count() { return sim().nPrepares.load(); }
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
    return g.ossWritten;
}

void plat_oss_sim_mixer(int* pVolume, int* pRecSrc, int* pIGain) {
    auto& g = sim();
    std::lock_guard l(g.lock);
    if (pVolume != nullptr) *pVolume = g.nOssVolume;
    if (pRecSrc != nullptr) *pRecSrc = g.nOssRecSrc;
    if (pIGain != nullptr) *pIGain = g.nOssIGain;
}

std::int16_t plat_sound_sim_sample(std::int64_t nWallNs) { return tone_at(nWallNs); }
