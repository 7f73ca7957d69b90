/*
 * Serves shared region 0 as a bump allocator over one block of simulated contiguous memory, taken
 * on the first SharedRegion_getHeap(0). Allocations only move the used mark forward; nothing is
 * freed until sharedregion_reset drops the block. An address inside the block becomes a region
 * pointer or a physical address through its distance from the base.
 */
#include "shared_region.h"

#include "kit_mem.h"
#include "shared_region_state.h"

#include <mutex>

// pBase and nPhys are the block's host and physical starts, nSize its capacity and nUsed the
// offset of the first free byte.
struct SharedRegionHeap {
    std::uint8_t* pBase = nullptr;
    std::uint32_t nPhys = 0;
    std::size_t nSize = 0;
    std::size_t nUsed = 0;
};

namespace {

struct RegionState {
    std::mutex lock;
    SharedRegionHeap heap0;
};

RegionState& regions() {
    static RegionState s;
    return s;
}

bool inside(const SharedRegionHeap& h, const void* pAddr) {
    const auto* p = static_cast<const std::uint8_t*>(pAddr);
    return h.pBase != nullptr && p >= h.pBase && p < h.pBase + h.nSize;
}

}  // namespace

IHeap_Handle SharedRegion_getHeap(std::uint16_t nId) {
    if (nId != 0) return nullptr;
    RegionState& s = regions();
    std::lock_guard g(s.lock);
    if (s.heap0.pBase == nullptr) {
        s.heap0.pBase = kitmem_alloc(SHARED_REGION0_SIZE, 4096, true, &s.heap0.nPhys);
        if (s.heap0.pBase == nullptr) return nullptr;
        s.heap0.nSize = SHARED_REGION0_SIZE;
        s.heap0.nUsed = 0;
    }
    return &s.heap0;
}

void* Memory_alloc(IHeap_Handle hHeap, std::size_t nSize, std::size_t nAlign, void* /*pEb*/) {
    if (hHeap == nullptr || nSize == 0) return nullptr;
    if (nAlign == 0) nAlign = 8;
    if ((nAlign & (nAlign - 1)) != 0) return nullptr;
    std::lock_guard g(regions().lock);
    // Rounds the used mark up to the alignment: nUsed 10 with nAlign 8 gives a start of 16.
    const std::size_t nStart = (hHeap->nUsed + nAlign - 1) & ~(nAlign - 1);
    // The test subtracts instead of adding, so a huge nSize cannot wrap the sum and slip through.
    if (nStart > hHeap->nSize || nSize > hHeap->nSize - nStart) return nullptr;
    hHeap->nUsed = nStart + nSize;
    return hHeap->pBase + nStart;
}

SharedRegion_SRPtr SharedRegion_getSRPtr(const void* pAddr, std::uint16_t nId) {
    RegionState& s = regions();
    std::lock_guard g(s.lock);
    if (nId != 0 || !inside(s.heap0, pAddr)) return SHARED_REGION_INVALID_SRPTR;
    // Region 0 has zero id bits, so its shared-region pointer is just the byte offset from the
    // base.
    return static_cast<SharedRegion_SRPtr>(static_cast<const std::uint8_t*>(pAddr) - s.heap0.pBase);
}

std::uint32_t SharedRegion_getPhys(const void* pAddr) {
    RegionState& s = regions();
    std::lock_guard g(s.lock);
    if (!inside(s.heap0, pAddr)) return 0;
    return s.heap0.nPhys + static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(pAddr) - s.heap0.pBase);
}

void sharedregion_reset() {
    RegionState& s = regions();
    std::lock_guard g(s.lock);
    // The next SharedRegion_getHeap(0) then takes a new block and starts allocating from offset 0.
    s.heap0 = SharedRegionHeap{};
}
