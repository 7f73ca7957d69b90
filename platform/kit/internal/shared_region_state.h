// The shared regions' part of a board reset (kit_reset): region 0's block goes with the rest of
// the contiguous memory, so the heap starts again empty on its next use.
#pragma once

void sharedregion_reset();
