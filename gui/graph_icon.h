// Icons: the caches of image slots the icon widgets draw from, the source that turns a GUI PNG
// id into an image slot, and the built-in pictures of those ids.
#pragma once

#include "graph_types.h"

#include <cstdint>
#include <span>
#include <vector>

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

// The built-in picture of a GUI PNG id (RGB565, row after row), false for an id it does not
// draw; and every id it draws.
bool graph_icon_picture(int nPngId, std::vector<std::uint16_t>& pixels, int& nWidth, int& nHeight);
std::span<const int> graph_icon_ids();

// The GUI PNG ids of the icons.
inline constexpr int GRAPH_PNG_ROW = 411;
inline constexpr int GRAPH_PNG_ROW_FOCUSED = 412;
inline constexpr int GRAPH_PNG_OVERLAY2 = 413;
inline constexpr int GRAPH_PNG_OVERLAY3 = 414;
inline constexpr int GRAPH_PNG_FRAME_LOW = 415;
inline constexpr int GRAPH_PNG_FRAME_LOW_FOCUSED = 416;
inline constexpr int GRAPH_PNG_GPS = 417;
inline constexpr int GRAPH_PNG_GPS_FOCUSED = 418;
inline constexpr int GRAPH_PNG_FRAME = 2;
inline constexpr int GRAPH_PNG_FRAME_FOCUSED = 3;
inline constexpr int GRAPH_PNG_CHARS = 333;            // 22 normal icons
inline constexpr int GRAPH_PNG_CHARS_HIGHLIGHT = 355;  // 22 highlighted
inline constexpr int GRAPH_PNG_CHARS_PROTECT = 377;    // 22 protected
inline constexpr int GRAPH_PNG_CHARS_PROTECT_HIGHLIGHT = 399;  // 12: '0'..'9', '.', '/'
inline constexpr int GRAPH_PNG_DATETIME = 33;          // 14: '0'..'9', ' ', '+', '-', ':'
inline constexpr int GRAPH_PNG_COUNTER = 105;          // 11: '0'..'9', '/'
inline constexpr int GRAPH_PNG_DIGITS1 = 297;          // 11 of 12: '0'..'9', other
inline constexpr int GRAPH_PNG_DIGITS2 = 309;
inline constexpr int GRAPH_PNG_DIGITS_DEFAULT = 321;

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
