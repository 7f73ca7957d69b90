// Graph context, window stack, image slots, backgrounds, colour conversion and rectangles.
#include "graph.h"

#include "board.h"
#include "graph_icon.h"
#include "graph_internal.h"
#include "graph_widget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

struct GraphState {
    std::array<GraphWindow*, GRAPH_MAX_WINDOWS> windows;
    int nWindows;
    // The drawing target of the last window draw.
    std::uint16_t* pTarget;
    int nTargetStride;
    int nTargetWidth;
    int nTargetHeight;
    GraphOffscreen offscreen;
    bool bTables;
    std::array<std::uint8_t, 256> to5;
    std::array<std::uint8_t, 256> to6;
    std::array<std::uint8_t, 256> to2;
};

GraphState g_graph{};

constexpr bool slot_ok(const GraphContext* pCtx, int nSlot) {
    return pCtx != nullptr && nSlot >= 0 && nSlot < pCtx->nSlots && nSlot < GRAPH_MAX_SLOTS;
}

// Converts an image into the scratch buffer at (0, 0) with the given stride, through a
// temporary buffer object that borrows the scratch memory.
bool convert_into_scratch(GraphContext* pCtx, const GraphPng* pPng, int nStride) {
    HBuf* pBorrow = hbuf_create(hbuf_get_size(pCtx->pScratch), 1);
    if (pBorrow == nullptr) return false;
    hbuf_set_data(pBorrow, hbuf_get_data(pCtx->pScratch));
    graph_blit_png(pPng, 0, 0, pBorrow, nStride);
    hbuf_delete(pBorrow);
    return true;
}

void fill_slot(GraphContext* pCtx, GraphSlot& slot, const GraphPng* pPng) {
    std::memset(slot.pPixels, GRAPH_SLOT_FILL, static_cast<std::size_t>(slot.nSize));
    if (convert_into_scratch(pCtx, pPng, pPng->nWidth * 2)) {
        std::memcpy(slot.pPixels, hbuf_get_data(pCtx->pScratch), static_cast<std::size_t>(slot.nSize));
    }
}

// Converts a background into the cleared scratch buffer at stride 1440 and copies it out.
bool background_into(GraphContext* pCtx, const GraphPng* pPng, std::uint16_t* pCopy) {
    std::memset(hbuf_get_data(pCtx->pScratch), 0, GRAPH_SCRATCH_SIZE);
    if (!convert_into_scratch(pCtx, pPng, GRAPH_STRIDE)) return false;
    std::memcpy(pCopy, hbuf_get_data(pCtx->pScratch), GRAPH_SCRATCH_SIZE);
    return true;
}

