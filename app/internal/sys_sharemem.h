// Memory of the co-processor's shared regions: allocations from a region's heap with the three
// addresses each party needs, and the on-screen display's two frame buffers in region 0.
#pragma once

#include "shared_region.h"

#include <cstddef>
#include <cstdint>

struct ShareMemBuf {
    std::uint32_t nPhysAddr;       // translated: the address the co-processor uses
    void* pVirtAddr;               // the host's address
    SharedRegion_SRPtr nSrPtr;     // the region-relative pointer handed between cores
};

inline constexpr std::uint16_t OSD_REGION = 0;
inline constexpr std::size_t OSD_BUF_ALIGN = 128;
inline constexpr int OSD_BUF_COUNT = 2;

// nSize bytes aligned to nAlign from the heap of region nRegion: 0 with pOut filled, or -1 (a
// region without a heap also prints the assertion line).
int sharemem_alloc(std::uint16_t nRegion, std::size_t nSize, std::size_t nAlign, ShareMemBuf* pOut);
// The display's two buffers of n x 15360 + 30720 bytes (n = 36 lines: 583 680 bytes) from region
// 0: 0, or -1 after the assertion line for the buffer that failed.
int osd_prepare();
// Buffer 0 or 1 as osd_prepare left it (zeroed until then); NULL for another index.
const ShareMemBuf* osd_get_buffer(int nIndex);
std::size_t osd_buffer_size();
