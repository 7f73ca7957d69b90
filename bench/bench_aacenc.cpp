// One AAC-LC frame from 1024 samples of 16 kHz mono: the capture thread has 64 ms of sound per
// frame, the encoder should take a small part of it. "x_realtime": seconds of sound encoded per
// second of encoding.
#include "aac_enc.h"
#include "oballoc.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

void BM_aacenc_frame_16k_mono(benchmark::State& state) {
    oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK);
    const AacEncParams prm{16000, 1, 32000};
    AacEnc* h = aacenc_open(&prm);
    if (h == nullptr) {
        state.SkipWithError("no encoder");
        return;
    }
    std::vector<std::int16_t> pcm(1024);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
    std::vector<std::uint8_t> out(2048);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), 2048, out.data(), 2048};
        aacenc_encode(h, &io);
        benchmark::DoNotOptimize(io.nOutLen);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t0;
    aacenc_close(h);
    constexpr double kFrameSeconds = 1024.0 / 16000.0;
    if (state.iterations() > 0 && elapsed.count() > 0)
        state.counters["x_realtime"] = static_cast<double>(state.iterations()) * kFrameSeconds / elapsed.count();
}
BENCHMARK(BM_aacenc_frame_16k_mono);

} // namespace
