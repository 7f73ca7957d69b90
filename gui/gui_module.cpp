// What the GUI's own files share: the graph context, the lock around it and the screens, and the
// widget record every screen starts from.
#include "gui_module.h"

#include <atomic>

namespace {

std::atomic<GraphContext*> g_pGraph{nullptr};

}  // namespace

std::recursive_mutex& gui_lock() {
    static std::recursive_mutex m;
    return m;
}

GraphContext* gui_context() { return g_pGraph.load(); }

void gui_set_context(GraphContext* pCtx) { g_pGraph.store(pCtx); }

GraphWidget gui_widget(int nType, int x, int y, int nFontSize) {
    GraphWidget w{};
    w.nType = nType;
    w.nX = x;
    w.nY = y;
    w.nFlags = GRAPH_FLAG_VISIBLE;
    w.nFontSize = static_cast<std::uint16_t>(nFontSize);
    w.nSlot = -1;
    return w;
}
