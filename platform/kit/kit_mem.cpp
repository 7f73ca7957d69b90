/*
 * Simulates the board's contiguous memory. Each allocation gets host storage plus a made-up
 * physical address, found by a first-fit search of [kPhysBase, kPhysEnd) that leaves a gap after
 * every block. Two maps under one mutex index the same blocks: byPhys owns the storage and is
 * keyed by physical start, and byVirt maps the aligned host start back to it. Translation in
 * either direction is therefore one ordered-map search plus a range check. The error counters are
 * atomics and live outside the lock.
 */
#include "kit_mem.h"

#include "kit.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr std::uint64_t kPhysBase = 0x80000000u;
constexpr std::uint64_t kPhysEnd = 0xFFFFF000u;
constexpr std::uint64_t kPhysGap = 0x1000;

// pStorage holds nSize plus the alignment in bytes; pVirt is the aligned start inside it that
// callers receive, and nSize is the size they asked for, not the storage size.
struct Block {
    std::unique_ptr<std::uint8_t[]> pStorage;
    std::uint8_t* pVirt = nullptr;
    std::size_t nSize = 0;
};

struct MemState {
    std::mutex lock;
    std::map<std::uint32_t, Block> byPhys;          // physical start -> block
    std::map<std::uintptr_t, std::uint32_t> byVirt; // virtual start -> physical start
    // Atomic so the count and read functions below work without taking the lock.
    std::atomic<std::uint64_t> nCmemErrors{0};
    std::atomic<std::uint64_t> nDmaErrors{0};
};

MemState& mem() {
    static MemState s;
    return s;
}

// Rounds up to a multiple of a, for any nonzero a; e.g. v = 0x80000005, a = 32 gives 0x80000020.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Block whose virtual range holds p (lock held).
const std::pair<const std::uint32_t, Block>* find_virt(MemState& s, std::uintptr_t p) {
    // upper_bound finds the first block starting after p, so only the block before it can hold p;
    // e.g. a block at host 0x1000 of 0x100 bytes holds 0x10ff but not 0x1100.
    auto it = s.byVirt.upper_bound(p);
    if (it == s.byVirt.begin()) return nullptr;
    --it;
    // Assumes byVirt and byPhys always name the same blocks, which alloc and free keep by updating
    // both together.
    const auto& blk = *s.byPhys.find(it->second);
    if (p >= it->first + blk.second.nSize) return nullptr;
    return &blk;
}

}  // namespace

std::uint8_t* kitmem_alloc(std::size_t nSize, std::size_t nAlign, bool bZero, std::uint32_t* pPhys) {
    // Zero sizes and sizes larger than the whole physical range are refused; an alignment of 0
    // means 32, and others must be a power of two no larger than 1 MiB.
    if (nSize == 0 || nSize > kPhysEnd - kPhysBase) return nullptr;
    if (nAlign == 0) nAlign = 32;
    if ((nAlign & (nAlign - 1)) != 0 || nAlign > 0x100000) return nullptr;
    MemState& s = mem();
    std::lock_guard<std::mutex> g(s.lock);
    // First fit in physical space.
    std::uint64_t cand = align_up(kPhysBase, nAlign);
    for (const auto& [phys, blk] : s.byPhys) {
        // Blocks are visited by physical start. E.g. with one block at 0x80000000 of 0x2000 bytes,
        // the candidate 0x80000000 plus size plus gap passes it, so the candidate moves to
        // align_up(0x80003000, nAlign).
        if (cand + nSize + kPhysGap <= phys) break;
        cand = align_up(std::uint64_t{phys} + blk.nSize + kPhysGap, nAlign);
    }
    // The last candidate, past every block, may still run beyond the end of the range.
    if (cand + nSize > kPhysEnd) return nullptr;
    Block blk;
    // Rounding the host pointer up moves it by at most nAlign - 1 bytes, so the extra nAlign bytes
    // keep nSize bytes inside the storage.
    const std::size_t nTotal = nSize + nAlign;
    blk.pStorage = bZero ? std::make_unique<std::uint8_t[]>(nTotal) : std::make_unique_for_overwrite<std::uint8_t[]>(nTotal);
    const auto raw = reinterpret_cast<std::uintptr_t>(blk.pStorage.get());
    blk.pVirt = reinterpret_cast<std::uint8_t*>(align_up(raw, nAlign));
    blk.nSize = nSize;
    std::uint8_t* pVirt = blk.pVirt;
    const auto nPhys = static_cast<std::uint32_t>(cand);
    // byVirt is keyed by the aligned pointer, and that exact pointer is what kitmem_free needs.
    s.byVirt.emplace(reinterpret_cast<std::uintptr_t>(pVirt), nPhys);
    s.byPhys.emplace(nPhys, std::move(blk));
    if (pPhys != nullptr) *pPhys = nPhys;
    return pVirt;
}

bool kitmem_free(const void* pVirt) {
    MemState& s = mem();
    std::lock_guard<std::mutex> g(s.lock);
    // Only a block's start is found; an interior pointer returns false. Erasing the byPhys entry
    // releases the storage.
    auto it = s.byVirt.find(reinterpret_cast<std::uintptr_t>(pVirt));
    if (it == s.byVirt.end()) return false;
    s.byPhys.erase(it->second);
    s.byVirt.erase(it);
    return true;
}

std::uint32_t kitmem_virt_to_phys(const void* pVirt) {
    MemState& s = mem();
    std::lock_guard<std::mutex> g(s.lock);
    const auto p = reinterpret_cast<std::uintptr_t>(pVirt);
    const auto* blk = find_virt(s, p);
    if (blk == nullptr) return 0;
    // Adds the offset inside the block to its physical start; e.g. pVirt + 0x10 in a block at
    // 0x80003000 gives 0x80003010.
    return static_cast<std::uint32_t>(blk->first + (p - reinterpret_cast<std::uintptr_t>(blk->second.pVirt)));
}

std::uint8_t* kitmem_phys_to_virt(std::uint32_t nPhys, std::size_t nSize) {
    MemState& s = mem();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.byPhys.upper_bound(nPhys);
    if (it == s.byPhys.begin()) return nullptr;
    --it;
    // An address below the first block was refused above; a range that runs past the block's end,
    // into the gap, is refused here.
    const std::uint64_t off = nPhys - it->first;
    if (off + nSize > it->second.nSize) return nullptr;
    return it->second.pVirt + off;
}

void kitmem_reset() {
    MemState& s = mem();
    std::lock_guard<std::mutex> g(s.lock);
    s.byVirt.clear();
    s.byPhys.clear();
    // A reset clears the error counters along with the blocks.
    s.nCmemErrors = 0;
    s.nDmaErrors = 0;
}

void kitmem_count_cmem_error() { ++mem().nCmemErrors; }
void kitmem_count_dma_error() { ++mem().nDmaErrors; }
std::uint64_t kitmem_cmem_errors() { return mem().nCmemErrors; }
std::uint64_t kitmem_dma_errors() { return mem().nDmaErrors; }

std::uint8_t* kit_phys_to_virt(std::uint32_t nPhysAddr, std::size_t nSize) {
    return kitmem_phys_to_virt(nPhysAddr, nSize);
}
