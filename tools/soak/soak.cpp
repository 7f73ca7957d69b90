#include "soak.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRtspPort = 8557;

volatile std::sig_atomic_t g_bStop = 0;

// A child process: its standard input from /dev/null, its output to a file.
pid_t spawn(const std::vector<std::string>& args, const std::string& szOut, const std::string& szRootEnv = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, szOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DOCCAM_ROOT=", 12) != 0) envStore.emplace_back(*e);
    }
    if (!szRootEnv.empty()) envStore.push_back("DOCCAM_ROOT=" + szRootEnv);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool running(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

void stop(pid_t pid, int nSignal = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, nSignal);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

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

std::string read_file(const std::string& szPath) {
    std::ifstream f(szPath, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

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

std::vector<std::string> gst_viewer(const std::string& szUrl) {
    return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + szUrl, "protocols=udp", "!", "rtph264depay", "!",
            "video/x-h264,stream-format=byte-stream", "!", "h264parse", "!", "fakesink"};
}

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
    pid_t pid = -1;
    Clock::time_point until{};  // running: killed then (when bKill); idle: starts then
    bool bKill = false;
};

} // namespace

void soak_request_stop() { g_bStop = 1; }

SoakSample soak_sample(int nPid, const std::string& szRoot) {
    SoakSample s;
    const std::string proc = "/proc/" + std::to_string(nPid);
    const std::string status = read_file(proc + "/status");
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.nRssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.nThreads = std::atoi(line.c_str() + 8);
    }
    // The fewest of three looks, so a file the process has open for a moment (the picture of the
    // previous status request, a log line) does not count.
    s.nFds = -1;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        int n = 0;
        if (DIR* d = ::opendir((proc + "/fd").c_str()); d != nullptr) {
            while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
            ::closedir(d);
        }
        s.nFds = s.nFds < 0 ? n : std::min(s.nFds, n);
    }
    const std::string text = status_text(szRoot);
    s.nAllocInUse = field(text, "alloc_in_use");
    s.nAllocRemaining = field(text, "alloc_remaining");
    return s;
}

