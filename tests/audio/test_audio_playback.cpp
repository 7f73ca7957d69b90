// Audio playback: its commands and their acknowledgements, the packets it passes back while
// playing or paused, the flush, its heartbeat, a voice prompt queued during playback, and the
// decoder wrapper.
#include "audio_playback_internal.h"

#include "aac_dec.h"
#include "adts_stream.h"
#include "msgq.h"
#include "oballoc.h"
#include "sys.h"
#include "sys_context.h"
#include "test_board.h"
#include "voice_prompt_internal.h"
#include "wdt_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Fixture whose set-up order matters: the allocator, the message queues and the module contexts
// exist before audio_playback_create runs, because the created module keeps pointers to a queue
// and to the demuxer's context (the flush test reads them back from its context). TearDown undoes
// the steps in reverse, so the module is deleted before anything it points at is released.
class AudioPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{16} << 20, OBALLOC_FLAG_FALLBACK));
        msgq_create_all();
        sys_alloc_module_ctxs();
        // The run state is marked live before the module is created, so the module starts against
        // a live system context.
        sys_context_new().nRunState = SYS_STATE_LIVE;
        ASSERT_EQ(0, audio_playback_create());
        qAudio = msgq_lookup(MSGQ_DEMUX_AUDIO);
        qReturn = msgq_lookup(MSGQ_DEMUX_RETURN);
    }
    void TearDown() override {
        audio_playback_delete();
        // Clears the voice prompt's power-off check so that no check set during one test carries
        // over into the next.
        voice_prompt_set_power_off_check(nullptr);
        msgq_delete_all();
        sys_free_module_ctxs();
        oballoc_exit();
    }

    // Sends a command and waits for its acknowledgement as the playback engine does.
    static void command(int nCmd) {
        // The send only queues the command; the wait that follows returns once the module has
        // handled it, and it also clears that command's acknowledgement flag, which the first test
        // checks step by step.
        ASSERT_EQ(0, audio_playback_send_command(nCmd, 0));
        audio_playback_wait_ack(nCmd);
    }

    // Puts the addresses of the first n elements of packets on the audio queue, in order, so n may
    // be at most eight; the returned packets are later matched by address.
    void post_packets(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(0, msgq_put(qAudio, &packets[static_cast<std::size_t>(i)]));
    }

    // Drains the return queue without blocking and keeps queue order; it stops when the queue is
    // empty or when a get fails.
    std::vector<void*> take_returns() const {
        std::vector<void*> out;
        while (msgq_count(qReturn) > 0) {
            void* p = nullptr;
            if (msgq_get(qReturn, &p) != 0) break;
            out.push_back(p);
        }
        return out;
    }

    TestBoard board;
    MsgQ* qAudio = nullptr;
    MsgQ* qReturn = nullptr;
    // Only the addresses of these ints are used: they are what goes onto qAudio and what the tests
    // expect back on qReturn.
    std::array<int, 8> packets{};
};

// The steps run from a freshly created, stopped module, and each state follows from the one before
// it: a second PLAY changes nothing, PLAY and STOP while paused leave the module paused, FLUSH
// takes a paused module to playing, and the DECODER command leaves both the state and the open
// decoder as they were.
TEST_F(AudioPlayback, CommandsMoveThePlayStateAndAreAcknowledged) {
    EXPECT_EQ(1, audio_playback_decoder_is_open()) << "the media library's AAC decoder context";
    struct Step {
        int nCmd;
        int nState;
    };
    constexpr Step kSteps[] = {
        {AUDIO_PLAYBACK_CMD_STOP, AUDIO_PLAYBACK_STOPPED},   // stop while stopped: nothing
        {AUDIO_PLAYBACK_CMD_PLAY, AUDIO_PLAYBACK_PLAYING},
        {AUDIO_PLAYBACK_CMD_PLAY, AUDIO_PLAYBACK_PLAYING},
        {AUDIO_PLAYBACK_CMD_PAUSE, AUDIO_PLAYBACK_PAUSED},
        {AUDIO_PLAYBACK_CMD_PLAY, AUDIO_PLAYBACK_PAUSED},    // play only starts a stopped module
        {AUDIO_PLAYBACK_CMD_STOP, AUDIO_PLAYBACK_PAUSED},    // stop only stops a playing one
        {AUDIO_PLAYBACK_CMD_FLUSH, AUDIO_PLAYBACK_PLAYING},
        {AUDIO_PLAYBACK_CMD_STOP, AUDIO_PLAYBACK_STOPPED},
        {AUDIO_PLAYBACK_CMD_DECODER, AUDIO_PLAYBACK_STOPPED},
    };
    for (const Step& s : kSteps) {
        command(s.nCmd);
        EXPECT_EQ(s.nState, audio_playback_get_state()) << "after command " << s.nCmd;
        // Because command() waits for each acknowledgement, every flag must read 0 again
        // afterwards.
        EXPECT_EQ(0, audio_playback_get_ack(s.nCmd)) << "the wait cleared the flag";
    }
    EXPECT_EQ(1, audio_playback_decoder_is_open());
    EXPECT_EQ(0, audio_playback_is_busy());
}

