// The distributor's window over a real (small) ring: key units, trimming, flush, forwarding,
// and the stall cases where the window has to give frames back without key units.
#include "membuf_internal.h"
#include "msgq.h"
#include "muxer_internal.h"
#include "oballoc.h"
#include "rtsp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

std::vector<std::uint32_t> g_kinds;
void sink(const RtspFrame* f) { g_kinds.push_back(f->nKind); }

class MuxerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, 0), 0);
        static const int token = 0;
        m_ctx.pQMuxerFrames = msgq_create(&token);
        ring(1 << 20);
        muxer_state_init(nullptr, 6);
        muxer_set_frame_sink(sink);
        g_kinds.clear();
    }
    void TearDown() override {
        muxer_set_frame_sink(nullptr);
        msgq_delete(m_ctx.pQMuxerFrames);
    }

    void ring(std::size_t n) {
        m_pRing.reset(static_cast<unsigned char*>(std::aligned_alloc(64, n)));
        membuf_ring_init(&m_ctx, m_pRing.get(), n, 0, 1 << 30);
    }

    // One frame through the ring into the distributor; returns its descriptor.
    MembufDesc* feed(int nType, int nNal, int nChannel = 0, std::int32_t nLen = 64) {
        std::vector<unsigned char> p(static_cast<std::size_t>(nLen), 0x11);
        if (nLen >= 5) {
            p[0] = p[1] = p[2] = 0;
            p[3] = 1;
            p[4] = static_cast<unsigned char>(0x60 | nNal);
        }
        MembufItem item{nType, nChannel, nLen, 0, p.data(), 0};
        MembufDesc* d = nullptr;
        m_nLast = membuf_try_reserve(item, &d);
        if (m_nLast != MEMBUF_RESERVED) return nullptr;
        EXPECT_EQ(membuf_post_desc(d), 0);
        void* got = nullptr;
        EXPECT_EQ(msgq_get(m_ctx.pQMuxerFrames, &got), 0);
        muxer_dispatch_frame(static_cast<MembufDesc*>(got));
        return d;
    }

    MembufDesc* window(int i) {
        MembufDesc* d = nullptr;
        return muxer_window_at(i, &d) == 0 ? d : nullptr;
    }

    static void command(int nCode) {
        auto* m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
        m->nCode = nCode;
        m->nValue = 0;
        muxer_handle_command(m);
    }

    MembufCtx m_ctx{};
    std::unique_ptr<unsigned char, FreeDeleter> m_pRing;
    int m_nLast = -1;
};

