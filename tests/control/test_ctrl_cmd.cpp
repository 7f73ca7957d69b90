// The controller's commands as its queue brings them (control_send_cmd, then one served message):
// what each code changes and what it leaves alone, the closed-recording step fed by the file-close
// worker, recordings made after clock restarts, and the worker itself.
#include "ctrl_fixture.h"

#include "fileclose_internal.h"
#include "h264_stream.h"
#include "muxer.h"
#include "rtsp_es.h"
#include "wdt_msg.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>

namespace {

// Recording n of the day 2013-05-01, as the system names them.
std::string rec(int n, bool bLocked = false) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/mnt/%s20130501%02d%02d%02d.MOV", bLocked ? "@" : "", 10 + n / 60, n % 60, n % 60);
    return buf;
}

std::vector<MsgqMsg> take_all(MsgQ* q) {
    std::vector<MsgqMsg> out;
    while (msgq_count(q) > 0) {
        void* p = nullptr;
        if (msgq_get(q, &p) != 0) break;
        out.push_back(*static_cast<MsgqMsg*>(p));
        oballoc_free(p);
    }
    return out;
}

// Everything a command could touch, as one comparable row.
std::vector<long long> controller_words() {
    const CtrlState& st = ctrl_state();
    const CtrlStatus s = control_get_status();
    return {s.bMounted,        s.bListReady,     s.nCardState,           s.nMainCount,        s.nLockedCount,
            s.nFreeMiB,        s.bCardLow,       s.bCardFull,            s.bLowWarned,        s.bFormatted,
            s.nPowerMode,      s.bPowerOffRequest, s.nPowerOffCountdown, s.nLockQueue,        s.bLockNext,
            st.bGpsFix,        st.bWriteError,   st.bReconfigure,        st.bPlaying,         st.bRecording,
            st.nRecordStart,   st.nTriggers,     st.nPendingCloses,      st.bCardError,       st.bCardErrorPrompted};
}

std::atomic<int> g_nCloseCallbacks{0};
void count_close_callback() { ++g_nCloseCallbacks; }

class CtrlCommands : public CtrlFixture {
protected:
    void SetUp() override {
        CtrlFixture::SetUp();
        ASSERT_EQ(0, fileclose_init());
        nWdtTick = 0;
        g_nCloseCallbacks = 0;
    }
    void mount() {
        ctrl_state().bMounted = 1;
        control_set_list_ready(1);
    }
    // Sends a command and serves it the way the loop does.
    static void command(int nCode, int nValue = 0) {
        control_send_cmd(0, nCode, nValue);
        ASSERT_EQ(1, control_serve_one()) << nCode;
    }
    // A recording on the card, as the distributor leaves it for the worker.
    static MuxerRecording* recording(const std::string& path) {
        MuxerRecording* r = muxer_open_recording(path.c_str());
        EXPECT_NE(nullptr, r) << path;
        return r;
    }
    // The worker closes a recording and reports it; the controller has not served the report yet.
    static int worker_closes(const std::string& path) {
        MuxerRecording* r = recording(path);
        return r != nullptr ? fileclose_close_one(r) : -1;
    }
    // The controller serves the one report waiting in its queue.
    static void serve_report(int nSlot) {
        MsgQ* q = msgq_lookup(MSGQ_CTRL);
        ASSERT_EQ(1, msgq_count(q));
        void* p = nullptr;
        ASSERT_EQ(0, msgq_get(q, &p));
        ASSERT_EQ(CTRL_CMD_FILE_CLOSED, static_cast<MsgqMsg*>(p)->nCode);
        ASSERT_EQ(nSlot, static_cast<MsgqMsg*>(p)->nValue);
        ASSERT_EQ(0, msgq_put(q, p));
        ASSERT_EQ(1, control_serve_one());
    }
    // Closed by the worker and the report served.
    static void closed(const std::string& path) {
        const int nSlot = worker_closes(path);
        ASSERT_GE(nSlot, 0) << path;
        serve_report(nSlot);
    }
    static MsgQ* queue(int nId) { return msgq_lookup(nId); }
    std::size_t syncs() const { return count_in(board.transcript(), "@sync\n"); }
};

