// The mark's writer, which only the simulated camera and the clip player draw with.
#pragma once

#include "frame_mark.h"

#include <cstdint>

// Draws the low 24 bits of nFrame into a 4:2:0 picture (full-range luma, neutral chroma under
// the mark). A picture narrower or lower than the mark is left alone.
void frame_mark_draw(std::uint8_t* pY, int nStrideY, std::uint8_t* pU, std::uint8_t* pV, int nStrideC, int nWidth,
                     int nHeight, std::uint32_t nFrame);
