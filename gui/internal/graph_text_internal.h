// Text: FreeType text as the widgets use it, the bitmap font drawn off-screen, and the two text
// widgets; the toolkit's own.
#pragma once

#include "graph_text.h"
#include "graph_types.h"

#include <cstdint>

// FreeType text. The font record holds a face; nothing in the running system opens one.
GraphFont* graph_font_open(const char* szPath);
void graph_font_close(GraphFont* pFont);
// White text ORed into the target (stride in bytes) with the baseline at (x, y).
int graph_ft_draw_text(GraphFont* pFont, const char* szText, int nSize, int x, int y, HBuf* pTarget, int nStride);
int graph_ft_draw_text_color(GraphFont* pFont, const char* szText, int nSize, std::uint32_t nRgb, int x, int y,
                             HBuf* pTarget, int nStride);
// 0, or -1 after a glyph failure (the sizes so far are still stored).
int graph_ft_measure_text(GraphFont* pFont, const char* szText, int nSize, int* pWidth, int* pHeight);

// The built-in 11 x 24 bitmap font, drawn into the off-screen buffer (0xFFFF ink on 0x0000).
int graph_bitmap_text_draw(const char* szText, int x, int y);
int graph_bitmap_text_sample();

// The text widgets' handlers (types 0 and 1).
int graph_txt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
void graph_txt_init(GraphContext* pCtx, GraphWidget* pWidget);
void graph_txt_release(GraphWidget* pWidget);
int graph_fttxt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
