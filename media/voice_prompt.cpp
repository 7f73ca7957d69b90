// Voice-prompt queue and clip table (see voice_prompt.h).
#include "voice_prompt.h"

#include "settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace {

// ---- clips -------------------------------------------------------------------------------------

// Clip ids: 1..33 are the language-1 clips of the codes of that number (code 19 speaks with
// code 2's clip, so id 19 is unused); the clips of the other language follow.
enum OtherClip : int {
    kOther6 = 34,
    kOtherFallback,  // codes 7 and 11
    kOther8,
    kOther9,         // codes 9 and 13
    kOther10,
    kOther12,
    kOther14,
    kOther15,
    kOther16,
    kOther17,
    kOther18,
    kClipIds,
};

constexpr std::array<int, kClipIds> kClipLen = [] {
    std::array<int, kClipIds> a{};
    constexpr std::array<int, 34> kLang1 = {0,     6080,  7040,  46400, 6080,  4160,  63360, 79040, 93760,
                                            91840, 52480, 80320, 54080, 92480, 57920, 70080, 69760, 61440,
                                            53760, 0,     27840, 37440, 36800, 28160, 34560, 35520, 20800,
                                            29760, 30720, 20800, 29440, 28800, 31360, 27520};
    for (std::size_t i = 0; i < kLang1.size(); ++i) a[i] = kLang1[i];
    a[kOther6] = 24320;
    a[kOtherFallback] = 24320;
    a[kOther8] = 22720;
    a[kOther9] = 23680;
    a[kOther10] = 110720;
    a[kOther12] = 110720;
    a[kOther14] = 37760;
    a[kOther15] = 69120;
    a[kOther16] = 151680;
    a[kOther17] = 143360;
    a[kOther18] = 75200;
    return a;
}();

constexpr std::array<int, kClipIds + 1> kClipOffset = [] {
    std::array<int, kClipIds + 1> a{};
    for (int i = 0; i < kClipIds; ++i) a[static_cast<std::size_t>(i) + 1] = a[static_cast<std::size_t>(i)] + kClipLen[static_cast<std::size_t>(i)];
    return a;
}();
constexpr std::size_t kClipBytes = static_cast<std::size_t>(kClipOffset[kClipIds]);

// The clip id of a code in language 1 and in the other language.
struct ClipRow {
    int nLang1;
    int nOther;
};
constexpr std::array<ClipRow, VOICE_PROMPT_CODES + 1> kCodeClips = [] {
    std::array<ClipRow, VOICE_PROMPT_CODES + 1> a{};
    for (int c = 1; c <= VOICE_PROMPT_CODES; ++c) a[static_cast<std::size_t>(c)] = {c, c};
    a[19] = {2, 2};
    a[6].nOther = kOther6;
    a[7].nOther = kOtherFallback;
    a[8].nOther = kOther8;
    a[9].nOther = kOther9;
    a[10].nOther = kOther10;
    a[11].nOther = kOtherFallback;
    a[12].nOther = kOther12;
    a[13].nOther = kOther9;
    a[14].nOther = kOther14;
    a[15].nOther = kOther15;
    a[16].nOther = kOther16;
    a[17].nOther = kOther17;
    a[18].nOther = kOther18;
    return a;
}();

// The product's recorded voice is not ours to ship: each clip is a short chime of its own pitch
// (three rising notes, repeated), mu-law coded at 8 kHz, made once on first use.
std::array<std::uint8_t, kClipBytes> g_clipData;
std::once_flag g_clipOnce;

void make_clips() {
    constexpr int kNoteSamples = 1200;  // 150 ms
    constexpr int kGapSamples = 400;
    constexpr int kFade = 80;
    constexpr double kAmplitude = 8000.0;
    constexpr std::array<double, 3> kSteps = {1.0, 1.25, 1.5};
    for (int id = 1; id < kClipIds; ++id) {
        const double fBase = 330.0 + 25.0 * (id % 12);
        const auto nLen = kClipLen[static_cast<std::size_t>(id)];
        std::uint8_t* p = g_clipData.data() + kClipOffset[static_cast<std::size_t>(id)];
        for (int i = 0; i < nLen; ++i) {
            const int nPos = i % (3 * (kNoteSamples + kGapSamples));
            const int nNote = nPos / (kNoteSamples + kGapSamples);
            const int k = nPos % (kNoteSamples + kGapSamples);
            double v = 0.0;
            if (k < kNoteSamples) {
                const double fade = std::min({1.0, k / double(kFade), (kNoteSamples - k) / double(kFade)});
                const double f = fBase * kSteps[static_cast<std::size_t>(nNote)];
                v = kAmplitude * fade * std::sin(2.0 * std::numbers::pi * f * k / VOICE_PROMPT_CLIP_RATE);
            }
            p[i] = voice_prompt_mulaw_encode(static_cast<std::int16_t>(std::lround(v)));
        }
    }
}

