// The ALSA back end against a scripted device put in the library's place through the call
// table: the attributes it sets, the clean-up of a refused set-up, the recovery steps of reads
// and writes, and what a capture-only handle opens and closes.
#include "sound_backend.h"
#include "sound_dev.h"

#include "oballoc.h"
#include "sound.h"
#include "sound_attrs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The scripted device ----

struct FakePcm {
    // One record per successful open, holding everything the back end asked of that PCM; bOpen is
    // cleared by close, and the handle given out is this record's address.
    std::string szName;
    int nStream = -1;
    int nMode = -1;
    bool bOpen = true;
    // Hardware parameters as asked.
    bool bAny = false;
    bool bInterleaved = false;
    int nFormat = -1;
    unsigned nRate = 0;
    unsigned nChannels = 0;
    unsigned long nPeriodAsked = 0;
    unsigned nBufferUsAsked = 0;
    bool bHwCommitted = false;
    // Software parameters.
    bool bSwCurrent = false;
    unsigned long nAvailMin = 0;
    unsigned long nStart = 0;
    unsigned long nStop = 0;
    bool bSwCommitted = false;

    // Bytes per frame from what was asked: 16-bit stereo is 2 × 2 = 4, and 8-bit stereo is 2 × 1 =
    // 2.
    int frame_bytes() const { return static_cast<int>(nChannels) * (nFormat == PLAT_PCM_FORMAT_S16_LE ? 2 : 1); }
};

// One per hardware parameter handle, holding the values granted; nBuffer is worked out from the
// buffer time and nRate, so the rate has to be set before the buffer time.
struct FakeHw {
    bool bLive = true;
    unsigned nRate = 0;
    unsigned long nPeriod = 0;
    unsigned long nBuffer = 0;
};

struct FakeSw {
    bool bLive = true;
};

// The whole scripted device: settings that shape what it grants, a single failing step, scripted
// results for the transfer calls, and a record of every call, which the tests read afterwards.
struct FakeAlsa {
    // What the device grants: 0 for "as asked".
    unsigned long nGrantPeriod = 0;
    unsigned nBufferTimeMaxUs = 500000;
    // When set, committing the hardware parameters makes the period equal to the buffer, a state
    // the set-up must refuse.
    bool bPeriodIsBuffer = false;
    // One step to fail: its name and which call of it.
    std::string szFailStep;
    // Counts every call of the step, successful ones included; the second call of "open" is the
    // playback side's when both directions are opened.
    int nFailAt = 1;
    int nFailRc = -EBUSY;
    // Scripted results; once a queue is empty the device does what is asked.
    std::deque<long> readResults;
    std::deque<long> writeResults;
    std::deque<int> resumeResults;
    std::deque<int> prepareResults;

    // The record.
    std::deque<FakePcm> pcms;  // a deque keeps the addresses handed out
    std::deque<FakeHw> hws;
    std::deque<FakeSw> sws;
    // Calls per step name; fail() counts each call before deciding, so refused calls are counted
    // too.
    std::map<std::string, int> calls;
    // Frames asked by each readi, in order.
    std::vector<unsigned long> readAsks;
    // Timeout passed to each wait, in order.
    std::vector<int> waits;
    // Every byte the writes accepted, appended in order.
    std::vector<std::uint8_t> written;
    // The next fill byte for reads; as a uint8_t it wraps at 256, which counts_up also allows for.
    std::uint8_t nNextByte = 0;
    int nOutputsOpen = 0;

