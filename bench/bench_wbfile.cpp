// Write-behind file output against plain write() of the same data in the same run: a 32 MiB
// recording written in the media library's pieces (its I/O buffer is as large as a write-behind
// buffer, 512 KiB, and smaller pieces are measured too). Each iteration opens, writes and closes
// one file under a scratch board root. Counters: bytes per second of the whole file (close
// included, so every byte is on its way to the disk) and writer_ms, the time the writing thread
// spent in its writes before the close: the cost a recording thread pays.
#include "board.h"
#include "wbfile_internal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileBytes = std::size_t{32} << 20;

struct Scratch {
    std::string root;
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kFileBytes);
    Scratch() {
        root = (std::filesystem::temp_directory_path() / "bench-wbfile-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) std::abort();
        std::filesystem::create_directories(root + "/mnt");
        plat_set_root(root);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
        wbfile_start(0x80000, 16, 1);
    }
    ~Scratch() {
        wbfile_stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void BM_write_behind(benchmark::State& state) {
    Scratch& s = scratch();
    const auto nPiece = static_cast<int>(state.range(0));
    double writerMs = 0;
    for (auto _ : state) {
        WbUrl h{};
        if (wbfile_open(&h, "/mnt/bench.bin", 2) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        const auto t0 = Clock::now();
        for (std::size_t off = 0; off < kFileBytes; off += static_cast<std::size_t>(nPiece))
            wbfile_write(&h, s.data.data() + off, nPiece);
        writerMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (wbfile_close(&h) != 0) state.SkipWithError("close reported an error");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["writer_ms"] = writerMs / static_cast<double>(state.iterations());
}

void BM_plain_write(benchmark::State& state) {
    Scratch& s = scratch();
    const auto nPiece = static_cast<std::size_t>(state.range(0));
    const std::string path = plat_path("/mnt/bench.bin");
    double writerMs = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        const auto t0 = Clock::now();
        for (std::size_t off = 0; off < kFileBytes; off += nPiece)
            if (::write(fd, s.data.data() + off, nPiece) != static_cast<ssize_t>(nPiece)) state.SkipWithError("short write");
        writerMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["writer_ms"] = writerMs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_write_behind)->Arg(32768)->Arg(0x80000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_write)->Arg(32768)->Arg(0x80000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
