// Pixels: colour conversion, rectangles of 16-bit pixels and clipped copies on a target buffer,
// and the off-screen buffer; the toolkit's own.
#pragma once

#include "graph_pixels.h"
#include "graph_types.h"

// Colour conversion of 0xRRGGBB: type 1 RGB565, type 0 the YUV 4:2:2 word (Y high byte, V for
// an odd pixel, U for an even one, low byte), type 2 the 2-bit value; -1 for any other type.
int graph_rgb_to_pixel(int nType, std::uint32_t nRgb, int bOdd);
void graph_init_color_tables();

// Rectangles of 16-bit pixels (stride in bytes), clipped to the target.
void graph_fill_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, std::uint16_t nValue0,
                     std::uint16_t nValue1, int nStride);
void graph_clear_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, int nStride);

// False for a missing buffer or data, or a stride that is not a positive even byte count.
bool graph_surface(HBuf* pTarget, int nStride, GraphSurface& s);
// The columns x0..x1-1 and rows y0..y1-1 of a surface that a w x h rectangle at (x, y) covers
// (none when x0 >= x1 or y0 >= y1). Any int coordinates and sizes, near their limits too.
struct GraphClip {
    int x0, y0, x1, y1;
};
GraphClip graph_clip(const GraphSurface& s, int x, int y, int w, int h);
// Copies a w x h block (nSrcStridePx pixels a row) to (x, y), clipped; with bSkipZero only the
// non-zero pixels.
void graph_surface_copy(const GraphSurface& dst, int x, int y, const std::uint16_t* pSrc, int w, int h,
                        int nSrcStridePx, bool bSkipZero = false);
void graph_surface_fill(const GraphSurface& dst, int x, int y, int w, int h, std::uint16_t nValue);

GraphOffscreen& graph_offscreen();
void graph_set_offscreen_buffer(HBuf* pBuffer, int nStride);
void graph_set_offscreen_mode(int bOn);
int graph_get_offscreen_mode();
