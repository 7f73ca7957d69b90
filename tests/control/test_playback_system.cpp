// The whole system: a recording made on a simulated board and closed by the controller's
// file-close worker is whole and plays back through the playback engine (the recplay tool, which
// runs the system's own modules and starts the recording and the playback); on a small card the
// recording joins the card's list and stays, and loop recording deletes the oldest recordings
// first while the list names each once, in the order made; three runs in a row keep three whole
// recordings; a list rewrite cut between its renames and lines the device cannot read lose no
// recording, nor does a list the card could not read or a lone entry whose newline is missing;
// the running doccam's audio playback and playback engine keep their heartbeats.
#include "doccam_process.h"
#include "peer.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(PlaybackSystem, ARecordingMadeOnTheBoardPlaysBackThroughTheEngine) {
    TestBoard board;
    const RunResult r = run({test_bin_dir() + "/tools/recplay/recplay", board.root(), "3"}, 180);
    ASSERT_EQ(0, r.nExit) << r.szOutput;
    const std::string& out = r.szOutput;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("the file-close worker closed (/mnt/\\d{14}\\.MOV)"))) << out;
    const std::string file = m[1];
    EXPECT_TRUE(std::filesystem::exists(board.path(file)));
    // The engine read the whole recording and counted its kinds.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("played back \\S+: (\\d+) packets \\(video (\\d+), audio (\\d+), text (\\d+)\\), released (\\d+)")))
        << out;
    const int nPackets = std::stoi(m[1]);
    const int nVideo = std::stoi(m[2]);
    // How many depends on how fast this machine encodes; that every one comes back does not.
    EXPECT_GT(nVideo, 0) << "the recording holds pictures";
    EXPECT_GT(std::stoi(m[3]), 0) << "the microphone's AAC frames";
    EXPECT_GT(std::stoi(m[4]), 0) << "the product text";
    EXPECT_EQ(nPackets, std::stoi(m[5]));
    // The feeds were started by the engine's commands.
    EXPECT_NE(std::string::npos, out.find("engine state 1; camera feed state 1; audio playback state 1")) << out;
    // Independent readers agree: the streams the recorder writes, every picture in the file read
    // by the engine, and a decode of the file's pictures and sound without a single complaint.
    const std::string path = board.path(file);
    const RunResult probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}, 30);
    EXPECT_EQ(0u, probe.szOutput.rfind("h264\naac\nmov_text\n", 0)) << probe.szOutput;
    const RunResult pictures = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                    "stream=nb_read_packets", "-of", "csv=p=0", path},
                                   30);
    EXPECT_EQ(std::to_string(nVideo) + "\n", pictures.szOutput) << "every recorded picture played back";
    // The pictures keep the camera feed's time stamps, on a loaded machine some closer together
    // than the stream's nominal 1/30 s: the null output keeps the file's time base, so that only
    // the file itself can give an error.
    const RunResult decode = run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"}, 60);
    EXPECT_EQ(0, decode.nExit) << decode.szOutput;
    EXPECT_EQ("", decode.szOutput);
}

// A new board's clock was never set, so every start restarts it at 2013-01-01 01:01:00 and
// recplay's runs one after the other name their recordings within the same few seconds: each
// takes a second no file holds, and all three files stay whole, each with the bytes it had when
// closed (the first untouched by the later runs), and decode without a complaint.
TEST(PlaybackSystem, RecordingsOfThreeRunsInARowAreThreeFiles) {
    TestBoard board;
    struct Made {
        std::string name;
        std::string bytes;
    };
    std::vector<Made> made;
    for (int i = 0; i < 3; ++i) {
        const RunResult r = run({test_bin_dir() + "/tools/recplay/recplay", board.root(), "1"}, 180);
        ASSERT_EQ(0, r.nExit) << r.szOutput;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.szOutput, m, std::regex("the file-close worker closed (/mnt/\\d{14}\\.MOV) \\((\\d+) bytes\\)")))
            << r.szOutput;
        const std::string name = m[1];
        EXPECT_EQ(0u, name.rfind("/mnt/20130101", 0)) << name;
        made.push_back({name, board.read(name)});
        EXPECT_EQ(std::stoull(m[2]), made.back().bytes.size()) << name;
    }
    for (const Made& m : made) {
        EXPECT_EQ(1, std::count_if(made.begin(), made.end(), [&](const Made& o) { return o.name == m.name; })) << m.name;
        EXPECT_TRUE(m.bytes == board.read(m.name)) << m.name << ": the bytes it had when it was closed";
        const RunResult decode =
            run({"ffmpeg", "-nostdin", "-v", "error", "-i", board.path(m.name), "-enc_time_base", "-1", "-f", "null", "-"}, 60);
        EXPECT_EQ(0, decode.nExit) << decode.szOutput;
        EXPECT_EQ("", decode.szOutput) << m.name;
    }
}

