// The simulated camera's frame number, drawn into each picture as a row of black and white
// blocks in its top-left corner and read back from any decoded copy of it (after MJPEG, H.264,
// scaling to a range or a size of the same picture...). Layout, left to right, one block per
// symbol: a white and a black guard (they set the reader's threshold), the 24-bit number from
// its top bit down, then its 8-bit check. Blocks are 16 pixels square, on the codecs' 16-pixel grid.
#pragma once

#include <cstdint>

inline constexpr int FRAME_MARK_BLOCK = 16;
inline constexpr int FRAME_MARK_BITS = 24;
inline constexpr int FRAME_MARK_BLOCKS = 2 + FRAME_MARK_BITS + 8;
inline constexpr int FRAME_MARK_WIDTH = FRAME_MARK_BLOCKS * FRAME_MARK_BLOCK;
inline constexpr int FRAME_MARK_HEIGHT = FRAME_MARK_BLOCK;
inline constexpr std::uint32_t FRAME_MARK_MASK = (1u << FRAME_MARK_BITS) - 1;

// The frame number read from a luma (or grey) plane, or -1 when there is no valid mark.
long frame_mark_read(const std::uint8_t* pY, int nStride, int nWidth, int nHeight);