    // Returns true only for the nth call of the step named in szFailStep, and then gives back
    // nFailRc. With szFailStep empty, no step name matches and nothing fails.
    bool fail(const char* szStep, int* pRc) {
        const int n = ++calls[szStep];
        if (szFailStep != szStep || n != nFailAt) return false;
        *pRc = nFailRc;
        return true;
    }
    int count(const char* szStep) const {
        const auto it = calls.find(szStep);
        return it == calls.end() ? 0 : it->second;
    }
    // Counts PCMs that were opened and not yet closed.
    int open_pcms() const {
        int n = 0;
        for (const auto& p : pcms) n += p.bOpen ? 1 : 0;
        return n;
    }
    // Counts hardware and software parameter handles that were allocated and not yet freed, so 0
    // means every one was freed.
    int live_params() const {
        int n = 0;
        for (const auto& h : hws) n += h.bLive ? 1 : 0;
        for (const auto& s : sws) n += s.bLive ? 1 : 0;
        return n;
    }
    // Returns the first PCM opened for the given stream, or null if none was.
    const FakePcm* stream(int nStream) const {
        for (const auto& p : pcms)
            if (p.nStream == nStream) return &p;
        return nullptr;
    }
};

// Set by the fixture for the length of a test; the fake calls take no context argument, so they
// reach the record through this pointer.
FakeAlsa* g_fake = nullptr;

// The PCM and parameter handles given to the back end are addresses of deque elements, cast back
// here; hw_of drops const because the getter calls receive const handles.
FakePcm& pcm_of(PlatPcm* p) { return *reinterpret_cast<FakePcm*>(p); }
FakeHw& hw_of(const PlatPcmHw* h) { return *const_cast<FakeHw*>(reinterpret_cast<const FakeHw*>(h)); }

