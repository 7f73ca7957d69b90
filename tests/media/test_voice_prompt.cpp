// Voice prompts: the queue's order and wrap-around, the full queue, the power-off rule (with
// and without the controller's test registered), pushes from several threads, and the clip table
// by language and control option 25.
#include "voice_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// SetUp removes any power-off check before the reset, so each test starts with an empty, enabled
// queue and no controller. TearDown removes it again so a test's callback cannot reach later
// tests.
class VoicePrompt : public ::testing::Test {
protected:
    void SetUp() override {
        voice_prompt_set_power_off_check(nullptr);
        voice_prompt_reset();
    }
    void TearDown() override { voice_prompt_set_power_off_check(nullptr); }

    // Takes codes until voice_prompt_next stops returning 1. The result is the queue's output
    // order, and the queue is left empty.
    static std::vector<int> drain() {
        std::vector<int> out;
        for (int c = 0; voice_prompt_next(&c) == 1;) out.push_back(c);
        return out;
    }
};

// The registered check answers with g_nPowerOff. g_nAsked counts its calls, so a test can prove
// when push consults the controller.
int g_nPowerOff = 0;
int g_nAsked = 0;
int power_off_pending() {
    ++g_nAsked;
    return g_nPowerOff;
}

TEST_F(VoicePrompt, CodesComeOutInTheOrderTheyWentInAcrossTheWrap) {
    for (int c : {3, 1, 4}) voice_prompt_push(c);
    EXPECT_EQ((std::vector<int>{3, 1, 4}), drain());
    // The head now stands at 3: sixteen more wrap round the ring.
    std::vector<int> codes;
    for (int i = 0; i < VOICE_PROMPT_QUEUE; ++i) codes.push_back(i + 10);
    for (int c : codes) voice_prompt_push(c);
    EXPECT_EQ(codes, drain());
    // The 99 is a marker: an empty queue must return 0 without writing the output word.
    int c = 99;
    EXPECT_EQ(0, voice_prompt_next(&c));
    EXPECT_EQ(99, c) << "an empty queue leaves the caller's word";
}

TEST_F(VoicePrompt, ASeventeenthPromptIsRefused) {
    voice_prompt_set_power_off_check(power_off_pending);
    g_nPowerOff = 0;
    g_nAsked = 0;
    // Every push that is accepted asks the controller once, so g_nAsked reaches the queue size.
    for (int i = 1; i <= VOICE_PROMPT_QUEUE; ++i) EXPECT_EQ(0, voice_prompt_push(i));
    EXPECT_EQ(VOICE_PROMPT_QUEUE, g_nAsked);
    EXPECT_EQ(20, voice_prompt_push(20)) << "a full queue answers with the code";
    g_nPowerOff = 1;
    // Even the power-off code is refused when the queue is full, and the unchanged g_nAsked shows
    // that fullness is checked before the controller is asked.
    EXPECT_EQ(VOICE_PROMPT_POWER_OFF, voice_prompt_push(VOICE_PROMPT_POWER_OFF));
    EXPECT_EQ(VOICE_PROMPT_QUEUE, g_nAsked) << "the controller is not asked while the queue is full";
    g_nPowerOff = 0;
    EXPECT_EQ(VOICE_PROMPT_QUEUE, voice_prompt_count());
    // The pop drops the oldest entry, code 1. After 21 goes in, the drain yields sixteen codes
    // running from 2 to 21.
    voice_prompt_pop();
    EXPECT_EQ(0, voice_prompt_push(21)) << "room again after one left";
    const auto out = drain();
    ASSERT_EQ(16u, out.size());
    EXPECT_EQ(2, out.front());
    EXPECT_EQ(21, out.back());
}

