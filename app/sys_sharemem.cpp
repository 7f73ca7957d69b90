/*
 * Allocates buffers from shared-memory regions and keeps the fixed set of OSD buffers.
 * sharemem_alloc takes a block from a region's heap and records its physical, virtual and
 * shared-region addresses in a ShareMemBuf. osd_prepare fills every OSD slot this way, all with
 * the same size, and osd_get_buffer hands out a slot by index.
 */
#include "sys_sharemem.h"

#include "process.h"

#include <array>

namespace {

constexpr std::size_t kOsdBytesPerLine = 15360;
constexpr std::size_t kOsdBytesExtra = 30720;

struct OsdState {
    std::uint16_t nLines = 36;  // nothing changes it
    std::array<ShareMemBuf, OSD_BUF_COUNT> aBuf{};
};
OsdState g_osd;

}  // namespace

int sharemem_alloc(std::uint16_t nRegion, std::size_t nSize, std::size_t nAlign, ShareMemBuf* pOut) {
    if (pOut == nullptr) return -1;
    const IHeap_Handle hHeap = SharedRegion_getHeap(nRegion);
    if (hHeap == nullptr) {
        sys_print_assert("inits", "sharemem_alloc", 391);
        return -1;
    }
    void* p = Memory_alloc(hHeap, nSize, nAlign, nullptr);
    if (p == nullptr) return -1;
    pOut->nPhysAddr = SharedRegion_getPhys(p);
    pOut->pVirtAddr = p;
    pOut->nSrPtr = SharedRegion_getSRPtr(p, nRegion);
    return 0;
}

// With 36 lines each OSD buffer is 36 × 15360 + 30720 = 583680 bytes.
std::size_t osd_buffer_size() { return g_osd.nLines * kOsdBytesPerLine + kOsdBytesExtra; }

int osd_prepare() {
    for (ShareMemBuf& buf : g_osd.aBuf) {
        // Stops at the first failed slot; slots filled before it keep their memory.
        if (sharemem_alloc(OSD_REGION, osd_buffer_size(), OSD_BUF_ALIGN, &buf) != 0) {
            sys_print_assert("inits", "osd_prepare", 429);
            return -1;
        }
    }
    return 0;
}

const ShareMemBuf* osd_get_buffer(int nIndex) {
    if (nIndex < 0 || nIndex >= OSD_BUF_COUNT) return nullptr;
    return &g_osd.aBuf[static_cast<std::size_t>(nIndex)];
}