// A refused open adds no record, so pcms.size() counts only the opens that succeeded.
int f_open(PlatPcm** pp, const char* szName, int nStream, int nMode) {
    if (int rc = 0; g_fake->fail("open", &rc)) return rc;
    FakePcm& p = g_fake->pcms.emplace_back();
    p.szName = szName;
    p.nStream = nStream;
    p.nMode = nMode;
    *pp = reinterpret_cast<PlatPcm*>(&p);
    return 0;
}
// Close cannot be made to fail; it flags a second close of the same PCM.
int f_close(PlatPcm* p) {
    ++g_fake->calls["close"];
    EXPECT_TRUE(pcm_of(p).bOpen) << "closed twice";
    pcm_of(p).bOpen = false;
    return 0;
}
int f_hw_malloc(PlatPcmHw** pp) {
    if (int rc = 0; g_fake->fail("hw_malloc", &rc)) return rc;
    *pp = reinterpret_cast<PlatPcmHw*>(&g_fake->hws.emplace_back());
    return 0;
}
// Null is ignored, and a second free of the same handle is flagged.
void f_hw_free(PlatPcmHw* h) {
    if (h == nullptr) return;
    EXPECT_TRUE(hw_of(h).bLive) << "freed twice";
    hw_of(h).bLive = false;
}
int f_hw_any(PlatPcm* p, PlatPcmHw* /*h*/) {
    if (int rc = 0; g_fake->fail("hw_any", &rc)) return rc;
    pcm_of(p).bAny = true;
    return 0;
}
int f_hw_access(PlatPcm* p, PlatPcmHw* /*h*/) {
    if (int rc = 0; g_fake->fail("hw_access", &rc)) return rc;
    pcm_of(p).bInterleaved = true;
    return 0;
}
int f_hw_format(PlatPcm* p, PlatPcmHw* /*h*/, int nFormat) {
    if (int rc = 0; g_fake->fail("hw_format", &rc)) return rc;
    pcm_of(p).nFormat = nFormat;
    return 0;
}
int f_hw_rate(PlatPcm* p, PlatPcmHw* h, unsigned* pRate, int* /*pDir*/) {
    if (int rc = 0; g_fake->fail("hw_rate", &rc)) return rc;
    pcm_of(p).nRate = *pRate;
    hw_of(h).nRate = *pRate;
    return 0;
}
int f_hw_channels(PlatPcm* p, PlatPcmHw* /*h*/, unsigned n) {
    if (int rc = 0; g_fake->fail("hw_channels", &rc)) return rc;
    pcm_of(p).nChannels = n;
    return 0;
}
// Records the period asked for, then replaces it with the granted period when one is scripted.
int f_hw_period(PlatPcm* p, PlatPcmHw* h, unsigned long* pFrames, int* /*pDir*/) {
    if (int rc = 0; g_fake->fail("hw_period", &rc)) return rc;
    pcm_of(p).nPeriodAsked = *pFrames;
    if (g_fake->nGrantPeriod != 0) *pFrames = g_fake->nGrantPeriod;
    hw_of(h).nPeriod = *pFrames;
    return 0;
}
int f_hw_buffer_time_max(const PlatPcmHw* /*h*/, unsigned* pUs, int* /*pDir*/) {
    if (int rc = 0; g_fake->fail("hw_buffer_time_max", &rc)) return rc;
    *pUs = g_fake->nBufferTimeMaxUs;
    return 0;
}
// Converts microseconds to frames in 64 bits: 80000 µs at 16000 Hz is 1280 frames, and 50000 µs at
// 44100 Hz is 2205.
int f_hw_buffer_time(PlatPcm* p, PlatPcmHw* h, unsigned* pUs, int* /*pDir*/) {
    if (int rc = 0; g_fake->fail("hw_buffer_time", &rc)) return rc;
    pcm_of(p).nBufferUsAsked = *pUs;
    hw_of(h).nBuffer = static_cast<unsigned long>(std::uint64_t{*pUs} * hw_of(h).nRate / 1000000);
    return 0;
}
// bPeriodIsBuffer takes effect at commit, after the period and buffer were set as asked.
int f_hw_params(PlatPcm* p, PlatPcmHw* h) {
    if (int rc = 0; g_fake->fail("hw_params", &rc)) return rc;
    pcm_of(p).bHwCommitted = true;
    if (g_fake->bPeriodIsBuffer) hw_of(h).nPeriod = hw_of(h).nBuffer;
    return 0;
}
int f_hw_get_period(const PlatPcmHw* h, unsigned long* pFrames, int* /*pDir*/) {
    if (int rc = 0; g_fake->fail("hw_get_period", &rc)) return rc;
    *pFrames = hw_of(h).nPeriod;
    return 0;
}
int f_hw_get_buffer(const PlatPcmHw* h, unsigned long* pFrames) {
    if (int rc = 0; g_fake->fail("hw_get_buffer", &rc)) return rc;
    *pFrames = hw_of(h).nBuffer;
    return 0;
}
int f_sw_malloc(PlatPcmSw** pp) {
    if (int rc = 0; g_fake->fail("sw_malloc", &rc)) return rc;
    *pp = reinterpret_cast<PlatPcmSw*>(&g_fake->sws.emplace_back());
    return 0;
}
void f_sw_free(PlatPcmSw* s) {
    if (s == nullptr) return;
    auto& sw = *reinterpret_cast<FakeSw*>(s);
    EXPECT_TRUE(sw.bLive) << "freed twice";
    sw.bLive = false;
}
int f_sw_current(PlatPcm* p, PlatPcmSw* /*s*/) {
    if (int rc = 0; g_fake->fail("sw_current", &rc)) return rc;
    pcm_of(p).bSwCurrent = true;
    return 0;
}
int f_sw_avail_min(PlatPcm* p, PlatPcmSw* /*s*/, unsigned long n) {
    if (int rc = 0; g_fake->fail("sw_avail_min", &rc)) return rc;
    pcm_of(p).nAvailMin = n;
    return 0;
}
int f_sw_start(PlatPcm* p, PlatPcmSw* /*s*/, unsigned long n) {
    if (int rc = 0; g_fake->fail("sw_start", &rc)) return rc;
    pcm_of(p).nStart = n;
    return 0;
}
int f_sw_stop(PlatPcm* p, PlatPcmSw* /*s*/, unsigned long n) {
    if (int rc = 0; g_fake->fail("sw_stop", &rc)) return rc;
    pcm_of(p).nStop = n;
    return 0;
}
int f_sw_params(PlatPcm* p, PlatPcmSw* /*s*/) {
    if (int rc = 0; g_fake->fail("sw_params", &rc)) return rc;
    pcm_of(p).bSwCommitted = true;
    return 0;
}
// Frames come as a running byte count, so a buffer filled in pieces reads 0, 1, 2, ...
long f_readi(PlatPcm* p, void* pBuf, unsigned long nFrames) {
    ++g_fake->calls["readi"];
    g_fake->readAsks.push_back(nFrames);
    // Without a scripted result, the whole request is read.
    long n = static_cast<long>(nFrames);
    if (!g_fake->readResults.empty()) {
        n = g_fake->readResults.front();
        g_fake->readResults.pop_front();
    }
    // Never past the caller's buffer, whatever the script claims.
    const long nFill = std::min(n, static_cast<long>(nFrames)) * pcm_of(p).frame_bytes();
    auto* b = static_cast<std::uint8_t*>(pBuf);
    // Bytes continue the running count, so separate readi calls into the next part of one buffer
    // leave it reading 0, 1, 2, and so on.
    for (long i = 0; i < nFill; ++i) b[i] = g_fake->nNextByte++;
    return n;
}
// Only positive results are recorded, and at most the frames asked for, always taken from the
// start of pBuf, so a caller that did not move its pointer on after a partial write would break
// the running count in written.
long f_writei(PlatPcm* p, const void* pBuf, unsigned long nFrames) {
    ++g_fake->calls["writei"];
    long n = static_cast<long>(nFrames);
    if (!g_fake->writeResults.empty()) {
        n = g_fake->writeResults.front();
        g_fake->writeResults.pop_front();
    }
    const auto* b = static_cast<const std::uint8_t*>(pBuf);
    if (n > 0)
        g_fake->written.insert(g_fake->written.end(), b,
                               b + std::min(n, static_cast<long>(nFrames)) * pcm_of(p).frame_bytes());
    return n;
}
// An empty script means success.
int pop_or_zero(std::deque<int>& q) {
    if (q.empty()) return 0;
    const int rc = q.front();
    q.pop_front();
    return rc;
}
int f_prepare(PlatPcm* /*p*/) {
    ++g_fake->calls["prepare"];
    return pop_or_zero(g_fake->prepareResults);
}
int f_resume(PlatPcm* /*p*/) {
    ++g_fake->calls["resume"];
    return pop_or_zero(g_fake->resumeResults);
}
// Every wait records its timeout and reports the device ready.
int f_wait(PlatPcm* /*p*/, int nTimeoutMs) {
    g_fake->waits.push_back(nTimeoutMs);
    return 1;
}
void f_free_global() { ++g_fake->calls["free_global"]; }
// The static int only supplies a non-null address; nOutputsOpen goes up on open and down on close,
// so 0 means every output opened was closed.
int f_output(PlatSndOutput** pp) {
    static int s_nOutput = 0;
    ++g_fake->nOutputsOpen;
    *pp = reinterpret_cast<PlatSndOutput*>(&s_nOutput);
    return 0;
}
void f_output_close(PlatSndOutput* /*o*/) { --g_fake->nOutputsOpen; }

