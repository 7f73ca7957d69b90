/*
 * Runs one soak. It runs boardsim init, adds the run's network address to the board config, and
 * starts the board and doccam as children. Once doccam accepts connections and has encoded 30
 * frames, it takes a baseline sample. A 200 ms loop then starts and stops gst-launch viewers and
 * an occasional ffmpeg client on a seeded random schedule, sampling doccam's memory, descriptors,
 * threads and allocator counters. At the end every client is killed, a final sample is taken once
 * counts settle, and soak_end_check judges it against the baseline and warm-up samples. Signals
 * only set g_bStop, which every wait loop tests.
 */
#include "soak.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

// Copied into each child's environment in the Child constructor.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used both by the readiness probe and in the clients' URL.
constexpr int kRtspPort = 8557;

// A signal handler sets this through soak_request_stop, hence sig_atomic_t.
volatile std::sig_atomic_t g_bStop = 0;

// The program's path as the shell finds it, looked up before the fork (exec's own search may
// allocate).
std::string find_program(const std::string& szName) {
    // A name with a slash is used as given. Otherwise each PATH entry is tried in order, an empty
    // entry meaning the current directory. An empty result makes Child start nothing.
    if (szName.find('/') != std::string::npos) return szName;
    const char* pPath = std::getenv("PATH");
    std::istringstream in(pPath != nullptr ? pPath : "/usr/bin:/bin");
    for (std::string dir; std::getline(in, dir, ':');) {
        const std::string p = (dir.empty() ? "." : dir) + "/" + szName;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// A child process: its standard input from /dev/null, its output to a file. It is killed when the
// thread that started it ends, however that ends (a signal, a crash), so no board, doccam or viewer
// outlives the soak; the owner stops it more gently on the way out.
class Child {
public:
    Child() = default;
    // The argv and envp arrays are built before fork, so the child only reads memory that already
    // exists. Any inherited DOCCAM_ROOT is dropped and replaced by szRootEnv when one is given.
    Child(const std::vector<std::string>& args, const std::string& szOut, const std::string& szRootEnv = "") {
        const std::string szProgram = find_program(args.at(0));
        if (szProgram.empty()) return;
        std::vector<std::string> argStore(args);
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "DOCCAM_ROOT=", 12) != 0) envStore.emplace_back(*e);
        }
        if (!szRootEnv.empty()) envStore.push_back("DOCCAM_ROOT=" + szRootEnv);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        // A failed fork returns -1, so m_pid ends up -1 and started() is false, just as for a
        // program that was not found.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the soak ended before the line above
            // A signal mask survives execve, so it is emptied before the new program starts.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // Output is appended, so the file keeps earlier text. If either file fails to open,
            // the child exits with 127, the same status as a failed exec.
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(szOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || out < 0) ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::close_range(3, ~0U, 0);
            ::execve(szProgram.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        m_pid = pid;
    }
    // A started child is killed at once and reaped; stop(SIGKILL) skips the grace period.
    ~Child() { stop(SIGKILL); }
    // The moved-from object gets -1, so only one object signals or reaps a given pid.
    Child(Child&& o) noexcept : m_pid(std::exchange(o.m_pid, -1)) {}
    // Assigning over a started child kills it first, as when a viewer slot or the ffmpeg slot gets
    // a new process.
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop(SIGKILL);
            m_pid = std::exchange(o.m_pid, -1);
        }
        return *this;
    }

    // Started and not yet collected.
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Collects it when it has ended.
    bool running() {
        int status = 0;
        if (m_pid <= 0) return false;
        // Any result other than 0 forgets the pid: the pid itself once the child has ended, or -1
        // on error. After a false return, started() is false too.
        if (::waitpid(m_pid, &status, WNOHANG) == 0) return true;
        m_pid = -1;
        return false;
    }
    // Waits for its end; its wait status.
    int wait() {
        int status = 0;
        if (m_pid > 0) {
            // Retries only on EINTR. status stays 0 when there was nothing to wait for.
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
        return status;
    }
    // Signals it, gives it five seconds to end, then kills it.
    void stop(int nSignal = SIGTERM) {
        if (m_pid <= 0) return;
        ::kill(m_pid, nSignal);
        // SIGKILL skips the loop. Otherwise running() is polled 50 times 100 ms apart, 5 s in all,
        // and reaps a child that has ended. The final kill and blocking wait handle a child still
        // there.
        for (int i = 0; i < 50 && nSignal != SIGKILL; ++i) {
            if (!running()) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(m_pid, SIGKILL);
        wait();
    }

private:
    pid_t m_pid = -1;
};

// True when a TCP connect to the RTSP port succeeds, which shows only that something accepts
// there. The socket is closed at once.
bool listening(const std::string& szAddr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRtspPort);
    ::inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A missing file yields the empty string, which status_text treats as not written yet.
std::string read_file(const std::string& szPath) {
    std::ifstream f(szPath, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reads the text as whitespace-separated name and number pairs and returns the first value for
// name, or -1. Reading stops at the first value that is not a number, so names after it are not
// found.
long field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string key;
    long value = 0;
    while (in >> key >> value) {
        if (key == name) return value;
    }
    return -1;
}

// The co-processor's status file, with the registered counters, on a display request.
std::string status_text(const std::string& szRoot) {
    // The old file is removed first so only one written after this request counts. Touching
    // display.req asks for it, and it is polled every 100 ms for 5 s. An empty result makes every
    // field -1.
    const std::string szStatus = szRoot + "/tmp/coproc.status";
    ::unlink(szStatus.c_str());
    std::ofstream(szRoot + "/tmp/display.req").close();
    for (int i = 0; i < 50; ++i) {
        const std::string s = read_file(szStatus);
        if (!s.empty()) return s;
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// Receives the stream over UDP and parses the H.264 into a fakesink without decoding.
std::vector<std::string> gst_viewer(const std::string& szUrl) {
    return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + szUrl, "protocols=udp", "!", "rtph264depay", "!",
            "video/x-h264,stream-format=byte-stream", "!", "h264parse", "!", "fakesink"};
}

// Video only, over UDP on ports 33000 to 33999, for 3 s of media that is discarded, so each client
// ends by itself.
std::vector<std::string> ffmpeg_client(const std::string& szUrl) {
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "udp", "-min_port", "33000",
            "-max_port", "33999", "-allowed_media_types", "video", "-i", szUrl, "-t", "3", "-f", "null", "-"};
}

void print_sample(std::FILE* f, const SoakSample& s, const char* szWhat) {
    std::fprintf(f, "%-8s t=%6.0f s viewers=%d rss=%ld kB fds=%d threads=%d alloc_in_use=%ld alloc_remaining=%ld\n",
                 szWhat, s.fSec, s.nViewers, s.nRssKb, s.nFds, s.nThreads, s.nAllocInUse, s.nAllocRemaining);
    std::fflush(f);
}

// Least-squares slope of a quantity over the samples, per hour.
template <class Get> double slope_per_hour(const std::vector<SoakSample>& v, Get get) {
    // x is hours since the start, so the slope is units per hour. E.g. rss rising in a line from
    // 100000 kB at 0.25 h to 100500 kB at 1.25 h gives +500. d is zero only when every sample
    // shares one time.
    if (v.size() < 3) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& s : v) {
        const double x = s.fSec / 3600.0;
        const double y = static_cast<double>(get(s));
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double n = static_cast<double>(v.size());
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

struct Viewer {
    Child proc;
    Clock::time_point until{};  // running: leaves then; idle: starts then
    // Chosen when the viewer starts: SIGKILL instead of SIGINT when it leaves.
    bool bKill = false;
};

} // namespace

// Only sets the flag, so a signal handler may call it.
void soak_request_stop() { g_bStop = 1; }

SoakSample soak_sample(int nPid, const std::string& szRoot) {
    SoakSample s;
    const std::string proc = "/proc/" + std::to_string(nPid);
    const std::string status = read_file(proc + "/status");
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        // atol and atoi skip the blanks after the tag and stop at " kB" or the line end.
        if (line.rfind("VmRSS:", 0) == 0) s.nRssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.nThreads = std::atoi(line.c_str() + 8);
    }
    // The fewest of three looks, so a file the process has open for a moment (the picture of the
    // previous status request, a log line) does not count.
    s.nFds = -1;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        int n = 0;
        // Skipping names that start with a dot leaves out "." and "..". A process that is gone
        // counts 0.
        if (DIR* d = ::opendir((proc + "/fd").c_str()); d != nullptr) {
            while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
            ::closedir(d);
        }
        // The first look seeds the value, and later looks can only lower it.
        s.nFds = s.nFds < 0 ? n : std::min(s.nFds, n);
    }
    const std::string text = status_text(szRoot);
    s.nAllocInUse = field(text, "alloc_in_use");
    s.nAllocRemaining = field(text, "alloc_remaining");
    return s;
}