TEST_F(VoicePrompt, DuringAPowerOffOnlyPrompt12IsQueued) {
    voice_prompt_set_power_off_check(power_off_pending);
    g_nPowerOff = 1;
    // While a power-off is pending, push returns 1 both for an ordinary code, which is dropped,
    // and for the power-off code, which is queued. The return value alone does not tell which
    // happened.
    EXPECT_EQ(1, voice_prompt_push(5));
    EXPECT_EQ(1, voice_prompt_push(VOICE_PROMPT_POWER_OFF));
    EXPECT_EQ((std::vector<int>{VOICE_PROMPT_POWER_OFF}), drain());
    g_nPowerOff = 0;
    EXPECT_EQ(0, voice_prompt_push(5));
    EXPECT_EQ((std::vector<int>{5}), drain());
    // Without the controller no power-off is ever pending.
    voice_prompt_set_power_off_check(nullptr);
    EXPECT_EQ(0, voice_prompt_push(6));
    EXPECT_EQ((std::vector<int>{6}), drain());
}

TEST_F(VoicePrompt, PopOnAnEmptyQueueDisablesItAndResetEnablesIt) {
    voice_prompt_push(7);
    voice_prompt_pop();
    EXPECT_EQ(1, voice_prompt_is_enabled());
    EXPECT_EQ(0, voice_prompt_count());
    // A pop on an empty queue disables the queue rather than failing silently. Only
    // voice_prompt_reset turns it back on.
    voice_prompt_pop();
    EXPECT_EQ(0, voice_prompt_is_enabled());
    voice_prompt_reset();
    EXPECT_EQ(1, voice_prompt_is_enabled());
}

// The controller and the GUI push from their own threads: no entry is lost or doubled.
TEST_F(VoicePrompt, PushesFromSeveralThreadsAllLand) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Four threads push four codes each, giving the distinct codes 1 to 16. That is
            // exactly one full queue, so no push is refused. Sorting removes the thread
            // interleaving, so any lost or doubled entry shows in the comparison.
            for (int i = 0; i < 4; ++i) voice_prompt_push(t * 4 + i + 1);
        });
    for (auto& th : threads) th.join();
    auto out = drain();
    std::sort(out.begin(), out.end());
    std::vector<int> want(16);
    for (int i = 0; i < 16; ++i) want[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(want, out);
}

TEST(VoicePromptClips, LengthsByCodeAndLanguage) {
    struct Row {
        int nCode;
        int nLang1;
        int nOther;
    };
    // Each row gives the expected clip length for language 1 and for language 2, both with control
    // option 25 at 1.
    constexpr Row kRows[] = {
        {1, 6080, 6080},     {2, 7040, 7040},     {3, 46400, 46400},   {4, 6080, 6080},     {5, 4160, 4160},
        {6, 63360, 24320},   {7, 79040, 24320},   {8, 93760, 22720},   {9, 91840, 23680},   {10, 52480, 110720},
        {11, 80320, 24320},  {12, 54080, 110720}, {13, 92480, 23680},  {14, 57920, 37760},  {15, 70080, 69120},
        {16, 69760, 151680}, {17, 61440, 143360}, {18, 53760, 75200},  {19, 7040, 7040},    {20, 27840, 27840},
        {21, 37440, 37440},  {22, 36800, 36800},  {23, 28160, 28160},  {24, 34560, 34560},  {25, 35520, 35520},
        {26, 20800, 20800},  {27, 29760, 29760},  {28, 30720, 30720},  {29, 20800, 20800},  {30, 29440, 29440},
        {31, 28800, 28800},  {32, 31360, 31360},  {33, 27520, 27520},
    };
    for (const Row& r : kRows) {
        const std::uint8_t* p = nullptr;
        EXPECT_EQ(r.nLang1, voice_prompt_get_clip_for(r.nCode, 1, 1, &p)) << r.nCode;
        EXPECT_NE(nullptr, p);
        EXPECT_EQ(r.nOther, voice_prompt_get_clip_for(r.nCode, 2, 1, &p)) << r.nCode;
    }
    for (int nCode : {0, -1, 34, 255}) {
        // p starts out pointing at a real object, so a null after the call proves that an unknown
        // code clears it.
        const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&nCode);
        EXPECT_EQ(0, voice_prompt_get_clip_for(nCode, 1, 1, &p)) << nCode;
        EXPECT_EQ(nullptr, p);
    }
}