// Formats the card in the slot with the controller's format command on a doccam of its own, and
// waits until that doccam has mounted the card and done its own work there (its second sync).
void format_card(const TestBoard& board) {
    DoccamProcess doccam(board.root());
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return board.transcript().find("@rtc_set_time") != std::string::npos; }, 30s))
        << doccam.console();
    board.write("/tmp/sdformat.req", "");
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] {
            const std::string t = board.transcript();
            const std::size_t at = t.find("@mount -t vfat");
            return at != std::string::npos && count_in(t.substr(at), "@sync\n") >= 2;
        },
        60s))
        << board.transcript() << doccam.console();
}

// A 512 MB card in the slot, formatted by the device.
void insert_formatted_card(const TestBoard& board) {
    const RunResult insert = run({test_bin_dir() + "/tools/boardsim/boardsim", "card-insert", board.root(), "512M"}, 30);
    ASSERT_EQ(0, insert.nExit) << insert.szOutput;
    ASSERT_NO_FATAL_FAILURE(format_card(board));
}

// recplay for 2 s: the name of the recording it made goes at the end of made, its output to
// szOutput.
void record(const TestBoard& board, std::vector<std::string>& made, std::string& szOutput) {
    const RunResult r = run({test_bin_dir() + "/tools/recplay/recplay", board.root(), "2"}, 180);
    szOutput = r.szOutput;
    ASSERT_EQ(0, r.nExit) << r.szOutput;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.szOutput, m, std::regex("the file-close worker closed (/mnt/\\d{14}\\.MOV)"))) << r.szOutput;
    made.push_back(m[1]);
}

// The list file's lines for recordings.
std::string list_lines(const std::vector<std::string>& recordings) {
    std::string text;
    for (const std::string& f : recordings) text += "0," + f + "\n";
    return text;
}

// A new board with a 512 MB card formatted by the device: recplay's recording is named as the
// device names one and goes onto the card and into its list; at the next start the rebuilt list
// still names it, and it is still there after the controller's space checks have run for half a
// minute with nothing recording (the free space is below the reserve's 527 MiB, above half the
// card).
TEST(PlaybackSystem, ARecordingOnASmallCardJoinsItsListAndStays) {
    TestBoard board;
    ASSERT_NO_FATAL_FAILURE(insert_formatted_card(board));

    const RunResult r = run({test_bin_dir() + "/tools/recplay/recplay", board.root(), "3"}, 180);
    ASSERT_EQ(0, r.nExit) << r.szOutput;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.szOutput, m, std::regex("the file-close worker closed (/mnt/\\d{14}\\.MOV)"))) << r.szOutput;
    const std::string name = m[1];
    EXPECT_EQ("0," + name + "\n", board.read("/mnt/recordFileList.txt")) << "listed when closed";

    DoccamProcess doccam(board.root());
    // The rebuild at the mount swaps the list: the one before it becomes the .del file.
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] { return board.read("/mnt/recordFileList.del.txt") == "0," + name + "\n"; }, 30s))
        << board.transcript() << doccam.console();
    EXPECT_EQ("0," + name + "\n", board.read("/mnt/recordFileList.txt"));
    // The statistics dump shows the controller's heartbeat second (W00): from 35 s on, its space
    // check (every 5 s) has run six times and more since the mount.
    const std::regex beat("W00 \\[(\\d+)/\\d+\\]");
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] {
            const std::string c = doccam.console();
            for (auto it = std::sregex_iterator(c.begin(), c.end(), beat); it != std::sregex_iterator(); ++it)
                if (std::stoi((*it)[1]) >= 35) return true;
            return false;
        },
        120s))
        << doccam.console();
    EXPECT_TRUE(std::filesystem::exists(board.path(name))) << board.transcript();
    EXPECT_TRUE(doccam.running());
}

