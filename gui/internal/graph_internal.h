// What the toolkit's files share: the view of a target buffer as a clipped pixel surface, the
// drawing target of the last window draw and the off-screen buffer.
#pragma once

#include "graph.h"

#include <cstdint>

// A target seen as rows of 16-bit pixels; everything written through it is clipped to it.
struct GraphSurface {
    std::uint16_t* pPixels;
    int nWidth;      // pixels of a row that may be written (stride / 2)
    int nHeight;     // rows the buffer holds
    int nStridePx;
};

// False for a missing buffer or data, or a stride that is not a positive even byte count.
bool graph_surface(HBuf* pTarget, int nStride, GraphSurface& s);
// Copies a w x h block (nSrcStridePx pixels a row) to (x, y), clipped; with bSkipZero only the
// non-zero pixels.
void graph_surface_copy(const GraphSurface& dst, int x, int y, const std::uint16_t* pSrc, int w, int h,
                        int nSrcStridePx, bool bSkipZero = false);
void graph_surface_fill(const GraphSurface& dst, int x, int y, int w, int h, std::uint16_t nValue);

struct GraphOffscreen {
    HBuf* pBuffer;
    int nStride;
    int bMode;
};
GraphOffscreen& graph_offscreen();

// The RGB565 value of 0xRRGGBB through the conversion tables.
std::uint16_t graph_rgb565(std::uint32_t nRgb);
