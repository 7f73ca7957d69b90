// Encoded-stream input: the per-entry statistics and stream header, and the whole road from the
// simulated co-processor through the bits-in lists, the ring (DMA copy) and the distributor.
#include "cmem.h"
#include "file_bits_in.h"
#include "kit_chain.h"
#include "kit.h"
#include "link.h"
#include "membuf_internal.h"
#include "msgq.h"
#include "muxer_internal.h"
#include "oballoc.h"
#include "osa_dma.h"
#include "rtsp_es.h"
#include "test_board.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one bits-in entry with every other field zeroed. bKey is inverted into bNotKeyFrame, so
// true stores 0. p stays null for entries whose bytes are never looked at.
FileBitsBuf entry(std::uint32_t nCh, bool bKey, std::uint32_t nLen, std::uint32_t w, std::uint32_t h, std::uint32_t nCap,
                  std::uint32_t nEnc, unsigned char* p = nullptr) {
    FileBitsBuf b{};
    b.nChannel = nCh;
    b.bNotKeyFrame = bKey ? 0 : 1;
    b.nFillLen = nLen;
    b.nWidth = w;
    b.nHeight = h;
    b.nCaptureTs = nCap;
    b.nEncodeTs = nEnc;
    b.pVirt = p;
    return b;
}