// Descriptors, threads and allocator bytes in use are judged against the baseline, taken before
// any viewer. The arena and resident memory are judged against the warm-up sample, so growth in
// the first quarter of the run does not count against them.
std::vector<std::string> soak_end_check(const SoakSample& baseline, const SoakSample& warm, const SoakSample& final) {
    std::vector<std::string> found;
    const auto add = [&](const std::string& szWhat, long nStart, long nEnd) {
        found.push_back(szWhat + " (" + std::to_string(nStart) + " -> " + std::to_string(nEnd) + ")");
    };
    if (final.nFds > baseline.nFds) add("open descriptors", baseline.nFds, final.nFds);
    if (final.nThreads > baseline.nThreads) add("threads", baseline.nThreads, final.nThreads);
    // A module thread that died leaves fewer: that is no pass.
    if (final.nThreads < baseline.nThreads) add("threads fewer than at the start", baseline.nThreads, final.nThreads);
    // Bytes in use may exceed the baseline by 64 KiB, e.g. a baseline of 1000000 passes up to
    // 1065536. The arena check allows four times that, 256 KiB, below the warm value, and skips a
    // final value of -1.
    constexpr long kAllocSlack = 64 * 1024;
    if (baseline.nAllocInUse >= 0 && final.nAllocInUse < 0)
        add("allocator counters not readable at the end", baseline.nAllocInUse, final.nAllocInUse);
    if (final.nAllocInUse > baseline.nAllocInUse + kAllocSlack)
        add("allocator bytes in use", baseline.nAllocInUse, final.nAllocInUse);
    if (final.nAllocRemaining >= 0 && final.nAllocRemaining + 4 * kAllocSlack < warm.nAllocRemaining)
        add("allocator arena (new memory carved after the warm-up)", warm.nAllocRemaining, final.nAllocRemaining);
    // The larger of 16384 kB and a tenth of the warm value: warm 100000 kB allows 16384 kB, warm
    // 300000 kB allows 30000 kB.
    const long nRssSlack = std::max(16L * 1024, warm.nRssKb / 10);
    if (final.nRssKb > warm.nRssKb + nRssSlack) add("resident memory after the warm-up, kB", warm.nRssKb, final.nRssKb);
    return found;
}