bool has_full_screen_widget(const GraphWindow* pWin) {
    for (const GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        if ((w.nFlags & GRAPH_FLAG_VISIBLE) != 0 && (w.nType == GRAPH_W_BGPNG || w.nType == GRAPH_W_BUFFER)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool graph_surface(HBuf* pTarget, int nStride, GraphSurface& s) {
    if (pTarget == nullptr || hbuf_get_data(pTarget) == nullptr || nStride <= 0 || (nStride & 1) != 0) return false;
    s.pPixels = static_cast<std::uint16_t*>(hbuf_get_data(pTarget));
    s.nWidth = nStride / 2;
    s.nHeight = std::max(hbuf_get_size(pTarget), 0) / nStride;
    s.nStridePx = nStride / 2;
    return true;
}

void graph_surface_copy(const GraphSurface& dst, int x, int y, const std::uint16_t* pSrc, int w, int h,
                        int nSrcStridePx, bool bSkipZero) {
    if (pSrc == nullptr || w <= 0 || h <= 0) return;
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + w, dst.nWidth);
    const int y1 = std::min(y + h, dst.nHeight);
    for (int row = y0; row < y1; ++row) {
        const std::uint16_t* src = pSrc + static_cast<std::ptrdiff_t>(row - y) * nSrcStridePx + (x0 - x);
        std::uint16_t* out = dst.pPixels + static_cast<std::ptrdiff_t>(row) * dst.nStridePx + x0;
        for (int col = x0; col < x1; ++col, ++src, ++out) {
            if (!bSkipZero || *src != 0) *out = *src;
        }
    }
}

void graph_surface_fill(const GraphSurface& dst, int x, int y, int w, int h, std::uint16_t nValue) {
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + std::max(w, 0), dst.nWidth);
    const int y1 = std::min(y + std::max(h, 0), dst.nHeight);
    for (int row = y0; row < y1; ++row) {
        std::fill_n(dst.pPixels + static_cast<std::ptrdiff_t>(row) * dst.nStridePx + x0, std::max(x1 - x0, 0), nValue);
    }
}

GraphOffscreen& graph_offscreen() { return g_graph.offscreen; }

GraphContext* graph_create_context() {
    g_graph.windows.fill(nullptr);
    g_graph.nWindows = 0;
    auto* pCtx = static_cast<GraphContext*>(oballoc_calloc(1, sizeof(GraphContext)));
    if (pCtx == nullptr) return nullptr;
    pCtx->pDisplayA = static_cast<GraphDisplay*>(oballoc_calloc(1, sizeof(GraphDisplay)));
    pCtx->pDisplayB = static_cast<GraphDisplay*>(oballoc_calloc(1, sizeof(GraphDisplay)));
    pCtx->pScratch = hbuf_create(GRAPH_SCRATCH_SIZE, 0);
    if (pCtx->pDisplayA == nullptr || pCtx->pDisplayB == nullptr || pCtx->pScratch == nullptr) {
        oballoc_free(pCtx->pDisplayA);
        oballoc_free(pCtx->pDisplayB);
        hbuf_delete(pCtx->pScratch);
        oballoc_free(pCtx);
        return nullptr;
    }
    graph_reset_icon_caches();
    return pCtx;
}

void graph_destroy_context(GraphContext* pCtx) {
    if (pCtx == nullptr) return;
    for (int i = 0; i < pCtx->nSlots && i < GRAPH_MAX_SLOTS; ++i) oballoc_free(pCtx->slots[static_cast<std::size_t>(i)].pPixels);
    oballoc_free(pCtx->pDisplayA);
    oballoc_free(pCtx->pDisplayB);
    hbuf_delete(pCtx->pScratch);
    oballoc_free(pCtx);
}

int graph_push_window(GraphContext* pCtx, GraphWindow* pWin) {
    if (pWin == nullptr) return -1;
    if (g_graph.nWindows >= GRAPH_MAX_WINDOWS) {
        std::printf("graph_push_window: window stack full [%d]\r\n", g_graph.nWindows);
        return -1;
    }
    const int nIndex = g_graph.nWindows;
    g_graph.windows[static_cast<std::size_t>(nIndex)] = pWin;
    ++g_graph.nWindows;
    if (pWin->pfnInit != nullptr) pWin->pfnInit(pCtx, pWin, nIndex);
    for (GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        const GraphWidgetOps* ops = graph_widget_ops(w.nType);
        if (ops != nullptr && ops->pfnInit != nullptr) ops->pfnInit(pCtx, &w);
    }
    return nIndex;
}

void graph_release_window(GraphWindow* pWin) {
    if (pWin == nullptr) return;
    for (GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        const GraphWidgetOps* ops = graph_widget_ops(w.nType);
        if (ops != nullptr && ops->pfnRelease != nullptr) ops->pfnRelease(&w);
    }
}

int graph_draw_window(GraphContext* pCtx, GraphWindow* pWin) {
    if (pCtx == nullptr || pWin == nullptr || pCtx->pDisplayA == nullptr) return -1;
    pCtx->pCurrent = pWin;
    pWin->pFocused = nullptr;
    GraphDisplay& disp = *pCtx->pDisplayA;
    HBuf* pFrame = disp.pFrames[static_cast<std::size_t>(disp.nWriteIdx & 1)];
    GraphSurface s{};
    if (!graph_surface(pFrame, GRAPH_STRIDE, s) || hbuf_get_size(pFrame) < GRAPH_FRAME_SIZE) return -1;
    g_graph.pTarget = s.pPixels;
    g_graph.nTargetStride = GRAPH_STRIDE;
    g_graph.nTargetWidth = GRAPH_WIDTH;
    g_graph.nTargetHeight = GRAPH_HEIGHT;
    if (!has_full_screen_widget(pWin)) std::memset(s.pPixels, 0, GRAPH_FRAME_SIZE);
    for (GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        const GraphWidgetOps* ops = graph_widget_ops(w.nType);
        if ((w.nFlags & GRAPH_FLAG_VISIBLE) == 0 || ops == nullptr || ops->pfnDraw == nullptr) continue;
        const int bFocused = (w.nFlags & GRAPH_FLAG_FOCUSED) != 0 ? 1 : 0;
        ops->pfnDraw(pCtx, &w, pFrame, bFocused);
        if (bFocused != 0) pWin->pFocused = &w;
    }
    disp.nWriteIdx = (disp.nWriteIdx + 1) % 2;
    disp.nShowIdx = (disp.nShowIdx + 1) % 2;
    return 0;
}

GraphWindow* graph_get_current_window(GraphContext* pCtx) { return pCtx == nullptr ? nullptr : pCtx->pCurrent; }

int graph_get_window_count() { return g_graph.nWindows; }

GraphWindow* graph_get_window(int nIndex) {
    return nIndex >= 0 && nIndex < g_graph.nWindows ? g_graph.windows[static_cast<std::size_t>(nIndex)] : nullptr;
}

int graph_add_image_slot(GraphContext* pCtx, const char* szPath) {
    if (pCtx == nullptr || szPath == nullptr || pCtx->nSlots >= GRAPH_MAX_SLOTS) return -1;
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return -1;
    GraphSlot& slot = pCtx->slots[static_cast<std::size_t>(pCtx->nSlots)];
    const int nSize = pPng->nWidth * pPng->nHeight * 2;  // the loader keeps this within the scratch
    slot.pPixels = static_cast<std::uint16_t*>(oballoc_malloc(static_cast<std::size_t>(nSize)));
    if (slot.pPixels == nullptr) {
        graph_free_png(pPng);
        return -1;
    }
    slot.nWidth = pPng->nWidth;
    slot.nHeight = pPng->nHeight;
    slot.nSize = nSize;
    fill_slot(pCtx, slot, pPng);
    graph_free_png(pPng);
    return pCtx->nSlots++;
}

int graph_reload_image_slot(GraphContext* pCtx, int nSlot, const char* szPath) {
    if (!slot_ok(pCtx, nSlot) || szPath == nullptr) return -1;
    GraphSlot& slot = pCtx->slots[static_cast<std::size_t>(nSlot)];
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return -1;
    int r = -1;
    if (pPng->nWidth == slot.nWidth && pPng->nHeight == slot.nHeight && slot.nSize == slot.nWidth * slot.nHeight * 2) {
        fill_slot(pCtx, slot, pPng);
        r = 0;
    }
    graph_free_png(pPng);
    return r;
}

std::uint16_t* graph_get_slot_pixels(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].pPixels : nullptr;
}
int graph_get_slot_width(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].nWidth : 0;
}
int graph_get_slot_height(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].nHeight : 0;
}
int graph_get_slot_size(GraphContext* pCtx, int nSlot) {
    return slot_ok(pCtx, nSlot) ? pCtx->slots[static_cast<std::size_t>(nSlot)].nSize : 0;
}