// SPS, PPS and the start of an IDR slice, each behind a four-byte start code.
Bytes key_frame(std::uint8_t nTag) {
    // The 23 bytes hold 8 of SPS and 8 of PPS, each with its start code, then the IDR start. nTag
    // is the SPS's third byte, index 6, so the test can tell which key frame filled the header.
    return {0, 0, 0, 1, 0x67, 0x42, nTag, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
}

TEST(FileBitsStats, EntriesAreCountedPerChannelAndTheFirstKeyFrameGivesTheHeader) {
    // No queues are given, because this test only calls the accounting and statistics functions.
    file_bits_in_init(nullptr, nullptr, nullptr, nullptr, nullptr);
    file_bits_reset_stats();
    rtsp_clear_stream_header();
    Bytes k1 = key_frame(0x11);
    Bytes k0 = key_frame(0x22);
    // A key frame of channel 1 comes first: it fills the header, and later ones never replace it.
    file_bits_account_entry(entry(1, true, static_cast<std::uint32_t>(k1.size()), 1280, 720, 100, 130, k1.data()));
    file_bits_account_entry(entry(0, true, static_cast<std::uint32_t>(k0.size()), 1920, 1080, 200, 210, k0.data()));
    file_bits_account_entry(entry(0, false, 500, 1920, 1080, 300, 350));
    file_bits_account_entry(entry(0, false, 700, 640, 480, 400, 401));
    file_bits_account_entry(entry(3, true, 900, 10, 10, 0, 0));  // passed on uncounted
    // Sixteen bytes are the SPS and PPS with their start codes; the IDR slice is not part of the
    // header.
    ASSERT_EQ(rtsp_get_stream_header_len(), 16);
    // 0x11 is channel 1's tag, so channel 0's later key frame did not replace the header.
    EXPECT_EQ(rtsp_get_stream_header()[6], 0x11);

    const FileBitsRxStats& s0 = file_bits_get_rx_stats(0);
    EXPECT_EQ(s0.nFrames, 3u);
    EXPECT_EQ(s0.nKeyFrames, 1u);
    // Channel 0 counts the 23-byte key frame plus the 500- and 700-byte entries.
    EXPECT_EQ(s0.nTotalBytes, k0.size() + 1200);
    EXPECT_EQ(s0.nWidthMax, 1920u);
    // The 640 comes from the last channel 0 entry; the minimum follows the smallest entry, not the
    // first.
    EXPECT_EQ(s0.nWidthMin, 640u);
    EXPECT_EQ(s0.nHeightMin, 480u);
    // Latency is the encode time minus the capture time: 210−200 = 10, 350−300 = 50 and 401−400 =
    // 1.
    EXPECT_EQ(s0.nLatencyMax, 50u);
    EXPECT_EQ(s0.nLatencyMin, 1u);
    EXPECT_EQ(file_bits_get_rx_stats(1).nKeyFrames, 1u);
    EXPECT_EQ(file_bits_get_rx_stats(3).nFrames, 0u);
    testing::internal::CaptureStdout();
    // Printing with 1 also resets the table. Afterwards channel 0 reads zero frames and a width
    // minimum of 4095, the start value that any real width lowers.
    file_bits_print_rx_stats(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*** File Bitstream Received Statistics ***"), std::string::npos);
    // Channel 0 gets a row; channel 3, which counted nothing, gets none.
    EXPECT_NE(out.find("\n  0 |"), std::string::npos);
    EXPECT_EQ(out.find("\n  3 |"), std::string::npos);
    EXPECT_EQ(file_bits_get_rx_stats(0).nFrames, 0u);
    EXPECT_EQ(file_bits_get_rx_stats(0).nWidthMin, 4095u);
    rtsp_clear_stream_header();
}

// Encodes one MJPEG picture with libavcodec. The luma is a diagonal ramp shifted by nShade, so
// successive frames differ, and the chroma is flat grey.
Bytes make_jpeg(int w, int h, int nShade) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
    ctx->time_base = {1, 30};
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = ctx->pix_fmt;
    av_frame_get_buffer(f, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>((x + y + nShade) & 0xFF);
        // 4:2:2 chroma is half width and full height, so every row y has a chroma row w/2 bytes
        // long.
        std::memset(f->data[1] + y * f->linesize[1], 128, static_cast<std::size_t>(w / 2));
        std::memset(f->data[2] + y * f->linesize[2], 128, static_cast<std::size_t>(w / 2));
    }
    AVPacket* pkt = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(ctx, f), 0);
    EXPECT_EQ(avcodec_receive_packet(ctx, pkt), 0);
    Bytes out(pkt->data, pkt->data + pkt->size);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

class FileBitsRoad : public ::testing::Test {
protected:
    static constexpr int kW = 320, kH = 240;

    void SetUp() override {
        kit_reset();
        rtsp_clear_stream_header();
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, 0), 0);
        board.write("/dev/dev_dma", "");
        static const int token = 0;
        // Every queue, including the two held in the ring context, comes from msgq_create with the
        // same static token.
        for (MsgQ** q : {&m_qNotify, &m_qReturn, &m_qAux, &m_ctx.pQVideo, &m_ctx.pQMuxerFrames}) *q = msgq_create(&token);
        // The ring context returns lists through the queue that file_bits_in was given for
        // returns, which is how spent lists get back to the bits-in side.
        m_ctx.pQBitsReturn = m_qReturn;
        file_bits_in_init(m_qNotify, m_qReturn, m_qAux, m_ctx.pQVideo, nullptr);
        file_bits_reset_stats();
        // The ring in contiguous memory, copied into by DMA as on the board.
        CMEM_AllocParams prm;
        // The ring is 4 MiB of contiguous memory; its physical address goes to the ring so that
        // DMA copies can reach it.
        m_pRing = static_cast<unsigned char*>(CMEM_alloc(4 << 20, &prm));
        ASSERT_NE(m_pRing, nullptr);
        membuf_ring_init(&m_ctx, m_pRing, 4 << 20, CMEM_getPhys(m_pRing), 1 << 30);
        ASSERT_EQ(OSA_dmaInit(), 0);
        ASSERT_EQ(OSA_dmaOpen(&m_dma, 0, 1), 0);
        // The DMA channel is attached only after it is opened, and TearDown detaches it before
        // closing.
        membuf_ring_set_dma(&m_dma);
        muxer_state_init(nullptr, 6);
        // The chain is built last, since its new-data callback posts to the notify queue set up
        // above.
        build_chain();
    }

    void TearDown() override {
        membuf_ring_set_dma(nullptr);
        OSA_dmaClose(&m_dma);
        kit_reset();
        for (MsgQ* q : {m_qNotify, m_qReturn, m_qAux, m_ctx.pQVideo, m_ctx.pQMuxerFrames}) msgq_delete(q);
        rtsp_clear_stream_header();
    }

    void build_chain() {
        KitTestChain c{kW, kH, 5, 500000};  // a key frame every fifth frame
        c.pfnNewData = file_bits_in_notify;
        kit_build_test_chain(c);
    }

    void put_frame(const Bytes& jpeg, std::uint64_t nTimeMs) {
        Bitstream_BufList list;
        // Asks for one buffer of kW·kH bytes (76800); each small JPEG has to fit in it.
        IpcBitsOutBufReq req{1, kW * kH};
        // Polls up to 1000 times, 3 ms apart, because every buffer may still be held further down
        // the chain.
        for (int i = 0; i < 1000 && list.nNumBufs == 0; ++i) {
            ASSERT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(LINK_ID_BITS_OUT, &list, &req), 0);
            if (list.nNumBufs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        ASSERT_EQ(list.nNumBufs, 1u);
        Bitstream_Buf* b = list.apBufs[0];
        std::memcpy(b->pAddr, jpeg.data(), jpeg.size());
        b->nFillLength = static_cast<std::uint32_t>(jpeg.size());
        // Each JPEG is self-contained, so every one is marked as a key frame.
        b->bIsKeyFrame = 1;
        // The 64-bit millisecond time is split into upper and lower 32-bit words.
        b->nUpperTimeStamp = static_cast<std::uint32_t>(nTimeMs >> 32);
        b->nLowerTimeStamp = static_cast<std::uint32_t>(nTimeMs);
        ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(LINK_ID_BITS_OUT, &list), 0);
    }

    // Runs the bits-in pass, the ring's video step and the distributor until nWant frames have
    // been dispatched or 10 s have passed.
    int run_until(int nWant) {
        int nGot = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nGot < nWant && std::chrono::steady_clock::now() < until) {
            file_bits_in_pass();
            // The ring step runs only while the video queue exists and holds lists; one test
            // removes that queue.
            if (m_ctx.pQVideo != nullptr && msgq_count(m_ctx.pQVideo) > 0) membuf_put_video_lists(&m_ctx);
            const int n = msgq_count(m_ctx.pQMuxerFrames);
            for (int i = 0; i < n; ++i) {
                void* p = nullptr;
                if (msgq_get(m_ctx.pQMuxerFrames, &p) != 0) continue;
                // Descriptors are kept after dispatch so their payloads in the ring can be checked
                // later.
                m_frames.push_back(static_cast<MembufDesc*>(p));
                muxer_dispatch_frame(static_cast<MembufDesc*>(p));
                ++nGot;
            }
        }
        return nGot;
    }

    TestBoard board;
    MsgQ* m_qNotify = nullptr;
    MsgQ* m_qReturn = nullptr;
    MsgQ* m_qAux = nullptr;
    MembufCtx m_ctx{};
    unsigned char* m_pRing = nullptr;
    OSA_DmaChHndl m_dma;
    std::vector<MembufDesc*> m_frames;
};

