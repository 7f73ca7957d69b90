// The playback engine on its own thread, with the camera feed's and audio playback's command
// handlers answering on a stand-in thread that notes every command: the start after the first
// wait, a file played to its end, every command while a file is open, the files it refuses, a
// recording made by the system's own recorder, and the signature test.
#include "demuxer_internal.h"

#include "adts_stream.h"
#include "audio_playback.h"
#include "demux_fixtures.h"
#include "file_bits_uvc.h"
#include "h264_stream.h"
#include "membuf.h"
#include "msgq.h"
#include "muxer.h"
#include "oballoc.h"
#include "rtsp_es.h"
#include "sys.h"
#include "sys_context.h"
#include "test_board.h"
#include "wdt_msg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/select.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using demuxtest::FixtureShape;

// The receivers of the engine's commands: the camera feed's handler ("V<code>") and audio
// playback's ("A<code>"), each noted before it acts and acknowledges.
class Feeds {
public:
    // The thread starts in the initializer list, but it uses only members declared before
    // m_thread, and those are built first. So loop() never sees an unconstructed mutex, log or
    // flag.
    Feeds() : m_thread([this] { loop(); }) {}
    // Setting the flag lets loop() leave within one select timeout of about 5 ms, so join returns
    // promptly.
    ~Feeds() {
        m_bStop = true;
        m_thread.join();
    }
    Log log() const {
        std::lock_guard g(m_lock);
        return m_log;
    }
    std::size_t size() const { return log().size(); }
    // Returns the entries after the first n, or an empty log if n is at or past the end. A test
    // samples size() before a command and reads only what that command brought.
    Log since(std::size_t n) const {
        const Log l = log();
        return n < l.size() ? Log(l.begin() + static_cast<std::ptrdiff_t>(n), l.end()) : Log{};
    }

private:
    // Takes at most one message per call, and returns quietly when the queue is empty or the get
    // fails. The entry is logged before the handler runs, so the log order is the order in which
    // commands were taken, even if handling sends further commands.
    void take(MsgQ* q, const char* szWho, void (*pHandle)(MsgqMsg*)) {
        if (msgq_count(q) <= 0) return;
        void* p = nullptr;
        if (msgq_get(q, &p) != 0 || p == nullptr) return;
        auto* m = static_cast<MsgqMsg*>(p);
        {
            std::lock_guard g(m_lock);
            m_log.push_back(szWho + std::to_string(m->nCode));
        }
        pHandle(m);
    }
    // Each pass gives the video queue its turn before the audio queue. So a V and an A command
    // pending together are always logged V first, which the expected logs rely on.
    void loop() {
        MsgQ* qv = msgq_lookup(MSGQ_BITS_CMD);
        MsgQ* qa = msgq_lookup(MSGQ_PLAYBACK_IN);
        while (!m_bStop) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(msgq_get_fd(qv), &set);
            FD_SET(msgq_get_fd(qa), &set);
            timeval tv{0, 5000};
            // The result is ignored: take() checks each queue's count itself. The 5 ms timeout
            // only bounds how long a stop request waits.
            select(std::max(msgq_get_fd(qv), msgq_get_fd(qa)) + 1, &set, nullptr, nullptr, &tv);
            take(qv, "V", file_bits_handle_command);
            // A captureless lambda converts to the plain function pointer take() expects.
            take(qa, "A", [](MsgqMsg* m) { audio_playback_handle_command(m); });
        }
    }

    // This is mutable so the const log() can still lock it. Every read copies the log under the
    // lock, because the loop thread appends concurrently.
    mutable std::mutex m_lock;
    Log m_log;
    // This is atomic because the destructor's thread writes it while the loop thread reads it.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The short fixture is played to its end within the tests' 30 s wait. The long one is used where a
// stop must come before the end.
constexpr FixtureShape kShort{"short.mp4", "libx264", "aac", true, 3};
constexpr FixtureShape kLong{"long.mp4", "libx264", "aac", true, 40};