std::uint16_t* graph_load_background(GraphContext* pCtx, const char* szPath) {
    if (pCtx == nullptr || szPath == nullptr) return nullptr;
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return nullptr;
    auto* pCopy = static_cast<std::uint16_t*>(oballoc_malloc(GRAPH_SCRATCH_SIZE));
    if (pCopy != nullptr && !background_into(pCtx, pPng, pCopy)) {
        oballoc_free(pCopy);
        pCopy = nullptr;
    }
    graph_free_png(pPng);
    return pCopy;
}

int graph_reload_background(GraphContext* pCtx, std::uint16_t* pCopy, const char* szPath) {
    if (pCtx == nullptr || pCopy == nullptr || szPath == nullptr) return -1;
    GraphPng* pPng = graph_load_png(szPath);
    if (pPng == nullptr) return -1;
    const bool bOk = pPng->nWidth == GRAPH_WIDTH && pPng->nHeight == GRAPH_HEIGHT && background_into(pCtx, pPng, pCopy);
    graph_free_png(pPng);
    return bOk ? 0 : -1;
}

void graph_init_color_tables() {
    if (g_graph.bTables) return;
    for (int v = 0; v < 256; ++v) {
        g_graph.to5[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v >> 3);
        g_graph.to6[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v >> 2);
        g_graph.to2[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v >> 6);
    }
    g_graph.bTables = true;
}