// Every entry of the back end's call table points at a fake, so no real library call is made while
// this table is installed.
constexpr SoundAlsaCalls kFakeCalls = {
    .open = &f_open,
    .close = &f_close,
    .hwMalloc = &f_hw_malloc,
    .hwFree = &f_hw_free,
    .hwAny = &f_hw_any,
    .hwSetAccessRwInterleaved = &f_hw_access,
    .hwSetFormat = &f_hw_format,
    .hwSetRateNear = &f_hw_rate,
    .hwSetChannels = &f_hw_channels,
    .hwSetPeriodSizeNear = &f_hw_period,
    .hwGetBufferTimeMax = &f_hw_buffer_time_max,
    .hwSetBufferTimeNear = &f_hw_buffer_time,
    .hwParams = &f_hw_params,
    .hwGetPeriodSize = &f_hw_get_period,
    .hwGetBufferSize = &f_hw_get_buffer,
    .swMalloc = &f_sw_malloc,
    .swFree = &f_sw_free,
    .swCurrent = &f_sw_current,
    .swSetAvailMin = &f_sw_avail_min,
    .swSetStartThreshold = &f_sw_start,
    .swSetStopThreshold = &f_sw_stop,
    .swParams = &f_sw_params,
    .readi = &f_readi,
    .writei = &f_writei,
    .prepare = &f_prepare,
    .resume = &f_resume,
    .wait = &f_wait,
    .configUpdateFreeGlobal = &f_free_global,
    .outputStdout = &f_output,
    .outputClose = &f_output_close,
};

