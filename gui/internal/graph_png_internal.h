// PNG files (board paths) decoded to 8-bit RGB planes, and PNG files written to a board path;
// the toolkit's own.
#pragma once

#include "graph_png.h"
#include "graph_types.h"

#include <cstdint>
#include <span>

// The most rows an image may have: the scratch buffer's rows at the frame's stride (960).
inline constexpr int GRAPH_PNG_MAX_ROWS = GRAPH_SCRATCH_SIZE / GRAPH_STRIDE;

// PNG files (board paths) decoded to 8-bit RGB planes. Images whose RGB565 form would not fit
// the scratch buffer, or with more than GRAPH_PNG_MAX_ROWS rows, are refused.
GraphPng* graph_load_png(const char* szPath);
GraphPng* graph_load_png_from_memory(std::span<const std::uint8_t> bytes);
// Converts the image to RGB565 at (x, y) of the target (stride in bytes), clipped to the
// target: its width is stride / 2 pixels, its height the rows its size holds.
void graph_blit_png(const GraphPng* pPng, int x, int y, HBuf* pTarget, int nStride);
void graph_free_png(GraphPng* pPng);

// graph_encode_png's file written to a board path: 0, or -1.
int graph_write_png(const char* szBoardPath, const std::uint16_t* pPixels, int nWidth, int nHeight, int nStride);