std::uint16_t graph_rgb565(std::uint32_t nRgb) {
    graph_init_color_tables();
    const std::uint8_t r = static_cast<std::uint8_t>(nRgb >> 16);
    const std::uint8_t g = static_cast<std::uint8_t>(nRgb >> 8);
    const std::uint8_t b = static_cast<std::uint8_t>(nRgb);
    return static_cast<std::uint16_t>(g_graph.to5[r] << 11 | g_graph.to6[g] << 5 | g_graph.to5[b]);
}

int graph_rgb_to_pixel(int nType, std::uint32_t nRgb, int bOdd) {
    const int r = static_cast<int>((nRgb >> 16) & 0xFF);
    const int g = static_cast<int>((nRgb >> 8) & 0xFF);
    const int b = static_cast<int>(nRgb & 0xFF);
    switch (nType) {
        case GRAPH_COLOR_RGB565:
            return graph_rgb565(nRgb);
        case GRAPH_COLOR_YUV422: {
            const int y = (((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) & 0xFF;
            const int c = bOdd != 0 ? (((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) & 0xFF
                                    : (((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) & 0xFF;
            return y << 8 | c;
        }
        case GRAPH_COLOR_2BIT:
            graph_init_color_tables();
            return g_graph.to2[static_cast<std::size_t>(b)];
        default:
            return -1;
    }
}

void graph_fill_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, std::uint16_t nValue0,
                     std::uint16_t nValue1, int nStride) {
    GraphSurface s{};
    if (!graph_surface(pTarget, nStride, s)) return;
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + std::max(nWidth, 0), s.nWidth);
    const int y1 = std::min(y + std::max(nHeight, 0), s.nHeight);
    for (int row = y0; row < y1; ++row) {
        std::uint16_t* out = s.pPixels + static_cast<std::ptrdiff_t>(row) * s.nStridePx;
        // The alternation counts from the rectangle's left edge, clipped or not.
        for (int col = x0; col < x1; ++col) out[col] = ((col - x) & 1) == 0 ? nValue0 : nValue1;
    }
}

void graph_clear_rect(HBuf* pTarget, int x, int y, int nWidth, int nHeight, int nStride) {
    GraphSurface s{};
    if (graph_surface(pTarget, nStride, s)) graph_surface_fill(s, x, y, nWidth, nHeight, 0);
}

void graph_copy_to_displays(GraphContext* pCtx, const std::uint16_t* pPixels, int x, int y, int nWidth, int nHeight) {
    if (pCtx == nullptr || pPixels == nullptr) return;
    for (GraphDisplay* pDisp : {pCtx->pDisplayA, pCtx->pDisplayB}) {
        if (pDisp == nullptr) continue;
        GraphSurface s{};
        if (graph_surface(pDisp->pFrames[static_cast<std::size_t>(pDisp->nWriteIdx & 1)], GRAPH_STRIDE, s)) {
            graph_surface_copy(s, x, y, pPixels, nWidth, nHeight, nWidth);
        }
    }
    if (pCtx->pDisplayA != nullptr) {
        pCtx->pDisplayA->nWriteIdx = (pCtx->pDisplayA->nWriteIdx + 1) % 2;
        pCtx->pDisplayA->nShowIdx = (pCtx->pDisplayA->nShowIdx + 1) % 2;
    }
}

int graph_write_reg(const char* szSysfsPath, int nReg, std::uint32_t nValue) {
    if (szSysfsPath == nullptr) return -1;
    char line[32];
    std::snprintf(line, sizeof line, "0x%02x 0x%08x ", static_cast<unsigned>(nReg), nValue);
    return plat_write_file(szSysfsPath, line) ? 0 : -1;
}

int graph_set_osd_blend(int bOn) {
    return graph_write_reg("/sys/class/davinci_display/ch0/venc_reg", 0x140, bOn != 0 ? 17u : 1u);
}

int graph_save_display_png(GraphContext* pCtx, const char* szBoardPath) {
    if (pCtx == nullptr || pCtx->pDisplayA == nullptr || szBoardPath == nullptr) return -1;
    // The draw advanced the write index past the frame it drew.
    const GraphDisplay& disp = *pCtx->pDisplayA;
    HBuf* pFrame = disp.pFrames[static_cast<std::size_t>((disp.nWriteIdx + 1) & 1)];
    GraphSurface s{};
    if (!graph_surface(pFrame, GRAPH_STRIDE, s) || s.nHeight < GRAPH_HEIGHT) return -1;
    return graph_write_png(szBoardPath, s.pPixels, GRAPH_WIDTH, GRAPH_HEIGHT, GRAPH_STRIDE);
}
