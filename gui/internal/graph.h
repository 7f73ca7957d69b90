// The display toolkit's base: the graph context (display records, scratch buffer, image
// slots), the window stack and window drawing, key routing, and the copy into both displays.
// This header brings the whole toolkit: records, pixels, PNG, slots, widgets, text and icons.
#pragma once

#include "graph_icon_internal.h"
#include "graph_pixels_internal.h"
#include "graph_png_internal.h"
#include "graph_slots.h"
#include "graph_text_internal.h"
#include "graph_types.h"
#include "graph_widget.h"

#include <cstdint>

GraphContext* graph_create_context();
void graph_destroy_context(GraphContext* pCtx);

// Window stack. Push: the stack index, or -1 when the window is missing or the stack is full.
int graph_push_window(GraphContext* pCtx, GraphWindow* pWin);
void graph_release_window(GraphWindow* pWin);
// Makes the window current and draws it into display A: 0, or -1 without context, window,
// display A or its frame buffer (the window still becomes current when the frame is missing).
int graph_draw_window(GraphContext* pCtx, GraphWindow* pWin);
GraphWindow* graph_get_current_window(GraphContext* pCtx);
int graph_get_window_count();
GraphWindow* graph_get_window(int nIndex);

// Routes a key to the current window's focused widget: the handler's result, or 0.
int graph_process_key(GraphContext* pCtx, int nKey, int nValue);

// Writes the frame display A drew last as a 720 x 480 PNG: 0, or -1 when there is none.
int graph_save_display_png(GraphContext* pCtx, const char* szBoardPath);

// Copies a rectangle of 16-bit pixels (nWidth * 2 bytes a row) into the current frame buffer of
// both displays and advances display A's indices.
void graph_copy_to_displays(GraphContext* pCtx, const std::uint16_t* pPixels, int x, int y, int nWidth,
                            int nHeight);

// Video encoder register writes through sysfs: "0x%02x 0x%08x " to the given file, and the OSD
// blend register 0x140 (17 on, 1 off) of "/sys/class/davinci_display/ch0/venc_reg".
int graph_write_reg(const char* szSysfsPath, int nReg, std::uint32_t nValue);
int graph_set_osd_blend(int bOn);

// The size in bytes of a frame buffer device's visible screen (width x height x bits / 8) after
// reading its screen information and putting the same back; -1 when a request fails.
long graph_query_fb(const char* szDevice);
