// The display toolkit's base: the graph context (display records, scratch buffer, image
// slots), the window stack and window drawing, the PNG loader and the colour conversions.
// Frames are 720 x 480 RGB565 pixels, 1440 bytes a row.
#pragma once

#include "oballoc.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr int GRAPH_WIDTH = 720;
inline constexpr int GRAPH_HEIGHT = 480;
inline constexpr int GRAPH_STRIDE = GRAPH_WIDTH * 2;
inline constexpr int GRAPH_FRAME_SIZE = GRAPH_STRIDE * GRAPH_HEIGHT;
inline constexpr int GRAPH_SCRATCH_SIZE = GRAPH_WIDTH * GRAPH_HEIGHT * 4;
inline constexpr int GRAPH_MAX_SLOTS = 512;
inline constexpr int GRAPH_MAX_WINDOWS = 16;
inline constexpr std::uint8_t GRAPH_SLOT_FILL = 0xAA;

struct GraphFont;
struct GraphWidget;
struct GraphWindow;

// One output: two frame buffers, the one being written and the one shown.
struct GraphDisplay {
    std::array<HBuf*, 2> pFrames;
    int nWriteIdx;
    int nShowIdx;
};

struct GraphSlot {
    int nSize;  // bytes of pixels
    int nWidth;
    int nHeight;
    std::uint16_t* pPixels;  // RGB565, owned by the context
};

struct GraphContext {
    GraphDisplay* pDisplayA;
    GraphDisplay* pDisplayB;
    GraphFont* pFont;
    HBuf* pScratch;  // GRAPH_SCRATCH_SIZE bytes
    GraphWindow* pCurrent;
    int nSlots;
    std::array<GraphSlot, GRAPH_MAX_SLOTS> slots;
};

using GraphWindowInit = int (*)(GraphContext* pCtx, GraphWindow* pWin, int nIndex);
using GraphWindowFn = int (*)(GraphContext* pCtx, GraphWindow* pWin);

struct GraphWindow {
    int nId;
    GraphWidget* pWidgets;
    int nWidgets;
    GraphWidget* pFocused;
    GraphWindowInit pfnInit;  // called when the window is pushed
    GraphWindowFn pfnOther;
};

// A decoded image: three 8-bit planes of nWidth x nHeight, row after row.
struct GraphPng {
    int nWidth;
    int nHeight;
    std::uint8_t* pRed;
    std::uint8_t* pGreen;
    std::uint8_t* pBlue;
    int nRowBytes;  // nWidth * 2: one RGB565 row
};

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

// PNG files (board paths) decoded to 8-bit RGB planes. Images whose RGB565 form would not fit
// the scratch buffer are refused.
GraphPng* graph_load_png(const char* szPath);
GraphPng* graph_load_png_from_memory(std::span<const std::uint8_t> bytes);
// Converts the image to RGB565 at (x, y) of the target (stride in bytes), clipped to the
// target: its width is stride / 2 pixels, its height the rows its size holds.
void graph_blit_png(const GraphPng* pPng, int x, int y, HBuf* pTarget, int nStride);
void graph_free_png(GraphPng* pPng);

// PNG writing of RGB565 pixels (for a person to look at): the file's bytes (empty on
// failure), or written to a board path (0, or -1).
std::vector<std::uint8_t> graph_encode_png(const std::uint16_t* pPixels, int nWidth, int nHeight, int nStride);
int graph_write_png(const char* szBoardPath, const std::uint16_t* pPixels, int nWidth, int nHeight, int nStride);
// Writes the frame display A drew last as a 720 x 480 PNG: 0, or -1 when there is none.
int graph_save_display_png(GraphContext* pCtx, const char* szBoardPath);

// Colour conversion of 0xRRGGBB: type 1 RGB565, type 0 the YUV 4:2:2 word (Y high byte, V for
// an odd pixel, U for an even one, low byte), type 2 the 2-bit value; -1 for any other type.
inline constexpr int GRAPH_COLOR_YUV422 = 0;
inline constexpr int GRAPH_COLOR_RGB565 = 1;
inline constexpr int GRAPH_COLOR_2BIT = 2;
int graph_rgb_to_pixel(int nType, std::uint32_t nRgb, int bOdd);
void graph_init_color_tables();

// Rectangles of 16-bit pixels (stride in bytes), clipped to the target.
void graph_fill_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, std::uint16_t nValue0,
                     std::uint16_t nValue1, int nStride);
void graph_clear_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, int nStride);

// Copies a rectangle of 16-bit pixels (nWidth * 2 bytes a row) into the current frame buffer of
// both displays and advances display A's indices.
void graph_copy_to_displays(GraphContext* pCtx, const std::uint16_t* pPixels, int x, int y, int nWidth,
                            int nHeight);

// Video encoder register writes through sysfs: "0x%02x 0x%08x " to the given file, and the OSD
// blend register 0x140 (17 on, 1 off) of "/sys/class/davinci_display/ch0/venc_reg".
int graph_write_reg(const char* szSysfsPath, int nReg, std::uint32_t nValue);
int graph_set_osd_blend(int bOn);