TEST_F(CtrlCommands, CodesWithoutAMeaningAreFreedAndChangeNothing) {
    mount();
    ctrl_state().bGpsFix = 1;
    ctrl_state().bReconfigure = 1;
    ctrl_state().bPlaying = 1;
    control_set_trigger(4);
    board.write("/var/log/commands.log", "");
    for (int nCode : {1, 2, 9, 10, int{CTRL_CMD_RESERVED_11}, int{CTRL_CMD_RESERVED_12}, 14, 15, 99, -1, INT_MAX}) {
        for (int nValue : {0, 1, 7}) {
            const std::vector<long long> before = controller_words();
            const std::size_t nBytes = oballoc_bytes_in_use();
            testing::internal::CaptureStdout();
            command(nCode, nValue);
            EXPECT_EQ("", testing::internal::GetCapturedStdout()) << nCode;
            EXPECT_EQ(before, controller_words()) << nCode << " value " << nValue;
            EXPECT_EQ(nBytes, oballoc_bytes_in_use()) << nCode << ": the message is freed";
            for (int q : {MSGQ_CTRL, MSGQ_FILECLOSE, MSGQ_GUI, MSGQ_WDT, MSGQ_MUXER_CMD}) {
                EXPECT_EQ(0, msgq_count(queue(q))) << nCode << " posted on queue " << q;
            }
            EXPECT_TRUE(prompts().empty()) << nCode;
        }
    }
    EXPECT_EQ("", board.transcript());
    // The senders nothing calls post their codes with value 0.
    control_send_reserved_11();
    control_send_reserved_12();
    control_request_format();
    const std::vector<MsgqMsg> sent = take_all(queue(MSGQ_CTRL));
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(CTRL_CMD_RESERVED_11, sent[0].nCode);
    EXPECT_EQ(CTRL_CMD_RESERVED_12, sent[1].nCode);
    EXPECT_EQ(CTRL_CMD_FORMAT_CARD, sent[2].nCode);
    for (const MsgqMsg& m : sent) EXPECT_EQ(0, m.nValue);
    EXPECT_EQ(0, control_serve_one()) << "an empty queue serves nothing";
}

TEST_F(CtrlCommands, AWriteErrorStopsTheListAndIsAnnouncedOnceUntilTheCardIsUnmounted) {
    struct Step {
        const char* szWhat;
        void (*before)();
        std::vector<int> prompts;
    };
    const Step steps[] = {
        {"the first write error", [] {}, {17}},
        {"a second one", [] {}, {}},
        {"after an unmount", [] { control_unmount(); }, {17}},
        {"in GUI mode after an unmount", [] {
             control_unmount();
             control_set_gui_mode();
         },
         {}},
    };
    for (const Step& s : steps) {
        mount();
        s.before();
        control_set_list_ready(1);
        testing::internal::CaptureStdout();
        command(CTRL_CMD_WRITE_ERROR);
        EXPECT_EQ("CTRL_CMD_WRITE_ERROR\n\r", testing::internal::GetCapturedStdout()) << s.szWhat;
        EXPECT_EQ(0, control_get_status().bListReady) << s.szWhat;
        EXPECT_EQ(1, ctrl_state().bWriteError) << s.szWhat;
        EXPECT_EQ(s.prompts, prompts()) << s.szWhat;
    }
}

TEST_F(CtrlCommands, GpsFixFollowsTheLastReport) {
    struct Report {
        int nValue;
        int bFix;
    };
    for (const Report r : {Report{1, 1}, Report{0, 0}, Report{7, 1}, Report{1, 1}, Report{-1, 1}, Report{0, 0}}) {
        command(CTRL_CMD_GPS_FIX, r.nValue);
        EXPECT_EQ(r.bFix, control_has_gps_fix()) << r.nValue;
    }
}

