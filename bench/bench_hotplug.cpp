// Hot-plug recovery of the running system: from the camera head losing its power (the USB port
// power file going to 0, as when it is pulled out) to the first video RTP packet reaching a viewer
// that stayed connected, once the system has handed the port over, powered it again and the
// camera has enumerated (500 ms, the simulated camera's default) and streams.
//
// One process brings the system up on a scratch board root as doccam's main does after its shell
// steps, with a main loop thread at the real cadence (its services, then one second of sleep).
// Counters: median_s and max_s of the recovery over BENCH_HOTPLUG_PULLS pulls (default 10).
#include "boot_net.h"
#include "bench_board.h"
#include "board.h"
#include "process.h"
#include "rtsp_server.h"
#include "rtsp_viewer.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_chain.h"
#include "sys_context.h"
#include "sys_mainloop.h"
#include "usb_port.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtspview::Clock;

std::string g_szRoot;  // removed by main, which leaves without running destructors

int pulls() {
    const char* s = std::getenv("BENCH_HOTPLUG_PULLS");
    return std::clamp(s != nullptr ? std::atoi(s) : 10, 1, 1000);
}

void BM_HotPlugRecovery(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-hotplug-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr || !bench_boardsim_init(tmpl)) {
        state.SkipWithError("no board root (set DOCCAM_BIN_DIR to the build directory)");
        for (auto _ : state) {
        }
        return;
    }
    g_szRoot = tmpl;
    const auto h = static_cast<std::uint32_t>(getpid());
    const std::string szAddr = "127.67." + std::to_string((h >> 8) % 250 + 1) + "." + std::to_string(h % 250 + 2);
    std::ofstream(tmpl + "/etc/board.conf", std::ios::app) << "net.address = " << szAddr << "\n";
    plat_set_root(tmpl);
    sys_usb_power_off();
    pthread_mutex_init(&codecMutex, nullptr);
    sys_init_process();
    sys_boot_settings();
    sys_init_context();
    sys_start_chain();
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    std::thread([] {
        for (;;) {
            sys_usb_check_power();
            sys_usb_handle_event();
            std::this_thread::sleep_for(1s);
            sys_hdmi_hotplug(sys_hdmi_is_connected());
            sys_adapt_bitrate(rtsp_get_client_count());
        }
    }).detach();

    rtspview::Viewer viewer;
    if (!viewer.open(szAddr) || !viewer.wait_video(30s)) {
        state.SkipWithError("no video before the first pull");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<double> recovery;
    for (auto _ : state) {
        for (int i = 0; i < pulls(); ++i) {
            const auto t0 = Clock::now();
            plat_write_file(PLAT_USB_POWER_FILE, "0\n");
            viewer.drain_until_quiet(300ms, 10s);
            if (!viewer.wait_video(60s)) {
                state.SkipWithError(("no video after pull " + std::to_string(i)).c_str());
                break;
            }
            const double f = std::chrono::duration<double>(Clock::now() - t0).count();
            recovery.push_back(f);
            state.SetIterationTime(f);
        }
    }
    if (recovery.empty()) return;
    std::sort(recovery.begin(), recovery.end());
    state.counters["pulls"] = static_cast<double>(recovery.size());
    state.counters["median_s"] = recovery[recovery.size() / 2];
    state.counters["max_s"] = recovery.back();
    state.counters["min_s"] = recovery.front();
    std::printf("hot-plug recovery over %zu pulls (main loop every second): min %.2f s, median %.2f s, max %.2f s\n",
                recovery.size(), recovery.front(), recovery[recovery.size() / 2], recovery.back());
    std::fflush(stdout);
}
BENCHMARK(BM_HotPlugRecovery)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main_in_process(argc, argv, g_szRoot); }
