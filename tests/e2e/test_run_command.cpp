// The README's first command as a user types it: `bash scripts/run.sh` installs what is missing,
// makes the release build, lays out a new board, prints its label and runs doccam until it is
// stopped. Here on a board root and loopback address of the test's own (DOCCAM_ROOT,
// DOCCAM_ADDRESS), the root in a folder too deep for a socket's path under it; the install and the
// build find nothing to do once the test command has made them. A person then logs in with the
// label's password, asks for the stream's description and plays picture and sound; a second run
// on the running board is refused and leaves it as it was; SIGTERM to the script alone, as `kill`
// or a supervisor sends it, and Ctrl-C to the script's process group, as a terminal sends it, each
// leave nothing running, and the board starts again as it was. A doccam that outlived its script
// and simulator (both killed) keeps the board: a new run and a doccam by hand are refused until it
// is stopped. Before anything is written or started the script refuses a directory of someone's
// own files and an address that is not one of this machine's or that no client reaches; SIGTERM
// while it builds or checks the board ends that step too.
#include "peer.h"
#include "rtsp_viewer.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWebPort = 8080;  // a new board's web.port

// Every process whose command line or environment names the board root: the script's own
// children (the board simulator, doccam) and what doccam starts (lighttpd on the board's
// configuration), wherever their process group.
std::vector<pid_t> processes_on_board(const std::string& szRoot) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
        const std::string szName = d.path().filename();
        if (szName.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(szName);
        if (pid == ::getpid()) continue;
        const std::string szCmd = read_text_file(d.path() / "cmdline");
        const std::string szEnv = read_text_file(d.path() / "environ");
        if (szCmd.find(szRoot) != std::string::npos || szEnv.find("DOCCAM_ROOT=" + szRoot) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string s;
    for (const pid_t pid : pids)
        s += " " + std::to_string(pid) + " (" + read_text_file("/proc/" + std::to_string(pid) + "/comm") + ")";
    return s;
}

// The processes on a board root that carry this name.
std::vector<pid_t> named(const std::vector<pid_t>& pids, const std::string& szName) {
    std::vector<pid_t> out;
    for (const pid_t pid : pids)
        if (read_text_file("/proc/" + std::to_string(pid) + "/comm") == szName + "\n") out.push_back(pid);
    return out;
}

// Kills whatever still runs on a board root when the test ends, early or not, and removes the
// board's socket directory outside it.
struct BoardGuard {
    std::string szRoot;
    ~BoardGuard() {
        for (const pid_t pid : processes_on_board(szRoot)) ::kill(pid, SIGKILL);
        remove_socket_dir(szRoot);
    }
};

// `bash scripts/run.sh` in a process group of its own, its output in a file; its whole group
// killed should the test end early. Without szAddress the board keeps the address it has; extra
// holds "NAME=value" settings of the environment that replace the test's own.
class RunCommand {
public:
    RunCommand(const std::string& szRoot, const std::string& szAddress, const std::string& szLog,
               std::vector<std::string> extra = {})
        : m_szRoot(szRoot) {
        extra.push_back("DOCCAM_ROOT=" + szRoot);
        if (!szAddress.empty()) extra.push_back("DOCCAM_ADDRESS=" + szAddress);
        const auto replaced = [&](std::string_view e) {
            if (e.starts_with("DOCCAM_ADDRESS=")) return true;
            for (const std::string& x : extra)
                if (e.substr(0, e.find('=') + 1) == x.substr(0, x.find('=') + 1)) return true;
            return false;
        };
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (!replaced(*e)) env.emplace_back(*e);
        env.insert(env.end(), extra.begin(), extra.end());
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
    // The script ended with this exit status (not by a signal).
    bool exited_with(int nCode) const { return WIFEXITED(m_nStatus) && WEXITSTATUS(m_nStatus) == nCode; }
    // Ctrl-C in the terminal: SIGINT to every process of the foreground group.
    void interrupt() const { ::kill(-m_pid, SIGINT); }
    // `kill PID`, `timeout`, a supervisor: SIGTERM to the script alone.
    void terminate() const { ::kill(m_pid, SIGTERM); }
    // `kill -9 PID`, a crashed terminal: the script alone ends at once, running no trap.
    void kill_script() const { ::kill(m_pid, SIGKILL); }
    bool group_empty() const { return ::kill(-m_pid, 0) != 0 && errno == ESRCH; }
    std::vector<pid_t> processes_on_board() const { return ::processes_on_board(m_szRoot); }
    // The script has ended and nothing of its board runs any more.
    bool all_gone() { return ended() && group_empty() && processes_on_board().empty(); }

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

std::string who_am_i(const std::string& szAddress) {
    return "http://" + szAddress + ":" + std::to_string(kWebPort) + "/cgi-bin/admin/cgiWhoAmI.cgi";
}

// The label's administrator password once the script has printed it; empty when the script ended
// first. Without a release build yet (a run by hand) the script makes it first.
std::string label_password(RunCommand& cmd, const std::string& szLog) {
    static const std::regex adminLine(R"(\n  user\.admin\.password: (\S+)\n)");
    std::smatch m;
    std::string s;
    wait_until([&] { return std::regex_search(s = read_text_file(szLog), m, adminLine) || cmd.ended(); }, 25min);
    s = read_text_file(szLog);
    return std::regex_search(s, m, adminLine) ? m[1].str() : std::string();
}

// A run that must be refused: it ends by itself, not with 0, saying why, having started nothing.
void expect_refused(RunCommand& cmd, const std::string& szLog, const std::string& szWhy) {
    ASSERT_TRUE(cmd.started());
    ASSERT_TRUE(wait_until([&] { return cmd.ended(); }, 25min)) << read_text_file(szLog);
    const std::string szOut = read_text_file(szLog);
    EXPECT_TRUE(WIFEXITED(cmd.status()) && WEXITSTATUS(cmd.status()) != 0) << "wait status " << cmd.status() << "\n" << szOut;
    EXPECT_NE(std::string::npos, szOut.find(szWhy)) << szOut;
    EXPECT_EQ(std::string::npos, szOut.find("device label:")) << szOut;
    EXPECT_TRUE(wait_until([&] { return cmd.group_empty(); }, 10s)) << szOut;
}

} // namespace

TEST(RunCommand, BuildsStartsServesRefusesASecondRunAndStopsOnSigtermAndCtrlC) {
    const ScratchDir scratch("doccam-run");
    ASSERT_FALSE(scratch.dir.empty());
    const fs::path& dir = scratch.dir;
    // Made by the script, in a deep folder: its sockets cannot live under it.
    const std::string szRoot = path_of_length(dir / "simboard", 200);
    ASSERT_EQ(200u, szRoot.size()) << dir;
    const std::string szLog = (dir / "run.log").string();
    const std::string szAddress = own_loopback_address("127.89");
    const BoardGuard guard{szRoot};

    auto cmd = std::make_unique<RunCommand>(szRoot, szAddress, szLog);
    ASSERT_TRUE(cmd->started());
    const auto output = [&] { return read_text_file(szLog); };

    // The label: the new board's provisioning values, the web passwords among them.
    const std::string szAdminPassword = label_password(*cmd, szLog);
    const std::string szLabelOut = output();
    ASSERT_FALSE(szAdminPassword.empty()) << szLabelOut;
    for (const char* szKey : {"wifi.passphrase", "wps.ap_pin", "wifi.wep_key", "user.quarno.password"})
        EXPECT_NE(std::string::npos, szLabelOut.find(std::string("\n  ") + szKey + ": ")) << szKey << "\n" << szLabelOut;
    EXPECT_NE(std::string::npos, szLabelOut.find("doccam: simulated board at " + szRoot + "\n")) << szLabelOut;

    // The web pages behind the digest login, with the password the label shows.
    const std::string szWhoAmI = who_am_i(szAddress);
    ASSERT_TRUE(wait_until([&] { return http_code("Admin", szAdminPassword, szWhoAmI) == 200 || cmd->ended(); }, 120s));
    ASSERT_EQ(200, http_code("Admin", szAdminPassword, szWhoAmI)) << output();
    EXPECT_EQ(401, http_code("Admin", szAdminPassword + "x", szWhoAmI));

    // The stream's description, then a player of both tracks.
    std::string szReply;
    ASSERT_TRUE(wait_until([&] { return !(szReply = describe(szAddress)).empty() || cmd->ended(); }, 60s)) << output();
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

    // A second run on the running board, with another address: refused before it changes
    // anything; the board keeps its address and its processes, and still serves.
    ASSERT_FALSE(cmd->ended()) << output();
    const std::string szConf = read_text_file(szRoot + "/etc/board.conf");
    const std::vector<pid_t> running = cmd->processes_on_board();
    ASSERT_FALSE(running.empty());
    const std::string szOtherAddress = own_loopback_address("127.90");
    {
        const std::string szSecondLog = (dir / "second.log").string();
        RunCommand second(szRoot, szOtherAddress, szSecondLog);
        expect_refused(second, szSecondLog, "the board at " + szRoot + " is running");
    }
    EXPECT_EQ(szConf, read_text_file(szRoot + "/etc/board.conf"));
    for (const pid_t pid : cmd->processes_on_board())
        EXPECT_NE(running.end(), std::find(running.begin(), running.end(), pid)) << "started by the second run:" << describe_processes({pid});
    EXPECT_EQ(200, http_code("Admin", szAdminPassword, szWhoAmI)) << output();
    EXPECT_EQ(-1, http_code("Admin", szAdminPassword, who_am_i(szOtherAddress)));

    // SIGTERM to the script alone: the script, doccam, its HTTP server and the board simulator
    // all end.
    ASSERT_FALSE(cmd->ended()) << output();
    cmd->terminate();
    EXPECT_TRUE(wait_until([&] { return cmd->all_gone(); }, 20s))
        << "still running:" << describe_processes(cmd->processes_on_board()) << "\n" << output();
    EXPECT_TRUE(cmd->exited_with(143)) << "wait status " << cmd->status() << "\n" << output();

    // The same board again, as it was: its label, its address.
    const auto start_again = [&](const std::string& szLog) {
        cmd = std::make_unique<RunCommand>(szRoot, "", szLog);
        ASSERT_TRUE(cmd->started());
        EXPECT_EQ(szAdminPassword, label_password(*cmd, szLog)) << read_text_file(szLog);
        EXPECT_TRUE(wait_until([&] { return http_code("Admin", szAdminPassword, szWhoAmI) == 200 || cmd->ended(); }, 120s))
            << read_text_file(szLog);
        ASSERT_FALSE(cmd->ended()) << read_text_file(szLog);
    };
    ASSERT_NO_FATAL_FAILURE(start_again((dir / "again.log").string()));

    // The script and the simulator killed (kill -9, a crashed terminal): doccam and its web server
    // outlive them. A new run on the board is refused, naming doccam, and starts no second one; a
    // doccam started by hand on the root refuses too.
    const std::vector<pid_t> doccams = named(cmd->processes_on_board(), "doccam");
    const std::vector<pid_t> sims = named(cmd->processes_on_board(), "boardsim");
    ASSERT_EQ(1u, doccams.size()) << describe_processes(cmd->processes_on_board());
    ASSERT_EQ(1u, sims.size()) << describe_processes(cmd->processes_on_board());
    const pid_t doccam = doccams[0];
    cmd->kill_script();
    ::kill(sims[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return cmd->ended() && named(cmd->processes_on_board(), "boardsim").empty(); }, 20s));
    ASSERT_EQ(doccams, named(cmd->processes_on_board(), "doccam"));
    EXPECT_EQ(1u, named(cmd->processes_on_board(), "lighttpd").size()) << describe_processes(cmd->processes_on_board());
    {
        const std::string szLeftLog = (dir / "left.log").string();
        RunCommand third(szRoot, "", szLeftLog);
        expect_refused(third, szLeftLog, "the board at " + szRoot + " is running: doccam " + std::to_string(doccam) + ", ");
    }
    EXPECT_EQ(doccams, named(cmd->processes_on_board(), "doccam"));
    const RunResult byHand = run({"env", "DOCCAM_ROOT=" + szRoot, test_source_dir() + "/build/release/doccam"}, 60);
    EXPECT_EQ(1, byHand.nExit) << byHand.szOutput;
    EXPECT_NE(std::string::npos, byHand.szOutput.find("is held by doccam " + std::to_string(doccam))) << byHand.szOutput;
    EXPECT_EQ(doccams, named(cmd->processes_on_board(), "doccam"));
    EXPECT_EQ(200, http_code("Admin", szAdminPassword, szWhoAmI));

    // Once they are stopped the board starts again; Ctrl-C then ends it all.
    ::kill(doccam, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return cmd->processes_on_board().empty(); }, 20s))
        << "still running:" << describe_processes(cmd->processes_on_board());
    const std::string szLastLog = (dir / "last.log").string();
    ASSERT_NO_FATAL_FAILURE(start_again(szLastLog));
    ASSERT_FALSE(cmd->processes_on_board().empty());
    cmd->interrupt();
    EXPECT_TRUE(wait_until([&] { return cmd->all_gone(); }, 20s))
        << "still running:" << describe_processes(cmd->processes_on_board()) << "\n" << read_text_file(szLastLog);
    EXPECT_TRUE(cmd->exited_with(130)) << "wait status " << cmd->status();
}