const Log kStart = {"V0", "A0", "V8"};          // start feeding, play, live mosaic
const Log kFlush = {"V4", "A3"};                // the decoder queues give their packets back
// Opening a file: the same two flush commands as kFlush, then three more.
const Log kOpen = {"V4", "A3", "V5", "V1", "A1"};

// Joins the parts in the order given, for example cat({kFlush, {"V2", "A2"}}) gives V4, A3, V2,
// A2.
Log cat(std::initializer_list<Log> parts) {
    Log out;
    for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Demuxer : public ::testing::Test {
protected:
    // The order matters. The command handler thread exists before demuxer_create, so the engine's
    // three start commands are taken and logged. SetUp then waits for exactly those three and for
    // the playing state, so every test begins from the kStart log.
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{32} << 20, OBALLOC_FLAG_FALLBACK));
        msgq_create_all();
        sys_alloc_module_ctxs();
        sys_context_new().nRunState = SYS_STATE_LIVE;
        // Audio playback's state without its thread: the stand-in hands it the commands.
        ASSERT_EQ(0, audio_playback_create());
        audio_playback_delete();
        feeds = std::make_unique<Feeds>();
        ASSERT_EQ(0, demuxer_create());
        engine = static_cast<DemuxerCtx*>(sys_get_module_ctx(MOD_SLOT_DEMUXER));
        ASSERT_NE(nullptr, engine);
        ASSERT_TRUE(wait_until([this] { return feeds->size() >= 3; }, 5000ms));
        ASSERT_TRUE(wait_until([] { return demuxer_get_stats().nState == DEMUXER_PLAYING; }));
    }
    // Teardown runs in reverse. The engine stops before the thread that answers it, and the queues
    // and contexts go only after both threads have stopped.
    void TearDown() override {
        demuxer_delete();
        feeds.reset();
        msgq_delete_all();
        sys_free_module_ctxs();
        oballoc_exit();
    }

    // The fixture in the card's directory; its board path.
    std::string on_card(const FixtureShape& s) const {
        const std::string src = demuxtest::make_fixture(s);
        if (src.empty()) return {};
        std::filesystem::create_symlink(src, board.path(std::string("/mnt/") + s.szName));
        return std::string("/mnt/") + s.szName;
    }

    // This waits for this code's acknowledgement, and the tests read the feeds' log right after
    // it. Their exact log comparisons depend on that wait.
    static void command(int nCode, int nValue = 0) {
        ASSERT_EQ(0, demuxer_send_cmd(0, nCode, nValue));
        demuxer_wait_ack(nCode);
    }

    // Opens and starts a file; the log entries it brought.
    Log open(const std::string& szPath) {
        // The log size is taken after the file is opened, so only the entries brought by the OPEN
        // command are returned. The engine receives the file by its integer handle.
        DemuxerPlayCtx* p = demuxer_open_file(szPath.c_str());
        EXPECT_NE(nullptr, p) << szPath;
        const std::size_t n = feeds->size();
        command(DEMUXER_CMD_OPEN, demuxer_play_handle(p));
        return feeds->since(n);
    }

    TestBoard board;
    std::unique_ptr<Feeds> feeds;
    DemuxerCtx* engine = nullptr;
};

TEST_F(Demuxer, StartsPlaybackOnceAfterItsFirstWait) {
    EXPECT_EQ(kStart, feeds->log());
    EXPECT_EQ(DEMUXER_PLAYING, demuxer_get_stats().nState);
    EXPECT_EQ(1, file_bits_get_feed_state());
    EXPECT_EQ(AUDIO_PLAYBACK_PLAYING, audio_playback_get_state());
    // The pause shows that no further commands follow the start.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(kStart, feeds->log()) << "then it only waits for commands";
    EXPECT_EQ(msgq_lookup(MSGQ_DEMUX_CMD), engine->pQCmd);
    EXPECT_EQ(msgq_lookup(MSGQ_DEMUX_RETURN), engine->pQReturn);
    // Its heartbeat, id 8.
    MsgQ* qWdt = msgq_lookup(MSGQ_WDT);
    // Advancing nWdtTick prompts the heartbeat that the loop below looks for.
    nWdtTick = nWdtTick.load() + 1;
    bool bSeen = false;
    EXPECT_TRUE(wait_until([&] {
        // Each pending message is read, checked for the engine's id and freed in the loop's step,
        // the matching one included. The loop ends as soon as the id is seen.
        for (void* p = nullptr; !bSeen && msgq_count(qWdt) > 0 && msgq_get(qWdt, &p) == 0; oballoc_free(p))
            bSeen = static_cast<const WdtMsg*>(p)->nId == WDT_ID_DEMUXER;
        return bSeen;
    }));
}

