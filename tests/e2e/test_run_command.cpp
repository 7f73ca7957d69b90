// The README's first command as a user types it: `bash scripts/run.sh` installs what is missing,
// makes the release build, lays out a new board, prints its label and runs doccam until Ctrl-C.
// Here on a board root and loopback address of the test's own (DOCCAM_ROOT, DOCCAM_ADDRESS); the
// install and the build find nothing to do once the test command has made them. A person then logs
// in with the label's password, asks for the stream's description and plays picture and sound;
// Ctrl-C to the script's process group, as a terminal sends it, leaves nothing running.
#include "peer.h"
#include "rtsp_viewer.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWebPort = 8080;  // a new board's web.port

// `bash scripts/run.sh` in a process group of its own, its output in a file; killed with its whole
// group, and whatever else it started, should the test end early.
class RunCommand {
public:
    RunCommand(const std::string& szRoot, const std::string& szAddress, const std::string& szLog) : m_szRoot(szRoot) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 12) != "DOCCAM_ROOT=" && std::string_view(*e).substr(0, 15) != "DOCCAM_ADDRESS=")
                env.emplace_back(*e);
        env.push_back("DOCCAM_ROOT=" + szRoot);
        env.push_back("DOCCAM_ADDRESS=" + szAddress);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string szScript = test_source_dir() + "/scripts/run.sh";
        std::string szBash = "bash";
        std::vector<char*> argv = {szBash.data(), szScript.data(), nullptr};

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, szLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        if (posix_spawnp(&m_pid, "bash", &fa, &attr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~RunCommand() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        for (const pid_t pid : processes_on_board()) ::kill(pid, SIGKILL);
        if (!m_bReaped) ::waitpid(m_pid, nullptr, 0);
    }
    RunCommand(const RunCommand&) = delete;
    RunCommand& operator=(const RunCommand&) = delete;

    bool started() const { return m_pid > 0; }
    // The script has ended; its wait status in nStatus.
    bool ended() {
        if (!m_bReaped && ::waitpid(m_pid, &m_nStatus, WNOHANG) == m_pid) m_bReaped = true;
        return m_bReaped;
    }
    int status() const { return m_nStatus; }
    // Ctrl-C in the terminal: SIGINT to every process of the foreground group.
    void interrupt() const { ::kill(-m_pid, SIGINT); }
    bool group_empty() const { return ::kill(-m_pid, 0) != 0 && errno == ESRCH; }

    // Every process whose command line or environment names the board root: the script's own
    // children (the board simulator, doccam) and what doccam starts (lighttpd on the board's
    // configuration), wherever their process group.
    std::vector<pid_t> processes_on_board() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& d : fs::directory_iterator("/proc", ec)) {
            const std::string szName = d.path().filename();
            if (szName.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(szName);
            if (pid == ::getpid()) continue;
            const std::string szCmd = read_text_file(d.path() / "cmdline");
            const std::string szEnv = read_text_file(d.path() / "environ");
            if (szCmd.find(m_szRoot) != std::string::npos || szEnv.find("DOCCAM_ROOT=" + m_szRoot) != std::string::npos)
                out.push_back(pid);
        }
        return out;
    }

private:
    std::string m_szRoot;
    pid_t m_pid = -1;
    int m_nStatus = 0;
    bool m_bReaped = false;
};

std::string describe(const std::string& szAddress) {
    const rtspview::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = rtspview::addr_of(szAddress, rtspview::kRtspPort);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return rtspview::exchange(fd.get(), "DESCRIBE rtsp://" + szAddress + ":" + std::to_string(rtspview::kRtspPort) +
                                            "/rtpvideo1.sdp RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
}

int http_code(const std::string& szUser, const std::string& szPassword, const std::string& szUrl) {
    const RunResult r = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--digest", "-u",
                             szUser + ":" + szPassword, szUrl},
                            30);
    return r.nExit == 0 ? std::atoi(r.szOutput.c_str()) : -1;
}

} // namespace

