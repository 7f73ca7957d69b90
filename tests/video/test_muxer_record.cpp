// The recording path writes an MP4 that the media library reads back: a tiny H.264 stream
// (Annex B, SPS and PPS before every IDR, as the co-processor sends it), a GPS text sample and
// the product text; a recording never opens over a file that exists.
#include "h264_stream.h"
#include "membuf_internal.h"
#include "msgq.h"
#include "muxer_internal.h"
#include "oballoc.h"
#include "rtsp_es.h"
#include "test_board.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void fill(MembufDesc& d, int nType, unsigned char* p, int n, std::uint64_t t) {
    d.nType = nType;
    d.nChannel = 0;
    d.nLen = n;
    d.pData = p;
    d.nTime = t;
}

TEST(MuxerRecord, WritesAnMp4ThatReadsBack) {
    auto frames = h264_test_stream(12);
    ASSERT_EQ(frames.size(), 12u);
    ASSERT_TRUE(frames[0].bKey);
    if (rtsp_get_stream_header_len() == 0) rtsp_save_stream_header(nullptr, frames[0].bytes.data(), static_cast<int>(frames[0].bytes.size()));
    ASSERT_GT(rtsp_get_stream_header_len(), 0);

    TestBoard board;  // the recording goes to the card through the write-behind output
    const std::string path = board.path("/mnt/muxer_rec.mp4");
    MuxerRecording* r = muxer_open_recording(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(muxer_recording_from_handle(muxer_recording_handle(r)), r);
    EXPECT_EQ(muxer_open_recording(""), nullptr);

    const std::uint64_t t0 = 1700000000000000ull;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        MembufDesc d;
        fill(d, MEMBUF_TYPE_VIDEO, frames[i].bytes.data(), static_cast<int>(frames[i].bytes.size()), t0 + i * 33333);
        EXPECT_EQ(muxer_is_key_nal(&d), frames[i].bKey ? 1 : 0) << i;
        EXPECT_GE(muxer_write_frame(r, &d), 0) << i;
        if (i == 3) {
            char gps[] = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
            MembufDesc g;
            fill(g, MEMBUF_TYPE_GPS, reinterpret_cast<unsigned char*>(gps), sizeof gps, t0 + 100000);
            EXPECT_GE(muxer_write_frame(r, &g), 0);
        }
    }
    // A frame from before the first video frame gives no text sample.
    char early[] = "early";
    MembufDesc e;
    fill(e, MEMBUF_TYPE_CTRLDATA, reinterpret_cast<unsigned char*>(early), sizeof early, t0 - 5000000);
    EXPECT_EQ(muxer_write_frame(r, &e), 0);
    EXPECT_EQ(r->nWriteErrors, 0);
    EXPECT_EQ(r->anPackets[MUXER_ST_CTRL], 0);

    char name[128] = {};
    muxer_close_recording(&r, name);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(path, name);

    AVFormatContext* in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    int nVideo = -1, nGps = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (in->streams[i]->codecpar->codec_id == AV_CODEC_ID_H264) nVideo = static_cast<int>(i);
        if (in->streams[i]->codecpar->codec_id == AV_CODEC_ID_MOV_TEXT && nGps < 0) nGps = static_cast<int>(i);
    }
    ASSERT_GE(nVideo, 0);
    ASSERT_GE(nGps, 0);
    EXPECT_EQ(in->streams[nVideo]->codecpar->width, 64);
    EXPECT_EQ(in->streams[nVideo]->codecpar->height, 48);

    // Every video packet decodes, the key flags sit where the encoder put them, and the time
    // stamps rise by the capture interval.
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* dc = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(dc, in->streams[nVideo]->codecpar);
    ASSERT_EQ(avcodec_open2(dc, dec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    int nPackets = 0, nDecoded = 0, nTexts = 0;
    std::int64_t nLastPts = -1;
    while (av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == nVideo) {
            EXPECT_EQ((pkt->flags & AV_PKT_FLAG_KEY) != 0, frames[static_cast<std::size_t>(nPackets)].bKey) << nPackets;
            const std::int64_t ms = av_rescale_q(pkt->pts, in->streams[nVideo]->time_base, AVRational{1, 1000});
            EXPECT_GT(ms, nLastPts);
            nLastPts = ms;
            ++nPackets;
            avcodec_send_packet(dc, pkt);
            while (avcodec_receive_frame(dc, fr) == 0) ++nDecoded;
        } else if (in->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            ++nTexts;
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dc, nullptr);
    while (avcodec_receive_frame(dc, fr) == 0) ++nDecoded;
    EXPECT_EQ(nPackets, 12);
    EXPECT_EQ(nDecoded, 12);
    EXPECT_EQ(nLastPts, 11 * 33333 / 1000);
    EXPECT_GT(nTexts, 12);  // product text per frame, the GPS sample and their fillers
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
    avformat_close_input(&in);
    std::filesystem::remove(path);
}

// A recording is always a new file: opened over one that exists (an earlier recording of the
// same name), it is refused with the media library's "exists" and the file keeps every byte.
TEST(MuxerRecord, ARecordingNeverOpensOverAFileThatExists) {
    auto frames = h264_test_stream(2);
    if (rtsp_get_stream_header_len() == 0) rtsp_save_stream_header(nullptr, frames[0].bytes.data(), static_cast<int>(frames[0].bytes.size()));
    TestBoard board;
    const std::string earlier = "/mnt/20130101010105.MOV";
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    board.write(earlier, bytes);
    int nError = 0;
    EXPECT_EQ(muxer_open_recording(earlier.c_str(), &nError), nullptr);
    EXPECT_EQ(nError, AVERROR(EEXIST));
    EXPECT_TRUE(board.read(earlier) == bytes) << "the earlier file keeps every byte";
    // A free name is still opened, and the earlier file stays as it was.
    MuxerRecording* r = muxer_open_recording("/mnt/20130101010106.MOV", &nError);
    ASSERT_NE(r, nullptr);
    muxer_close_recording(&r, nullptr);
    EXPECT_GT(board.read("/mnt/20130101010106.MOV").size(), 0u);
    EXPECT_TRUE(board.read(earlier) == bytes) << "the earlier file keeps every byte";
}

// Video packets of the first H.264 stream of a file, and whether each one is a key packet.
std::vector<bool> read_video_keys(const std::string& path) {
    std::vector<bool> keys;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0) return keys;
    avformat_find_stream_info(in, nullptr);
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (v >= 0 && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == v) keys.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return keys;
}

