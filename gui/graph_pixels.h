// Pixels: colour conversion of 0xRRGGBB to the display's RGB565.
#pragma once

#include <cstdint>

// The RGB565 value of 0xRRGGBB through the conversion tables (built on first use); never fails.
std::uint16_t graph_rgb565(std::uint32_t nRgb);
