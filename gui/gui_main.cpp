// The GUI module: page set-up, image preload and the GUI thread. Nothing acts on the GUI
// messages yet; the thread keeps the inbox empty so that no sender ever blocks, and proves its
// liveness to the watchdog.
#include "gui_main_internal.h"

#include "gui_images_internal.h"
#include "gui_module.h"
#include "gui_pages.h"
#include "key_detect.h"
#include "msgq.h"
#include "oballoc.h"
#include "osa.h"
#include "process.h"
#include "sys.h"
#include "thread_name.h"
#include "wdt_msg.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <sys/select.h>

namespace {

// The select timeout on the inbox, also slept when there is no queue descriptor; each loop turn
// therefore takes about 20 to 120 ms plus the heartbeat.
constexpr long kInboxWaitUs = 100000;
constexpr long kLoopSleepUs = 20000;

// The module's context slot: [0] MSGQ_CTRL (held, not used here), [1] MSGQ_GUI, [2] MSGQ_WDT.
struct GuiModCtx {
    MsgQ* pQCtrl;
    MsgQ* pQGui;
    MsgQ* pQWdt;
};
static_assert(sizeof(GuiModCtx) <= MOD_CTX_SIZE);

struct GuiMain {
    OSA_ThrHndl thread;
    GuiModCtx* pCtx = nullptr;
    // Counts loop turns for the watchdog heartbeat; bStop is atomic because gui_main_stop sets it
    // from another thread.
    std::atomic<int> nLoops{0};
    std::int64_t nLastTick = 0;
    std::atomic<bool> bStop{false};
};

GuiMain g_main;
// Set by the preload thread once both passes have run; the dump's status reads it.
std::atomic<bool> g_bPreloadDone{false};

void* preload_entry(void* pArg) {
    // Nobody joins the preload thread: it ends on its own after one pass.
    pthread_detach(pthread_self());
    plat_thread_set_name("gui_png_preload_thread");
    return gui_png_preload_thread(pArg);
}

}  // namespace

GraphContext* gui_get_context() { return gui_context(); }

void gui_pages_reset() {
    gui_live_reset();
    gui_file_list_reset();
    gui_playback_reset();
}

// The context comes first, then tables and pages are reset; without a context only the PNG source
// is registered and no window is pushed.
void gui_init_pages() {
    std::lock_guard g(gui_lock());
    GraphContext* pCtx = graph_create_context();
    gui_set_context(pCtx);
    g_bPreloadDone = false;
    gui_reset_image_tables();
    gui_pages_reset();
    graph_set_png_source(dvr_get_gui_png);
    if (pCtx == nullptr) {
        std::printf("gui_init_pages: no graph context\r\n");
        return;
    }
    // Only live and list windows are pushed; playback is not.
    graph_push_window(pCtx, gui_live_window());
    graph_push_window(pCtx, gui_file_list_window());
}

int gui_start_png_preload() {
    OSA_ThrHndl thread;
    // The handle is dropped because preload_entry detaches the thread.
    return OSA_thrCreate(&thread, preload_entry, GUI_PRELOAD_PRIORITY, 0, nullptr);
}

void* gui_png_preload_thread(void*) {
    // As many steps as entries: each step loads at most one, so the load pass can end within this
    // budget.
    for (int i = 0; i < GUI_PNG_ENTRIES; ++i) gui_load_next_png();
    for (int i = 0; i < GUI_BG_ENTRIES; ++i) gui_load_next_bg();
    g_bPreloadDone = true;
    return nullptr;
}

bool gui_png_preload_done() { return g_bPreloadDone.load(); }

int gui_send_event(int nCode, int nValue) {
    const int r = msgq_post(msgq_lookup(MSGQ_GUI), nCode, nValue);
    // A post refused for lack of memory counts as success; other results are returned as is.
    return r == MSGQ_POST_NO_MEMORY ? 0 : r;
}

void gui_main_drain_queue() {
    MsgQ* q = g_main.pCtx != nullptr ? g_main.pCtx->pQGui : nullptr;
    const int fd = q != nullptr ? msgq_get_fd(q) : -1;
    if (fd < 0) {
        sys_sleep_us(kInboxWaitUs);
        return;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, kInboxWaitUs};
    // On timeout or error nothing is read; when ready, each waiting message is taken and freed
    // unhandled, stopping at the first failed get.
    if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0 || !FD_ISSET(fd, &set)) return;
    for (int n = msgq_count(q); n > 0; --n) {
        void* pMsg = nullptr;
        if (msgq_get(q, &pMsg) != 0) break;
        oballoc_free(pMsg);
    }
}

// The loop reads pCtx->pQWdt, so it relies on gui_main_create having found the context slot before
// the thread starts.
void* gui_main_thread(void*) {
    sys_wait_running();
    if (control_is_gui_mode() != 0) key_detect_send_gui_msg(GUI_EVT_START);
    while (!g_main.bStop) {
        ++g_main.nLoops;
        gui_main_drain_queue();
        sys_sleep_us(kLoopSleepUs);
        wdt_heartbeat(g_main.pCtx->pQWdt, WDT_ID_GUI, g_main.nLastTick, g_main.nLoops);
    }
    return nullptr;
}

// The queues and controller callbacks are set before the thread starts; -1 when there is no
// context slot, otherwise 0 or the thread error.
int gui_main_create() {
    g_main.thread = OSA_ThrHndl{};
    g_main.nLoops = 0;
    g_main.nLastTick = 0;
    g_main.bStop = false;
    g_main.pCtx = static_cast<GuiModCtx*>(sys_get_module_ctx(MOD_SLOT_GUI));
    if (g_main.pCtx == nullptr) return -1;
    *g_main.pCtx = GuiModCtx{msgq_lookup(MSGQ_CTRL), msgq_lookup(MSGQ_GUI), msgq_lookup(MSGQ_WDT)};
    control_set_gui_show_file_list(gui_show_file_list);
    control_set_gui_set_rec_indicator(gui_set_rec_indicator);
    control_set_gui_is_live_page(gui_is_live_page);
    control_set_gui_get_rec_counter(gui_get_rec_counter);
    control_set_gui_show_live_page(gui_show_live_page);
    const int nThr = sys_thread_create(&g_main.thread, gui_main_thread, GUI_MAIN_PRIORITY, nullptr, "gui_main",
                                       "gui_main_create", 337, "gui_main_thread");
    return nThr != OSA_SOK ? nThr : 0;
}

// The loop sees the flag only at its next turn, so the join can wait up to a full turn.
void gui_main_stop() {
    g_main.bStop = true;
    OSA_thrJoin(&g_main.thread);
    g_main.thread = OSA_ThrHndl{};
}