TEST_F(Demuxer, PlaysAFileToItsEndAndLetsItGo) {
    const std::string path = on_card(kShort);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the fixture";
    // ffmpeg's own count of the file's packets is the reference that the engine's statistics must
    // match.
    const auto want = demuxtest::count_packets(board.path(path));
    ASSERT_GT(want.nVideo, 20);
    ASSERT_GT(want.nAudio, 20);
    ASSERT_GT(want.nOther, 0);
    EXPECT_EQ(kOpen, open(path));
    EXPECT_NE(nullptr, demuxer_get_video_stream()) << "the other modules see the file's streams";
    EXPECT_EQ(1, engine->nSpeed.load());
    ASSERT_TRUE(wait_until([] { return demuxer_get_stats().nFilesClosed == 1; }, 30000ms));
    // Prebuffering ended at the end of the file, which was then closed.
    EXPECT_EQ(cat({kStart, kOpen, kStart}), feeds->log());
    const DemuxerStats s = demuxer_get_stats();
    EXPECT_EQ(want.total(), s.nPacketsRead);
    EXPECT_EQ(want.nVideo, s.nVideo);
    EXPECT_EQ(want.nAudio, s.nAudio);
    EXPECT_EQ(want.nOther, s.nOther);
    EXPECT_EQ(s.nPacketsRead, s.nReleased) << "every packet went back to the pool";
    EXPECT_EQ(0, s.nInFlight);
    EXPECT_EQ(DEMUXER_PLAYING, s.nState);
    EXPECT_EQ(nullptr, demuxer_get_video_stream()) << "no stream of a closed file stays visible";
    // Every stream slot is cleared, not just the video one.
    for (const auto& st : engine->apStreams) EXPECT_EQ(nullptr, st.load());
}

// While prebuffering only a new file and stop apply; the others are acknowledged and ignored.
TEST_F(Demuxer, WhilePrebufferingOnlyStopApplies) {
    // The long file keeps the engine prebuffering while the four commands arrive.
    const std::string path = on_card(kLong);
    ASSERT_FALSE(path.empty());
    open(path);
    const std::size_t n = feeds->size();
    for (int nCode : {DEMUXER_CMD_PAUSE, DEMUXER_CMD_FFWD, DEMUXER_CMD_REWIND, DEMUXER_CMD_PLAY}) {
        command(nCode);
        EXPECT_EQ(DEMUXER_PREBUFFERING, demuxer_get_stats().nState) << nCode;
    }
    EXPECT_EQ(n, feeds->size()) << "no feed heard of them";
    command(DEMUXER_CMD_STOP);
    EXPECT_EQ(kFlush, feeds->since(n));
    EXPECT_EQ(1, demuxer_get_stats().nFilesClosed);
    EXPECT_EQ(DEMUXER_PLAYING, demuxer_get_stats().nState);
    // Reading fewer packets than the file holds shows the stop took effect before the end.
    EXPECT_LT(demuxer_get_stats().nPacketsRead, demuxtest::count_packets(board.path(path)).total()) << "stopped early";
}