TEST(MuxerKeyUnit, OnlyChannelZeroVideoWithType5Or7Or8AndAHeaderByte) {
    unsigned char buf[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
    struct Case {
        int nType, nChannel, nLen;
        unsigned char nal;
        int bKey;
    };
    const Case cases[] = {
        {MEMBUF_TYPE_VIDEO, 0, 8, 0x65, 1}, {MEMBUF_TYPE_VIDEO, 0, 8, 0x67, 1}, {MEMBUF_TYPE_VIDEO, 0, 8, 0x68, 1},
        {MEMBUF_TYPE_VIDEO, 0, 8, 0x41, 0}, {MEMBUF_TYPE_VIDEO, 0, 8, 0x06, 0}, {MEMBUF_TYPE_VIDEO, 0, 5, 0x65, 1},
        {MEMBUF_TYPE_VIDEO, 0, 4, 0x65, 0},  // no header byte inside the frame
        {MEMBUF_TYPE_VIDEO, 1, 8, 0x65, 0}, {MEMBUF_TYPE_AUDIO, 0, 8, 0x65, 0},
    };
    for (const auto& c : cases) {
        buf[4] = c.nal;
        MembufDesc d;
        d.nType = c.nType;
        d.nChannel = c.nChannel;
        d.nLen = c.nLen;
        d.pData = buf;
        EXPECT_EQ(muxer_is_key_nal(&d), c.bKey) << c.nType << "/" << c.nChannel << "/" << c.nLen << "/" << int(c.nal);
    }
}

TEST(MuxerDepth, CodesMapToKeyUnits) {
    const int expect[] = {6, 11, 16, 21, 26, 31, 41, 51, 61};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(muxer_depth_from_code(i), expect[i]);
    EXPECT_EQ(muxer_depth_from_code(9), 16);
    EXPECT_EQ(muxer_depth_from_code(-1), 16);
}

TEST_F(MuxerWindow, TheOldestUnitLeavesWhenTheSeventhKeyUnitArrives) {
    std::vector<MembufDesc*> unit1;
    for (int k = 1; k <= 6; ++k) {
        MembufDesc* key = feed(MEMBUF_TYPE_VIDEO, 5);
        MembufDesc* p1 = feed(MEMBUF_TYPE_VIDEO, 1);
        MembufDesc* a = feed(MEMBUF_TYPE_AUDIO, 0);
        MembufDesc* c1 = feed(MEMBUF_TYPE_VIDEO, 5, 1);  // second stream: never a key unit
        if (k == 1) unit1 = {key, p1, a, c1};
    }
    MuxerStats s = muxer_get_stats();
    EXPECT_EQ(s.nWindowKeys, 6);
    EXPECT_EQ(s.nWindowFrames, 24);
    EXPECT_EQ(membuf_desc_in_use(), 24);
    for (auto* d : unit1) EXPECT_EQ(d->bInUse, 1);

    MembufDesc* key7 = feed(MEMBUF_TYPE_VIDEO, 7);
    s = muxer_get_stats();
    EXPECT_EQ(s.nWindowKeys, 6);
    EXPECT_EQ(s.nWindowFrames, 21);
    EXPECT_EQ(membuf_desc_in_use(), 21);
    for (auto* d : unit1) EXPECT_EQ(d->bInUse, 0);
    EXPECT_EQ(muxer_is_key_nal(window(0)), 1);  // the window starts with a key unit again
    EXPECT_EQ(window(20), key7);
    // The latest unit is the newest key unit alone.
    EXPECT_EQ(s.nLatestKeys, 1);
    EXPECT_EQ(s.nLatestFrames, 1);
    // Everything video and audio went on to the streaming server, in order.
    EXPECT_EQ(g_kinds.size(), 25u);
    EXPECT_EQ(g_kinds[2], RTSP_FRAME_AUDIO);
    EXPECT_EQ(g_kinds[24], RTSP_FRAME_VIDEO);
}

TEST_F(MuxerWindow, FramesBeforeTheFirstKeyUnitGoWithTheFirstTrim) {
    MembufDesc* early = feed(MEMBUF_TYPE_VIDEO, 1);
    for (int k = 0; k < 7; ++k) {
        feed(MEMBUF_TYPE_VIDEO, 5);
        feed(MEMBUF_TYPE_GPS, 0);  // buffered, not forwarded
    }
    EXPECT_EQ(early->bInUse, 0);
    EXPECT_EQ(muxer_get_stats().nWindowKeys, 6);
    EXPECT_EQ(muxer_get_stats().nWindowFrames, 12);
    EXPECT_EQ(g_kinds.size(), 8u);
}

TEST_F(MuxerWindow, FlushReleasesEverythingAndAcknowledges) {
    for (int k = 0; k < 4; ++k) {
        feed(MEMBUF_TYPE_VIDEO, 5);
        feed(MEMBUF_TYPE_VIDEO, 1);
    }
    ASSERT_EQ(membuf_desc_in_use(), 8);
    command(MUXER_CMD_FLUSH);
    EXPECT_EQ(muxer_get_ack(MUXER_CMD_FLUSH), 1);
    const MuxerStats s = muxer_get_stats();
    EXPECT_EQ(s.nWindowFrames, 0);
    EXPECT_EQ(s.nWindowKeys, 0);
    EXPECT_EQ(s.nLatestFrames, 0);
    EXPECT_EQ(membuf_desc_in_use(), 0);
    EXPECT_EQ(membuf_bytes_in_use(), 0);
    // A later frame starts a new window.
    feed(MEMBUF_TYPE_VIDEO, 5);
    EXPECT_EQ(muxer_get_stats().nWindowKeys, 1);
    EXPECT_EQ(window(0)->nLen, 64);
}

TEST_F(MuxerWindow, OtherCommandsAreFreedWithoutAcknowledgementAndConfigureReadsTheDepth) {
    command(9);
    for (int c = 0; c < MUXER_CMD_COUNT; ++c) EXPECT_EQ(muxer_get_ack(c), 0);
    muxer_state_init(nullptr, 41);
    command(MUXER_CMD_CONFIGURE);
    EXPECT_EQ(muxer_get_ack(MUXER_CMD_CONFIGURE), 1);
    EXPECT_EQ(muxer_get_stats().nDepth, 6);  // the setting reads code 0
}

TEST_F(MuxerWindow, TypeOneNalsAreForwardedButNeverCount) {
    for (int i = 0; i < 200; ++i) feed(MEMBUF_TYPE_VIDEO, 1);
    const MuxerStats s = muxer_get_stats();
    EXPECT_EQ(s.nWindowKeys, 0);
    EXPECT_EQ(s.nWindowFrames, 200);
    EXPECT_EQ(s.anVideoFrames[0], 200u);
    EXPECT_EQ(g_kinds.size(), 200u);
    EXPECT_EQ(membuf_desc_in_use(), 200);
}

// Regression: without key frames the window used to keep everything and the ring writer waited
// for ever. Frames must keep flowing with the ring never stuck, for bytes and for descriptors.
TEST_F(MuxerWindow, NoKeyUnitsNeverStallTheRingOnBytes) {
    ring(64 * 1024);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_NE(feed(MEMBUF_TYPE_VIDEO, 1, 0, 1000), nullptr) << "frame " << i << " result " << m_nLast;
        ASSERT_LE(static_cast<std::size_t>(membuf_bytes_in_use()) * 4, membuf_ring_size() * 3);
    }
    EXPECT_GT(muxer_get_stats().nPressureReleases, 0u);
}