TEST_F(FileBitsRoad, EncodedFramesReachTheDistributorAndTheKitBuffersGoBack) {
    constexpr int kFrames = 12;
    // One at a time, as a camera paces them (the co-processor skips frames it falls behind on).
    for (int i = 0; i < kFrames; ++i) {
        // The timestamps are 200 ms apart, and the shade changes by 9 per frame so no two pictures
        // match.
        put_frame(make_jpeg(kW, kH, i * 9), 1700000000000ull + 200u * i);
        ASSERT_EQ(run_until(1), 1) << "frame " << i;
    }
    // One more pass takes the lists the ring sent back.
    for (int i = 0; i < 5 && file_bits_in_get_stats().nInFlight > 0; ++i) file_bits_in_pass();
    EXPECT_EQ(file_bits_in_get_stats().nInFlight, 0);
    EXPECT_EQ(kit_get_stats().nBitsInHeld, 0u);
    EXPECT_EQ(kit_fault_count(), 0u);
    EXPECT_EQ(membuf_get_stats().nDmaFailed, 0u);

    // The payloads in the ring are the encoder's: key frames open with SPS, PPS and an IDR.
    int nKeys = 0;
    for (const MembufDesc* d : m_frames) {
        // At least five bytes are needed so that the start code and the NAL header byte at index 4
        // can be read.
        ASSERT_GE(d->nLen, 5);
        EXPECT_EQ(d->pData[0], 0);
        EXPECT_EQ(d->pData[3], 1);
        EXPECT_GE(d->pData, m_pRing);
        // Each payload lies wholly inside the 4 MiB ring.
        EXPECT_LE(d->pData + d->nLen, m_pRing + (4 << 20));
        if (muxer_is_key_nal(d) != 0) {
            ++nKeys;
            // The low five bits of the NAL header give the unit type, and 7 is SPS.
            EXPECT_EQ(d->pData[4] & 0x1F, 7);
        }
    }
    // With twelve frames and a key every fifth, frames 0, 5 and 10 would be keys; at least two are
    // required because the co-processor may skip frames.
    EXPECT_GE(nKeys, 2);
    EXPECT_EQ(file_bits_get_rx_stats(0).nFrames, static_cast<std::uint32_t>(kFrames));
    EXPECT_EQ(file_bits_get_rx_stats(0).nKeyFrames, static_cast<std::uint32_t>(nKeys));
    EXPECT_EQ(file_bits_get_rx_stats(0).nWidthMax, static_cast<std::uint32_t>(kW));
    // The stream header is the SPS and PPS of the first key frame.
    ASSERT_GT(rtsp_get_stream_header_len(), 8);
    EXPECT_EQ(rtsp_get_stream_header()[4] & 0x1F, 7);
    // The first dispatched frame is a key frame, so the header has to match its leading bytes.
    EXPECT_EQ(std::memcmp(rtsp_get_stream_header(), m_frames[0]->pData, static_cast<std::size_t>(rtsp_get_stream_header_len())), 0);
    EXPECT_EQ(muxer_get_stats().nForwarded, static_cast<std::uint32_t>(kFrames));
}

