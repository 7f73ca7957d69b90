// The stream ring on a small buffer: placement, space accounting, waits, skips and hand-back.
#include "file_bits_in.h"
#include "membuf_internal.h"
#include "msgq.h"
#include "oballoc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Buffers from std::aligned_alloc must go back through std::free, so the ring's unique_ptr uses
// this deleter instead of delete.
struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Each test starts from a 1024-byte ring. Tests that call init again replace the ring but keep the
// same queues, so every queue is created once and deleted once in TearDown.
class MembufRing : public ::testing::Test {
protected:
    static constexpr std::size_t kRing = 1024;

    // A byte limit of 1 << 30 is far above any ring used here, so ring space, not the limit,
    // decides whether a reservation waits.
    void SetUp() override { init(kRing, 1 << 30); }

    void TearDown() override {
        // Pulls whatever is still queued for the muxer before the queues are deleted. The
        // descriptors themselves are not released.
        drain_frames();
        for (MsgQ* q : {m_ctx.pQVideo, m_ctx.pQBitsReturn, m_ctx.pQAudio, m_ctx.pQGps, m_ctx.pQMotion, m_ctx.pQIo,
                        m_ctx.pQCtrl, m_ctx.pQMuxerFrames})
            msgq_delete(q);
        // Pausing is set through a call with no context argument, so it is cleared here to keep
        // one test's pause from reaching the next.
        membuf_set_pause(0);
    }

    void init(std::size_t nSize, std::int32_t nLimit) {
        // The sizes used (1024 and 1 << 16) are multiples of 64, as aligned_alloc needs for this
        // alignment.
        m_pRing.reset(static_cast<unsigned char*>(std::aligned_alloc(64, nSize)));
        // Fills the ring with 0xEE so bytes the ring did not write differ from the 0x5A payload
        // checked later.
        std::memset(m_pRing.get(), 0xEE, nSize);
        static const int token = 0;
        // This check runs only on the first init, so later re-inits reuse the existing queues.
        if (m_ctx.pQMuxerFrames == nullptr) {
            m_ctx.pQVideo = msgq_create(&token);
            m_ctx.pQBitsReturn = msgq_create(&token);
            m_ctx.pQAudio = msgq_create(&token);
            m_ctx.pQGps = msgq_create(&token);
            m_ctx.pQMotion = msgq_create(&token);
            m_ctx.pQIo = msgq_create(&token);
            m_ctx.pQCtrl = msgq_create(&token);
            m_ctx.pQMuxerFrames = msgq_create(&token);
        }
        membuf_ring_init(&m_ctx, m_pRing.get(), nSize, 0, nLimit);
    }

    // Reserves and posts; returns the descriptor (null when the attempt did not reserve).
    MembufDesc* put(int nType, std::int32_t nLen, int* pResult = nullptr, int nChannel = 0) {
        // A negative length becomes an empty payload, so the refusal cases never build a huge
        // vector. Every payload byte is 0x5A, which the tests read back through pData.
        std::vector<unsigned char> payload(static_cast<std::size_t>(std::max(nLen, 0)), 0x5A);
        MembufItem item{nType, nChannel, nLen, 77, payload.data(), 0};
        MembufDesc* d = nullptr;
        const int r = membuf_try_reserve(item, &d);
        if (pResult != nullptr) *pResult = r;
        // Nothing was reserved, so nothing is posted. The caller tells waiting from refusal
        // through pResult.
        if (r != MEMBUF_RESERVED) return nullptr;
        EXPECT_EQ(membuf_post_desc(d), 0);
        return d;
    }

    // Reads the count once and takes that many entries, leaving the descriptors in use. Tests
    // count in-use descriptors after draining.
    std::vector<MembufDesc*> drain_frames() {
        std::vector<MembufDesc*> out;
        if (m_ctx.pQMuxerFrames == nullptr) return out;
        const int n = msgq_count(m_ctx.pQMuxerFrames);
        for (int i = 0; i < n; ++i) {
            void* p = nullptr;
            if (msgq_get(m_ctx.pQMuxerFrames, &p) == 0) out.push_back(static_cast<MembufDesc*>(p));
        }
        return out;
    }

    // Data offset from the ring start. Case tables and wrap checks compare against it.
    std::size_t off(const MembufDesc* d) const { return static_cast<std::size_t>(d->pData - m_pRing.get()); }

    MembufCtx m_ctx{};
    std::unique_ptr<unsigned char, FreeDeleter> m_pRing;
};

