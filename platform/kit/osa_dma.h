// The kit's EDMA copies between physical addresses. On a PC a copy is checked: both ranges
// must lie wholly inside contiguous memory (CMEM blocks or link buffers), else nothing is copied
// and the error is counted (kit_get_stats().nDmaErrors).
#pragma once

#include <cstdint>

inline constexpr int OSA_DMA_CH_NONE = 255;   // a channel that is not available

struct OSA_DmaChHndl {
    int nChId = OSA_DMA_CH_NONE;
};

struct OSA_DmaCopy1D {
    std::uint32_t nSrcPhysAddr = 0;
    std::uint32_t nDstPhysAddr = 0;
    std::uint32_t nSize = 0;
};

// 0 when the DMA device node "/dev/dev_dma" exists on the board.
int OSA_dmaInit();
// Ends the DMA use and closes the open channel: 0.
int OSA_dmaExit();
// nMode 0, nMaxTransfers 1 on the board; 0 on success with a channel number in pHndl.
int OSA_dmaOpen(OSA_DmaChHndl* pHndl, int nMode, int nMaxTransfers);
// Frees the channel: 0, or -1 for a channel that is not open.
int OSA_dmaClose(OSA_DmaChHndl* pHndl);
// Copies nCount records; returns when the copies are done. 0, or -1 when any record failed.
int OSA_dmaCopy1D(OSA_DmaChHndl* pHndl, const OSA_DmaCopy1D* pCopy, std::uint32_t nCount);