SoakResult soak_run(const SoakConfig& cfg) {
    SoakResult r;
    std::FILE* out = cfg.pOut;
    const std::string sim = cfg.szBinDir + "/tools/boardsim/boardsim";
    const std::string logDir = cfg.szRoot + "/var/log";
    {
        // Its own scope reaps init before the board starts. A program that was not found leaves it
        // unstarted.
        Child init({sim, "init", cfg.szRoot}, "/dev/null");
        if (!init.started()) {
            r.szError = "cannot run " + sim;
            return r;
        }
        const int status = init.wait();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            r.szError = "boardsim init failed";
            return r;
        }
    }
    // Appended after init, so the board config carries this run's address, the one the clients
    // connect to.
    std::ofstream(cfg.szRoot + "/etc/board.conf", std::ios::app) << "net.address = " << cfg.szAddress << "\n";
    // Declared in this order, they go in the reverse one whatever the way out: the viewers, then
    // doccam, then the board.
    Child board({sim, "run", cfg.szRoot}, "/dev/null");
    // doccam gets DOCCAM_ROOT set to the board root, and its console goes to
    // var/log/soak-console.log under that root.
    Child doccam({cfg.szBinDir + "/doccam"}, logDir + "/soak-console.log", cfg.szRoot);
    Child ffmpeg;
    std::vector<Viewer> viewers(static_cast<std::size_t>(cfg.nViewers));
    const auto tStart = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - tStart).count(); };
    const std::string url = "rtsp://" + cfg.szAddress + ":" + std::to_string(kRtspPort) + "/rtpvideo1.sdp";
    // Clients are killed outright; doccam and then the board each get SIGTERM and up to 5 s.
    const auto leave = [&] {
        for (auto& v : viewers) v.proc.stop(SIGKILL);
        ffmpeg.stop(SIGKILL);
        doccam.stop();
        board.stop();
    };
    const auto stopped = [&] {
        leave();
        r.szError = "stopped before its time";
        return r;
    };

    // Streaming and serving before the baseline.
    bool bUp = false;
    // Up to 120 tries about a second apart, each also waiting on a status request, until doccam
    // accepts a connection and reports at least 30 frames encoded. The loop gives up early if
    // doccam ends or a stop is asked for.
    for (int i = 0; i < 120 && !bUp && g_bStop == 0 && doccam.running(); ++i) {
        bUp = listening(cfg.szAddress) && field(status_text(cfg.szRoot), "frames_encoded") >= 30;
        if (!bUp) std::this_thread::sleep_for(1s);
    }
    if (g_bStop != 0) return stopped();
    if (!bUp) {
        r.szError = doccam.running() ? "doccam did not stream within two minutes" : "doccam ended at start";
        leave();
        return r;
    }
    r.baseline = soak_sample(doccam.pid(), cfg.szRoot);
    r.baseline.fSec = since();
    print_sample(out, r.baseline, "baseline");

    std::mt19937 rng(cfg.nSeed);
    const auto rand_secs = [&](int lo, int hi) {
        // A uniform duration in whole milliseconds from lo to hi seconds inclusive, e.g. (2, 5)
        // draws from 3001 values, 2000 to 5000 ms.
        const auto nSpan = static_cast<unsigned>(1000 * (hi - lo) + 1);
        return std::chrono::milliseconds(1000 * lo + static_cast<long>(rng() % nSpan));
    };
    // Each slot first starts at a random moment within nMinViewSec, so viewers do not all join at
    // once.
    for (auto& v : viewers) v.until = Clock::now() + rand_secs(0, cfg.nMinViewSec);
    auto nextFfmpeg = Clock::now() + rand_secs(cfg.nFfmpegEverySec / 2, cfg.nFfmpegEverySec + 1);
    // Both points count from the baseline's time, so the start-up wait does not shorten the run.
    // The warm-up point lies a quarter of the run in.
    const auto tEnd = tStart + std::chrono::duration<double>(r.baseline.fSec + cfg.nSeconds);
    const auto tWarm = tStart + std::chrono::duration<double>(r.baseline.fSec + cfg.nSeconds / 4.0);
    auto nextSample = Clock::now() + std::chrono::seconds(cfg.nSampleSec);
    bool bWarm = false;
    while (Clock::now() < tEnd && g_bStop == 0) {
        if (!doccam.running()) {
            r.szError = "doccam ended during the run";
            leave();
            return r;
        }
        int nActive = 0;
        for (auto& v : viewers) {
            // running() reaps a viewer that ended by itself, and the fresh idle spell keeps its
            // slot empty for a while before the next start.
            if (v.proc.started() && !v.proc.running()) v.until = Clock::now() + rand_secs(0, cfg.nMinViewSec);
            if (v.proc.started() && Clock::now() >= v.until) {
                // Half of them leave as a person closes the player (the pipeline stops and tears
                // the session down), half vanish without a word.
                v.proc.stop(v.bKill ? SIGKILL : SIGINT);
                v.until = Clock::now() + rand_secs(0, cfg.nMinViewSec);
            }
            if (!v.proc.started() && Clock::now() >= v.until) {
                v.bKill = rng() % 2 == 0;
                v.proc = Child(gst_viewer(url), "/dev/null");
                v.until = Clock::now() + rand_secs(cfg.nMinViewSec, cfg.nMaxViewSec);
                ++r.nSessions;
                r.nKilled += v.bKill ? 1 : 0;
            }
            nActive += v.proc.started() ? 1 : 0;
        }
        // At most one ffmpeg client at a time. The next is due 0.5 to 1.5 times nFfmpegEverySec
        // after this start, e.g. 60 gives 30 to 90 s.
        if (cfg.nFfmpegEverySec > 0 && !ffmpeg.running() && Clock::now() >= nextFfmpeg) {
            ffmpeg = Child(ffmpeg_client(url), "/dev/null");
            ++r.nFfmpegRuns;
            nextFfmpeg = Clock::now() + rand_secs(cfg.nFfmpegEverySec / 2, cfg.nFfmpegEverySec * 3 / 2);
        }
        if (Clock::now() >= nextSample) {
            // Advancing from the last due time keeps samples on a fixed grid even though a sample
            // takes time: three descriptor looks 300 ms apart plus a status request.
            nextSample += std::chrono::seconds(cfg.nSampleSec);
            SoakSample s = soak_sample(doccam.pid(), cfg.szRoot);
            s.fSec = since();
            s.nViewers = nActive;
            r.samples.push_back(s);
            print_sample(out, s, "sample");
            // The warm sample is the first one taken at or after the warm-up point.
            if (!bWarm && Clock::now() >= tWarm) {
                r.warm = s;
                bWarm = true;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    if (g_bStop != 0) return stopped();
    // A run too short to take a sample past the warm-up point uses the baseline as its warm
    // sample.
    if (!bWarm) r.warm = r.baseline;

    // Every viewer leaves; the counts must come back to the baseline's.
    for (auto& v : viewers) v.proc.stop(SIGKILL);
    ffmpeg.stop(SIGKILL);
    // Up to 30 samples a second apart until descriptors are back at or below the baseline and
    // threads equal it, giving closing sessions time to end. After 30 tries the last sample is
    // judged as it is.
    for (int i = 0; i < 30 && g_bStop == 0; ++i) {
        r.final = soak_sample(doccam.pid(), cfg.szRoot);
        if (r.final.nFds <= r.baseline.nFds && r.final.nThreads == r.baseline.nThreads) break;
        std::this_thread::sleep_for(1s);
    }
    if (g_bStop != 0) return stopped();
    r.final.fSec = since();
    print_sample(out, r.final, "final");
    if (!doccam.running()) r.szError = "doccam ended during the run";
    r.growth = soak_end_check(r.baseline, r.warm, r.final);

    // Only samples from the warm sample on feed the trend, so the start-up climb does not count.
    std::vector<SoakSample> late;
    for (const auto& s : r.samples)
        if (s.fSec >= r.warm.fSec) late.push_back(s);
    std::fprintf(out,
                 "trend after the warm-up (per hour): rss %+.0f kB, descriptors %+.1f, threads %+.1f, "
                 "allocator in use %+.0f bytes\n",
                 slope_per_hour(late, [](const SoakSample& s) { return s.nRssKb; }),
                 slope_per_hour(late, [](const SoakSample& s) { return s.nFds; }),
                 slope_per_hour(late, [](const SoakSample& s) { return s.nThreads; }),
                 slope_per_hour(late, [](const SoakSample& s) { return s.nAllocInUse; }));
    std::fprintf(out, "%d viewer sessions (%d killed), %d FFmpeg clients; baseline -> final: rss %ld -> %ld kB, "
                      "fds %d -> %d, threads %d -> %d, allocator in use %ld -> %ld\n",
                 r.nSessions, r.nKilled, r.nFfmpegRuns, r.baseline.nRssKb, r.final.nRssKb, r.baseline.nFds,
                 r.final.nFds, r.baseline.nThreads, r.final.nThreads, r.baseline.nAllocInUse, r.final.nAllocInUse);
    for (const auto& g : r.growth) std::fprintf(out, "END CHECK: %s\n", g.c_str());
    std::fflush(out);
    // Stops doccam and the board now; their destructors then find nothing left to stop.
    leave();
    return r;
}