TEST_F(MembufRing, PlacementFollowsTheGapAndStepRules) {
    struct Case {
        int nType;
        std::int32_t nLen;
        std::size_t nData;   // expected data offset
        std::size_t nWrite;  // expected write offset after
    };
    // Video: 32 on, then a step by the misalignment; audio 32 on; small items none; the write
    // pointer steps by the length plus its remainder modulo 32.
    const Case cases[] = {
        {MEMBUF_TYPE_VIDEO, 100, 32, 136},     // 32 + 100 + 4
        {MEMBUF_TYPE_VIDEO, 96, 176, 272},     // 136 + 32 = 168, 168 % 32 = 8 -> 176
        {MEMBUF_TYPE_AUDIO, 10, 304, 324},     // 272 + 32, then 10 + 10
        {MEMBUF_TYPE_GPS, 7, 324, 338},
        {MEMBUF_TYPE_CTRLDATA, 64, 338, 402},
    };
    // Each case places its item after the previous one, so the table order is part of the
    // expectations. For the second video item: write 136 + 32 gap = 168, stepped by 168 % 32 = 8
    // to 176, then 176 + 96 + 0 = 272.
    for (const auto& c : cases) {
        MembufDesc* d = put(c.nType, c.nLen);
        ASSERT_NE(d, nullptr) << c.nLen;
        EXPECT_EQ(off(d), c.nData) << c.nLen;
        EXPECT_EQ(membuf_get_stats().nWriteOffset, c.nWrite) << c.nLen;
        EXPECT_EQ(d->nLen, c.nLen);
        EXPECT_EQ(d->nType, c.nType);
        EXPECT_EQ(d->pRingStart, m_pRing.get());
        EXPECT_EQ(d->pRingEnd, m_pRing.get() + kRing);
        EXPECT_EQ(d->pData[0], 0x5A);
        EXPECT_EQ(d->bInUse, 1);
    }
    // The accounting counts the payloads, not the gaps and padding around them.
    EXPECT_EQ(membuf_bytes_in_use(), 100 + 96 + 10 + 7 + 64);
    EXPECT_EQ(membuf_desc_in_use(), 5);
    // All five reservations were posted, so five descriptors wait on the muxer queue.
    EXPECT_EQ(drain_frames().size(), 5u);
}

// Trace: a is at 0..512 and b at 512..768, then a is released. The item of 255 goes at 768, and
// 255 + 31 padding would reach 1054, so the write pointer stops at 1024. Only 0..512 is free. 512
// fills it exactly; 513 waits.
TEST_F(MembufRing, ExactlyFullProceedsAndOneByteMoreWaits) {
    struct Case {
        std::int32_t nLen;
        int nExpect;
    };
    const Case cases[] = {{512, MEMBUF_RESERVED}, {513, MEMBUF_WAIT_BYTES}};
    for (const auto& c : cases) {
        // Re-init so each case starts from an empty ring rather than the previous case's
        // leftovers.
        init(kRing, 1 << 30);
        MembufDesc* a = put(MEMBUF_TYPE_GPS, 512);
        MembufDesc* b = put(MEMBUF_TYPE_GPS, 256);
        ASSERT_TRUE(a && b);
        membuf_release_desc(a, 0, MEMBUF_USER_MUXER);
        // Runs to the ring end (its padding stops there): write pointer at 1024, free 0..512.
        ASSERT_NE(put(MEMBUF_TYPE_GPS, 255), nullptr);
        EXPECT_EQ(membuf_get_stats().nWriteOffset, kRing);
        int r = -1;
        MembufDesc* d = put(MEMBUF_TYPE_GPS, c.nLen, &r);
        EXPECT_EQ(r, c.nExpect) << c.nLen;
        if (d != nullptr) {
            EXPECT_EQ(off(d), 0u);
            // Nothing left at all now.
            put(MEMBUF_TYPE_GPS, 1, &r);
            EXPECT_EQ(r, MEMBUF_WAIT_BYTES);
            EXPECT_EQ(membuf_bytes_in_use(), 256 + 255 + 512);
        }
        drain_frames();
    }
}