// Installs the fake table before each test and passes nullptr afterwards; g_fake is cleared too,
// so no fake call can reach a record that no longer exists.
class SoundAlsa : public ::testing::Test {
protected:
    SoundAlsa() {
        g_fake = &fake;
        Sound_alsa_set_calls(&kFakeCalls);
    }
    ~SoundAlsa() override {
        Sound_alsa_set_calls(nullptr);
        g_fake = nullptr;
    }

    // An HBuf over a vector of its own.
    struct Buf {
        // data is declared before h, so the vector exists before the HBuf takes its address.
        explicit Buf(int n) : data(static_cast<std::size_t>(n)), h{data.data(), n, 0, 0, 0, 1} {}
        std::vector<std::uint8_t> data;
        HBuf h;
    };

    // True when byte i equals i modulo 256, which holds only if each piece was placed right after
    // the one before it, with nothing skipped or repeated.
    static bool counts_up(const std::vector<std::uint8_t>& v) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] != static_cast<std::uint8_t>(i)) return false;
        return true;
    }

    FakeAlsa fake;
};

TEST_F(SoundAlsa, TheDefaultTableNamesTheLibrarysCalls) {
    EXPECT_EQ(&plat_pcm_open, SOUND_ALSA_CALLS_DEFAULT.open);
    EXPECT_EQ(&plat_pcm_readi, SOUND_ALSA_CALLS_DEFAULT.readi);
    EXPECT_EQ(&plat_pcm_hw_get_buffer_size, SOUND_ALSA_CALLS_DEFAULT.hwGetBufferSize);
    EXPECT_EQ(&plat_snd_output_close, SOUND_ALSA_CALLS_DEFAULT.outputClose);
}

TEST_F(SoundAlsa, CaptureAttributesReachTheDevice) {
    // Grants 80 frames against the 64 asked for, so the tests can tell which value the back end
    // uses afterwards.
    fake.nGrantPeriod = 80;
    const SoundAttrs a = mic_attrs();
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(1u, fake.pcms.size()) << "capture only";
    const FakePcm& p = fake.pcms[0];
    EXPECT_EQ("plughw:0,0", p.szName);
    EXPECT_EQ(PLAT_PCM_CAPTURE, p.nStream);
    EXPECT_EQ(0, p.nMode) << "blocking";
    EXPECT_TRUE(p.bAny);
    EXPECT_TRUE(p.bInterleaved);
    EXPECT_EQ(PLAT_PCM_FORMAT_S16_LE, p.nFormat);
    EXPECT_EQ(16000u, p.nRate);
    EXPECT_EQ(1u, p.nChannels);
    EXPECT_EQ(64u, p.nPeriodAsked);
    EXPECT_EQ(80000u, p.nBufferUsAsked) << "the device's 500 ms capped at 80 ms";
    EXPECT_TRUE(p.bHwCommitted);
    EXPECT_TRUE(p.bSwCurrent);
    // The avail minimum takes the granted period, and the stop threshold is the whole 1280-frame
    // buffer.
    EXPECT_EQ(80u, p.nAvailMin) << "the granted period";
    EXPECT_EQ(1u, p.nStart) << "capture starts with the first frame";
    EXPECT_EQ(1280u, p.nStop);
    EXPECT_TRUE(p.bSwCommitted);

    const auto& o = *static_cast<const SoundAlsaObject*>(h);
    EXPECT_EQ(SOUND_DRIVER_ALSA, o.nDriver);
    EXPECT_EQ(80u, o.nPeriodFrames) << "the granted period replaces the request";
    EXPECT_EQ(1280u, o.nBufferFrames);
    EXPECT_EQ(nullptr, o.pPlayback);
    EXPECT_EQ(nullptr, o.pPlaybackHw);
    EXPECT_EQ(nullptr, o.pPlaybackSw);
    // The diagnostic output is closed again during creation, but free_global is not called until
    // Sound_delete, which calls it once.
    EXPECT_EQ(0, fake.nOutputsOpen) << "the diagnostic output is closed again";
    EXPECT_EQ(0, fake.count("free_global"));

    EXPECT_EQ(0, Sound_delete(h));
    EXPECT_EQ(1, fake.count("close")) << "only the capture side to close";
    EXPECT_EQ(0, fake.open_pcms());
    EXPECT_EQ(0, fake.live_params());
    EXPECT_EQ(1, fake.count("free_global"));
}

