// The playback screen: the playback background with the mark of the play state, and an
// overlay picture on request; its keys stop the playback (back to the live view) or return to
// the recording list.
#include "gui_pages.h"

#include "audio_playback.h"
#include "ctrl.h"
#include "gui_module.h"
#include "sys.h"

#include <array>
#include <cstdint>

namespace {

// Widget indices into PlayState::widgets: the background buffer, the play-state mark and the
// overlay picture; kWidgets is also the window's widget count.
constexpr int kWidgets = 3;
constexpr int kBg = 0;
constexpr int kMark = 1;
constexpr int kOverlay = 2;

// The whole playback screen. nOverlay holds the overlay number plus one, so 0 means none; the
// nSlot fields stay -1 until take_images fills them.
struct PlayState {
    std::array<GraphWidget, kWidgets> widgets;
    GraphWindow window;
    int nState;    // 0..4
    int nOverlay;  // 0 none, 1 or 2: overlay 0 or 1 pending
    int bFirstShow;
    int bShown;
    std::uint16_t* pBg;
    int nSlot419, nSlot420, nSlot421, nSlot428, nSlot429;
};

int play_init(GraphContext* pCtx, GraphWindow* pWin, int nIndex);

// Builds the program-load state. Only the mark carries gui_playback_key, so keys reach this screen
// only while the mark has focus. The window's widget pointer stays NULL until gui_playback_window
// sets it.
PlayState program_load() {
    PlayState s{};
    s.widgets = {gui_widget(GRAPH_W_BUFFER, 0, 0), gui_widget(GRAPH_W_DYNPNG, 106, 20), gui_widget(GRAPH_W_DYNPNG, 90, 196)};
    s.widgets[kMark].pfnKey = gui_playback_key;
    s.window = GraphWindow{GUI_PAGE_PLAYBACK, nullptr, kWidgets, nullptr, play_init, nullptr};
    s.nSlot419 = s.nSlot420 = s.nSlot421 = s.nSlot428 = s.nSlot429 = -1;
    return s;
}

PlayState g_play = program_load();

GraphWidget& widget(int nIndex) { return g_play.widgets[static_cast<std::size_t>(nIndex)]; }

// The window's init hook. It forgets the cached slots and the widgets' images and sets the state
// back to 0, but it keeps nOverlay and bShown.
int play_init(GraphContext*, GraphWindow*, int) {
    std::lock_guard g(gui_lock());
    g_play.nSlot419 = g_play.nSlot420 = g_play.nSlot421 = g_play.nSlot428 = g_play.nSlot429 = -1;
    for (GraphWidget& w : g_play.widgets) graph_set_image_slot(&w, -1);
    g_play.nState = 0;
    g_play.bFirstShow = 1;
    return 0;
}

// Asks the image caches again on every draw; a cache loads on first use and gives -1 or NULL when
// it cannot load.
void take_images() {
    GraphContext* pCtx = gui_context();
    g_play.pBg = dvr_get_gui_bg_png(pCtx, GUI_BG_PLAYBACK);
    g_play.nSlot419 = dvr_get_gui_png(pCtx, GUI_PNG_PLAY_STATE2);
    g_play.nSlot420 = dvr_get_gui_png(pCtx, GUI_PNG_PLAY);
    g_play.nSlot421 = dvr_get_gui_png(pCtx, GUI_PNG_PLAY_421);
    g_play.nSlot429 = dvr_get_gui_png(pCtx, GUI_PNG_PLAY_OVERLAY0);
    g_play.nSlot428 = dvr_get_gui_png(pCtx, GUI_PNG_PLAY_OVERLAY1);
}

void attach_background_and_mark() {
    graph_set_buffer(&widget(kBg), g_play.pBg);
    // State 2 shows PNG 419 and any other state PNG 420. For example, gui_set_play_state(2) picks
    // nSlot419.
    graph_set_image_slot(&widget(kMark), g_play.nState == 2 ? g_play.nSlot419 : g_play.nSlot420);
}

// Stores the overlay plus one, so a later show() redraws it: overlay 1 stores 2, shows PNG 428 and
// leaves focus on the mark. Overlay 0 shows PNG 429 and focuses the overlay widget, which has no
// key handler.
void show_overlay(int nOverlay) {
    g_play.nOverlay = nOverlay + 1;
    take_images();
    for (GraphWidget& w : g_play.widgets) {
        graph_set_visible(&w, 1);
        graph_set_focus(&w, 0);
    }
    attach_background_and_mark();
    graph_set_image_slot(&widget(kOverlay), nOverlay == 0 ? g_play.nSlot429 : g_play.nSlot428);
    graph_set_focus(&widget(nOverlay == 1 ? kMark : kOverlay), 1);
    graph_draw_window(gui_context(), gui_playback_window());
}

// A pending overlay is drawn instead of the plain screen. Only this path sets bShown.
void show() {
    if (g_play.nOverlay != 0) {
        show_overlay(g_play.nOverlay - 1);
        return;
    }
    take_images();
    graph_set_visible(&widget(kBg), 1);
    graph_set_visible(&widget(kMark), 1);
    graph_set_visible(&widget(kOverlay), 0);
    for (GraphWidget& w : g_play.widgets) graph_set_focus(&w, 0);
    attach_background_and_mark();
    graph_set_focus(&widget(kMark), 1);
    graph_draw_window(gui_context(), gui_playback_window());
    g_play.bShown = 1;
}

}  // namespace