// ---- queue -------------------------------------------------------------------------------------

// Pushed from the controller's and the GUI's threads: one lock keeps the entries and the count
// together.
struct PromptQueue {
    std::mutex lock;
    std::array<std::uint8_t, VOICE_PROMPT_QUEUE> anCodes{};
    int nHead = 0;
    int nCount = 0;
    int bEnabled = 0;
};
PromptQueue g_queue;
std::atomic<int (*)()> g_pPowerOffCheck{nullptr};

} // namespace

std::uint8_t voice_prompt_mulaw_encode(std::int16_t nSample) {
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    int v = nSample;
    int nSign = 0;
    if (v < 0) {
        v = -v;
        nSign = 0x80;
    }
    v = std::min(v, kClip) + kBias;
    int nExp = 7;
    for (int nMask = 0x4000; (v & nMask) == 0 && nExp > 0; nMask >>= 1) --nExp;
    const int nMant = (v >> (nExp + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(nSign | (nExp << 4) | nMant));
}

std::int16_t voice_prompt_mulaw_decode(std::uint8_t nCode) {
    constexpr int kBias = 0x84;
    const int u = static_cast<std::uint8_t>(~nCode);
    const int nExp = (u >> 4) & 0x07;
    const int v = (((u & 0x0F) << 3) + kBias) << nExp;
    return static_cast<std::int16_t>((u & 0x80) != 0 ? kBias - v : v - kBias);
}

void voice_prompt_set_power_off_check(int (*pCheck)()) { g_pPowerOffCheck = pCheck; }

void voice_prompt_reset() {
    std::lock_guard g(g_queue.lock);
    g_queue.anCodes.fill(0);
    g_queue.nHead = 0;
    g_queue.nCount = 0;
    g_queue.bEnabled = 1;
}

int voice_prompt_push(int nCode) {
    std::unique_lock g(g_queue.lock);
    // A full queue refuses before the controller is asked (asking tells the GUI of a power-off).
    if (g_queue.nCount >= VOICE_PROMPT_QUEUE) return nCode;
    g.unlock();
    // Asked outside the lock: the controller may push from inside its own power-off steps.
    const auto pCheck = g_pPowerOffCheck.load();
    const int nPowerOff = pCheck != nullptr ? pCheck() : 0;
    g.lock();
    // Another thread may have filled the queue meanwhile.
    if (g_queue.nCount < VOICE_PROMPT_QUEUE && (nPowerOff == 0 || nCode == VOICE_PROMPT_POWER_OFF)) {
        g_queue.anCodes[static_cast<std::size_t>((g_queue.nHead + g_queue.nCount) % VOICE_PROMPT_QUEUE)] =
            static_cast<std::uint8_t>(nCode);
        ++g_queue.nCount;
    }
    return nPowerOff;
}

int voice_prompt_next(int* pCode) {
    std::lock_guard g(g_queue.lock);
    if (g_queue.nCount == 0) return 0;
    auto& slot = g_queue.anCodes[static_cast<std::size_t>(g_queue.nHead)];
    if (pCode != nullptr) *pCode = slot;
    slot = 0;
    g_queue.nHead = (g_queue.nHead + 1) % VOICE_PROMPT_QUEUE;
    --g_queue.nCount;
    return 1;
}

void voice_prompt_pop() {
    std::lock_guard g(g_queue.lock);
    if (g_queue.nCount == 0) {
        g_queue.bEnabled = 0;
        return;
    }
    g_queue.anCodes[static_cast<std::size_t>(g_queue.nHead)] = 0;
    g_queue.nHead = (g_queue.nHead + 1) % VOICE_PROMPT_QUEUE;
    --g_queue.nCount;
}

int voice_prompt_count() {
    std::lock_guard g(g_queue.lock);
    return g_queue.nCount;
}

int voice_prompt_is_enabled() {
    std::lock_guard g(g_queue.lock);
    return g_queue.bEnabled;
}

int voice_prompt_get_clip_for(int nCode, int nLanguage, int nOption25, const std::uint8_t** ppClip) {
    if (ppClip != nullptr) *ppClip = nullptr;
    if (nCode < 1 || nCode > VOICE_PROMPT_CODES) return 0;
    if (nCode == 1 && nOption25 != 1) return 0;
    const ClipRow& row = kCodeClips[static_cast<std::size_t>(nCode)];
    const auto id = static_cast<std::size_t>(nLanguage == 1 ? row.nLang1 : row.nOther);
    std::call_once(g_clipOnce, make_clips);
    if (ppClip != nullptr) *ppClip = g_clipData.data() + kClipOffset[id];
    return kClipLen[id];
}

int voice_prompt_get_clip(int nCode, const std::uint8_t** ppClip) {
    return voice_prompt_get_clip_for(nCode, settings_get_language(), settings_get_ctrl_option25(), ppClip);
}
