// The widget type table, the widget setters and the picture widgets.
#include "graph_widget.h"

#include "graph_icon_internal.h"
#include "graph_pixels_internal.h"
#include "graph_png_internal.h"
#include "graph_slots.h"
#include "graph_text_internal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Draw handler of types 16 to 18: draws nothing and returns 1 only for a missing widget or target.
int empty_draw(GraphContext*, GraphWidget* pWidget, HBuf* pTarget, int) {
    return pWidget == nullptr || pTarget == nullptr ? 1 : 0;
}

// Indexed by type number, so the rows must stay in GraphWidgetType order. Only types 0 and 11 have
// an init and only types 0, 10 and 11 a release; type 13 shares type 11's draw, but nothing in
// this table frees its buffer.
constexpr std::array<GraphWidgetOps, GRAPH_W_TYPES> kWidgetOps = {{
    {graph_txt_draw, nullptr, graph_txt_release, graph_txt_init},
    {graph_fttxt_draw, nullptr, nullptr, nullptr},
    {graph_filename_draw, nullptr, nullptr, nullptr},
    {graph_gps_draw, nullptr, nullptr, nullptr},
    {graph_icon_digits_draw, nullptr, nullptr, nullptr},
    {graph_icon_string_draw, nullptr, nullptr, nullptr},
    {graph_edit_digits_draw, nullptr, nullptr, nullptr},
    {graph_digits2_draw, nullptr, nullptr, nullptr},
    {graph_counter_draw, nullptr, nullptr, nullptr},
    {graph_time_txt_draw, nullptr, nullptr, nullptr},
    {graph_png_draw, nullptr, graph_png_release, nullptr},
    {graph_buffer_draw, nullptr, graph_bgpng_release, graph_bgpng_init},
    {graph_dynpng_draw, nullptr, nullptr, nullptr},
    {graph_buffer_draw, nullptr, nullptr, nullptr},
    {graph_level_bar_draw, nullptr, nullptr, nullptr},
    {graph_null_draw, nullptr, nullptr, nullptr},
    {empty_draw, nullptr, nullptr, nullptr},
    {empty_draw, nullptr, nullptr, nullptr},
    {empty_draw, nullptr, nullptr, nullptr},
}};

constexpr int kBarWidth = 32;
constexpr int kBarHeight = 320;

// The level bar: the top rows white, the rest blue; the percentage is clamped to 0..100.
void draw_level_bar(const GraphSurface& s, int x, int y, int nPercent) {
    const int p = std::clamp(nPercent, 0, 100);
    // White rows are 320 * (100 - p) / 100: 25 percent gives 240 white rows over 80 blue ones, 0
    // percent all white, 100 all blue.
    const int nWhite = (32000 - 320 * p) / 100;
    graph_surface_fill(s, x, y, kBarWidth, nWhite, 0xFFFF);
    // 0x001F is full blue in RGB565.
    graph_surface_fill(s, x, y + nWhite, kBarWidth, kBarHeight - nWhite, 0x001F);
}

// Turns the mode on for one unfocused draw into the off-screen buffer and then restores the
// previous mode rather than clearing it, so a caller that had it on keeps it.
int with_offscreen(GraphContext* pCtx, GraphWidget* pWidget, GraphDrawFn pfnDraw) {
    GraphOffscreen& off = graph_offscreen();
    const int bOld = off.bMode;
    off.bMode = 1;
    const int r = pfnDraw(pCtx, pWidget, off.pBuffer, 0);
    off.bMode = bOld;
    return r;
}

}  // namespace

const GraphWidgetOps* graph_widget_ops(int nType) {
    return nType >= 0 && nType < GRAPH_W_TYPES ? &kWidgetOps[static_cast<std::size_t>(nType)] : nullptr;
}

void graph_set_visible(GraphWidget* pWidget, int bVisible) {
    if (pWidget == nullptr) return;
    // Only the visible bit changes; focus is kept.
    pWidget->nFlags = bVisible != 0 ? (pWidget->nFlags | GRAPH_FLAG_VISIBLE) : (pWidget->nFlags & ~GRAPH_FLAG_VISIBLE);
}

void graph_set_focus(GraphWidget* pWidget, int bFocused) {
    if (pWidget == nullptr) return;
    pWidget->nFlags = bFocused != 0 ? (pWidget->nFlags | GRAPH_FLAG_FOCUSED) : (pWidget->nFlags & ~GRAPH_FLAG_FOCUSED);
}

void graph_set_text(GraphWidget* pWidget, const char* szText) {
    // Stores the pointer itself, so the string must outlive the widget's use; type 0 keeps its
    // pre-rendered bitmaps until graph_txt_init runs again.
    if (pWidget != nullptr) pWidget->szText = szText;
}

void graph_set_buffer(GraphWidget* pWidget, std::uint16_t* pBuffer) {
    // For type 11 this buffer is later passed to oballoc_free by graph_bgpng_init or
    // graph_bgpng_release.
    if (pWidget != nullptr && (pWidget->nType == GRAPH_W_BGPNG || pWidget->nType == GRAPH_W_BUFFER)) {
        pWidget->pBuffer = pBuffer;
    }
}

