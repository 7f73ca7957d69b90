// The live view: the camera picture is the co-processor's; the OSD shows one picture over it
// (PNG 463). Its window also holds the recording indicator and counter the controller asks for.
#include "gui_pages.h"

#include "gui_module.h"

#include <array>

namespace {

constexpr int kWidgets = 6;
constexpr int kPicture = 1;  // the widget that shows PNG 463

struct LiveState {
    std::array<GraphWidget, kWidgets> widgets;
    GraphWindow window;
    int nSlot463;
    int nRecIndicator;  // stored, never read
    int nRecCounter;
    std::array<int, 5> indicators;
};

int live_init(GraphContext* pCtx, GraphWindow* pWin, int nIndex);
int live_other(GraphContext*, GraphWindow*) { return 1; }

LiveState program_load() {
    LiveState s{};
    s.widgets = {gui_widget(GRAPH_W_DYNPNG, 0, 0),   gui_widget(GRAPH_W_DYNPNG, 96, 0),
                 gui_widget(GRAPH_W_NULL, 26, 1),    gui_widget(GRAPH_W_EMPTY16, 0, 0),
                 gui_widget(GRAPH_W_EMPTY17, 0, 0),  gui_widget(GRAPH_W_EMPTY18, 0, 0)};
    s.widgets[kPicture].pfnKey = gui_live_key;
    s.window = GraphWindow{GUI_PAGE_LIVE, nullptr, kWidgets, nullptr, live_init, live_other};
    s.nSlot463 = -1;
    return s;
}

LiveState g_live = program_load();

// Fills the icon caches the screens draw from and takes the live-view picture.
int live_init(GraphContext* pCtx, GraphWindow*, int) {
    std::lock_guard g(gui_lock());
    graph_load_all_icons(pCtx);
    g_live.nSlot463 = dvr_get_gui_png(pCtx, GUI_PNG_LIVE);
    return 0;
}

}  // namespace

void gui_live_reset() {
    std::lock_guard g(gui_lock());
    g_live = program_load();
    g_live.window.pWidgets = g_live.widgets.data();
}

GraphWindow* gui_live_window() {
    g_live.window.pWidgets = g_live.widgets.data();
    return &g_live.window;
}

void gui_show_live_page() {
    std::lock_guard g(gui_lock());
    auto& w = g_live.widgets;
    for (GraphWidget& x : w) {
        graph_set_visible(&x, 0);
        graph_set_focus(&x, 0);
    }
    graph_set_visible(&w[kPicture], 1);
    graph_set_image_slot(&w[kPicture], g_live.nSlot463);
    graph_set_focus(&w[kPicture], 1);
    graph_draw_window(gui_context(), gui_live_window());
}

int gui_is_page(int nPageId) {
    std::lock_guard g(gui_lock());
    const GraphWindow* pWin = graph_get_current_window(gui_context());
    return pWin != nullptr && pWin->nId == nPageId ? 1 : 0;
}

int gui_is_live_page() {
    std::lock_guard g(gui_lock());
    return graph_get_current_window(gui_context()) == gui_live_window() ? 1 : 0;
}

void gui_set_rec_indicator(int nValue) {
    std::lock_guard g(gui_lock());
    g_live.nRecIndicator = nValue;
}

int gui_get_rec_indicator() {
    std::lock_guard g(gui_lock());
    return g_live.nRecIndicator;
}

int gui_get_rec_counter() {
    std::lock_guard g(gui_lock());
    return g_live.nRecCounter;
}

int gui_live_key(GraphWidget*, int, int) { return 0; }
