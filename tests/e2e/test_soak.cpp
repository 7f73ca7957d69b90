// The soak run, short: the real doccam with eight GStreamer viewers joining and leaving at random
// (half of them stopped, half killed mid-stream) and FFmpeg clients, for about forty seconds.
// Once the viewers have left, doccam holds no more descriptors, the same threads as before the
// first came, and its allocator no more bytes: counts, not times. The long run is the soak command
// (README.md); here also its end check, its usage, and a soak ended by a signal, which takes
// everything it started with it.
#include "oballoc.h"
#include "peer.h"
#include "settings.h"
#include "soak.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// 640x480 keeps the encoder and the receivers light.
void save_small_picture() {
    oballoc_init(nullptr, std::size_t{4} << 20, 0);
    settings_load_defaults();
    settings_set_v_resolution(7);
    ASSERT_EQ(settings_save(), 0);
}

std::string soak_bin() { return test_bin_dir() + "/tools/soak/soak"; }

} // namespace

TEST(Soak, NoDescriptorThreadOrAllocatorLeakOnceTheViewersHaveLeft) {
    TestBoard board;  // a root and a loopback address of the test's own; soak lays its board there
    save_small_picture();
    SoakConfig cfg;
    cfg.szRoot = board.root();
    cfg.szBinDir = test_bin_dir();
    cfg.szAddress = board.address();
    cfg.nSeconds = 40;
    cfg.nSampleSec = 10;
    cfg.nMinViewSec = 2;
    cfg.nMaxViewSec = 8;
    cfg.nFfmpegEverySec = 10;
    cfg.nSeed = 20261214;
    const SoakResult r = soak_run(cfg);
    ASSERT_TRUE(r.szError.empty()) << r.szError << "\n" << read_text_file(board.root() + "/var/log/soak-console.log");
    EXPECT_GE(r.nSessions, 16) << "the viewers came and went";
    EXPECT_GT(r.nKilled, 0);
    EXPECT_GT(r.nFfmpegRuns, 0);
    EXPECT_LE(r.final.nFds, r.baseline.nFds) << "open descriptors";
    EXPECT_EQ(r.final.nThreads, r.baseline.nThreads) << "threads";
    ASSERT_GE(r.baseline.nAllocInUse, 0) << "the allocator's counters are read";
    EXPECT_LE(r.final.nAllocInUse, r.baseline.nAllocInUse + 64 * 1024) << "allocator bytes in use";
}

// The end check on samples made up for it: what it flags, by the name of the count.
TEST(Soak, EndCheckFlagsGrowthAndThreadsThatWentMissing) {
    // Streaming, no viewer: 40 descriptors, 20 threads, 100 kB of the allocator in use.
    const SoakSample base{0, 0, 200000, 40, 20, 100000, 3000000};
    const SoakSample warm{900, 8, 210000, 60, 28, 150000, 2000000};
    struct Case {
        const char* szName;
        SoakSample final;
        std::vector<std::string> flagged;  // the start of each entry, in order
    };
    const auto at_end = [&](auto change) {
        SoakSample s = base;
        s.fSec = 3600;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"all back as at the start", at_end([](SoakSample&) {}), {}},
        {"fewer descriptors (a file closed)", at_end([](SoakSample& s) { s.nFds = 38; }), {}},
        {"a descriptor more", at_end([](SoakSample& s) { s.nFds = 41; }), {"open descriptors"}},
        {"a thread more", at_end([](SoakSample& s) { s.nThreads = 21; }), {"threads (20 -> 21)"}},
        {"a thread ended", at_end([](SoakSample& s) { s.nThreads = 19; }), {"threads fewer than at the start"}},
        {"every thread but one gone", at_end([](SoakSample& s) { s.nThreads = 1; }),
         {"threads fewer than at the start (20 -> 1)"}},
        {"allocator in use within its slack", at_end([](SoakSample& s) { s.nAllocInUse = 100000 + 65536; }), {}},
        {"allocator in use beyond it", at_end([](SoakSample& s) { s.nAllocInUse = 100000 + 65537; }),
         {"allocator bytes in use"}},
        {"allocator not answering at the end", at_end([](SoakSample& s) { s.nAllocInUse = s.nAllocRemaining = -1; }),
         {"allocator counters not readable"}},
        {"arena carved after the warm-up", at_end([](SoakSample& s) { s.nAllocRemaining = 2000000 - 262145; }),
         {"allocator arena"}},
        {"resident memory within a tenth of the warm-up's", at_end([](SoakSample& s) { s.nRssKb = 231000; }), {}},
        {"resident memory beyond it", at_end([](SoakSample& s) { s.nRssKb = 231001; }), {"resident memory"}},
        {"several at once", at_end([](SoakSample& s) { s.nFds = 45, s.nThreads = 18; }),
         {"open descriptors", "threads fewer than at the start"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = soak_end_check(base, warm, c.final);
        ASSERT_EQ(got.size(), c.flagged.size()) << c.szName << ": " << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].rfind(c.flagged[i], 0), 0u) << c.szName << ": " << got[i];
    }
}