void graph_set_image_slot(GraphWidget* pWidget, int nSlot) {
    if (pWidget != nullptr && pWidget->nType == GRAPH_W_DYNPNG) pWidget->nSlot = nSlot;
}

void graph_set_overlay(GraphWidget* pWidget, int bShow, int bFlag) {
    if (pWidget == nullptr || pWidget->nType != GRAPH_W_DYNPNG) return;
    // bShow must be exactly 1: bShow 2 clears the overlay to 0.
    pWidget->nOverlay = bShow == 1 ? (bFlag != 0 ? 3 : 2) : 0;
}

void graph_switch_overlay(GraphWidget* pWidget, int bFlag) {
    // A cleared overlay stays cleared, and the type is not checked.
    if (pWidget != nullptr && pWidget->nOverlay != 0) pWidget->nOverlay = bFlag != 0 ? 3 : 2;
}

int graph_png_draw(GraphContext*, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    std::printf("\r\nFail !! Warning HAVE png???\r\n");
    // Decoded once and kept in pPng; a failed load leaves it null, so the next draw tries again.
    if (pWidget->pPng == nullptr) pWidget->pPng = graph_load_png(pWidget->szPath);
    graph_blit_png(pWidget->pPng, pWidget->nX, pWidget->nY, pTarget, GRAPH_STRIDE);
    return 0;
}

void graph_png_release(GraphWidget* pWidget) {
    if (pWidget == nullptr) return;
    graph_free_png(pWidget->pPng);
    pWidget->pPng = nullptr;
}

void graph_bgpng_init(GraphContext* pCtx, GraphWidget* pWidget) {
    if (pCtx == nullptr || pWidget == nullptr || pCtx->pScratch == nullptr) return;
    std::printf("\r\nFail !! Warning HAVE png???\r\n");
    GraphPng* pPng = graph_load_png(pWidget->szPath);
    if (pPng == nullptr) return;
    // Sized as the whole scratch buffer, which graph_buffer_draw copies back later.
    auto* pCopy = static_cast<std::uint16_t*>(oballoc_malloc(GRAPH_SCRATCH_SIZE));
    if (pCopy != nullptr) {
        // Cleared first, so what the scratch held before does not show around a smaller image.
        std::memset(hbuf_get_data(pCtx->pScratch), 0, GRAPH_SCRATCH_SIZE);
        graph_blit_png(pPng, pWidget->nX, pWidget->nY, pCtx->pScratch, GRAPH_STRIDE);
        std::memcpy(pCopy, hbuf_get_data(pCtx->pScratch), GRAPH_SCRATCH_SIZE);
        // The old buffer is freed only once the copy exists; if allocation fails it stays.
        oballoc_free(pWidget->pBuffer);
        pWidget->pBuffer = pCopy;
    }
    graph_free_png(pPng);
}

void graph_bgpng_release(GraphWidget* pWidget) {
    if (pWidget == nullptr) return;
    oballoc_free(pWidget->pBuffer);
    pWidget->pBuffer = nullptr;
}

int graph_buffer_draw(GraphContext*, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    // With no buffer or no target data nothing is drawn, and the result is still 0.
    if (pWidget->pBuffer != nullptr && hbuf_get_data(pTarget) != nullptr) {
        // The buffers are full-screen copies of the scratch buffer's size.
        const int nBytes = std::clamp(hbuf_get_size(pTarget), 0, GRAPH_SCRATCH_SIZE);
        std::memcpy(hbuf_get_data(pTarget), pWidget->pBuffer, static_cast<std::size_t>(nBytes));
    }
    return 0;
}

int graph_level_bar_draw(GraphContext*, GraphWidget* pWidget, HBuf* pTarget, int) {
    const GraphOffscreen& off = graph_offscreen();
    // With the mode on, the off-screen buffer and its stride replace the target and GRAPH_STRIDE.
    HBuf* pOut = off.bMode != 0 ? off.pBuffer : pTarget;
    const int nStride = off.bMode != 0 ? off.nStride : GRAPH_STRIDE;
    if (pWidget == nullptr || pOut == nullptr) return 1;
    GraphSurface s{};
    if (!graph_surface(pOut, nStride, s)) return 1;
    // The first byte is read unsigned, 0 to 255, and clamped to 100 when drawn; null text gives 0,
    // a fully white bar.
    const int nPercent = pWidget->szText != nullptr ? static_cast<unsigned char>(pWidget->szText[0]) : 0;
    draw_level_bar(s, pWidget->nX, pWidget->nY, nPercent);
    return 0;
}

// Draws nothing; returns 1 only for a missing widget or target.
int graph_null_draw(GraphContext*, GraphWidget* pWidget, HBuf* pTarget, int) {
    return pWidget == nullptr || pTarget == nullptr ? 1 : 0;
}

// Draws the level bar into the off-screen buffer at the widget's position.
int graph_offscreen_level_bar(GraphContext* pCtx, GraphWidget* pWidget) {
    return with_offscreen(pCtx, pWidget, graph_level_bar_draw);
}
// Draws type 7's digits with the off-screen mode on; where they land is decided by
// graph_digits2_draw.
int graph_offscreen_digits(GraphContext* pCtx, GraphWidget* pWidget) {
    return with_offscreen(pCtx, pWidget, graph_digits2_draw);
}
