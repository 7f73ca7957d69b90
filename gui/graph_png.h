// RGB565 pixels written as PNG for a person to look at.
#pragma once

#include <cstdint>
#include <vector>

// A PNG file of nWidth x nHeight RGB565 pixels (stride in bytes): the file's bytes; empty for
// no pixels, a size below 1, a stride shorter than a row, or a libpng error.
std::vector<std::uint8_t> graph_encode_png(const std::uint16_t* pPixels, int nWidth, int nHeight, int nStride);
