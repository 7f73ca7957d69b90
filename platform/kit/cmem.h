// Contiguous memory as the video kit hands it out: every block has a 32-bit physical address
// that the co-processor and the DMA use. On a PC the physical addresses are made up (they lie
// in 0x80000000..0xFFFFFFFF and never equal a host pointer), so a missing or wrong address
// translation shows up as a failed copy instead of silently working.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CMEM_HEAP = 0;           // nType
inline constexpr int CMEM_POOL = 1;
inline constexpr int CMEM_NONCACHED = 0;      // nFlags
inline constexpr int CMEM_CACHED = 1;

struct CMEM_AllocParams {
    int nType = CMEM_HEAP;
    int nFlags = CMEM_NONCACHED;
    std::size_t nAlignment = 32;   // a power of two; 0 means 32
};

// Sets up the contiguous memory (idempotent): 0.
int CMEM_init();
// The block is zeroed. NULL when the size is 0 or the physical range is exhausted.
void* CMEM_alloc(std::size_t nSize, const CMEM_AllocParams* pPrm);
// Physical address of any byte inside a block; 0 (and a counted error) for other addresses.
std::uint32_t CMEM_getPhys(const void* pVirt);
// 0, or -1 (and a counted error) for an address that is no block.
int CMEM_free(void* pVirt, const CMEM_AllocParams* pPrm);