// Refused before anything is written or started: a directory of someone's own files (a
// board.conf among them), and on a board an address that is none.
TEST(RunCommand, RefusesAUsersDirectoryAndAnAddressThatIsNone) {
    const ScratchDir scratch("doccam-run");
    ASSERT_FALSE(scratch.dir.empty());
    const fs::path& dir = scratch.dir;
    const auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    };
    const fs::path own = dir / "home";
    write(own / "etc/board.conf", "# my own settings\nvolume = 11\n");
    write(own / "tmp/dhcp.ini", "[lease]\nhost = 10.0.0.2\n");
    write(own / "var/log/commands.log", "ls -l\n");
    write(own / "mnt/photo.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10));
    const auto ownBefore = directory_contents(own.string());
    {
        const BoardGuard guard{own.string()};
        const std::string szLog = (dir / "own.log").string();
        RunCommand cmd(own.string(), own_loopback_address("127.89"), szLog);
        expect_refused(cmd, szLog, own.string() + " holds files and is not a board root");
        EXPECT_TRUE(processes_on_board(own.string()).empty());
    }
    EXPECT_EQ(ownBefore, directory_contents(own.string()));

    // The loopback network's broadcast address binds, yet no client reaches it: a new root is
    // not even made.
    const fs::path fresh = dir / "fresh";
    {
        const BoardGuard guard{fresh.string()};
        const std::string szLog = (dir / "broadcast.log").string();
        RunCommand cmd(fresh.string(), "127.255.255.255", szLog);
        expect_refused(cmd, szLog, "\"127.255.255.255\" takes no connection on this machine");
        EXPECT_TRUE(processes_on_board(fresh.string()).empty());
        EXPECT_FALSE(fs::exists(fresh));
    }

    const fs::path board = dir / "board";
    ASSERT_EQ(0, run({test_bin_dir() + "/tools/boardsim/boardsim", "init", board.string()}, 30).nExit);
    const auto boardBefore = directory_contents(board.string());
    for (const char* szBad : {"999.1.1.1", "text"}) {
        const BoardGuard guard{board.string()};
        const std::string szLog = (dir / "address.log").string();
        RunCommand cmd(board.string(), szBad, szLog);
        expect_refused(cmd, szLog, std::string("\"") + szBad + "\" is not an IPv4 address");
        EXPECT_TRUE(processes_on_board(board.string()).empty());
        EXPECT_EQ(boardBefore, directory_contents(board.string())) << szBad;
    }
}