// Commands are handled in the order they were sent, so once PLAY has been acknowledged, command 9
// has already been taken off the queue; no acknowledgement flag is left set and the input queue is
// empty.
TEST_F(AudioPlayback, AnUnknownCommandIsFreedWithoutAcknowledgement) {
    ASSERT_EQ(0, audio_playback_send_command(9, 0));
    command(AUDIO_PLAYBACK_CMD_PLAY);  // handled after it: the unknown one is gone
    // The PLAY flag was cleared by the wait inside command(), so every flag, including PLAY's,
    // must read 0.
    for (int i = 0; i < AUDIO_PLAYBACK_CMD_COUNT; ++i) EXPECT_EQ(0, audio_playback_get_ack(i)) << i;
    EXPECT_EQ(0, msgq_count(msgq_lookup(MSGQ_PLAYBACK_IN)));
}

TEST_F(AudioPlayback, WhileStoppedPacketsWaitWhilePlayingOrPausedTheyGoBack) {
    post_packets(3);
    // Gives the module 150 ms in which it could take the packets; all three must still be queued
    // afterwards.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(3, msgq_count(qAudio)) << "stopped: the packets stay queued";
    const int nIndex = audio_playback_get_buffer_index();
    // The buffer index moves while the packets stay untouched, which shows that the module keeps
    // looping while stopped and only leaves the packets alone.
    EXPECT_TRUE(wait_until([&] { return audio_playback_get_buffer_index() != nIndex; })) << "the idle passes turn the buffers";

    command(AUDIO_PLAYBACK_CMD_PLAY);
    ASSERT_TRUE(wait_until([&] { return msgq_count(qAudio) == 0; }));
    const auto back = take_returns();
    ASSERT_EQ(3u, back.size());
    // Each returned pointer must be the address of the packet posted at the same position, so the
    // return queue keeps the posting order.
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(&packets[i], back[i]) << "in their order";

    command(AUDIO_PLAYBACK_CMD_PAUSE);
    post_packets(2);
    EXPECT_TRUE(wait_until([&] { return msgq_count(qReturn) == 2; })) << "paused: still passed back";
    take_returns();
}

TEST_F(AudioPlayback, FlushReturnsEveryWaitingPacketAtOnce) {
    post_packets(5);
    auto* pCtx = static_cast<AudioPlaybackCtx*>(sys_get_module_ctx(MOD_SLOT_AUDIO_PLAYBACK));
    ASSERT_NE(nullptr, pCtx);
    EXPECT_EQ(msgq_lookup(MSGQ_PLAYBACK_IN), pCtx->pQIn);
    EXPECT_EQ(sys_get_module_ctx(MOD_SLOT_DEMUXER), pCtx->pDemuxCtx);
    // Both position words are made non-zero first, so reading all ones afterwards proves the flush
    // wrote them rather than leaving values that were never set.
    pCtx->anPos[0] = 7;
    pCtx->anPos[1] = 9;
    command(AUDIO_PLAYBACK_CMD_FLUSH);
    EXPECT_EQ(0, msgq_count(qAudio));
    // The flush empties the audio queue before it is acknowledged, so all five packets are already
    // on the return queue when command() returns.
    EXPECT_EQ(5u, take_returns().size()) << "all five by the time the flush is acknowledged";
    EXPECT_EQ(AUDIO_PLAYBACK_PLAYING, audio_playback_get_state());
    // The 64-bit position is built from the two words, so both words at -1 read as ~0.
    EXPECT_EQ(~std::uint64_t{0}, audio_playback_get_position()) << "both position words -1";
}

TEST_F(AudioPlayback, SendsItsHeartbeatWithId7) {
    MsgQ* qWdt = msgq_lookup(MSGQ_WDT);
    // The watchdog tick is advanced by one before waiting; the test then looks for a heartbeat
    // from this module that carries a positive value.
    nWdtTick = nWdtTick.load() + 1;
    bool bSeen = false;
    ASSERT_TRUE(wait_until([&] {
        // Every message taken off the watchdog queue is freed, whether it matches or not, and
        // draining stops at the first matching heartbeat.
        while (!bSeen && msgq_count(qWdt) > 0) {
            void* p = nullptr;
            if (msgq_get(qWdt, &p) != 0) break;
            const auto* m = static_cast<const WdtMsg*>(p);
            bSeen = m->nId == WDT_ID_AUDIO_PLAYBACK && m->nType == WDT_MSG_HEARTBEAT && m->nValue > 0;
            oballoc_free(p);
        }
        return bSeen;
    }));
}