// Commands drive the recording: a locked recording ("@" in its name) starts from the window,
// which is written out gradually while new frames arrive; stop hands it over.
TEST(MuxerRecord, ALockedRecordingWritesTheWindowOutThenEveryFrame) {
    ASSERT_EQ(oballoc_init(nullptr, 1 << 20, 0), 0);
    auto frames = h264_test_stream(12);
    ASSERT_EQ(frames.size(), 12u);
    if (rtsp_get_stream_header_len() == 0) rtsp_save_stream_header(nullptr, frames[0].bytes.data(), static_cast<int>(frames[0].bytes.size()));

    std::vector<MembufDesc> descs(frames.size());
    const std::uint64_t t0 = 1700000000000000ull;
    for (std::size_t i = 0; i < frames.size(); ++i)
        fill(descs[i], MEMBUF_TYPE_VIDEO, frames[i].bytes.data(), static_cast<int>(frames[i].bytes.size()), t0 + i * 33333);
    // Ring accounting is not part of this test: an idle ring takes the releases.
    static unsigned char ring[4096];
    MembufCtx ctx{};
    membuf_ring_init(&ctx, ring, sizeof ring, 0, 1 << 30);
    muxer_state_init(nullptr, 6);
    for (std::size_t i = 0; i < 7; ++i) muxer_dispatch_frame(&descs[i]);  // two key units in the window

    TestBoard board;
    const std::string path = board.path("/mnt/muxer_rec@1.mp4");
    MuxerRecording* r = muxer_open_recording(path.c_str());
    ASSERT_NE(r, nullptr);
    auto* m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    m->nCode = MUXER_CMD_RECORD;
    m->nValue = muxer_recording_handle(r);
    ASSERT_EQ(muxer_handle_command(m), 1);
    EXPECT_EQ(muxer_get_recording(), r);
    EXPECT_EQ(r->bImmediate, 0);
    EXPECT_EQ(r->nWindowCount, 7);
    EXPECT_EQ(r->anPackets[MUXER_ST_VIDEO0], 0);

    // The next frame writes the window out (and itself, counted into it).
    muxer_dispatch_frame(&descs[7]);
    EXPECT_EQ(r->anPackets[MUXER_ST_VIDEO0], 8);
    for (std::size_t i = 8; i < frames.size(); ++i) muxer_dispatch_frame(&descs[i]);
    EXPECT_EQ(r->anPackets[MUXER_ST_VIDEO0], 12);
    EXPECT_EQ(r->nWriteErrors, 0);

    m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    m->nCode = MUXER_CMD_STOP;
    m->nValue = 0;
    ASSERT_EQ(muxer_handle_command(m), 1);
    EXPECT_EQ(muxer_get_recording(), nullptr);
    MuxerRecording* handed = muxer_recording_from_handle(muxer_recording_handle(r));
    ASSERT_EQ(handed, r);  // the file-close worker closes it
    muxer_close_recording(&handed, nullptr);

    const std::vector<bool> keys = read_video_keys(path);
    ASSERT_EQ(keys.size(), 12u);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], frames[i].bKey) << i;
    std::filesystem::remove(path);
    m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    m->nCode = MUXER_CMD_FLUSH;
    muxer_handle_command(m);
}

} // namespace