// A packet still waiting for the video decoder keeps the file open after its end: the state is
// then playing, and every command applies.
TEST_F(Demuxer, CommandsOnAnOpenFileDriveTheFeedsInOrder) {
    const std::string path = on_card(kShort);
    ASSERT_FALSE(path.empty());
    int nHeld = 0;
    // The queued pointer is never used as a packet. It stays untaken, keeps the file open after
    // its end and is recovered unchanged at the end of the test.
    ASSERT_EQ(0, msgq_put(msgq_lookup(MSGQ_DEMUX_VIDEO), &nHeld));
    open(path);
    ASSERT_TRUE(wait_until([] { return demuxer_get_stats().nState == DEMUXER_PLAYING; }, 30000ms));
    ASSERT_EQ(0, demuxer_get_stats().nFilesClosed);
    DemuxerPlayCtx* play = demuxer_get_play();
    ASSERT_NE(nullptr, play);

    auto step = [&](int nCode, const Log& want, int nState, int nSpeed) {
        const std::size_t n = feeds->size();
        command(nCode);
        EXPECT_EQ(want, feeds->since(n)) << "command " << nCode;
        EXPECT_EQ(nState, demuxer_get_stats().nState) << "command " << nCode;
        EXPECT_EQ(nSpeed, engine->nSpeed.load()) << "command " << nCode;
    };
    const Log kFfwd = cat({kFlush, {"V2", "A2"}});
    const Log kRewind = cat({kFlush, {"V3", "A2"}});
    // Each fast-forward doubles the speed up to 64, where it stays: 2, 4, … 64, then 64 again.
    for (int nFactor : {2, 4, 8, 16, 32, 64, 64}) step(DEMUXER_CMD_FFWD, kFfwd, DEMUXER_FFWD, nFactor);
    EXPECT_EQ(0, play->nDirection);
    // Rewinding from fast forward starts again at speed 2 and turns the direction to -1.
    step(DEMUXER_CMD_REWIND, kRewind, DEMUXER_REWIND, 2);
    EXPECT_EQ(-1, play->nDirection);
    step(DEMUXER_CMD_REWIND, kRewind, DEMUXER_REWIND, 4);
    step(DEMUXER_CMD_PAUSE, cat({kFlush, {"V1", "A1"}}), DEMUXER_PAUSED, 1);
    // A second pause changes nothing and sends nothing to the feeds.
    step(DEMUXER_CMD_PAUSE, {}, DEMUXER_PAUSED, 1);
    // Resuming with few packets in flight prebuffers again; the end of the file ends that.
    std::size_t n = feeds->size();
    command(DEMUXER_CMD_PLAY);
    ASSERT_TRUE(wait_until([] { return demuxer_get_stats().nState == DEMUXER_PLAYING; }));
    EXPECT_EQ(cat({{"V1", "A1"}, kStart}), feeds->since(n));
    step(DEMUXER_CMD_FFWD, kFfwd, DEMUXER_FFWD, 2);
    n = feeds->size();
    // Resuming from fast forward flushes first, unlike resuming from pause.
    command(DEMUXER_CMD_PLAY);
    ASSERT_TRUE(wait_until([] { return demuxer_get_stats().nState == DEMUXER_PLAYING; }));
    EXPECT_EQ(cat({kFlush, {"V1", "A1"}, kStart}), feeds->since(n));
    step(DEMUXER_CMD_STOP, kFlush, DEMUXER_PLAYING, 1);
    EXPECT_EQ(1, demuxer_get_stats().nFilesClosed);
    EXPECT_EQ(nullptr, demuxer_get_play());
    // With no file: acknowledged, nothing else.
    for (int nCode : {DEMUXER_CMD_STOP, DEMUXER_CMD_PAUSE, DEMUXER_CMD_FFWD, DEMUXER_CMD_PLAY})
        step(nCode, {}, DEMUXER_PLAYING, 1);
    // An unknown code is freed without an acknowledgement; the next command still is one.
    n = feeds->size();
    // Code 9 is sent without waiting for an acknowledgement, since none comes. The STOP that
    // follows proves the engine still answers.
    ASSERT_EQ(0, demuxer_send_cmd(0, 9, 0));
    command(DEMUXER_CMD_STOP);
    // No acknowledgement is left pending for any code, so the unknown code produced none.
    for (int i = 0; i < DEMUXER_CMD_COUNT; ++i) EXPECT_EQ(0, demuxer_get_ack(i)) << i;
    EXPECT_EQ(n, feeds->size());
    void* p = nullptr;
    ASSERT_EQ(0, msgq_get(msgq_lookup(MSGQ_DEMUX_VIDEO), &p));
    EXPECT_EQ(&nHeld, p);
}