TEST_F(AudioPlayback, APromptDuringPlaybackIsQueuedAndPlaybackGoesOn) {
    command(AUDIO_PLAYBACK_CMD_PLAY);
    post_packets(4);
    // Queues prompt code 1 while playback runs; the prompt queue must hand out 1 and then the
    // pushed 5, in that order, and then report empty, while all four packets still come back and
    // the state stays PLAYING.
    audio_playback_queue_prompt1();
    EXPECT_EQ(0, voice_prompt_push(5));
    ASSERT_TRUE(wait_until([&] { return msgq_count(qReturn) == 4; }));
    EXPECT_EQ(AUDIO_PLAYBACK_PLAYING, audio_playback_get_state());
    int nCode = 0;
    ASSERT_EQ(1, voice_prompt_next(&nCode));
    EXPECT_EQ(1, nCode);
    ASSERT_EQ(1, voice_prompt_next(&nCode));
    EXPECT_EQ(5, nCode);
    EXPECT_EQ(0, voice_prompt_next(&nCode));
    take_returns();
}

TEST_F(AudioPlayback, CreateResetsThePromptQueue) {
    voice_prompt_push(3);
    // The second pop finds the queue empty, which disables it; the push of 4 that follows
    // therefore happens while the queue is disabled.
    voice_prompt_pop();
    voice_prompt_pop();  // empty: the queue is disabled
    EXPECT_EQ(0, voice_prompt_is_enabled());
    voice_prompt_push(4);
    audio_playback_delete();
    // Whatever that push did, a fresh create must leave the prompt queue empty and enabled again.
    ASSERT_EQ(0, audio_playback_create());
    EXPECT_EQ(0, voice_prompt_count());
    EXPECT_EQ(1, voice_prompt_is_enabled());
}

// ---- the decoder wrapper ----------------------------------------------------------------------

TEST(AudioAacdec, DecodesAdtsOnceTheWindowHoldsAFrameAndRefusesInputAboveTheWindow) {
    // This test has no fixture, so it starts and ends its own 4 MiB allocator.
    ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK));
    const AudioAacdecParams prm{0, 1};
    AudioAacdec* h = aacdec_open(&prm);
    ASSERT_NE(nullptr, h);
    std::vector<std::uint8_t> out(4096);
    // One byte more than AUDIO_AACDEC_WINDOW: aacdec_decode must return 0 for it, just as it does
    // for a null handle, and aacdec_open must refuse null parameters.
    std::vector<std::uint8_t> big(AUDIO_AACDEC_WINDOW + 1, 0);
    AudioAacdecIo io{big.data(), static_cast<std::int32_t>(big.size()), out.data(), static_cast<std::int32_t>(out.size())};
    EXPECT_EQ(0, aacdec_decode(h, &io)) << "more than the window is refused";
    EXPECT_EQ(0, aacdec_decode(nullptr, &io));
    EXPECT_EQ(nullptr, aacdec_open(nullptr));
    std::vector<std::int16_t> pcm;
    int nDecoded = 0;
    // Each call returns 0 while the window is still gathering input; any other return must be one
    // whole frame of 2048 bytes, which is put back together into 16-bit samples, low byte first.
    for (const auto& f : adts_tone_frames(60, 1000, 8000)) {
        io = AudioAacdecIo{f.data(), static_cast<std::int32_t>(f.size()), out.data(), static_cast<std::int32_t>(out.size())};
        const int n = aacdec_decode(h, &io);
        if (n == 0) continue;
        EXPECT_EQ(2048, n) << "one frame: 1024 samples, little-endian";
        ++nDecoded;
        for (int i = 0; i < n; i += 2)
            pcm.push_back(static_cast<std::int16_t>(out[static_cast<std::size_t>(i)] | out[static_cast<std::size_t>(i) + 1] << 8));
    }
    // A frame decodes once 1536 bytes have gathered; the window then slides along the stream.
    EXPECT_GT(nDecoded, 20);
    // The tone comes through: about 1000 Hz by its zero crossings and at its level (peak 8000),
    // past the decoder's start-up.
    ASSERT_GT(pcm.size(), 8192u);
    int nCrossings = 0;
    int nPeak = 0;
    // Samples 4097 to 8191 are measured against the sample before each one, which skips the first
    // 4096 samples, covering the decoder's start-up.
    for (std::size_t i = 4097; i < 8192; ++i) {
        nCrossings += (pcm[i - 1] < 0) != (pcm[i] < 0) ? 1 : 0;
        nPeak = std::max(nPeak, std::abs(static_cast<int>(pcm[i])));
    }
    // A full cycle has two zero crossings, and 4095 sample steps at 16 kHz last 4095 / 16000 s,
    // about 0.256 s. A 1000 Hz tone gives about 512 crossings, and 512 / 2 / 0.256 is 1000; the
    // test allows 60 Hz either way and a peak within 800 of 8000.
    EXPECT_NEAR(1000.0, nCrossings / 2.0 / (4095.0 / 16000.0), 60.0);
    EXPECT_NEAR(8000, nPeak, 800);
    aacdec_close(h);
    oballoc_exit();
}

} // namespace