TEST_F(CtrlCommands, RecordingLifeCommands) {
    CtrlState& st = ctrl_state();
    const std::int64_t t0 = std::time(nullptr);
    command(CTRL_CMD_RECORD_STARTED);
    EXPECT_GE(st.nRecordStart, t0);
    EXPECT_LE(st.nRecordStart, std::time(nullptr));

    st.bReconfigure = 1;
    command(CTRL_CMD_MUXER_CONFIGURED);
    EXPECT_EQ(0, st.bReconfigure.load());

    // Play done: playing ends; in play-next mode with nothing after it, the suspended recording
    // trigger comes back.
    settings_set_staged_record_trigger(1);
    settings_commit_staged();
    settings_suspend_record_trigger();
    st.bPlaying = 1;
    command(CTRL_CMD_PLAY_DONE);
    EXPECT_EQ(0, control_is_playing());
    EXPECT_EQ(0, settings_get_record_trigger()) << "outside play-next mode the trigger stays suspended";
    st.bPlayNext = 1;
    st.bPlaying = 1;
    command(CTRL_CMD_PLAY_DONE);
    EXPECT_EQ(0, control_is_playing());
    EXPECT_EQ(1, settings_get_record_trigger());
}

TEST_F(CtrlCommands, ACloseGoesToTheWorkerWhoseReportListsTheRecording) {
    mount();
    const std::string path = rec(1);
    MuxerRecording* r = recording(path);
    ASSERT_NE(nullptr, r);
    const int nHandle = muxer_recording_handle(r);
    command(CTRL_CMD_CLOSE_FILE, nHandle);
    command(CTRL_CMD_CLOSE_FILE, nHandle + 1000);  // no such recording
    ASSERT_EQ(1, msgq_count(queue(MSGQ_FILECLOSE)));
    EXPECT_EQ(0, fileclose_pass());
    EXPECT_EQ(nullptr, muxer_recording_from_handle(nHandle)) << "the worker released it";
    ASSERT_EQ(1, msgq_count(queue(MSGQ_CTRL)));
    EXPECT_EQ(1, control_serve_one());
    EXPECT_EQ(1, control_get_list_count(0));
    EXPECT_EQ("0," + path + "\n", board.read("/mnt/recordFileList.txt"));
    EXPECT_GT(std::filesystem::file_size(board.path(path)), 0u) << "the worker wrote the file's end";
}

TEST_F(CtrlCommands, AClosedRecordingIsListedTimedFromItsNameAndSynced) {
    struct Case {
        const char* szWhat;
        bool bReady;
        std::size_t nSyncs;  // the list's append and its sync, then the two of the last close
    };
    int n = 0;
    for (const Case& c : {Case{"list ready", true, 4}, Case{"list stopped by a write error", false, 2}}) {
        mount();
        control_set_list_ready(c.bReady ? 1 : 0);
        const std::string path = rec(++n);
        const std::string listBefore = board.read("/mnt/recordFileList.txt");
        const int nCount = control_get_list_count(0);
        const int nSlot = worker_closes(path);
        ASSERT_GE(nSlot, 0);
        board.write("/var/log/commands.log", "");
        serve_report(nSlot);
        EXPECT_EQ(c.nSyncs, syncs()) << c.szWhat;
        EXPECT_EQ(c.bReady ? listBefore + "0," + path + "\n" : listBefore, board.read("/mnt/recordFileList.txt")) << c.szWhat;
        EXPECT_EQ(nCount + (c.bReady ? 1 : 0), control_get_list_count(0)) << c.szWhat;
        // The file's times are the local time of its name.
        std::tm t{};
        t.tm_year = 2013 - 1900;
        t.tm_mon = 4;
        t.tm_mday = 1;
        t.tm_hour = 10;
        t.tm_min = n;
        t.tm_sec = n;
        t.tm_isdst = 0;
        struct stat sb{};
        ASSERT_EQ(0, ::stat(board.path(path).c_str(), &sb));
        EXPECT_EQ(std::mktime(&t), sb.st_mtime) << c.szWhat;
        EXPECT_EQ(std::mktime(&t), sb.st_atime) << c.szWhat;
    }
}

TEST_F(CtrlCommands, TheRecordingAskedToBeLockedIsLockedWhenItIsReportedClosed) {
    mount();
    const std::string first = rec(1);
    const std::string locked = rec(2);
    closed(first);
    std::snprintf(ctrl_state().szLockNextName.data(), CTRL_NAME_SIZE, "%s", locked.c_str());
    closed(locked);
    EXPECT_FALSE(std::filesystem::exists(board.path(locked)));
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(2, true))));
    EXPECT_TRUE(std::filesystem::exists(board.path(first))) << "only the one asked for";
    EXPECT_EQ(1, control_get_list_count(1));
    char out[CTRL_NAME_SIZE];
    control_get_list_entry(1, 1, out);
    EXPECT_EQ(rec(2, true), out);
    EXPECT_EQ(2, control_get_list_count(0));
    // The file names the recording under both names until the next rebuild drops the old one.
    EXPECT_EQ("0," + first + "\n0," + locked + "\n0," + rec(2, true) + "\n", board.read("/mnt/recordFileList.txt"));
    control_list_rebuild();
    EXPECT_EQ("0," + first + "\n0," + rec(2, true) + "\n", board.read("/mnt/recordFileList.txt"));
    EXPECT_EQ('\0', ctrl_state().szLockNextName[0]);
}