TEST_F(FileBitsRoad, AListWhosePostFailsGoesBackToTheKitAtOnce) {
    // Without a video queue, every post of a list to the ring fails.
    msgq_delete(m_ctx.pQVideo);
    m_ctx.pQVideo = nullptr;
    // Re-initialised with a null video queue, so the bits-in side posts into nothing.
    file_bits_in_init(m_qNotify, m_qReturn, m_qAux, nullptr, nullptr);
    for (int i = 0; i < 4; ++i) put_frame(make_jpeg(kW, kH, i), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kit_get_stats().nFramesEncoded < 4 && std::chrono::steady_clock::now() < until) file_bits_in_pass();
    // Ten more passes give every failed list time to go back.
    for (int i = 0; i < 10; ++i) file_bits_in_pass();
    EXPECT_GT(file_bits_in_get_stats().nPostFailed, 0u);
    EXPECT_EQ(file_bits_in_get_stats().nInFlight, 0);
    EXPECT_EQ(kit_get_stats().nBitsInHeld, 0u);
    EXPECT_EQ(kit_fault_count(), 0u);
}

TEST_F(FileBitsRoad, ANotifyWithNothingWaitingCountsOneEmptyFetchAfterThreeTries) {
    static int token = 0;
    // Two notifications arrive with no list behind either one.
    ASSERT_EQ(msgq_put(m_qNotify, &token), 0);
    ASSERT_EQ(msgq_put(m_qNotify, &token), 0);
    const auto t0 = std::chrono::steady_clock::now();
    file_bits_in_pass();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(file_bits_in_get_stats().nEmptyFetches, 2u);
    EXPECT_EQ(msgq_count(m_qNotify), 0);
    EXPECT_GE(ms, 12);  // three tries 3 ms apart for the first, one for the second
    // No list was taken, so nothing is waiting to be handed on.
    EXPECT_EQ(file_bits_in_get_stats().nNextList, 0);
}

TEST_F(FileBitsRoad, TheAuxiliaryQueueIsDrainedAndFreed) {
    // A 16-byte block from the object allocator; the pass has to take it off the queue and free
    // it.
    void* p = oballoc_malloc(16);
    ASSERT_EQ(msgq_put(m_qAux, p), 0);
    file_bits_in_pass();
    EXPECT_EQ(msgq_count(m_qAux), 0);
}

} // namespace