// The first half shows an item that wraps onto a held entry waits without writing. The second half
// traces d = 300 + 12 padding = 312: written at 0 after the wrap from 768.
TEST_F(MembufRing, AnEntryEndingAtTheRingEndWrapsAndKeepsTheTailItLeft) {
    MembufDesc* a = put(MEMBUF_TYPE_GPS, 512);
    ASSERT_NE(a, nullptr);
    // 512 + 512 reaches the end exactly: it wraps onto a, which is still held.
    int r = -1;
    EXPECT_EQ(put(MEMBUF_TYPE_GPS, 512, &r), nullptr);
    EXPECT_EQ(r, MEMBUF_WAIT_BYTES);
    EXPECT_EQ(a->pData[0], 0x5A);  // live data untouched
    membuf_release_desc(a, 0, MEMBUF_USER_MUXER);
    MembufDesc* b = put(MEMBUF_TYPE_GPS, 512);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(off(b), 0u);
    membuf_release_desc(b, 0, MEMBUF_USER_MUXER);

    // A wrap while something is held: the tail the item left unused (768..1024) stays its own
    // until it is released, so the writer has 312..768 and no more.
    init(kRing, 1 << 30);
    a = put(MEMBUF_TYPE_GPS, 512);
    MembufDesc* c = put(MEMBUF_TYPE_GPS, 256);
    membuf_release_desc(a, 0, MEMBUF_USER_MUXER);
    MembufDesc* d = put(MEMBUF_TYPE_GPS, 300);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(off(d), 0u);
    EXPECT_EQ(membuf_bytes_in_use(), 256 + 300);
    membuf_release_desc(c, 0, MEMBUF_USER_MUXER);
    // 460 % 32 = 12, so 472 bytes are needed against the 456 between 312 and 768.
    EXPECT_EQ(put(MEMBUF_TYPE_GPS, 460, &r), nullptr);  // 472 with its padding
    EXPECT_EQ(r, MEMBUF_WAIT_BYTES);
    // 448 has no padding, and 448 <= 456, so it fits at 312.
    MembufDesc* e = put(MEMBUF_TYPE_GPS, 448);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(off(e), 312u);
    membuf_release_desc(d, 0, MEMBUF_USER_MUXER);
    membuf_release_desc(e, 0, MEMBUF_USER_MUXER);
    EXPECT_EQ(membuf_bytes_in_use(), 0);
    EXPECT_EQ(membuf_desc_in_use(), 0);
}

// The item, plus its 32-byte gap for video, must come to less than the ring size. Examples: 1023
// and 991 + 32 = 1023 pass; 1024 and 992 + 32 = 1024 are refused.
TEST_F(MembufRing, AnItemLongerThanTheRingIsRefused) {
    struct Case {
        int nType;
        std::int32_t nLen;
        int nExpect;
    };
    const Case cases[] = {
        {MEMBUF_TYPE_GPS, 1024, MEMBUF_REFUSED},
        {MEMBUF_TYPE_GPS, 1023, MEMBUF_RESERVED},
        {MEMBUF_TYPE_VIDEO, 992, MEMBUF_REFUSED},  // 32 of gap first
        {MEMBUF_TYPE_VIDEO, 991, MEMBUF_RESERVED},
        {MEMBUF_TYPE_AUDIO, 1 << 20, MEMBUF_REFUSED},
    };
    for (const auto& c : cases) {
        init(kRing, 1 << 30);
        int r = -1;
        put(c.nType, c.nLen, &r);
        EXPECT_EQ(r, c.nExpect) << c.nType << " " << c.nLen;
        drain_frames();
    }
    // The last case is a refusal, so the counter is non-zero after it.
    EXPECT_GE(membuf_get_stats().nRefused, 1u);
}

// With 256 in use against a limit of 256, the writer still proceeds. Only when 288 is in use,
// above the limit, does it wait. Releasing b brings use back to 256, so the next item goes in.
TEST_F(MembufRing, TheByteLimitHoldsTheWriterAboveItNotAtIt) {
    init(kRing, 256);
    ASSERT_NE(put(MEMBUF_TYPE_GPS, 256), nullptr);
    int r = -1;
    MembufDesc* b = put(MEMBUF_TYPE_GPS, 32, &r);  // exactly at the limit: proceeds
    ASSERT_NE(b, nullptr);
    put(MEMBUF_TYPE_GPS, 32, &r);  // 288 in use: waits
    EXPECT_EQ(r, MEMBUF_WAIT_BYTES);
    membuf_release_desc(b, 0, MEMBUF_USER_MUXER);
    EXPECT_NE(put(MEMBUF_TYPE_GPS, 32, &r), nullptr);
}