// Help and wrong command lines end at once, and start nothing.
TEST(Soak, CommandLineHelpAndMistakes) {
    struct Case {
        std::vector<std::string> args;
        int nExit;
        const char* szSays;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--seconds N"},
        {{"-h"}, 0, "--viewers N"},
        {{"--seconds", "60", "--help"}, 0, "usage: soak"},
        {{"--seconds"}, 2, "--seconds wants a value"},
        {{"--seconds", "ten"}, 2, "wants a whole number"},
        {{"--seconds", "0"}, 2, "above 0"},
        {{"--viewers", "-3"}, 2, "above 0"},
        {{"--sample", "5s"}, 2, "wants a whole number"},
        {{"--bogus", "1"}, 2, "unknown option --bogus"},
        {{"60"}, 2, "unknown option 60"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{soak_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv, 60);
        const std::string szName = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.nExit, c.nExit) << szName << "\n" << r.szOutput;
        EXPECT_NE(r.szOutput.find(c.szSays), std::string::npos) << szName << "\n" << r.szOutput;
        EXPECT_NE(r.szOutput.find("usage: soak"), std::string::npos) << szName;
        EXPECT_EQ(r.szOutput.find("soak: doccam from"), std::string::npos) << szName << ": a soak started";
    }
}

namespace {

struct ProcInfo {
    pid_t pid = 0;
    std::string szComm;
    char cState = '?';
    pid_t nGroup = 0;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    ProcInfo p;
    p.pid = pid;
    p.szComm = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 2));
    pid_t nParent = 0;
    in >> p.cState >> nParent >> p.nGroup;
    return in ? std::optional(p) : std::nullopt;
}

// The live processes (not zombies) of a process group.
std::vector<ProcInfo> group_members(pid_t nGroup) {
    std::vector<ProcInfo> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto p = proc_info(static_cast<pid_t>(std::stol(name)));
        if (p && p->nGroup == nGroup && p->cState != 'Z') out.push_back(*p);
    }
    return out;
}

std::string names(const std::vector<ProcInfo>& v) {
    std::string s;
    for (const auto& p : v) s += p.szComm + "[" + std::to_string(p.pid) + "] ";
    return s;
}

// Polls at a pace that leaves the machine to the processes watched; the condition's last answer.
template <class Pred> bool poll_until(Pred p, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return p();
}

bool has(const std::vector<ProcInfo>& v, const std::string& szComm) {
    return std::any_of(v.begin(), v.end(), [&](const ProcInfo& p) { return p.szComm == szComm; });
}

struct SignalCase {
    const char* szName;
    int nSignal;
    bool bViewers;       // sent once viewers play; else while doccam starts
    bool bReaderLeaves;  // the signal comes from the output pipe whose reader went away
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.szName; }

class SoakSignal : public ::testing::TestWithParam<SignalCase> {
protected:
    void TearDown() override {
        if (m_pid > 0) ::kill(-m_pid, SIGKILL);  // whatever a failure left (none when it passed)
    }
    pid_t m_pid = -1;
};

} // namespace

// The soak runs in a process group of its own, so whatever it started, and what those started,
// can be found after it is gone.
TEST_P(SoakSignal, TakesDoccamTheBoardAndTheViewersWithIt) {
    const SignalCase& c = GetParam();
    TestBoard board;
    save_small_picture();
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string szLog = board.path("/soak.out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (c.bReaderLeaves)
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, szLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, and the signals at their defaults whatever this run ignores (nohup, a
    // background job).
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int n : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) sigaddset(&sigs, n);
    posix_spawnattr_setsigdefault(&attr, &sigs);
    sigemptyset(&sigs);
    posix_spawnattr_setsigmask(&attr, &sigs);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string bin = soak_bin();
    const std::string root = board.root();
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("--seconds"), const_cast<char*>("600"),
                            const_cast<char*>("--sample"), const_cast<char*>("2"), const_cast<char*>("--viewers"),
                            const_cast<char*>("3"), const_cast<char*>("--root"), const_cast<char*>(root.c_str()),
                            nullptr};
    ASSERT_EQ(posix_spawn(&m_pid, bin.c_str(), &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);

    // What the soak has started: the board and doccam at once, the viewers once doccam streams.
    std::vector<ProcInfo> before;
    const bool bStarted = poll_until(
        [&] {
            before = group_members(m_pid);
            return has(before, "boardsim") && has(before, "doccam") && (!c.bViewers || has(before, "gst-launch-1.0"));
        },
        180s);
    ASSERT_TRUE(bStarted) << names(before) << "\n" << read_text_file(szLog);

    if (c.bReaderLeaves)
        ::close(out[0]);  // its next line meets a pipe nobody reads
    else
        ASSERT_EQ(::kill(m_pid, c.nSignal), 0);
    int status = 0;
    ASSERT_TRUE(poll_until([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 60s))
        << "the soak did not end\n" << read_text_file(szLog);
    if (!c.bReaderLeaves) ::close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.nSignal)
        << "ended by the signal; wait status " << status << "\n" << read_text_file(szLog);
    std::vector<ProcInfo> after;
    EXPECT_TRUE(poll_until([&] { return (after = group_members(m_pid)).empty(); }, 20s))
        << "left running: " << names(after) << "(were: " << names(before) << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SoakSignal,
    ::testing::Values(SignalCase{"SigpipeItsOutputsReaderGone", SIGPIPE, true, true},
                      SignalCase{"SigtermWhileDoccamStarts", SIGTERM, false, false},
                      SignalCase{"SigintWithViewers", SIGINT, true, false},
                      SignalCase{"SighupWithViewers", SIGHUP, true, false},
                      SignalCase{"SigkillWithViewers", SIGKILL, true, false}),
    [](const auto& info) { return std::string(info.param.szName); });