namespace {

// SIGTERM while the script is at a step ends that step with it, within seconds, and the board root
// is not made. A program of the test's own, first in PATH, makes the step long: it waits in a
// child of its own (sleep) before the real one goes on.
void sigterm_during_a_long_step(const std::string& szProgram, const std::string& szScript) {
    const ScratchDir scratch("doccam-run");
    ASSERT_FALSE(scratch.dir.empty());
    const fs::path& dir = scratch.dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / szProgram) << "#!/bin/bash\nreal() { PATH=\"${PATH#" + bin.string() + ":}\" exec \"$@\"; }\n" + szScript;
    fs::permissions(bin / szProgram, fs::perms::owner_all);
    const std::string szRoot = (dir / "simboard").string();
    const std::string szLog = (dir / "run.log").string();
    const BoardGuard guard{szRoot};

    const char* szPath = std::getenv("PATH");
    RunCommand cmd(szRoot, own_loopback_address("127.89"), szLog,
                   {"PATH=" + bin.string() + ":" + (szPath != nullptr ? szPath : "/usr/bin:/bin")});
    ASSERT_TRUE(cmd.started());
    // The step is under way once its sleep runs (a child forked for it carries the name of the
    // script that forked it until it starts sleep).
    ASSERT_TRUE(wait_until([&] { return !named(cmd.processes_on_board(), "sleep").empty() || cmd.ended(); }, 10min))
        << read_text_file(szLog);
    ASSERT_FALSE(cmd.ended()) << read_text_file(szLog);
    cmd.terminate();
    EXPECT_TRUE(wait_until([&] { return cmd.all_gone(); }, 10s))
        << "still running:" << describe_processes(cmd.processes_on_board()) << "\n" << read_text_file(szLog);
    EXPECT_TRUE(cmd.exited_with(143)) << "wait status " << cmd.status() << "\n" << read_text_file(szLog);
    EXPECT_FALSE(fs::exists(szRoot));
}

}  // namespace

// The build: a cmake that waits before it builds.
TEST(RunCommand, SigtermDuringTheBuildEndsTheBuild) {
    sigterm_during_a_long_step("cmake", "if [ \"$1\" = --build ]; then sleep 600 & wait; fi\nreal cmake \"$@\"\n");
}

// The board's check: the script starts each step in a session of its own with setsid, and this
// one waits before it starts the check.
TEST(RunCommand, SigtermDuringTheCheckEndsTheCheck) {
    sigterm_during_a_long_step("setsid", "if [ \"$2\" = check ]; then real setsid bash -c 'sleep 600 & wait; exec \"$@\"' check \"$@\"; fi\n"
                                         "real setsid \"$@\"\n");
}