// ---- files the engine takes and refuses -------------------------------------------------------

TEST(DemuxerFiles, TakesOnlyWhatTheRecorderWrites) {
    TestBoard board;
    ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK));
    struct Case {
        FixtureShape shape;
        bool bTaken;
        bool bAudio;
    };
    // Only H.264 files with the text track are taken, with AAC audio or none. Each row shows one
    // of these conditions failing. In a taken file, video is stream 0, audio is 1 when present,
    // and text follows: 2 with audio, 1 without.
    const Case cases[] = {
        {{"h264_aac_text.mp4", "libx264", "aac", true, 1}, true, true},
        {{"h264_aac_text.mov", "libx264", "aac", true, 1}, true, true},
        {{"h264_text.mp4", "libx264", "", true, 1}, true, false},
        {{"h264_aac.mp4", "libx264", "aac", false, 1}, false, false},
        {{"mpeg4_aac_text.mp4", "mpeg4", "aac", true, 1}, false, false},
        {{"h264_mp2_text.mp4", "libx264", "mp2", true, 1}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.szName);
        const std::string src = demuxtest::make_fixture(c.shape);
        ASSERT_FALSE(src.empty());
        // This is a copy here, unlike the fixture's link.
        std::filesystem::copy_file(src, board.path(std::string("/mnt/") + c.shape.szName));
        DemuxerPlayCtx* p = demuxer_open_file((std::string("/mnt/") + c.shape.szName).c_str());
        ASSERT_EQ(c.bTaken, p != nullptr);
        if (p == nullptr) continue;
        EXPECT_EQ(0, p->anIndex[DEMUXER_ST_VIDEO]);
        EXPECT_EQ(-1, p->anIndex[DEMUXER_ST_VIDEO2]);
        EXPECT_EQ(c.bAudio ? 1 : -1, p->anIndex[DEMUXER_ST_AUDIO]);
        EXPECT_EQ(c.bAudio ? 2 : 1, p->anIndex[DEMUXER_ST_TEXT]);
        EXPECT_EQ(DEMUXER_FRAME_RATE, p->nFrameRate);
        // The handle resolves back to the same context while the file is open, and to null once it
        // is closed.
        EXPECT_EQ(p, demuxer_play_from_handle(demuxer_play_handle(p)));
        const int nHandle = demuxer_play_handle(p);
        demuxer_close_file(&p);
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(nullptr, demuxer_play_from_handle(nHandle));
    }
    // 4096 bytes of one letter are not a container the engine accepts.
    board.write("/mnt/noise.mp4", std::string(4096, 'x'));
    EXPECT_EQ(nullptr, demuxer_open_file("/mnt/noise.mp4"));
    EXPECT_EQ(nullptr, demuxer_open_file("/mnt/missing.mp4"));
    EXPECT_EQ(nullptr, demuxer_open_file(""));
    oballoc_exit();
}

