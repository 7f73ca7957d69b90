// soak [--seconds N] [--viewers N] [--sample N] [--seed N] [--root DIR] [--bin DIR]
//
// Runs the real doccam on a scratch simulated board (boardsim) while eight GStreamer viewers join
// and leave at random (half of them killed, half stopped as a player is closed) and an FFmpeg client
// comes about once a minute, for an hour by default. Every 10 s it samples doccam's resident
// memory, open descriptors, threads and the allocator's counters, prints them, then the trend;
// it fails (exit 1) when anything grew once the viewers had left. See README.md.
#include "soak.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: soak [--seconds N] [--viewers N] [--sample N] [--seed N] [--root DIR] [--bin DIR]\n"
    "\n"
    "Runs doccam on a scratch simulated board while viewers join and leave at random and an FFmpeg\n"
    "client comes now and then; samples doccam's memory, descriptors, threads and allocator counters\n"
    "and fails (exit 1) when any of them grew once the viewers had left, or threads are fewer.\n"
    "\n"
    "  --seconds N  how long the viewers come and go (3600)\n"
    "  --viewers N  viewer slots (8)\n"
    "  --sample N   seconds between samples (10)\n"
    "  --seed N     the viewers' random schedule (1)\n"
    "  --root DIR   the board root (a new temporary directory, removed after a run that passed)\n"
    "  --bin DIR    the build holding doccam and tools/boardsim/boardsim (this program's build)\n"
    "  --help       this text\n"
    "\n"
    "A signal that ends the soak ends doccam, the board and the viewers with it.\n";

volatile std::sig_atomic_t g_nSignal = 0;

int usage_error(const std::string& szWhat) {
    std::fprintf(stderr, "soak: %s\n%s", szWhat.c_str(), kUsage);
    return 2;
}

// A whole decimal number of at least nMin.
bool parse_number(const char* sz, long nMin, long& nOut) {
    char* pEnd = nullptr;
    errno = 0;
    const long n = std::strtol(sz, &pEnd, 10);
    if (errno != 0 || pEnd == sz || *pEnd != '\0' || n < nMin || n > 1000000000L) return false;
    nOut = n;
    return true;
}

// Every signal that would end the process by default, except the ones a fault of its own raises
// (its children die with it then all the same): the run stops, takes everything it started
// down, and the process then ends by that signal. One ignored when the soak started (nohup, a
// background job) stays ignored.
void on_stop_signals() {
    static const int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM, SIGUSR1,
                                   SIGUSR2, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR};
    struct sigaction sa {};
    sa.sa_handler = [](int nSignal) {
        if (g_nSignal == 0) g_nSignal = nSignal;
        soak_request_stop();
    };
    sigemptyset(&sa.sa_mask);
    for (int nSignal : kSignals) {
        struct sigaction old {};
        if (sigaction(nSignal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(nSignal, &sa, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    SoakConfig cfg;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    cfg.szBinDir = self.parent_path().parent_path().parent_path().string();  // <build>/tools/soak/soak
    std::string szRoot;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const bool bNumber = k == "--seconds" || k == "--viewers" || k == "--sample" || k == "--seed";
        if (!bNumber && k != "--root" && k != "--bin") return usage_error("unknown option " + k);
        if (i + 1 >= argc) return usage_error(k + " wants a value");
        const char* v = argv[++i];
        long n = 0;
        if (bNumber && !parse_number(v, k == "--seed" ? 0 : 1, n))
            return usage_error(k + " wants a whole number" + (k == "--seed" ? "" : " above 0") + ", not " + v);
        if (k == "--seconds") cfg.nSeconds = static_cast<int>(n);
        else if (k == "--viewers") cfg.nViewers = static_cast<int>(n);
        else if (k == "--sample") cfg.nSampleSec = static_cast<int>(n);
        else if (k == "--seed") cfg.nSeed = static_cast<unsigned>(n);
        else if (k == "--root") szRoot = v;
        else cfg.szBinDir = v;
    }
    on_stop_signals();
    bool bTemp = false;
    if (szRoot.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "doccam-soak-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return 2;
        szRoot = tmpl;
        bTemp = true;
    }
    cfg.szRoot = std::filesystem::absolute(szRoot).string();
    const unsigned h = static_cast<unsigned>(::getpid());
    cfg.szAddress = "127.44." + std::to_string((h >> 8) % 250 + 1) + "." + std::to_string(h % 250 + 2);
    std::printf("soak: doccam from %s on %s (%s), %d s, %d viewers\n", cfg.szBinDir.c_str(), cfg.szRoot.c_str(),
                cfg.szAddress.c_str(), cfg.nSeconds, cfg.nViewers);
    std::fflush(stdout);
    const SoakResult r = soak_run(cfg);
    if (g_nSignal != 0) {
        std::printf("soak: stopped by signal %d; doccam, the board and the viewers are gone\n",
                    static_cast<int>(g_nSignal));
        std::fflush(stdout);
        std::signal(g_nSignal, SIG_DFL);
        std::raise(g_nSignal);
        return 128 + g_nSignal;
    }
    if (!r.szError.empty())
        std::printf("soak: %s (console: %s/var/log/soak-console.log)\n", r.szError.c_str(), cfg.szRoot.c_str());
    const bool bOk = r.szError.empty() && r.growth.empty();
    std::printf("soak: %s\n", bOk ? "no growth" : "FAILED");
    if (bTemp && bOk) std::filesystem::remove_all(cfg.szRoot, ec);
    return bOk ? 0 : 1;
}
