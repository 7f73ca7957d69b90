// SysLink's shared regions as the host sees them: memory that the host and the co-processor
// share, carved by a heap per region. On a PC region 0 is one block of the simulated contiguous
// memory (so its bytes have physical addresses the co-processor and DMA checks know); the other
// regions have no heap.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t SHARED_REGION0_SIZE = 8u << 20;

// A region's position-independent address: its id in the top 4 bits, the offset below.
using SharedRegion_SRPtr = std::uint32_t;
inline constexpr SharedRegion_SRPtr SHARED_REGION_INVALID_SRPTR = 0xFFFFFFFFu;

struct SharedRegionHeap;
using IHeap_Handle = SharedRegionHeap*;

// The heap of a region, NULL when the region has none.
IHeap_Handle SharedRegion_getHeap(std::uint16_t nId);
// nSize bytes aligned to nAlign (a power of two; 0 means 8) from the heap, zeroed; NULL when the
// heap has no room. pEb (an error block) is not used.
void* Memory_alloc(IHeap_Handle hHeap, std::size_t nSize, std::size_t nAlign, void* pEb);
// The shared-region pointer of an address inside region nId, SHARED_REGION_INVALID_SRPTR when it
// lies outside.
SharedRegion_SRPtr SharedRegion_getSRPtr(const void* pAddr, std::uint16_t nId);
// The physical address that the co-processor uses for an address inside a region, 0 outside.
std::uint32_t SharedRegion_getPhys(const void* pAddr);