TEST_F(SoundAlsa, BothDirectionsEightBitAndAShortDeviceBuffer) {
    // The device's 50 ms maximum is below the 80 ms cap, so 50 ms is asked for: 2205 frames at
    // 44.1 kHz, with the 441-frame (10 ms) period as the avail minimum.
    fake.nBufferTimeMaxUs = 50000;
    SoundAttrs a = SOUND_ATTRS_STEREO_44K;
    a.b16Bit = 0;
    a.nPeriodFrames = 441;
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    const FakePcm* c = fake.stream(PLAT_PCM_CAPTURE);
    const FakePcm* p = fake.stream(PLAT_PCM_PLAYBACK);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("plughw:0,1", p->szName);
    EXPECT_EQ(0, p->nMode);
    for (const FakePcm* s : {c, p}) {
        EXPECT_EQ(PLAT_PCM_FORMAT_S8, s->nFormat);
        EXPECT_EQ(44100u, s->nRate);
        EXPECT_EQ(2u, s->nChannels);
        EXPECT_EQ(50000u, s->nBufferUsAsked) << "below 80 ms the device's maximum stands";
        EXPECT_EQ(441u, s->nAvailMin);
        EXPECT_EQ(2205u, s->nStop);
    }
    EXPECT_EQ(1u, c->nStart);
    EXPECT_EQ(2205u, p->nStart) << "playback starts once the buffer is full";

    // 8-bit stereo: two bytes a frame.
    Buf b(1000);
    ASSERT_EQ(0, Sound_read(h, &b.h));
    // 1000 bytes at two bytes a frame makes one request for 500 frames.
    EXPECT_EQ(std::vector<unsigned long>{500}, fake.readAsks);

    EXPECT_EQ(0, Sound_delete(h));
    EXPECT_EQ(2, fake.count("close"));
    EXPECT_EQ(0, fake.open_pcms());
    EXPECT_EQ(0, fake.live_params());
}

// Any refusal on the way gives no handle and leaves nothing open or allocated.
struct SetupFailure {
    const char* szName;
    const char* szStep;
    int nAt;             // which call of the step fails (the playback side's is the second)
    bool bPeriodIsBuffer;
    int nOpened;         // PCMs opened before the refusal
};

void PrintTo(const SetupFailure& c, std::ostream* os) { *os << c.szName; }

class SoundAlsaSetup : public SoundAlsa, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SoundAlsaSetup, ARefusedSetUpReleasesEverything) {
    const SetupFailure c = GetParam();
    fake.szFailStep = c.szStep;
    fake.nFailAt = c.nAt;
    fake.bPeriodIsBuffer = c.bPeriodIsBuffer;
    SoundAttrs a = mic_attrs();
    a.nMode = SOUND_MODE_BOTH;
    // Whatever step fails, there is no handle, every PCM that opened is closed, every parameter
    // handle is freed, free_global is called once and no output is left open.
    EXPECT_EQ(nullptr, Sound_create(&a));
    EXPECT_EQ(c.nOpened, static_cast<int>(fake.pcms.size()));
    EXPECT_EQ(0, fake.open_pcms()) << "everything opened is closed";
    EXPECT_EQ(0, fake.live_params()) << "every parameter handle is freed";
    EXPECT_EQ(1, fake.count("free_global"));
    EXPECT_EQ(0, fake.nOutputsOpen);
}

