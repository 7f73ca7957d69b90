// The controller's state block and what every part of it uses: the clock, the GUI's registered
// functions and its queue, the heartbeat, the record-list lock, the command queue's sender and the
// recording stop.
#include "ctrl_state.h"

#include "muxer.h"
#include "wdt_msg.h"

#include <ctime>
#include <type_traits>

namespace {

// The assert keeps g_ctrl trivially destructible, so no destructor of this global state runs at
// program exit.
static_assert(std::is_trivially_destructible_v<CtrlState>);
CtrlState g_ctrl;

// Each slot is filled by the matching control_set_gui_* call and read by the matching ctrl_gui_*
// wrapper; while a slot is still null, the wrapper does nothing, and the int-returning ones give
// 0.
std::atomic<void (*)(int)> g_pGuiShowFileList{nullptr};
std::atomic<void (*)(int)> g_pGuiSetRecIndicator{nullptr};
std::atomic<int (*)()> g_pGuiIsLivePage{nullptr};
std::atomic<int (*)()> g_pGuiGetRecCounter{nullptr};
std::atomic<void (*)()> g_pGuiShowLivePage{nullptr};

void muxer_stop() { muxer_send_command(0, MUXER_CMD_STOP, 0); }

}  // namespace

// Besides the control module's id, the heartbeat carries the loop passes counted since the last
// one was sent.
void ctrl_send_heartbeat() {
    wdtSendHeartbeatCommand(g_ctrl.pCtx->pQWdt, WDT_ID_CONTROL, g_ctrl.nLoopPasses);
}

CtrlState& ctrl_state() { return g_ctrl; }

CtrlCtx* ctrl_ctx() { return g_ctrl.pCtx; }

std::int64_t ctrl_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The event goes with value 0, and it is dropped if the GUI queue cannot be found.
void ctrl_send_gui_event(int nCode) {
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    if (q != nullptr) msgq_post(q, nCode, 0);
}

void ctrl_gui_set_rec_indicator(int nValue) {
    if (auto* fn = g_pGuiSetRecIndicator.load()) fn(nValue);
}

int ctrl_gui_get_rec_counter() {
    auto* fn = g_pGuiGetRecCounter.load();
    return fn != nullptr ? fn() : 0;
}

// The heartbeat goes out only when the watchdog tick has moved on; the pass count is then zeroed,
// so each heartbeat reports the passes made since the one before.
void ctrl_heartbeat_if_tick() {
    if (g_ctrl.pCtx == nullptr) return;
    if (wdt_tick_changed(g_ctrl.nLastTick)) {
        ctrl_send_heartbeat();
        g_ctrl.nLoopPasses = 0;
    }
}

void ctrl_list_lock() { pthread_mutex_lock(&g_ctrl.listLock); }

void ctrl_list_unlock() { pthread_mutex_unlock(&g_ctrl.listLock); }

void control_set_gui_show_file_list(void (*pFn)(int)) { g_pGuiShowFileList = pFn; }

void control_set_gui_set_rec_indicator(void (*pFn)(int)) { g_pGuiSetRecIndicator = pFn; }

void control_set_gui_is_live_page(int (*pFn)()) { g_pGuiIsLivePage = pFn; }

void control_set_gui_get_rec_counter(int (*pFn)()) { g_pGuiGetRecCounter = pFn; }

void control_set_gui_show_live_page(void (*pFn)()) { g_pGuiShowLivePage = pFn; }

// The first argument is not used, and the command is dropped if the control queue is not found.
void control_send_cmd(int /*nIgnored*/, int nCode, int nValue) {
    MsgQ* q = msgq_lookup(MSGQ_CTRL);
    if (q != nullptr) msgq_post(q, nCode, nValue);
}

void control_send_reserved_11() { control_send_cmd(0, CTRL_CMD_RESERVED_11, 0); }

void control_send_reserved_12() { control_send_cmd(0, CTRL_CMD_RESERVED_12, 0); }

void control_request_format() { control_send_cmd(0, CTRL_CMD_FORMAT_CARD, 0); }

// The recording flag is cleared before the muxer is sent its stop command.
void control_stop_recording() {
    g_ctrl.bRecording = 0;
    muxer_stop();
}

int control_is_recording() { return g_ctrl.bRecording; }

void control_heartbeat() {
    if (g_ctrl.pCtx == nullptr) return;
    g_ctrl.nLastTick = wdt_get_tick();
    ctrl_send_heartbeat();
}

// After the heartbeat, the last loop time is stamped in whole seconds from ctrl_now.
void control_heartbeat_now() {
    control_heartbeat();
    g_ctrl.nLastLoopTime = ctrl_now();
}

void ctrl_gui_show_file_list(int nValue) {
    if (auto* fn = g_pGuiShowFileList.load()) fn(nValue);
}

int ctrl_gui_is_live_page() {
    auto* fn = g_pGuiIsLivePage.load();
    return fn != nullptr ? fn() : 0;
}

void ctrl_gui_show_live_page() {
    if (auto* fn = g_pGuiShowLivePage.load()) fn();
}
