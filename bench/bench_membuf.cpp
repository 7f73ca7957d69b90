// Ring reservation and copy throughput beside plain memcpy bandwidth in the same run, for frame
// sizes from a small P frame to a large key frame.
#include "membuf_internal.h"
#include "msgq.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

struct Bench {
    std::unique_ptr<unsigned char, FreeDeleter> pRing{static_cast<unsigned char*>(std::aligned_alloc(64, MEMBUF_RING_SIZE))};
    std::vector<unsigned char> src = std::vector<unsigned char>(4 << 20, 0x5A);
    MembufCtx ctx{};
    Bench() {
        static const int token = 0;
        ctx.pQMuxerFrames = msgq_create(&token);
        std::memset(pRing.get(), 0, MEMBUF_RING_SIZE);
    }
    ~Bench() { msgq_delete(ctx.pQMuxerFrames); }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_memcpy(benchmark::State& state) {
    Bench& b = bench();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::size_t off = 0;
    for (auto _ : state) {
        if (off + n > MEMBUF_RING_SIZE) off = 0;
        std::memcpy(b.pRing.get() + off, b.src.data(), n);
        benchmark::ClobberMemory();
        off += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Reservation and copy, the descriptor given back at once (the distributor's part excluded).
void BM_ring_reserve_copy(benchmark::State& state) {
    Bench& b = bench();
    membuf_ring_init(&b.ctx, b.pRing.get(), MEMBUF_RING_SIZE, 0, MEMBUF_BYTES_LIMIT);
    const MembufItem item{MEMBUF_TYPE_VIDEO, 0, static_cast<std::int32_t>(state.range(0)), 0, b.src.data(), 0};
    for (auto _ : state) {
        MembufDesc* d = nullptr;
        if (membuf_try_reserve(item, &d) != MEMBUF_RESERVED) {
            state.SkipWithError("ring did not reserve");
            break;
        }
        membuf_release_desc(d, 0, MEMBUF_USER_MUXER);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The live road's ring side: reserve, copy, post to the distributor's queue; the queue is
// drained and the descriptors released in batches of 64, as the distributor would.
void BM_ring_reserve_post(benchmark::State& state) {
    Bench& b = bench();
    membuf_ring_init(&b.ctx, b.pRing.get(), MEMBUF_RING_SIZE, 0, MEMBUF_BYTES_LIMIT);
    const MembufItem item{MEMBUF_TYPE_VIDEO, 0, static_cast<std::int32_t>(state.range(0)), 0, b.src.data(), 0};
    int nPending = 0;
    auto drain = [&] {
        for (; nPending > 0; --nPending) {
            void* p = nullptr;
            msgq_get(b.ctx.pQMuxerFrames, &p);
            membuf_release_desc(static_cast<MembufDesc*>(p), 0, MEMBUF_USER_MUXER);
        }
    };
    for (auto _ : state) {
        MembufDesc* d = nullptr;
        int r = membuf_try_reserve(item, &d);
        if (r != MEMBUF_RESERVED) {
            drain();
            r = membuf_try_reserve(item, &d);
        }
        if (r != MEMBUF_RESERVED || membuf_post_desc(d) != 0) {
            state.SkipWithError("ring did not reserve");
            break;
        }
        if (++nPending == 64) drain();
    }
    drain();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ring_reserve_copy)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ring_reserve_post)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