TEST(VoicePromptClips, SharedClipsAndOption25) {
    const std::uint8_t* a = nullptr;
    const std::uint8_t* b = nullptr;
    // Language 0 gets the same lengths as the table's second column. The pointer comparisons below
    // check which codes share one block of clip data.
    EXPECT_EQ(24320, voice_prompt_get_clip_for(7, 0, 1, &a));
    EXPECT_EQ(24320, voice_prompt_get_clip_for(11, 0, 1, &b));
    EXPECT_EQ(a, b) << "7 and 11 share the fallback clip in the other language";
    EXPECT_EQ(24320, voice_prompt_get_clip_for(6, 0, 1, &b));
    EXPECT_NE(a, b) << "6 has its own clip of the same length";
    voice_prompt_get_clip_for(9, 0, 1, &a);
    voice_prompt_get_clip_for(13, 0, 1, &b);
    EXPECT_EQ(a, b) << "13 speaks with 9's clip";
    voice_prompt_get_clip_for(2, 1, 1, &a);
    voice_prompt_get_clip_for(19, 1, 1, &b);
    EXPECT_EQ(a, b);
    // Code 1 only with control option 25 at 1.
    EXPECT_EQ(0, voice_prompt_get_clip_for(1, 1, 0, &a));
    EXPECT_EQ(nullptr, a);
    // Option 25 at 2 refuses code 1 just as 0 does.
    EXPECT_EQ(0, voice_prompt_get_clip_for(1, 1, 2, &a));
}

// Each clip is sound: mu-law that decodes to a tone of about -12 dBFS, not silence or noise.
TEST(VoicePromptClips, ClipsAreMuLawTones) {
    for (int nCode : {2, 7, 16}) {
        const std::uint8_t* p = nullptr;
        const int n = voice_prompt_get_clip_for(nCode, 1, 1, &p);
        ASSERT_GT(n, 1200);
        double sum = 0;
        int nCrossings = 0;
        // 1200 samples make 150 ms at 8000 samples/s. The RMS is scaled to full scale 32768, and
        // the range 0.1 to 0.3 is about -20 to -10.5 dBFS. The crossing count uses the signs of
        // neighbouring samples.
        for (int i = 0; i < 1200; ++i) {
            const double v = voice_prompt_mulaw_decode(p[i]);
            sum += v * v;
            if (i > 0 && (voice_prompt_mulaw_decode(p[i - 1]) < 0) != (v < 0)) ++nCrossings;
        }
        const double rms = std::sqrt(sum / 1200) / 32768.0;
        EXPECT_GT(rms, 0.1) << nCode;
        EXPECT_LT(rms, 0.3) << nCode;
        // 150 ms of a 330..620 Hz note: 99..186 crossings.
        EXPECT_GT(nCrossings, 90) << nCode;
        EXPECT_LT(nCrossings, 200) << nCode;
    }
}

TEST(VoicePromptClips, MuLawRoundTripKeepsTheSampleWithinItsStep) {
    for (int v : {0, 1, -1, 100, -100, 1000, -1000, 8000, -8000, 32000, -32000, 32767, -32768}) {
        const int back = voice_prompt_mulaw_decode(voice_prompt_mulaw_encode(static_cast<std::int16_t>(v)));
        // The tolerance is max(8, |v|/16). For example, 100 may come back within 8, while 8000 may
        // come back within 500.
        const int nStep = std::max(8, std::abs(v) / 16);  // the step doubles with each segment
        EXPECT_LE(std::abs(back - v), nStep) << v;
        // Negatives down to -8 may decode as zero or positive, so only values below -8 must keep
        // their sign.
        EXPECT_EQ(v < -8, back < 0) << v;
    }
    // The exact codes for zero and the two extremes fix the encoder's bit layout, which the round
    // trip alone would not catch.
    EXPECT_EQ(0xFF, voice_prompt_mulaw_encode(0));
    EXPECT_EQ(0x80, voice_prompt_mulaw_encode(32767));
    EXPECT_EQ(0x00, voice_prompt_mulaw_encode(-32768));
}

} // namespace