TEST_F(MuxerWindow, NoKeyUnitsNeverStallTheRingOnDescriptors) {
    for (int i = 0; i < 3 * MEMBUF_DESC_COUNT; ++i) {
        ASSERT_NE(feed(MEMBUF_TYPE_VIDEO, 1, 0, 8), nullptr) << "frame " << i << " result " << m_nLast;
        ASSERT_LE(membuf_desc_in_use(), MUXER_MAX_DESC);
    }
}

TEST_F(MuxerWindow, AWindowLargerThanTheRingStillFlows) {
    // Six key units of three 4 KiB frames do not fit a 64 KiB ring: frames go back early.
    ring(64 * 1024);
    for (int i = 0; i < 300; ++i) ASSERT_NE(feed(MEMBUF_TYPE_VIDEO, i % 3 == 0 ? 5 : 1, 0, 4096), nullptr) << i;
    const MuxerStats s = muxer_get_stats();
    EXPECT_GT(s.nPressureReleases, 0u);
    EXPECT_LT(s.nWindowKeys, 6);
    EXPECT_EQ(s.nWindowFrames, membuf_desc_in_use());
}

TEST_F(MuxerWindow, AnIdlePassFreesTheRingWhenItsWriterWaits) {
    ring(64 * 1024);
    for (int i = 0; i < 4; ++i) ASSERT_NE(feed(MEMBUF_TYPE_VIDEO, 5, 0, 10000), nullptr);
    ASSERT_EQ(membuf_desc_in_use(), 4);
    // 40 KiB held; a 30 KiB item cannot be placed, so the writer waits.
    std::vector<unsigned char> big(30000, 0x22);
    MembufItem item{MEMBUF_TYPE_VIDEO, 0, 30000, 0, big.data(), 0};
    std::atomic<int> result{-1};
    std::thread writer([&] { result = membuf_reserve(item); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (membuf_is_waiting() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(membuf_is_waiting(), 1);
    // A short wait is left alone; a second of it gives the window back.
    muxer_idle_pass();
    EXPECT_EQ(muxer_get_stats().nWindowFrames, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    muxer_idle_pass();
    writer.join();
    EXPECT_EQ(result.load(), MEMBUF_RESERVED);
    EXPECT_EQ(muxer_get_stats().nWindowFrames, 0);
    EXPECT_EQ(membuf_desc_in_use(), 1);
}

} // namespace