// A new board (its clock never set, so every run names its recording within the same few
// seconds) with a 512 MB card formatted by the device: two recordings, a repeat of the newer one's
// line put before the older one's by hand, a third, then a 300 MiB file of the user's and twelve
// more, each made with recplay for 2 s. With the user's file the card stays below its free-space
// target (half the card), so loop recording deletes a listed recording at every space check, and
// later runs take the names it freed. After every run the recording just made is there, the list
// names each recording still on the card once, in the order they were made (so the one just made
// last), and those still there are the newest ones made; before the user's file every one stays.
// The target cannot be reached, but the newest recording is never deleted. A run ends abruptly,
// so a delete it cuts short may leave one line of a file already gone, until the next start.
TEST(PlaybackSystem, LoopRecordingOnASmallCardDeletesTheOldestAndListsEachRecordingOnce) {
    TestBoard board;
    ASSERT_NO_FATAL_FAILURE(insert_formatted_card(board));

    std::vector<std::string> made;  // each run's recording, oldest first; a name may come again
    // A run's recording is still on the card when its file is and no later run took its name.
    auto there = [&](std::size_t i) {
        return std::filesystem::exists(board.path(made[i])) &&
               std::find(made.begin() + static_cast<std::ptrdiff_t>(i) + 1, made.end(), made[i]) == made.end();
    };
    auto record = [&](bool bRoomLeft) {
        std::string szOutput;
        ASSERT_NO_FATAL_FAILURE(::record(board, made, szOutput));
        const std::string list = board.read("/mnt/recordFileList.txt");
        std::vector<std::string> want;
        std::string state = "runs:";
        for (std::size_t i = 0; i < made.size(); ++i) {
            state += " " + made[i] + (there(i) ? "" : " (deleted)");
            if (there(i)) want.push_back("0," + made[i]);
        }
        state += "\nlist:\n" + list;
        // recplay leaves with _exit, as a power cut would: a space check's delete cut between the
        // file and its line leaves that line, which the next start's rebuild drops.
        std::vector<std::string> kept;
        int nStale = 0;
        for (const std::string& line : lines_of(list)) {
            if (std::filesystem::exists(board.path(line.substr(line.find(',') + 1)))) {
                kept.push_back(line);
            } else {
                ++nStale;
            }
        }
        EXPECT_EQ(want, kept) << state;
        EXPECT_LE(nStale, 1) << "only the delete the run's end cut short leaves a line\n" << state;
        for (std::size_t i = 1; i < made.size(); ++i)
            EXPECT_TRUE(there(i) || !there(i - 1)) << "run " << i << " deleted, an older one kept\n" << state;
        EXPECT_TRUE(there(made.size() - 1)) << "the recording just made stays\n" << state;
        if (bRoomLeft) {
            EXPECT_EQ(made.size(), want.size()) << state;
        }
    };
    ASSERT_NO_FATAL_FAILURE(record(true));
    ASSERT_NO_FATAL_FAILURE(record(true));
    board.write("/mnt/recordFileList.txt", "0," + made[1] + "\n" + board.read("/mnt/recordFileList.txt"));
    ASSERT_NO_FATAL_FAILURE(record(true));
    {
        const int fd = ::open(board.path("/mnt/USERFILE.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, ::ftruncate(fd, off_t{300} << 20));
        ::close(fd);
    }
    for (int i = 0; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(record(false)) << "run " << made.size();
    std::size_t nThere = 0;
    for (std::size_t i = 0; i < made.size(); ++i) nThere += there(i) ? 1 : 0;
    EXPECT_LT(nThere, made.size()) << "loop recording deleted the oldest";
    EXPECT_TRUE(std::filesystem::exists(board.path("/mnt/USERFILE.BIN"))) << "what the list does not name is left alone";
}

// A new board with a 512 MB card formatted by the device: three recordings; then the card's
// files as a cut between the list rewrite's renames leaves them (the list under the .old name,
// the rewritten list whole under the .new name, no list) and a fourth; then a note, 300 NUL bytes
// and a 5,000-byte line put after the first entry, and a fifth. After every run the list names
// every recording once, in the order made.
TEST(PlaybackSystem, NoRecordingIsLostToACutRewriteOrALineTheDeviceCannotRead) {
    TestBoard board;
    ASSERT_NO_FATAL_FAILURE(insert_formatted_card(board));
    const std::string list = "/mnt/recordFileList.txt";
    std::vector<std::string> made;
    auto record = [&] {
        std::string szOutput;
        ASSERT_NO_FATAL_FAILURE(::record(board, made, szOutput));
        EXPECT_EQ(list_lines(made), board.read(list)) << szOutput;
    };
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(record());
    const std::string before = board.read(list);
    board.write("/mnt/recordFileList.new.txt", before);
    std::filesystem::rename(board.path(list), board.path("/mnt/recordFileList.old.txt"));
    ASSERT_NO_FATAL_FAILURE(record());
    const std::string text = board.read(list);
    const std::size_t nFirst = text.find('\n') + 1;
    board.write(list, text.substr(0, nFirst) + "# a note\n" + std::string(300, '\0') + std::string(4999, 'x') + "\n" +
                          text.substr(nFirst));
    ASSERT_NO_FATAL_FAILURE(record());
    EXPECT_EQ(5u, made.size());
}

// A new board with a 512 MB card formatted by the device: three recordings; then a run whose
// reads of the list fail with EIO after 30 bytes, as a worn card's do now and then: the console
// says the list could not be read, and the list names the three and the run's recording, in
// order. Then the list cut to its first entry without its newline, and a run: the list names that
// entry and the new one, in order.
TEST(PlaybackSystem, AListTheCardCouldNotReadAndALoneEntryWithoutItsNewlineLoseNoRecording) {
    TestBoard board;
    ASSERT_NO_FATAL_FAILURE(insert_formatted_card(board));
    const std::string list = "/mnt/recordFileList.txt";
    std::vector<std::string> made;
    std::string console;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(record(board, made, console));
        EXPECT_EQ(list_lines(made), board.read(list)) << console;
    }
    board.configure("sdcard.read_fault = " + list + " 30");
    ASSERT_NO_FATAL_FAILURE(record(board, made, console));
    board.configure("sdcard.read_fault =");
    EXPECT_NE(std::string::npos, console.find("record list: " + list + " could not be read (Input/output error)")) << console;
    EXPECT_EQ(list_lines(made), board.read(list)) << console;
    EXPECT_EQ(4u, made.size());

    board.write(list, "0," + made[0]);
    ASSERT_NO_FATAL_FAILURE(record(board, made, console));
    EXPECT_EQ(list_lines({made[0], made.back()}), board.read(list)) << console;
}

TEST(PlaybackSystem, AudioPlaybackAndTheEngineSendTheirHeartbeats) {
    TestBoard board;
    DoccamProcess doccam(board.root());
    // The statistics dump every 20 s shows each client's last heartbeat: W07 audio playback, W08
    // the playback engine ("W%02d [second/loops]").
    const std::regex beats("W07 \\[(\\d+)/(\\d+)\\]\\s*W08 \\[(\\d+)/(\\d+)\\]");
    std::smatch m;
    std::string console;
    const bool bSeen = DoccamProcess::wait_for(
        [&] {
            console = doccam.console();
            for (auto it = std::sregex_iterator(console.begin(), console.end(), beats); it != std::sregex_iterator(); ++it)
                if (std::stoi((*it)[1]) > 0 && std::stoi((*it)[2]) > 0 && std::stoi((*it)[3]) > 0 && std::stoi((*it)[4]) > 0) return true;
            return false;
        },
        45000ms);
    EXPECT_TRUE(bSeen) << console;
    EXPECT_TRUE(doccam.running());
}

} // namespace
