// The whole system: a recording made on a simulated board and closed by the controller's
// file-close worker is whole and plays back through the playback engine (the recplay tool, which
// runs the system's own modules and starts the recording and the playback), and the running
// doccam's audio playback and playback engine keep their heartbeats.
#include "doccam_process.h"
#include "peer.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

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