TEST(DemuxerSignature, ComparesWithinThePacket) {
    ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK));
    DemuxerCtx e{};
    demuxer_state_init(&e);
    ASSERT_STREQ("2:Quarno QUARNO_1080P", demuxer_get_signature());
    const std::string sig = demuxer_get_signature();
    struct Case {
        const char* szName;
        std::string bytes;
        int nWant;
    };
    // Packets too short to hold the two-byte length and a text give 1, as does the exact signature
    // after its length. A different text, or the signature cut by the packet's end, gives 0.
    const Case cases[] = {
        {"empty", "", 1},
        {"four bytes", "abcd", 1},
        {"the product text sample", std::string("\x00\x15", 2) + sig + std::string("\0\0", 2), 1},
        {"exactly the signature after the length", std::string("\x00\x15", 2) + sig, 1},
        {"the signature cut by the packet's end", std::string("\x00\x15", 2) + sig.substr(0, 10), 0},
        {"another text", std::string("\x00\x1Bhello there, this is not it", 29), 0},
    };
    AVPacket* pkt = av_packet_alloc();
    for (const Case& c : cases) {
        // The packet holds exactly its bytes: a compare past them would read outside it.
        ASSERT_EQ(0, av_new_packet(pkt, static_cast<int>(c.bytes.size())));
        std::memcpy(pkt->data, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.nWant, demuxer_check_signature(pkt)) << c.szName;
        // Unreferencing lets the next case allocate into the same packet.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    oballoc_exit();
}

// ---- a recording of the system's own recorder ------------------------------------------------

TEST_F(Demuxer, ARecordingOfTheSystemsOwnRecorderPlaysBack) {
    auto video = h264_test_stream(30);
    auto audio = adts_tone_frames(16, 440, 6000);
    ASSERT_EQ(30u, video.size());
    ASSERT_EQ(16u, audio.size());
    // The stream header is saved only when none exists yet, from the first video frame.
    if (rtsp_get_stream_header_len() == 0)
        rtsp_save_stream_header(nullptr, video[0].bytes.data(), static_cast<int>(video[0].bytes.size()));
    MuxerRecording* rec = muxer_open_recording("/mnt/20260101120000.mp4");
    ASSERT_NE(nullptr, rec);
    const std::uint64_t t0 = 1700000000000000ull;
    std::size_t a = 0;
    for (std::size_t i = 0; i < video.size(); ++i) {
        // Video frames are 33333 apart and audio frames 64000. Each audio frame is written once
        // its time is at or before the current video frame's. At video frame 2 (t0+66666), audio 0
        // and 1 are written; audio 2 (t0+128000) waits until video frame 4 (t0+133332).
        const std::uint64_t t = t0 + i * 33333;
        MembufDesc d{};
        d.nType = MEMBUF_TYPE_VIDEO;
        d.nLen = static_cast<int>(video[i].bytes.size());
        d.pData = video[i].bytes.data();
        d.nTime = t;
        ASSERT_GE(muxer_write_frame(rec, &d), 0);
        for (; a < audio.size() && t0 + a * 64000 <= t; ++a) {
            MembufDesc da{};
            da.nType = MEMBUF_TYPE_AUDIO;
            da.nLen = static_cast<int>(audio[a].size());
            da.pData = audio[a].data();
            da.nTime = t0 + a * 64000;
            ASSERT_GE(muxer_write_frame(rec, &da), 0);
        }
    }
    // The muxer's own count of audio packets is the expected figure for both ffmpeg and the
    // engine.
    const auto nAudioWritten = static_cast<int>(rec->anPackets[MUXER_ST_AUDIO0]);
    ASSERT_GT(nAudioWritten, 10);
    muxer_close_recording(&rec, nullptr);

    const std::string file = board.path("/mnt/20260101120000.mp4");
    const auto want = demuxtest::count_packets(file);
    EXPECT_EQ(30, want.nVideo);
    EXPECT_EQ(nAudioWritten, want.nAudio);
    // This expects more than 30 other packets, more than the video frames.
    ASSERT_GT(want.nOther, 30) << "the product text with every early frame";
    EXPECT_EQ(kOpen, open("/mnt/20260101120000.mp4"));
    ASSERT_TRUE(wait_until([] { return demuxer_get_stats().nFilesClosed == 1; }, 30000ms));
    const DemuxerStats s = demuxer_get_stats();
    EXPECT_EQ(30, s.nVideo);
    EXPECT_EQ(nAudioWritten, s.nAudio);
    EXPECT_EQ(want.nOther, s.nOther);
    EXPECT_EQ(cat({kStart, kOpen, kStart}), feeds->log());
}

} // namespace