// PeriodEqualsBuffer fails no step, since no step is named "", and is refused after the capture
// open. PlaybackOpen fails the second open, so only capture was opened; PlaybackStopThreshold
// fails the playback side's sw_stop after both PCMs are open.
INSTANTIATE_TEST_SUITE_P(
    Steps, SoundAlsaSetup,
    ::testing::Values(SetupFailure{"PeriodEqualsBuffer", "", 1, true, 1},
                      SetupFailure{"CaptureOpen", "open", 1, false, 0},
                      SetupFailure{"CaptureSwMalloc", "sw_malloc", 1, false, 1},
                      SetupFailure{"CaptureRate", "hw_rate", 1, false, 1},
                      SetupFailure{"CaptureHwCommit", "hw_params", 1, false, 1},
                      SetupFailure{"CaptureSwCommit", "sw_params", 1, false, 1},
                      SetupFailure{"PlaybackOpen", "open", 2, false, 1},
                      SetupFailure{"PlaybackStopThreshold", "sw_stop", 2, false, 2}),
    [](const auto& i) { return std::string(i.param.szName); });

// One read of a 2048-byte buffer (1024 mono 16-bit frames) against a scripted device.
struct ReadCase {
    const char* szName;
    std::deque<long> readi;
    std::deque<int> resume;
    std::deque<int> prepare;
    int nResult;
    int nReads;     // readi calls
    int nResumes;
    int nPrepares;
    bool bSlow;     // one 1 s wait on the way
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.szName; }

class SoundAlsaRead : public SoundAlsa, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SoundAlsaRead, RecoversOrFails) {
    const ReadCase& c = GetParam();
    const SoundAttrs a = mic_attrs();
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    fake.readResults = c.readi;
    fake.resumeResults = c.resume;
    fake.prepareResults = c.prepare;
    Buf b(2048);
    const auto t0 = Clock::now();
    // Errors here are compared with the script's -1, the value these cases expect from Sound_read.
    EXPECT_EQ(c.nResult, Sound_read(h, &b.h));
    const auto elapsed = Clock::now() - t0;
    EXPECT_EQ(c.nReads, fake.count("readi"));
    EXPECT_EQ(c.nResumes, fake.count("resume"));
    EXPECT_EQ(c.nPrepares, fake.count("prepare"));
    // The waits are whole seconds, which a load only lengthens; the calls counted above tell which
    // path ran, and only a path through a retry of the device waits.
    if (c.bSlow) {
        EXPECT_GE(elapsed, 900ms);
    }
    // On success the whole 2048 bytes are used, the bytes run on across pieces, and the first
    // request asked for all 1024 frames; on failure nUsed stays 0, even after a partial piece such
    // as Gone's 200 frames.
    if (c.nResult == 0) {
        EXPECT_EQ(2048, b.h.nUsed);
        EXPECT_TRUE(counts_up(b.data)) << "each piece lands after the one before";
        EXPECT_EQ(1024u, fake.readAsks.front());
    } else {
        EXPECT_EQ(0, b.h.nUsed);
    }
    Sound_delete(h);
}