// Video packets in a file, as the media library reads it back; -1 when it cannot be read.
int video_packets(const std::string& path) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0) return -1;
    int n = avformat_find_stream_info(in, nullptr) >= 0 ? 0 : -1;
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (n >= 0 && v >= 0 && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == v) ++n;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return n;
}

// A board whose clock was never set starts at 2013-01-01 01:01:00 at every start. Three
// recordings, each named and made after such a start and closed by the worker and the
// controller, keep names of their own in the recordings' form; each file is whole (the size it
// had when closed, and every picture written into it), the first untouched by the later ones;
// the card's list names each once, also after the next start's rebuild.
TEST_F(CtrlCommands, RecordingsAfterClockRestartsKeepNamesOfTheirOwn) {
    mount();
    auto frames = h264_test_stream(12);
    ASSERT_EQ(12u, frames.size());
    if (rtsp_get_stream_header_len() == 0)
        rtsp_save_stream_header(nullptr, frames[0].bytes.data(), static_cast<int>(frames[0].bytes.size()));
    struct Made {
        std::string name;
        std::string bytes;
        int nPictures;
    };
    std::vector<Made> made;
    std::string list;
    for (const int nPictures : {4, 8, 12}) {
        control_rtc_read();
        char name[CTRL_NAME_SIZE] = {};
        ASSERT_EQ(0, control_recording_name(".MOV", name));
        MuxerRecording* r = muxer_open_recording(name);
        ASSERT_NE(nullptr, r) << name;
        for (int i = 0; i < nPictures; ++i) {
            MembufDesc d{};
            d.nType = MEMBUF_TYPE_VIDEO;
            d.nLen = static_cast<int>(frames[static_cast<std::size_t>(i)].bytes.size());
            d.pData = frames[static_cast<std::size_t>(i)].bytes.data();
            d.nTime = 1700000000000000ull + static_cast<std::uint64_t>(i) * 33333;
            ASSERT_GE(muxer_write_frame(r, &d), 0);
        }
        const int nSlot = fileclose_close_one(r);
        ASSERT_GE(nSlot, 0);
        serve_report(nSlot);
        made.push_back({name, board.read(name), nPictures});
        list += "0," + std::string(name) + "\n";
    }
    for (const Made& m : made) {
        EXPECT_EQ(1, control_list_path_valid(m.name.c_str(), static_cast<int>(m.name.size()))) << m.name;
        EXPECT_EQ(0u, m.name.rfind("/mnt/201301010101", 0)) << m.name;
        EXPECT_EQ(1, std::count_if(made.begin(), made.end(), [&](const Made& o) { return o.name == m.name; })) << m.name;
        EXPECT_TRUE(m.bytes == board.read(m.name)) << m.name << ": the bytes it had when it was closed";
        EXPECT_EQ(m.nPictures, video_packets(board.path(m.name))) << m.name;
    }
    EXPECT_EQ(list, board.read("/mnt/recordFileList.txt"));
    EXPECT_EQ(3, control_get_list_count(0));
    control_list_rebuild();
    EXPECT_EQ(list, board.read("/mnt/recordFileList.txt"));
    EXPECT_EQ(3, control_get_list_count(0));
}

// The name of a recording started just after a start of a board whose clock was never set: the
// clock read at the start, then the name, in one second (again when a second passed between).
std::string name_after_clock_restart() {
    for (int nTry = 0; nTry < 10; ++nTry) {
        const std::time_t before = std::time(nullptr);
        control_rtc_read();
        char name[CTRL_NAME_SIZE] = {};
        EXPECT_EQ(0, control_recording_name(".MOV", name));
        if (std::time(nullptr) == before) return name;
    }
    ADD_FAILURE() << "the clock never held still for a second";
    return {};
}

