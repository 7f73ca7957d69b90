// soak [--seconds N] [--viewers N] [--sample N] [--seed N] [--root DIR] [--bin DIR]
//
// Runs the real doccam on a scratch simulated board (boardsim) while eight GStreamer viewers join
// and leave at random (half of them killed, half stopped as a player is closed) and an FFmpeg client
// comes about once a minute, for an hour by default. Every 10 s it samples doccam's resident
// memory, open descriptors, threads and the allocator's counters, prints them, then the trend;
// it fails (exit 1) when anything grew once the viewers had left. See README.md.
#include "soak.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    SoakConfig cfg;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    cfg.szBinDir = self.parent_path().parent_path().parent_path().string();  // <build>/tools/soak/soak
    std::string szRoot;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--seconds") cfg.nSeconds = std::atoi(v);
        else if (k == "--viewers") cfg.nViewers = std::atoi(v);
        else if (k == "--sample") cfg.nSampleSec = std::atoi(v);
        else if (k == "--seed") cfg.nSeed = static_cast<unsigned>(std::atoi(v));
        else if (k == "--root") szRoot = v;
        else if (k == "--bin") cfg.szBinDir = v;
        else {
            std::fprintf(stderr,
                         "usage: soak [--seconds N] [--viewers N] [--sample N] [--seed N] [--root DIR] [--bin DIR]\n");
            return 2;
        }
    }
    if (cfg.nSeconds <= 0 || cfg.nViewers <= 0 || cfg.nSampleSec <= 0) return 2;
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
    // A stop ends the run early, its viewers and doccam with it.
    std::signal(SIGINT, [](int) { soak_request_stop(); });
    std::signal(SIGTERM, [](int) { soak_request_stop(); });
    const SoakResult r = soak_run(cfg);
    if (!r.szError.empty())
        std::printf("soak: %s (console: %s/var/log/soak-console.log)\n", r.szError.c_str(), cfg.szRoot.c_str());
    const bool bOk = r.szError.empty() && r.growth.empty();
    std::printf("soak: %s\n", bOk ? "no growth" : "FAILED");
    if (bTemp && bOk) std::filesystem::remove_all(cfg.szRoot, ec);
    return bOk ? 0 : 1;
}