// A 64 KiB ring leaves bytes to spare, so only descriptors can run out here.
TEST_F(MembufRing, TheNextDescriptorStillHeldStopsTheWriter) {
    init(1 << 16, 1 << 30);
    std::vector<MembufDesc*> held;
    for (int i = 0; i < MEMBUF_DESC_COUNT; ++i) {
        MembufDesc* d = put(MEMBUF_TYPE_GPS, 2);
        ASSERT_NE(d, nullptr) << i;
        held.push_back(d);
        // Periodic draining empties the muxer queue while every descriptor stays held.
        if (i % 512 == 0) drain_frames();
    }
    drain_frames();
    int r = -1;
    EXPECT_EQ(put(MEMBUF_TYPE_GPS, 2, &r), nullptr);
    EXPECT_EQ(r, MEMBUF_WAIT_DESC);  // bytes are there, descriptor 0 is not
    // Descriptors are handed out strictly in order. With index 0 still held, freeing index 1 does
    // not let the writer proceed.
    membuf_release_desc(held[1], 0, MEMBUF_USER_MUXER);
    put(MEMBUF_TYPE_GPS, 2, &r);
    EXPECT_EQ(r, MEMBUF_WAIT_DESC);  // a later one freed does not help
    membuf_release_desc(held[0], 0, MEMBUF_USER_MUXER);
    MembufDesc* d = put(MEMBUF_TYPE_GPS, 2, &r);
    EXPECT_EQ(d, held[0]);
    // Reusing descriptor 0 advances the next index to 1.
    EXPECT_EQ(membuf_get_stats().nNextIdx, 1);
}

TEST_F(MembufRing, AFailedPostReleasesTheDescriptorAndItsSpace) {
    MsgQ* q = m_ctx.pQMuxerFrames;
    ASSERT_NE(put(MEMBUF_TYPE_GPS, 100), nullptr);
    const MembufStats before = membuf_get_stats();
    // The queue pointer is saved and restored around this, so the fixture still deletes the real
    // queue in TearDown.
    m_ctx.pQMuxerFrames = nullptr;  // the post fails
    MembufItem item{MEMBUF_TYPE_VIDEO, 0, 200, 0, nullptr, 0};
    // membuf_reserve both reserves and posts. A failed post must undo the reservation, so every
    // stat except the failure counter matches the snapshot.
    EXPECT_NE(membuf_reserve(item), MEMBUF_RESERVED);
    m_ctx.pQMuxerFrames = q;
    const MembufStats after = membuf_get_stats();
    EXPECT_EQ(after.nDescInUse, before.nDescInUse);
    EXPECT_EQ(after.nBytesInUse, before.nBytesInUse);
    EXPECT_EQ(after.nWriteOffset, before.nWriteOffset);
    EXPECT_EQ(after.nNextIdx, before.nNextIdx);
    EXPECT_EQ(after.nPostFailed, 1u);
    EXPECT_NE(put(MEMBUF_TYPE_GPS, 100), nullptr);  // the slot is usable again at once
}

// The second release of a must leave the descriptor, per-type and byte counts as the first left
// them. Only b's 50 bytes and its one descriptor remain.
TEST_F(MembufRing, ASecondReleaseDoesNotMoveTheAccounting) {
    MembufDesc* a = put(MEMBUF_TYPE_AUDIO, 50);
    MembufDesc* b = put(MEMBUF_TYPE_GPS, 50);
    ASSERT_TRUE(a && b);
    membuf_release_desc(a, 0, MEMBUF_USER_MUXER);
    membuf_release_desc(a, 0, MEMBUF_USER_MUXER);
    const MembufStats s = membuf_get_stats();
    EXPECT_EQ(s.nDescInUse, 1);
    EXPECT_EQ(s.nAudioInUse, 0);
    EXPECT_EQ(s.nOtherInUse, 1);
    EXPECT_EQ(s.nBytesInUse, b->nLen);
}

// ---- the input poll with real queues ----

TEST_F(MembufRing, VideoListsSkipChannelsAboveOneAndAlwaysGoBack) {
    // Buffer i is filled with i + 1. Only channels 0 and 1 reach the ring, and channel 1 is the
    // last buffer, so its bytes read 5.
    unsigned char payload[5][40];
    FileBitsBufList list{};
    const std::uint32_t channels[] = {0, 2, 3, 4, 1};
    list.nCount = 5;
    for (std::uint32_t i = 0; i < 5; ++i) {
        std::memset(payload[i], static_cast<int>(i + 1), sizeof payload[i]);
        list.aBufs[i].nChannel = channels[i];
        list.aBufs[i].nFillLen = sizeof payload[i];
        list.aBufs[i].pVirt = payload[i];
    }
    ASSERT_EQ(msgq_put(m_ctx.pQVideo, &list), 0);
    membuf_poll_inputs(&m_ctx);
    const auto frames = drain_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->nChannel, 0);
    EXPECT_EQ(frames[0]->pData[0], 1);
    EXPECT_EQ(frames[1]->nChannel, 1);
    EXPECT_EQ(frames[1]->pData[39], 5);
    EXPECT_NE(frames[0]->nTime, 0u);  // the ring's arrival time
    // The whole list goes back on the return queue as the same pointer, skipped buffers included.
    ASSERT_EQ(msgq_count(m_ctx.pQBitsReturn), 1);
    void* p = nullptr;
    ASSERT_EQ(msgq_get(m_ctx.pQBitsReturn, &p), 0);
    EXPECT_EQ(p, &list);
}