void gui_playback_reset() {
    std::lock_guard g(gui_lock());
    g_play = program_load();
}

// Fills the widget pointer that program_load leaves NULL before handing the window out; it takes
// no lock itself.
GraphWindow* gui_playback_window() {
    g_play.window.pWidgets = g_play.widgets.data();
    return &g_play.window;
}

void gui_show_playback() {
    std::lock_guard g(gui_lock());
    show();
}

void gui_show_playback_overlay(int nOverlay) {
    std::lock_guard g(gui_lock());
    if (nOverlay == 0 || nOverlay == 1) show_overlay(nOverlay);
}

// Values outside 0..4 are ignored. The screen is redrawn only when the playback window is the
// current one.
void gui_set_play_state(int nState) {
    std::lock_guard g(gui_lock());
    if (nState < 0 || nState > 4) return;
    g_play.nState = nState;
    if (graph_get_current_window(gui_context()) == gui_playback_window()) show();
}

int gui_get_play_state() {
    std::lock_guard g(gui_lock());
    return g_play.nState;
}

// Gives 1 for state 0, 0 for state 1, and 0 for states 2..4.
int gui_get_play_toggle() {
    std::lock_guard g(gui_lock());
    return g_play.nState == 0 || g_play.nState == 1 ? 1 - g_play.nState : 0;
}

int gui_get_overlay() {
    std::lock_guard g(gui_lock());
    return g_play.nOverlay;
}

int gui_get_playback_shown() {
    std::lock_guard g(gui_lock());
    return g_play.bShown;
}

// Stop leaves for the live view, with view mode 2 and the mosaic synced. Play-state forwards the
// list selection unless it is 2. Back returns to the recording list. The handler always returns 0.
int gui_playback_key(GraphWidget*, int nKey, int) {
    std::lock_guard g(gui_lock());
    switch (nKey) {
        case GUI_KEY_PLAY_STOP:
            audio_playback_queue_prompt1();
            control_clear_playing();
            sys_set_run_state(SYS_STATE_LIVE);
            sys_set_view_mode(reinterpret_cast<void*>(std::intptr_t{2}));
            sys_sync_mosaic_mode();
            gui_show_live_page();
            break;
        case GUI_KEY_PLAY_STATE: {
            const int nSelect = control_get_list_select();
            if (nSelect != 2) sys_hook_ctrl_state(reinterpret_cast<void*>(static_cast<std::intptr_t>(nSelect)));
            break;
        }
        case GUI_KEY_PLAY_BACK:
            control_clear_playing();
            gui_file_list_return();
            break;
        default:
            break;
    }
    return 0;
}
