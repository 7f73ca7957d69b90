// crc32 throughput on 1 MiB buffers beside zlib's crc32 in the same run.
#include "crc32.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(1 << 20);
        std::mt19937 rng(42);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        return b;
    }();
    return buf;
}

void BM_crc32_ours(benchmark::State& state) {
    const auto& b = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(crc32(std::uint32_t{0}, static_cast<const void*>(b.data()), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_crc32_zlib(benchmark::State& state) {
    const auto& b = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32(0UL, static_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

} // namespace

BENCHMARK(BM_crc32_ours);
BENCHMARK(BM_crc32_zlib);
