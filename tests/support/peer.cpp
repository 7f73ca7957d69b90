/*
 * Runs a peer program as a child process whose standard output and error go to a temporary file,
 * and builds the command lines of the GStreamer clients the tests run. Peer's constructor spawns
 * the child, wait polls for its exit until a deadline and kills it past that, and the destructor
 * kills a child still running and removes the file. output reads the file at any time. The free
 * functions build argument vectors for run, or count ffmpeg's progress.
 */
#include "peer.h"

#include "test_board.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

Peer::Peer(const std::vector<std::string>& args) {
    // mkstemp replaces the XXXXXX in place, so szTmpl then holds the file's name, which is kept
    // for reading and unlinking.
    char szTmpl[] = "/tmp/doccam-peer-XXXXXX";
    const int fd = mkstemp(szTmpl);
    m_szOut = szTmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The same descriptor is put on 1 and 2, so both streams interleave in one file, and stdin is
    // /dev/null so the child never reads the test's terminal.
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for argv[0]. When it fails, m_pid is -1, so wait returns at once
    // with nExit -1 and the destructor kills nothing.
    if (posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Only the parent's copy is closed; the child keeps its own 1 and 2.
    close(fd);
}

Peer::~Peer() {
    // m_bDone keeps a pid already reaped by wait from being signalled again after the system may
    // have reused it.
    if (m_pid > 0 && !m_bDone) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    unlink(m_szOut.c_str());
}

RunResult Peer::wait(int nTimeoutSec) {
    RunResult r;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutSec);
    int status = 0;
    while (m_pid > 0 && !m_bDone) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_bDone = true;
            // A death by signal reads as 128 plus its number, as a shell reports it: SIGKILL (9)
            // gives 137.
            r.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Past the deadline the child is killed and reaped, and nExit stays at RunResult's default
        // of -1, which marks the time-out.
        if (std::chrono::steady_clock::now() > tEnd) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_bDone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The file is read after a kill too, so the caller sees what was printed up to the limit.
    r.szOutput = read_text_file(m_szOut);
    return r;
}

std::string Peer::output() const { return read_text_file(m_szOut); }

std::vector<std::string> gst_receive(const std::string& szUrl, int nFrames, bool bDecode) {
    // Whole pictures, one buffer each: in NAL units h264parse pushes several buffers per input, and
    // identity's end of stream on any but the last of them is lost (the player then runs on).
    std::vector<std::string> args = {"gst-launch-1.0", "rtspsrc", "location=" + szUrl, "protocols=udp", "!",
                                     "rtph264depay", "!", "video/x-h264,stream-format=byte-stream,alignment=au",
                                     "!", "h264parse"};
    if (bDecode) args.insert(args.end(), {"!", "avdec_h264"});
    // identity ends the stream after nFrames buffers, which makes gst-launch exit by itself.
    // fakesink drops the data.
    args.insert(args.end(), {"!", "identity", "eos-after=" + std::to_string(nFrames), "!", "fakesink"});
    return args;
}

std::vector<std::string> gst_both_tracks(const std::string& szUrl, int nVideo, int nAudio, const std::string& szAudioFile) {
    return {"env", "GST_DEBUG=identity:7", "GST_DEBUG_NO_COLOR=1", "gst-launch-1.0", "rtspsrc", "location=" + szUrl,
            "protocols=udp", "name=src",
            "src.", "!", "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!", "identity",
            "name=vid", "silent=false", "eos-after=" + std::to_string(nVideo), "!", "fakesink",
            "src.", "!", "application/x-rtp,media=audio", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!",
            "audioconvert", "!", "audio/x-raw,format=S16LE,channels=1", "!", "identity", "name=aud", "silent=false",
            "eos-after=" + std::to_string(nAudio), "!", "filesink", "location=" + szAudioFile};
}

RunResult receive_both_tracks(const std::string& szUrl, int nVideo, int nAudio, const std::string& szAudioFile,
                              int nTimeoutSec) {
    RunResult r = run(gst_both_tracks(szUrl, nVideo, nAudio, szAudioFile), nTimeoutSec);
    // There is only one retry, and the second result is returned whatever it holds.
    if (r.szOutput.find("Delayed linking failed") != std::string::npos) {
        std::printf("client lost a pad link, once more\n");
        r = run(gst_both_tracks(szUrl, nVideo, nAudio, szAudioFile), nTimeoutSec);
    }
    return r;
}

int ffmpeg_frames(const std::string& szOutput) {
    // Each match overwrites the count, so the last progress line wins: "frame= 10 ... frame= 25"
    // gives 25.
    static const std::regex progress("frame= *(\\d+)");
    int nFrames = 0;
    for (auto it = std::sregex_iterator(szOutput.begin(), szOutput.end(), progress); it != std::sregex_iterator(); ++it)
        nFrames = std::stoi((*it)[1]);
    return nFrames;
}