// A board whose clock was never set restarts it at the same second at every start, so a new
// recording may take the name of one that was deleted: it is the newest all the same. The list
// names A, B, C; A goes (deleted by loop recording, or with its line left in the list file as
// older firmware left it); the next recording is named at A's second and closed: the list file
// then ends with A and names each file once, the lists read B, C, A, and loop recording deletes
// B, then C, and only then A (once a newer one is made: the newest stays), in that session and
// after the next start's rebuild.
TEST_F(CtrlCommands, ARecordingUnderADeletedOnesNameIsTheNewest) {
    set_reserve_and_loop(5, 1);
    struct Case {
        const char* szWhat;
        bool bLoopDeletes;  // else A's file goes and its line stays
        bool bRestart;
    };
    for (const Case& c : {Case{"loop recording deleted A", true, false}, Case{"loop recording deleted A, restart", true, true},
                          Case{"A's line left behind", false, false}, Case{"A's line left behind, restart", false, true}}) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove_all(board.path("/mnt"));
        std::filesystem::create_directories(board.path("/mnt"));
        mount();
        control_list_rebuild();
        std::vector<std::string> made;
        for (int i = 0; i < 3; ++i) {
            made.push_back(name_after_clock_restart());
            closed(made.back());
        }
        const std::string recA = made[0], recB = made[1], recC = made[2];
        ASSERT_EQ((std::vector<std::string>{recA, recB, recC}), listed());
        if (c.bLoopDeletes) {
            control_space_apply(200);
        } else {
            std::filesystem::remove(board.path(recA));
            control_list_remove(recA.c_str());
        }
        ASSERT_FALSE(std::filesystem::exists(board.path(recA)));
        ASSERT_EQ((std::vector<std::string>{recB, recC}), listed());
        ASSERT_EQ(recA, name_after_clock_restart()) << "the freed second is the first free one";
        closed(recA);
        const std::string list = "0," + recB + "\n0," + recC + "\n0," + recA + "\n";
        EXPECT_EQ(list, board.read("/mnt/recordFileList.txt"));
        EXPECT_EQ((std::vector<std::string>{recB, recC, recA}), listed());
        if (c.bRestart) {
            control_list_rebuild();
            EXPECT_EQ(list, board.read("/mnt/recordFileList.txt"));
            EXPECT_EQ((std::vector<std::string>{recB, recC, recA}), listed());
        }
        for (const std::string& gone : {recB, recC}) {
            control_space_apply(200);
            EXPECT_FALSE(std::filesystem::exists(board.path(gone))) << gone;
            EXPECT_EQ(std::string::npos, board.read("/mnt/recordFileList.txt").find(gone)) << gone;
        }
        control_space_apply(200);
        EXPECT_TRUE(std::filesystem::exists(board.path(recA))) << "the newest recording stays";
        // Only once a newer one is made: that one takes B's freed second and is the newest.
        const std::string recD = name_after_clock_restart();
        EXPECT_EQ(recB, recD);
        closed(recD);
        control_space_apply(200);
        EXPECT_FALSE(std::filesystem::exists(board.path(recA)));
        EXPECT_EQ("0," + recD + "\n", board.read("/mnt/recordFileList.txt"));
        EXPECT_EQ((std::vector<std::string>{recD}), listed());
    }
}

TEST_F(CtrlCommands, TheCloseCallbackFiresOnceWhenTheLastPendingCloseIsReported) {
    mount();
    control_set_close_callback(count_close_callback);
    control_set_pending_closes(2);
    struct Step {
        int nPendingAfter;
        int nCallbacks;
    };
    int n = 0;
    for (const Step s : {Step{1, 0}, Step{0, 1}, Step{0, 1}}) {
        closed(rec(++n));
        EXPECT_EQ(s.nPendingAfter, control_get_pending_closes()) << n;
        EXPECT_EQ(s.nCallbacks, g_nCloseCallbacks.load()) << n;
    }
    EXPECT_EQ(0, control_has_close_callback());
    // A report naming no slot of the worker changes nothing.
    const std::string list = board.read("/mnt/recordFileList.txt");
    command(CTRL_CMD_FILE_CLOSED, FILECLOSE_NAMES);
    command(CTRL_CMD_FILE_CLOSED, -1);
    EXPECT_EQ(list, board.read("/mnt/recordFileList.txt"));
}