SoakResult soak_run(const SoakConfig& cfg) {
    SoakResult r;
    std::FILE* out = cfg.pOut;
    const std::string sim = cfg.szBinDir + "/tools/boardsim/boardsim";
    const std::string logDir = cfg.szRoot + "/var/log";
    if (pid_t p = spawn({sim, "init", cfg.szRoot}, "/dev/null"); p < 0) {
        r.szError = "cannot run " + sim;
        return r;
    } else {
        int status = 0;
        ::waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            r.szError = "boardsim init failed";
            return r;
        }
    }
    std::ofstream(cfg.szRoot + "/etc/board.conf", std::ios::app) << "net.address = " << cfg.szAddress << "\n";
    const pid_t board = spawn({sim, "run", cfg.szRoot}, "/dev/null");
    const pid_t doccam = spawn({cfg.szBinDir + "/doccam"}, logDir + "/soak-console.log", cfg.szRoot);
    const auto tStart = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - tStart).count(); };
    const std::string url = "rtsp://" + cfg.szAddress + ":" + std::to_string(kRtspPort) + "/rtpvideo1.sdp";

    const auto leave = [&](std::vector<Viewer>& vs) {
        for (auto& v : vs) stop(v.pid, SIGKILL), v.pid = -1;
        stop(doccam);
        stop(board);
    };
    std::vector<Viewer> viewers(static_cast<std::size_t>(cfg.nViewers));
    // Streaming and serving before the baseline.
    bool bUp = false;
    for (int i = 0; i < 120 && !bUp && running(doccam); ++i) {
        bUp = listening(cfg.szAddress) && field(status_text(cfg.szRoot), "frames_encoded") >= 30;
        if (!bUp) std::this_thread::sleep_for(1s);
    }
    if (!bUp) {
        r.szError = running(doccam) ? "doccam did not stream within two minutes" : "doccam ended at start";
        leave(viewers);
        return r;
    }
    r.baseline = soak_sample(doccam, cfg.szRoot);
    r.baseline.fSec = since();
    print_sample(out, r.baseline, "baseline");

    std::mt19937 rng(cfg.nSeed);
    const auto rand_secs = [&](int lo, int hi) {
        const auto nSpan = static_cast<unsigned>(1000 * (hi - lo) + 1);
        return std::chrono::milliseconds(1000 * lo + static_cast<long>(rng() % nSpan));
    };
    for (auto& v : viewers) v.until = Clock::now() + rand_secs(0, cfg.nMinViewSec);
    pid_t ffmpeg = -1;
    auto nextFfmpeg = Clock::now() + rand_secs(cfg.nFfmpegEverySec / 2, cfg.nFfmpegEverySec + 1);
    const auto tEnd = tStart + std::chrono::duration<double>(r.baseline.fSec + cfg.nSeconds);
    const auto tWarm = tStart + std::chrono::duration<double>(r.baseline.fSec + cfg.nSeconds / 4.0);
    auto nextSample = Clock::now() + std::chrono::seconds(cfg.nSampleSec);
    bool bWarm = false;
    while (Clock::now() < tEnd && g_bStop == 0) {
        if (!running(doccam)) {
            r.szError = "doccam ended during the run";
            leave(viewers);
            return r;
        }
        int nActive = 0;
        for (auto& v : viewers) {
            if (v.pid > 0 && !running(v.pid)) v.pid = -1, v.until = Clock::now() + rand_secs(0, cfg.nMinViewSec);
            if (v.pid > 0 && Clock::now() >= v.until) {
                // Half of them leave as a person closes the player (the pipeline stops and tears
                // the session down), half vanish without a word.
                stop(v.pid, v.bKill ? SIGKILL : SIGINT);
                v.pid = -1;
                v.until = Clock::now() + rand_secs(0, cfg.nMinViewSec);
            }
            if (v.pid < 0 && Clock::now() >= v.until) {
                v.bKill = rng() % 2 == 0;
                v.pid = spawn(gst_viewer(url), "/dev/null");
                v.until = Clock::now() + rand_secs(cfg.nMinViewSec, cfg.nMaxViewSec);
                ++r.nSessions;
                r.nKilled += v.bKill ? 1 : 0;
            }
            nActive += v.pid > 0 ? 1 : 0;
        }
        if (cfg.nFfmpegEverySec > 0) {
            if (ffmpeg > 0 && !running(ffmpeg)) ffmpeg = -1;
            if (ffmpeg < 0 && Clock::now() >= nextFfmpeg) {
                ffmpeg = spawn(ffmpeg_client(url), "/dev/null");
                ++r.nFfmpegRuns;
                nextFfmpeg = Clock::now() + rand_secs(cfg.nFfmpegEverySec / 2, cfg.nFfmpegEverySec * 3 / 2);
            }
        }
        if (Clock::now() >= nextSample) {
            nextSample += std::chrono::seconds(cfg.nSampleSec);
            SoakSample s = soak_sample(doccam, cfg.szRoot);
            s.fSec = since();
            s.nViewers = nActive;
            r.samples.push_back(s);
            print_sample(out, s, "sample");
            if (!bWarm && Clock::now() >= tWarm) {
                r.warm = s;
                bWarm = true;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    if (!bWarm) r.warm = r.baseline;

    // Every viewer leaves; the counts must come back to the baseline's.
    for (auto& v : viewers) stop(v.pid, SIGKILL), v.pid = -1;
    stop(ffmpeg, SIGKILL);
    for (int i = 0; i < 30; ++i) {
        r.final = soak_sample(doccam, cfg.szRoot);
        if (r.final.nFds <= r.baseline.nFds && r.final.nThreads <= r.baseline.nThreads) break;
        std::this_thread::sleep_for(1s);
    }
    r.final.fSec = since();
    print_sample(out, r.final, "final");
    if (!running(doccam)) r.szError = "doccam ended during the run";
    if (g_bStop != 0) r.szError = "stopped before its time";

    if (r.final.nFds > r.baseline.nFds) r.growth.push_back("open descriptors");
    if (r.final.nThreads > r.baseline.nThreads) r.growth.push_back("threads");
    constexpr long kAllocSlack = 64 * 1024;
    if (r.final.nAllocInUse > r.baseline.nAllocInUse + kAllocSlack) r.growth.push_back("allocator bytes in use");
    if (r.final.nAllocRemaining >= 0 && r.final.nAllocRemaining + 4 * kAllocSlack < r.warm.nAllocRemaining)
        r.growth.push_back("allocator arena (new memory carved after the warm-up)");
    const long nRssSlack = std::max(16L * 1024, r.warm.nRssKb / 10);
    if (r.final.nRssKb > r.warm.nRssKb + nRssSlack) r.growth.push_back("resident memory");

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
    for (const auto& g : r.growth) std::fprintf(out, "GROWTH: %s\n", g.c_str());
    std::fflush(out);
    stop(doccam);
    stop(board);
    return r;
}
