// What the GPIO stand-in costs the board code on a scratch board root: one key sample (export,
// direction, value read, as the key thread does twice every 20 ms), one output write (as the
// watchdog line's blink does), and the export alone. The key thread's share of one core is the
// sample's CPU time times 100 samples a second.
#include "board.h"
#include "gpio.h"
#include "key_detect.h"
#include "plat_gpio.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct ScratchRoot {
    std::string szRoot;
    ScratchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "doccam-bench-gpio-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) szRoot = tmpl;
        plat_set_root(szRoot);
        plat_make_dirs("/sys/class/gpio");
        plat_write_file("/sys/class/gpio/export", "");
        plat_write_file("/sys/class/gpio/gpio28/value", "1");
    }
    ~ScratchRoot() {
        std::error_code ec;
        if (!szRoot.empty()) std::filesystem::remove_all(szRoot, ec);
    }
};

ScratchRoot& root() {
    static ScratchRoot r;
    return r;
}

void BM_key_sample(benchmark::State& state) {
    root();
    for (auto _ : state) benchmark::DoNotOptimize(key_detect_sample(KEY_GPIO_WPS));
    if (key_detect_get_error() != 0) state.SkipWithError("the key line could not be read");
}

void BM_output_write(benchmark::State& state) {
    root();
    int nLevel = 0;
    for (auto _ : state) gpio_write(52, nLevel ^= 1);
}

void BM_export(benchmark::State& state) {
    root();
    for (auto _ : state) benchmark::DoNotOptimize(plat_gpio_export(KEY_GPIO_WPS));
}

}  // namespace

BENCHMARK(BM_key_sample);
BENCHMARK(BM_output_write);
BENCHMARK(BM_export);