TEST_F(MembufRing, APausedRingStillTakesAndReturnsItsInputs) {
    // Sets up the allocator before the hbufs are created.
    ASSERT_EQ(oballoc_init(nullptr, 1 << 20, 0), 0);
    HBuf* audio = hbuf_create(64, 0);
    HBuf* gps = hbuf_create(64, 0);
    ASSERT_TRUE(audio && gps);
    hbuf_set_used(audio, 20);
    hbuf_set_used(gps, 30);
    FileBitsBufList list{};
    unsigned char payload[16] = {};
    list.nCount = 1;
    list.aBufs[0].nFillLen = sizeof payload;
    list.aBufs[0].pVirt = payload;

    // Pause is set before anything is posted, so every input in this poll meets a paused ring.
    membuf_set_pause(1);
    ASSERT_EQ(msgq_put(m_ctx.pQVideo, &list), 0);
    ASSERT_EQ(membuf_post_hbuf(m_ctx.pQAudio, audio), 0);
    ASSERT_EQ(membuf_post_hbuf(m_ctx.pQGps, gps), 0);
    MembufMark mark{5};
    ASSERT_EQ(msgq_put(m_ctx.pQMotion, &mark), 0);
    // The audio buffer is already queued, so a second post is refused.
    EXPECT_EQ(membuf_post_hbuf(m_ctx.pQAudio, audio), -1);  // still in flight: the producer drops
    // While paused, one poll empties every input queue and clears the in-flight marks, yet
    // reserves no descriptor.
    membuf_poll_inputs(&m_ctx);

    EXPECT_TRUE(drain_frames().empty());
    EXPECT_EQ(msgq_count(m_ctx.pQBitsReturn), 1);
    EXPECT_EQ(msgq_count(m_ctx.pQAudio), 0);
    EXPECT_EQ(msgq_count(m_ctx.pQGps), 0);
    EXPECT_EQ(msgq_count(m_ctx.pQMotion), 0);
    EXPECT_EQ(membuf_hbuf_in_flight(audio), 0);
    EXPECT_EQ(membuf_hbuf_in_flight(gps), 0);
    EXPECT_EQ(membuf_desc_in_use(), 0);
    void* p = nullptr;
    // Takes the returned list off the queue so the live pass starts with it empty.
    msgq_get(m_ctx.pQBitsReturn, &p);

    // Live again: the same buffers go in, with their senders' times.
    membuf_set_pause(0);
    // Only the GPS buffer gets a time, to show the frame carries the sender's time.
    hbuf_set_time(gps, 1234);
    ASSERT_EQ(membuf_post_hbuf(m_ctx.pQAudio, audio), 0);
    ASSERT_EQ(membuf_post_hbuf(m_ctx.pQGps, gps), 0);
    ASSERT_EQ(msgq_put(m_ctx.pQMotion, &mark), 0);
    membuf_poll_inputs(&m_ctx);
    const auto frames = drain_frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->nType, MEMBUF_TYPE_AUDIO);
    EXPECT_EQ(frames[0]->nLen, 20);
    EXPECT_EQ(frames[1]->nType, MEMBUF_TYPE_GPS);
    EXPECT_EQ(frames[1]->nTime, 1234u);
    EXPECT_EQ(frames[2]->nType, MEMBUF_TYPE_MOTION);
    EXPECT_EQ(frames[2]->nLen, 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(frames[2]->pData), "Motion");
    // The motion frame's time comes from the mark's value 5. Its 7 bytes are "Motion" plus the
    // terminator.
    EXPECT_EQ(frames[2]->nTime, 5u);
    EXPECT_EQ(membuf_hbuf_in_flight(audio), 0);
    hbuf_delete(audio);
    hbuf_delete(gps);
}

} // namespace