TEST(RunCommand, BuildsStartsServesAndStopsOnCtrlC) {
    const std::string szTmpl = (fs::temp_directory_path() / "doccam-run-XXXXXX").string();
    std::vector<char> buf(szTmpl.begin(), szTmpl.end());
    buf.push_back('\0');
    ASSERT_NE(nullptr, ::mkdtemp(buf.data()));
    const fs::path dir = buf.data();
    const std::string szRoot = (dir / "simboard").string();  // made by the script
    const std::string szLog = (dir / "run.log").string();
    const std::string szAddress = own_loopback_address("127.89");
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            if (std::getenv("DOCCAM_KEEP_BOARD") == nullptr) fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    RunCommand cmd(szRoot, szAddress, szLog);
    ASSERT_TRUE(cmd.started());
    const auto output = [&] { return read_text_file(szLog); };

    // The label: the new board's provisioning values, the web passwords among them. Without a
    // release build yet (a run by hand) the script makes it first.
    static const std::regex adminLine(R"(\n  user\.admin\.password: (\S+)\n)");
    std::smatch m;
    const bool bLabel = wait_until(
        [&] {
            const std::string s = output();
            return std::regex_search(s, m, adminLine) || cmd.ended();
        },
        25min);
    const std::string szLabelOut = output();
    ASSERT_TRUE(bLabel && std::regex_search(szLabelOut, m, adminLine)) << szLabelOut;
    const std::string szAdminPassword = m[1];
    for (const char* szKey : {"wifi.passphrase", "wps.ap_pin", "wifi.wep_key", "user.quarno.password"})
        EXPECT_NE(std::string::npos, szLabelOut.find(std::string("\n  ") + szKey + ": ")) << szKey << "\n" << szLabelOut;
    EXPECT_NE(std::string::npos, szLabelOut.find("doccam: simulated board at " + szRoot + "\n")) << szLabelOut;

    // The web pages behind the digest login, with the password the label shows.
    const std::string szWhoAmI =
        "http://" + szAddress + ":" + std::to_string(kWebPort) + "/cgi-bin/admin/cgiWhoAmI.cgi";
    ASSERT_TRUE(wait_until([&] { return http_code("Admin", szAdminPassword, szWhoAmI) == 200 || cmd.ended(); }, 120s));
    ASSERT_EQ(200, http_code("Admin", szAdminPassword, szWhoAmI)) << output();
    EXPECT_EQ(401, http_code("Admin", szAdminPassword + "x", szWhoAmI));

    // The stream's description, then a player of both tracks.
    std::string szReply;
    ASSERT_TRUE(wait_until([&] { return !(szReply = describe(szAddress)).empty() || cmd.ended(); }, 60s)) << output();
    EXPECT_EQ(0u, szReply.find("RTSP/1.0 200 OK\r\n")) << szReply;
    EXPECT_NE(std::string::npos, szReply.find("Content-Type: application/sdp\r\n")) << szReply;
    const std::string szSdp = szReply.substr(szReply.find("\r\n\r\n") + 4);
    EXPECT_NE(std::string::npos, szSdp.find("m=video 0 RTP/AVP 96")) << szSdp;
    EXPECT_NE(std::string::npos, szSdp.find("m=audio 0 RTP/AVP 97")) << szSdp;

    constexpr int kVideo = 30, kAudio = 16;  // about a second of each
    const std::string szUrl = "rtsp://" + szAddress + ":" + std::to_string(rtspview::kRtspPort) + "/rtpvideo1.sdp";
    const RunResult gst = receive_both_tracks(szUrl, kVideo, kAudio, (dir / "heard.s16").string(), 60);
    EXPECT_EQ(0, gst.nExit) << gst.szOutput;
    EXPECT_NE(std::string::npos, gst.szOutput.find("Got EOS from element")) << gst.szOutput;
    // identity ends its track at the last buffer, which it does not trace.
    EXPECT_GE(count_in(gst.szOutput, "<vid> chain"), static_cast<std::size_t>(kVideo - 1)) << gst.szOutput;
    EXPECT_GE(count_in(gst.szOutput, "<aud> chain"), static_cast<std::size_t>(kAudio - 1)) << gst.szOutput;
    EXPECT_FALSE(read_text_file((dir / "heard.s16").string()).empty()) << "no sound decoded";

    // Ctrl-C: the script, doccam, its HTTP server and the board simulator all end.
    ASSERT_FALSE(cmd.ended()) << output();
    ASSERT_FALSE(cmd.processes_on_board().empty());
    cmd.interrupt();
    EXPECT_TRUE(wait_until([&] { return cmd.ended(); }, 20s)) << output();
    EXPECT_TRUE((WIFEXITED(cmd.status()) && WEXITSTATUS(cmd.status()) == 130) ||
                (WIFSIGNALED(cmd.status()) && WTERMSIG(cmd.status()) == SIGINT))
        << "wait status " << cmd.status();
    EXPECT_TRUE(wait_until([&] { return cmd.group_empty() && cmd.processes_on_board().empty(); }, 10s))
        << "still running:" << [&] {
               std::string s;
               for (const pid_t pid : cmd.processes_on_board())
                   s += " " + std::to_string(pid) + " (" + read_text_file("/proc/" + std::to_string(pid) + "/comm") + ")";
               return s;
           }() << "\n" << output();
}
