/*
 * Tracks DMA channels in one process-wide table. OSA_dmaInit must find the device node before any
 * channel opens, and open hands out the lowest free of 64 slots. Each copy maps both physical
 * ranges through the contiguous-memory table and moves the bytes with memmove; each failed record
 * is counted as a DMA error.
 */
#include "osa_dma.h"

#include "board.h"
#include "kit_mem.h"

#include <bitset>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

constexpr int kMaxChannels = 64;

struct DmaState {
    std::mutex lock;
    bool bInit = false;
    std::bitset<kMaxChannels> open;
};

DmaState& dma() {
    static DmaState s;
    return s;
}

bool channel_open(const OSA_DmaChHndl* pHndl) {
    // A handle outside 0..63, including the OSA_DMA_CH_NONE value (255) that a failed open leaves,
    // never counts as open.
    if (pHndl == nullptr || pHndl->nChId < 0 || pHndl->nChId >= kMaxChannels) return false;
    DmaState& s = dma();
    std::lock_guard<std::mutex> g(s.lock);
    return s.open.test(static_cast<std::size_t>(pHndl->nChId));
}

}  // namespace

int OSA_dmaInit() {
    struct stat st{};
    if (stat(plat_path("/dev/dev_dma").c_str(), &st) != 0) return -1;
    DmaState& s = dma();
    std::lock_guard<std::mutex> g(s.lock);
    s.bInit = true;
    return 0;
}

int OSA_dmaExit() {
    DmaState& s = dma();
    std::lock_guard<std::mutex> g(s.lock);
    s.bInit = false;
    // Clearing every bit closes all channels at once, so later copies or closes on old handles
    // fail.
    s.open.reset();
    return 0;
}

int OSA_dmaOpen(OSA_DmaChHndl* pHndl, int /*nMode*/, int nMaxTransfers) {
    if (pHndl == nullptr) return -1;
    // The handle is marked unavailable first so that each failure path below leaves it that way.
    pHndl->nChId = OSA_DMA_CH_NONE;
    DmaState& s = dma();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.bInit || nMaxTransfers < 1) return -1;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (!s.open.test(static_cast<std::size_t>(i))) {
            s.open.set(static_cast<std::size_t>(i));
            pHndl->nChId = i;
            return 0;
        }
    }
    return -1;
}

int OSA_dmaClose(OSA_DmaChHndl* pHndl) {
    if (!channel_open(pHndl)) return -1;
    DmaState& s = dma();
    std::lock_guard<std::mutex> g(s.lock);
    s.open.reset(static_cast<std::size_t>(pHndl->nChId));
    pHndl->nChId = OSA_DMA_CH_NONE;
    return 0;
}

int OSA_dmaCopy1D(OSA_DmaChHndl* pHndl, const OSA_DmaCopy1D* pCopy, std::uint32_t nCount) {
    if (!channel_open(pHndl) || pCopy == nullptr) {
        kitmem_count_dma_error();
        return -1;
    }
    int rc = 0;
    for (std::uint32_t i = 0; i < nCount; ++i) {
        const OSA_DmaCopy1D& c = pCopy[i];
        // Empty records are skipped without an address lookup.
        if (c.nSize == 0) continue;
        std::uint8_t* pSrc = kitmem_phys_to_virt(c.nSrcPhysAddr, c.nSize);
        std::uint8_t* pDst = kitmem_phys_to_virt(c.nDstPhysAddr, c.nSize);
        if (pSrc == nullptr || pDst == nullptr) {
            kitmem_count_dma_error();
            rc = -1;
            // A bad record is counted and skipped, and the rest of the list is still copied; the
            // call then returns -1.
            continue;
        }
        // memmove keeps overlapping source and destination ranges correct.
        std::memmove(pDst, pSrc, c.nSize);
    }
    return rc;
}
