// Widgets: the table of the 19 widget types, the widget setters, the picture, buffer and level
// bar handlers and their off-screen variants.
#pragma once

#include "graph_types.h"

#include <cstdint>

// The type table row of a type, or NULL outside 0..18.
const GraphWidgetOps* graph_widget_ops(int nType);

// Setters; each ignores a missing widget.
void graph_set_visible(GraphWidget* pWidget, int bVisible);
void graph_set_focus(GraphWidget* pWidget, int bFocused);
void graph_set_text(GraphWidget* pWidget, const char* szText);
void graph_set_buffer(GraphWidget* pWidget, std::uint16_t* pBuffer);  // types 11 and 13
void graph_set_image_slot(GraphWidget* pWidget, int nSlot);           // type 12
// Type 12 overlay: 3 when bShow is 1 and bFlag set, 2 when bShow is 1 and bFlag clear, else 0.
void graph_set_overlay(GraphWidget* pWidget, int bShow, int bFlag);
// A non-zero overlay becomes 3 with the flag, 2 without.
void graph_switch_overlay(GraphWidget* pWidget, int bFlag);

// The handlers of the picture, buffer, level bar and empty types.
int graph_png_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
void graph_png_release(GraphWidget* pWidget);
int graph_buffer_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
void graph_bgpng_init(GraphContext* pCtx, GraphWidget* pWidget);
void graph_bgpng_release(GraphWidget* pWidget);
int graph_level_bar_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_null_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);

// Off-screen variants: a 32 x 320 level bar and the digit texts drawn with the mode on around
// the call.
int graph_offscreen_level_bar(GraphContext* pCtx, GraphWidget* pWidget);
int graph_offscreen_digits(GraphContext* pCtx, GraphWidget* pWidget);
