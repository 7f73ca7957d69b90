// The display toolkit's records: the context with its displays and image slots, windows,
// decoded images, widgets and the widget type table's row, and the pixel views every drawing
// step uses. Frames are 720 x 480 RGB565 pixels, 1440 bytes a row.
#pragma once

#include "oballoc.h"

#include <array>
#include <cstdint>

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

// Colour conversion types of graph_rgb_to_pixel.
inline constexpr int GRAPH_COLOR_YUV422 = 0;
inline constexpr int GRAPH_COLOR_RGB565 = 1;
inline constexpr int GRAPH_COLOR_2BIT = 2;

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

// A target seen as rows of 16-bit pixels; everything written through it is clipped to it.
struct GraphSurface {
    std::uint16_t* pPixels;
    int nWidth;      // pixels of a row that may be written (stride / 2)
    int nHeight;     // rows the buffer holds
    int nStridePx;
};

// The off-screen buffer: while its mode is on, level bars and icons go to it.
struct GraphOffscreen {
    HBuf* pBuffer;
    int nStride;
    int bMode;
};
