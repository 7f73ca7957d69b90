// Widgets: static records of the screens with a type, a box, a text, flags and an optional key
// handler; the table of the 19 widget types; FreeType and bitmap-font text; key routing.
#pragma once

#include "graph.h"

#include <cstdint>

enum GraphWidgetType : int {
    GRAPH_W_TXT = 0,          // pre-rendered FreeType text
    GRAPH_W_FTTXT = 1,        // FreeType text
    GRAPH_W_FILENAME = 2,     // recording-list row
    GRAPH_W_GPS = 3,          // GPS position
    GRAPH_W_ICON_DIGITS = 4,  // icon digits (first 10 characters)
    GRAPH_W_ICON_STRING = 5,  // icon string
    GRAPH_W_EDIT_DIGITS = 6,  // digits with one highlighted position
    GRAPH_W_DIGITS2 = 7,      // digits from a selectable set
    GRAPH_W_COUNTER = 8,      // page counter "n/m"
    GRAPH_W_TIME_TXT = 9,     // time text
    GRAPH_W_PNG = 10,         // PNG file
    GRAPH_W_BGPNG = 11,       // full-screen background PNG
    GRAPH_W_DYNPNG = 12,      // image slot
    GRAPH_W_BUFFER = 13,      // full-screen buffer
    GRAPH_W_LEVEL_BAR = 14,   // level bar
    GRAPH_W_NULL = 15,
    GRAPH_W_EMPTY16 = 16,
    GRAPH_W_EMPTY17 = 17,
    GRAPH_W_EMPTY18 = 18,
    GRAPH_W_TYPES = 19,
};

inline constexpr std::uint8_t GRAPH_FLAG_VISIBLE = 0x01;
inline constexpr std::uint8_t GRAPH_FLAG_FOCUSED = 0x02;
inline constexpr int GRAPH_DEFAULT_FONT_SIZE = 27;
inline constexpr int GRAPH_ALIGN_CENTRE = 1;

using GraphKeyHandler = int (*)(GraphWidget* pWidget, int nKey, int nValue);

struct GraphWidget {
    int nType;
    // First per-type word.
    const char* szPath;            // types 10 and 11
    std::uint16_t* pTextNormal;    // type 0: the text pre-rendered white
    // Second per-type word.
    std::uint16_t* pTextFocused;   // type 0: the text pre-rendered yellow
    GraphPng* pPng;                // type 10: decoded on the first draw
    std::uint16_t* pBuffer;        // types 11 and 13: a full-screen RGB565 picture
    int nSlot;                     // type 12: image slot
    int nValue;                    // types 15 to 18
    int nX, nY;                    // top-left corner
    int nX2, nY2;                  // bottom-right corner, for centring
    const char* szText;            // type 14: the first byte is a percentage
    int nOverlay;                  // type 12: overlay state 0, 2 or 3 (the int view of the text word)
    std::uint8_t nFlags;           // GRAPH_FLAG_*
    std::uint16_t nFontSize;       // 0: 27
    int nAlign;                    // GRAPH_ALIGN_CENTRE: centre in the box
    GraphKeyHandler pfnKey;
    // Type 0: the size of the pre-rendered bitmaps and of the text measured with them.
    int nBitmapW, nBitmapH;
    int nTextW, nTextH;
};

using GraphDrawFn = int (*)(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
using GraphReleaseFn = void (*)(GraphWidget* pWidget);
using GraphInitFn = void (*)(GraphContext* pCtx, GraphWidget* pWidget);

struct GraphWidgetOps {
    GraphDrawFn pfnDraw;
    void* pReserved;  // always empty
    GraphReleaseFn pfnRelease;
    GraphInitFn pfnInit;
};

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
void graph_set_text_value(GraphWidget* pWidget, int nValue);
void graph_set_value(GraphWidget* pWidget, int nValue);  // types 15 to 18

// Routes a key to the current window's focused widget: the handler's result, or 0.
int graph_process_key(GraphContext* pCtx, int nKey, int nValue);

// The draw handlers, by type.
int graph_txt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
void graph_txt_init(GraphContext* pCtx, GraphWidget* pWidget);
void graph_txt_release(GraphWidget* pWidget);
int graph_fttxt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_filename_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_gps_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_icon_digits_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_icon_string_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_edit_digits_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_digits2_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_counter_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_time_txt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_png_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
void graph_png_release(GraphWidget* pWidget);
int graph_buffer_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
void graph_bgpng_init(GraphContext* pCtx, GraphWidget* pWidget);
void graph_bgpng_release(GraphWidget* pWidget);
int graph_dynpng_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_level_bar_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);
int graph_null_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused);

// FreeType text. The font record holds a face; nothing in the running system opens one.
GraphFont* graph_font_open(const char* szPath);
void graph_font_close(GraphFont* pFont);
// White text ORed into the target (stride in bytes) with the baseline at (x, y).
int graph_ft_draw_text(GraphFont* pFont, const char* szText, int nSize, int x, int y, HBuf* pTarget, int nStride);
int graph_ft_draw_text_color(GraphFont* pFont, const char* szText, int nSize, std::uint32_t nRgb, int x, int y,
                             HBuf* pTarget, int nStride);
// 0, or -1 after a glyph failure (the sizes so far are still stored).
int graph_ft_measure_text(GraphFont* pFont, const char* szText, int nSize, int* pWidth, int* pHeight);

// The off-screen buffer: while its mode is on, level bars and icons go to it.
void graph_set_offscreen_buffer(HBuf* pBuffer, int nStride);
void graph_set_offscreen_mode(int bOn);
int graph_get_offscreen_mode();

// The built-in 11 x 24 bitmap font, drawn into the off-screen buffer (0xFFFF ink on 0x0000).
int graph_font_glyph_index(char c);
int graph_bitmap_text_draw(const char* szText, int x, int y);
int graph_bitmap_text_sample();
// Off-screen variants: an image slot at the widget's position, a 32 x 320 level bar, and the
// time, edit-digits and digit texts drawn with the mode on around the call.
int graph_offscreen_slot_draw(GraphContext* pCtx, GraphWidget* pWidget);
int graph_offscreen_level_bar(GraphContext* pCtx, GraphWidget* pWidget);
int graph_offscreen_time_txt(GraphContext* pCtx, GraphWidget* pWidget);
int graph_offscreen_edit_digits(GraphContext* pCtx, GraphWidget* pWidget);
int graph_offscreen_digits(GraphContext* pCtx, GraphWidget* pWidget);
