// The display standards' sizes, as the co-processor scales its picture to them.
#pragma once

#include "link.h"

#include <cstdint>

// Output size of a display standard; false (and 1920 x 1080) for an unknown standard.
bool Vsys_getStdSize(std::uint32_t nStd, std::uint32_t* pWidth, std::uint32_t* pHeight);