INSTANTIATE_TEST_SUITE_P(
    Script, SoundAlsaRead,
    ::testing::Values(ReadCase{"Whole", {}, {}, {}, 0, 1, 0, 0, false},
                      ReadCase{"InPieces", {100, 900}, {}, {}, 0, 3, 0, 0, false},
                      ReadCase{"Overrun", {300, -EPIPE}, {}, {}, 0, 3, 0, 1, false},
                      ReadCase{"TwoOverruns", {-EPIPE, -EPIPE}, {}, {}, 0, 3, 0, 2, false},
                      ReadCase{"Again", {-EAGAIN}, {}, {}, 0, 2, 0, 0, true},
                      ReadCase{"SuspendedResumeAgain", {-ESTRPIPE}, {-EAGAIN, 0}, {}, 0, 2, 2, 1, true},
                      ReadCase{"SuspendedNoResume", {-ESTRPIPE}, {-ENOSYS}, {}, 0, 2, 1, 1, false},
                      ReadCase{"PrepareFails", {-EPIPE}, {}, {-EIO}, -1, 1, 0, 1, false},
                      ReadCase{"SuspendedPrepareFails", {-ESTRPIPE}, {}, {-ENODEV}, -1, 1, 1, 1, false},
                      ReadCase{"Error", {-EIO}, {}, {}, -1, 1, 0, 0, false},
                      ReadCase{"Gone", {200, -ENODEV}, {}, {}, -1, 2, 0, 0, false},
                      ReadCase{"NothingRead", {0}, {}, {}, -1, 1, 0, 0, false},
                      ReadCase{"NothingAfterAPiece", {512, 0}, {}, {}, -1, 2, 0, 0, false},
                      ReadCase{"MoreThanAsked", {1025}, {}, {}, -1, 1, 0, 0, false}),
    [](const auto& i) { return std::string(i.param.szName); });

TEST_F(SoundAlsa, AFailedReadLeavesTheHandleUsable) {
    const SoundAttrs a = mic_attrs();
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    // One scripted -EIO; after it the script is empty, so the next read gets the whole request.
    fake.readResults = {-EIO};
    Buf b(2048);
    EXPECT_EQ(SOUND_ERR_ALSA, Sound_read(h, &b.h));
    EXPECT_EQ(0, Sound_read(h, &b.h)) << "the next read goes on";
    EXPECT_EQ(2048, b.h.nUsed);
    Sound_delete(h);
}

TEST_F(SoundAlsa, WritesWaitBeforeEachTransferAndRecover) {
    SoundAttrs a = mic_attrs();
    a.nMode = SOUND_MODE_PLAYBACK;
    SoundHandle h = Sound_create(&a);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, static_cast<const SoundAlsaObject*>(h)->pCapture);
    Buf b(1200);
    for (std::size_t i = 0; i < b.data.size(); ++i) b.data[i] = static_cast<std::uint8_t>(i);
    // mic_attrs is 16-bit mono, so 1000 bytes is 500 frames.
    b.h.nUsed = 1000;  // 500 frames

    // The script writes 200 frames, prepares after -EPIPE, writes 100, and recovers after
    // -ESTRPIPE with a resume; the fifth writei, left unscripted, takes the remaining 200 frames.
    // That makes 500 frames and five transfers, each preceded by a 40 ms wait.
    fake.writeResults = {200, -EPIPE, 100, -ESTRPIPE};
    ASSERT_EQ(0, Sound_write(h, &b.h));
    EXPECT_EQ(5, fake.count("writei"));
    EXPECT_EQ(std::vector<int>(5, 40), fake.waits) << "up to 40 ms before each transfer";
    EXPECT_EQ(2, fake.count("prepare"));
    EXPECT_EQ(1, fake.count("resume"));
    EXPECT_EQ(1000u, fake.written.size());
    EXPECT_TRUE(counts_up(fake.written)) << "each piece goes on after the one before";

    Buf r(64);
    // A playback-only handle has no capture side, so a read fails with SOUND_ERR_ALSA.
    EXPECT_EQ(SOUND_ERR_ALSA, Sound_read(h, &r.h)) << "no capture side to read";

    // An error, a zero-frame write, and a zero-frame write after a 100-frame piece must each fail
    // the whole write.
    const std::array<std::deque<long>, 3> failures = {{{-EIO}, {0}, {100, 0}}};
    for (const auto& q : failures) {
        fake.writeResults = q;
        EXPECT_EQ(SOUND_ERR_ALSA, Sound_write(h, &b.h)) << q.size();
    }
    fake.writeResults = {-EPIPE};
    // After -EPIPE, the failed prepare ends the write with SOUND_ERR_ALSA instead of a retry.
    fake.prepareResults = {-EIO};
    EXPECT_EQ(SOUND_ERR_ALSA, Sound_write(h, &b.h)) << "a failed prepare";
    Sound_delete(h);
    EXPECT_EQ(0, fake.open_pcms());
}

} // namespace
