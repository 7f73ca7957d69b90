// crc32 throughput on 1 MiB buffers beside zlib's crc32 in the same run: the path crc32 takes on
// this machine, the table path (the fallback) and the carry-less-multiply folding path.
// The ratio to zlib is the figure that counts; run with --benchmark_repetitions to see the spread.
#include "crc32.h"
#include "crc32_paths.h"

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

template <std::uint32_t (*Fn)(std::uint32_t, const void*, std::size_t)>
void BM_crc32_path(benchmark::State& state) {
    const auto& b = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Fn(std::uint32_t{0}, static_cast<const void*>(b.data()), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_crc32_zlib(benchmark::State& state) {
    const auto& b = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32(0UL, static_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

} // namespace

BENCHMARK(BM_crc32_path<crc32>)->Name("BM_crc32_ours");
BENCHMARK(BM_crc32_path<crc32_table>)->Name("BM_crc32_table");
BENCHMARK(BM_crc32_path<crc32_clmul>)->Name("BM_crc32_clmul");
BENCHMARK(BM_crc32_zlib);
