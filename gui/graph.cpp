// The graph context, the window stack and window drawing, key routing, the copy into both
// displays, the video encoder's registers and the display dump.
#include "graph.h"

#include "board.h"
#include "plat_fb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <linux/fb.h>
#include <span>

namespace {

// Module state shared by every context. The window stack lives here rather than in GraphContext,
// so graph_create_context empties it for all callers.
struct GraphState {
    // Pushed windows in push order. Only the first nWindows entries count, and graph_get_window
    // refuses the rest.
    std::array<GraphWindow*, GRAPH_MAX_WINDOWS> windows;
    int nWindows;
    // The drawing target of the last window draw.
    std::uint16_t* pTarget;
    // Stride in bytes, then width and height in pixels of that target, set together with pTarget
    // on each draw that finds its frame.
    int nTargetStride;
    int nTargetWidth;
    int nTargetHeight;
};

GraphState g_graph{};

// A visible background PNG or buffer widget is taken to paint the whole frame, which lets
// graph_draw_window skip clearing it. A negative widget count is read as none.
bool has_full_screen_widget(const GraphWindow* pWin) {
    for (const GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        if ((w.nFlags & GRAPH_FLAG_VISIBLE) != 0 && (w.nType == GRAPH_W_BGPNG || w.nType == GRAPH_W_BUFFER)) {
            return true;
        }
    }
    return false;
}

}  // namespace

GraphContext* graph_create_context() {
    // The shared window stack is emptied before any allocation, so it is empty even when creation
    // then fails.
    g_graph.windows.fill(nullptr);
    g_graph.nWindows = 0;
    auto* pCtx = static_cast<GraphContext*>(oballoc_calloc(1, sizeof(GraphContext)));
    if (pCtx == nullptr) return nullptr;
    pCtx->pDisplayA = static_cast<GraphDisplay*>(oballoc_calloc(1, sizeof(GraphDisplay)));
    pCtx->pDisplayB = static_cast<GraphDisplay*>(oballoc_calloc(1, sizeof(GraphDisplay)));
    pCtx->pScratch = hbuf_create(GRAPH_SCRATCH_SIZE, 0);
    // A failed allocation releases all four blocks and returns NULL, so a caller never receives a
    // partly built context.
    if (pCtx->pDisplayA == nullptr || pCtx->pDisplayB == nullptr || pCtx->pScratch == nullptr) {
        oballoc_free(pCtx->pDisplayA);
        oballoc_free(pCtx->pDisplayB);
        hbuf_delete(pCtx->pScratch);
        oballoc_free(pCtx);
        return nullptr;
    }
    // The icon caches hold slot numbers of an earlier context's slots, so they are dropped for the
    // new one.
    graph_reset_icon_caches();
    return pCtx;
}

void graph_destroy_context(GraphContext* pCtx) {
    if (pCtx == nullptr) return;
    // The count is capped at the array size, so the loop never indexes past slots.
    for (int i = 0; i < pCtx->nSlots && i < GRAPH_MAX_SLOTS; ++i) oballoc_free(pCtx->slots[static_cast<std::size_t>(i)].pPixels);
    oballoc_free(pCtx->pDisplayA);
    oballoc_free(pCtx->pDisplayB);
    hbuf_delete(pCtx->pScratch);
    oballoc_free(pCtx);
}