TEST_F(CtrlCommands, DrainingClosesStopsRecordingAndServesTheReportsUntilNoneIsPending) {
    mount();
    control_set_pending_closes(1);
    const int nSlot = worker_closes(rec(1));
    ASSERT_GE(nSlot, 0);
    control_drain_closes();
    EXPECT_EQ(0, control_get_pending_closes());
    EXPECT_EQ(1, control_get_list_count(0)) << "the report was served";
    const std::vector<MsgqMsg> muxer = take_all(queue(MSGQ_MUXER_CMD));
    ASSERT_EQ(1u, muxer.size());
    EXPECT_EQ(MUXER_CMD_STOP, muxer[0].nCode);
    // With nothing pending it returns at once.
    control_drain_closes();
    EXPECT_EQ(0, msgq_count(queue(MSGQ_MUXER_CMD)));
}

TEST_F(CtrlCommands, TheCardErrorPromptIsSaidOnceUntilReset) {
    control_prompt_card_error();
    control_prompt_card_error();
    EXPECT_EQ(std::vector<int>{14}, prompts());
    control_reset_card_error_prompt();
    control_prompt_card_error();
    EXPECT_EQ(std::vector<int>{14}, prompts());
}

// The worker on its own: queued recordings are closed in order within one pass, each reported
// with a name slot of its own; the ring of 16 slots wraps.
TEST_F(CtrlCommands, TheWorkerClosesWhatIsQueuedInOrderEachInItsOwnSlot) {
    MsgQ* in = queue(MSGQ_FILECLOSE);
    std::vector<std::string> paths;
    for (int i = 1; i <= 3; ++i) {
        paths.push_back(rec(i));
        MuxerRecording* r = recording(paths.back());
        ASSERT_NE(nullptr, r);
        ASSERT_EQ(0, msgq_put(in, r));
        if (i == 2) {
            ASSERT_EQ(0, msgq_put(in, nullptr));  // skipped without a report
        }
    }
    nWdtTick = 5;
    const std::size_t nSyncsBefore = syncs();
    EXPECT_EQ(0, fileclose_pass());
    EXPECT_EQ(0, msgq_count(in));
    EXPECT_EQ(nSyncsBefore + 3, syncs()) << "one sync after each close";
    const std::vector<MsgqMsg> reports = take_all(queue(MSGQ_CTRL));
    ASSERT_EQ(3u, reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(CTRL_CMD_FILE_CLOSED, reports[i].nCode);
        EXPECT_EQ(static_cast<int>(i), reports[i].nValue);
        EXPECT_EQ(paths[i], fileclose_get_name(reports[i].nValue));
        EXPECT_GT(std::filesystem::file_size(board.path(paths[i])), 0u);
    }
    // One heartbeat, at the first close after the tick changed, with the pass count.
    std::vector<WdtMsg> beats;
    while (msgq_count(queue(MSGQ_WDT)) > 0) {
        void* p = nullptr;
        ASSERT_EQ(0, msgq_get(queue(MSGQ_WDT), &p));
        beats.push_back(*static_cast<WdtMsg*>(p));
        oballoc_free(p);
    }
    ASSERT_EQ(1u, beats.size());
    EXPECT_EQ(WDT_MSG_HEARTBEAT, beats[0].nType);
    EXPECT_EQ(WDT_ID_FILECLOSE, beats[0].nId);
    EXPECT_EQ(1, beats[0].nValue);
    // Fourteen more closes: the slots run to 15 and start again at 0.
    for (int i = 4; i <= 17; ++i) {
        const int nSlot = worker_closes(rec(i));
        EXPECT_EQ((i - 1) % FILECLOSE_NAMES, nSlot) << i;
        EXPECT_EQ(rec(i), fileclose_get_name(nSlot)) << i;
    }
    EXPECT_EQ(nullptr, fileclose_get_name(FILECLOSE_NAMES));
    EXPECT_EQ(nullptr, fileclose_get_name(-1));
    EXPECT_EQ(0, fileclose_pass()) << "an empty queue";
}

}  // namespace
