// Image slots and full-screen backgrounds of the graph context.
#pragma once

#include "graph_types.h"

// Image slots: -1 / NULL / 0 for a missing context or a slot at or beyond the count.
int graph_add_image_slot(GraphContext* pCtx, const char* szPath);
int graph_reload_image_slot(GraphContext* pCtx, int nSlot, const char* szPath);  // 0 reloaded, -1 not
std::uint16_t* graph_get_slot_pixels(GraphContext* pCtx, int nSlot);
int graph_get_slot_width(GraphContext* pCtx, int nSlot);
int graph_get_slot_height(GraphContext* pCtx, int nSlot);
int graph_get_slot_size(GraphContext* pCtx, int nSlot);

// Full-screen backgrounds: a new block of GRAPH_SCRATCH_SIZE bytes holding the picture at
// 720 x 480 (free with oballoc_free), or NULL. Reloading accepts only 720 x 480 images: 0 or -1.
std::uint16_t* graph_load_background(GraphContext* pCtx, const char* szPath);
int graph_reload_background(GraphContext* pCtx, std::uint16_t* pCopy, const char* szPath);