int graph_push_window(GraphContext* pCtx, GraphWindow* pWin) {
    if (pWin == nullptr) return -1;
    // A full stack gives -1, and the window is neither stored nor initialised.
    if (g_graph.nWindows >= GRAPH_MAX_WINDOWS) {
        std::printf("graph_push_window: window stack full [%d]\r\n", g_graph.nWindows);
        return -1;
    }
    // The window is stored before its init hook runs, so the hook gets its own index and
    // graph_get_window(nIndex) already returns it.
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

// Only widget release hooks run. The window stays on the stack and the count is unchanged.
void graph_release_window(GraphWindow* pWin) {
    if (pWin == nullptr) return;
    for (GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        const GraphWidgetOps* ops = graph_widget_ops(w.nType);
        if (ops != nullptr && ops->pfnRelease != nullptr) ops->pfnRelease(&w);
    }
}

int graph_draw_window(GraphContext* pCtx, GraphWindow* pWin) {
    if (pCtx == nullptr || pWin == nullptr || pCtx->pDisplayA == nullptr) return -1;
    // The window becomes current and loses focus before the frame checks, so a -1 for a missing
    // frame still leaves it current and unfocused.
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
    // Without a full-screen widget the frame is zeroed first, so nothing from an earlier draw
    // stays between widgets.
    if (!has_full_screen_widget(pWin)) std::memset(s.pPixels, 0, GRAPH_FRAME_SIZE);
    for (GraphWidget& w : std::span(pWin->pWidgets, static_cast<std::size_t>(std::max(pWin->nWidgets, 0)))) {
        const GraphWidgetOps* ops = graph_widget_ops(w.nType);
        if ((w.nFlags & GRAPH_FLAG_VISIBLE) == 0 || ops == nullptr || ops->pfnDraw == nullptr) continue;
        const int bFocused = (w.nFlags & GRAPH_FLAG_FOCUSED) != 0 ? 1 : 0;
        ops->pfnDraw(pCtx, &w, pFrame, bFocused);
        // Focus ends on the last visible, drawable widget flagged focused, in array order.
        // graph_process_key routes keys to it.
        if (bFocused != 0) pWin->pFocused = &w;
    }
    // Both indices flip after each draw. Drawing frame 0 with nWriteIdx 0 leaves nWriteIdx at 1,
    // so the next draw uses the other buffer.
    disp.nWriteIdx = (disp.nWriteIdx + 1) % 2;
    disp.nShowIdx = (disp.nShowIdx + 1) % 2;
    return 0;
}

GraphWindow* graph_get_current_window(GraphContext* pCtx) { return pCtx == nullptr ? nullptr : pCtx->pCurrent; }

int graph_get_window_count() { return g_graph.nWindows; }

GraphWindow* graph_get_window(int nIndex) {
    return nIndex >= 0 && nIndex < g_graph.nWindows ? g_graph.windows[static_cast<std::size_t>(nIndex)] : nullptr;
}

void graph_copy_to_displays(GraphContext* pCtx, const std::uint16_t* pPixels, int x, int y, int nWidth, int nHeight) {
    if (pCtx == nullptr || pPixels == nullptr) return;
    for (GraphDisplay* pDisp : {pCtx->pDisplayA, pCtx->pDisplayB}) {
        if (pDisp == nullptr) continue;
        GraphSurface s{};
        // Source rows are nWidth pixels apart, and each display gets the rectangle in its current
        // write frame.
        if (graph_surface(pDisp->pFrames[static_cast<std::size_t>(pDisp->nWriteIdx & 1)], GRAPH_STRIDE, s)) {
            graph_surface_copy(s, x, y, pPixels, nWidth, nHeight, nWidth);
        }
    }
    // Only display A's indices advance. Display B keeps writing the same frame buffer.
    if (pCtx->pDisplayA != nullptr) {
        pCtx->pDisplayA->nWriteIdx = (pCtx->pDisplayA->nWriteIdx + 1) % 2;
        pCtx->pDisplayA->nShowIdx = (pCtx->pDisplayA->nShowIdx + 1) % 2;
    }
}

int graph_write_reg(const char* szSysfsPath, int nReg, std::uint32_t nValue) {
    if (szSysfsPath == nullptr) return -1;
    char line[32];
    // Register 0x140 with value 17 gives "0x140 0x00000011 ". %02x only pads, so wider register
    // numbers appear in full. The longest line is 23 bytes with its terminator.
    std::snprintf(line, sizeof line, "0x%02x 0x%08x ", static_cast<unsigned>(nReg), nValue);
    return plat_write_file(szSysfsPath, line) ? 0 : -1;
}

int graph_set_osd_blend(int bOn) {
    return graph_write_reg("/sys/class/davinci_display/ch0/venc_reg", 0x140, bOn != 0 ? 17u : 1u);
}

long graph_query_fb(const char* szDevice) {
    const int h = plat_fb_open(szDevice);
    if (h < 0) return -1;
    fb_fix_screeninfo fix{};
    fb_var_screeninfo var{};
    // The variable screen info is written back unchanged and the fixed info read again. Any
    // failing ioctl makes the result -1, and the handle is closed either way.
    const bool bOk = plat_fb_ioctl(h, FBIOGET_FSCREENINFO, &fix) == 0 &&
                     plat_fb_ioctl(h, FBIOGET_VSCREENINFO, &var) == 0 &&
                     plat_fb_ioctl(h, FBIOPUT_VSCREENINFO, &var) == 0 &&
                     plat_fb_ioctl(h, FBIOGET_FSCREENINFO, &fix) == 0;
    plat_fb_close(h);
    // A 720 x 480 screen at 16 bits per pixel gives 691200 bytes.
    return bOk ? static_cast<long>(var.xres) * var.yres * var.bits_per_pixel / 8 : -1;
}

int graph_save_display_png(GraphContext* pCtx, const char* szBoardPath) {
    if (pCtx == nullptr || pCtx->pDisplayA == nullptr || szBoardPath == nullptr) return -1;
    // The draw advanced the write index past the frame it drew.
    const GraphDisplay& disp = *pCtx->pDisplayA;
    // After frame 1 is drawn the write index is 0, and (0 + 1) & 1 selects frame 1 again.
    HBuf* pFrame = disp.pFrames[static_cast<std::size_t>((disp.nWriteIdx + 1) & 1)];
    GraphSurface s{};
    if (!graph_surface(pFrame, GRAPH_STRIDE, s) || s.nHeight < GRAPH_HEIGHT) return -1;
    return graph_write_png(szBoardPath, s.pPixels, GRAPH_WIDTH, GRAPH_HEIGHT, GRAPH_STRIDE);
}

// With a focused widget in the current window, the result is that widget's key handler's. A
// handler-less widget, or no focus, gives 0 after a console note.
int graph_process_key(GraphContext* pCtx, int nKey, int nValue) {
    GraphWindow* pWin = graph_get_current_window(pCtx);
    GraphWidget* pWidget = pWin != nullptr ? pWin->pFocused : nullptr;
    if (pWin != nullptr && pWidget != nullptr) {
        if (pWidget->pfnKey != nullptr) return pWidget->pfnKey(pWidget, nKey, nValue);
        std::printf("%s: Focus Control, No Handle\r\n", "graph_process_key");
        return 0;
    }
    std::printf("%s: No Focus Control [%p] [%p]\r\n", "graph_process_key", static_cast<void*>(pWin),
                static_cast<void*>(pWidget));
    // Only prints the stack index at which the current window was pushed. Nothing changes.
    for (int i = 0; pWin != nullptr && i < graph_get_window_count(); ++i) {
        if (graph_get_window(i) == pWin) std::printf("%s: win[%d] match\r\n", "graph_process_key", i);
    }
    return 0;
}
