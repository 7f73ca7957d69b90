// Icons: the caches of image slots the icon widgets draw from, the source that turns a GUI PNG
// id into an image slot, and the icon widgets; the toolkit's own.
#pragma once

#include "graph_icon.h"
#include "graph_types.h"

#include <span>

// The GUI's image table registers how a PNG id becomes an image slot (-1: not loadable). Until
// one is registered every icon is missing and icon widgets draw nothing.
using GraphPngSource = int (*)(GraphContext* pCtx, int nPngId);
void graph_set_png_source(GraphPngSource pfnSource);
int graph_get_png(GraphContext* pCtx, int nPngId);

// Copies the rows of an image slot (nWidth pixels of each, at most the slot's width) to (x, y)
// of the target, or of the off-screen buffer in that mode. Nothing for a slot not loaded.
int graph_show_dynpng_icon(GraphContext* pCtx, HBuf* pTarget, int x, int y, int nSlot, int nWidth);

// The icon caches, filled on first use; each loader asks the source for the ids of its sets
// that are not loaded yet.
void graph_load_list_icons(GraphContext* pCtx);      // list row, GPS mark, overlays, lower time frames
void graph_load_char_icons(GraphContext* pCtx);      // the four character sets
void graph_load_datetime_icons(GraphContext* pCtx);  // the date and time set
void graph_load_frame_icons(GraphContext* pCtx);     // the upper time frames
void graph_load_digit_icons(GraphContext* pCtx);     // counter digits and the three digit sets
void graph_load_all_icons(GraphContext* pCtx);
// Forgets every cached slot (a new context, a test).
void graph_reset_icon_caches();

// The character-icon index of a character: '0'..'9' 0..9, '.' 10, '/' 11, ':' 12, '@' 13,
// 'E' 14, 'M' 15, 'N' 16, 'O' 17, 'S' 18, 'V' 19, 'W' 20, any other 21.
int graph_icon_char_index(char c);

// Every id graph_icon_picture draws.
std::span<const int> graph_icon_ids();

// The icon widgets' handlers.
int graph_filename_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_gps_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_icon_digits_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_icon_string_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_edit_digits_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_digits2_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_counter_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_time_txt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_dynpng_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
