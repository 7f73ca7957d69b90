// The key thread: both keys sampled through their sysfs value files every 20 ms, debounced one
// key at a time, and acted on at a short release; the WPS progress step once a second.
#include "key_detect_internal.h"

#include "board.h"
#include "gpio_internal.h"
#include "msgq.h"
#include "osa.h"
#include "plat_fd.h"
#include "plat_gpio.h"
#include "process.h"
#include "settings.h"
#include "sys.h"
#include "sys_boot.h"
#include "sysops.h"
#include "wdt_msg.h"
#include "wifi.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// From idle, a key turns pressed on its third down sample in a row. A pressed key counts as
// released on its third up sample.
constexpr int kDebounceSamples = 2;  // a change counts on the sample after this many
// Caps the both-keys counter so that holding both keys for a long time cannot wrap it.
constexpr unsigned kBothKeysMax = 1200;
constexpr long kSampleSleepUs = 20000;
// Period, in seconds, handed to plat_wait_for_reset_each for repeating the reboot request after a
// factory reset.
constexpr unsigned kFactoryRebootEverySec = 2;
// A record left active times out on the step where nTicks passes 29. If all records were idle just
// before, that is its 30th step.
constexpr unsigned kStatusTimeoutTicks = 29;

// The module's context slot record.
struct KeyCtx {
    // Filled by key_detect_init. pQWdt carries the heartbeats and reboot requests, while
    // key_detect_send_gui_msg looks the GUI queue up itself on each post.
    MsgQ* pQGui;
    MsgQ* pQWdt;
};
static_assert(sizeof(KeyCtx) <= MOD_CTX_SIZE);

// Debounce state of one key: record 0 is the WPS key and record 1 the reset key. nHeld counts down
// samples since idle, nRelease counts up samples, and nEvent holds the latest KEY_EVT_* until
// take_event clears it (0 means none).
struct KeyRecord {
    std::uint32_t nState = KEY_STATE_IDLE;
    std::uint32_t nHeld = 0;
    std::uint32_t nRelease = 0;
    std::uint32_t nEvent = 0;
};

// Records A, B and C: nothing in the system makes one active, but the thread steps them.
struct StatusRecord {
    std::uint32_t nState = 0;  // 0 idle, 1 active, 2 timed out
    std::uint32_t nSpare = 0;
    std::uint32_t nTicks = 0;
    // 1 makes status_step call the record's hook with 1 (activation); 2 makes it call the hook
    // with 0 (time-out). The field is cleared as it is handled.
    std::uint32_t nEvent = 0;
};

// The key and status records keep their state from program load; creation leaves them alone.
struct KeyRecords {
    std::array<KeyRecord, KEY_RECORDS> keys{};
    // Samples with both keys down, capped at kBothKeysMax. It is zeroed whenever either key is up.
    unsigned nBothKeys = 0;
    unsigned nBothCompanion = 0;
    std::array<StatusRecord, 3> status{};
    // Activations of status record 0 since record 2's last one, counted only in GUI mode.
    std::uint8_t nActivations = 0;
};
KeyRecords g_rec;

// Per-creation state: key_detect_init resets it, unlike g_rec.
struct KeyState {
    OSA_ThrHndl thread{};
    KeyCtx* pCtx = nullptr;
    // Loop count of the thread. It is sent as the value of each heartbeat and of the reboot
    // request.
    int nLoops = 0;
    // Open value files indexed by GPIO number. An empty slot makes the next sample try the line's
    // set-up again.
    std::array<PlatFile, GPIO_MAX_NUMBER> inputs;
    // Kept between loops and handed to wdt_heartbeat together with the loop count.
    std::int64_t nLastTick = 0;
};
KeyState g_key;

// Read by the status text on the web thread.
std::atomic<int> g_nError{0};

// Atomic, so a hook can be swapped while the key thread reads it; null skips the call.
std::atomic<int (*)()> g_pIsGuiMode{nullptr};
std::atomic<int (*)(int)> g_pOnKeyPoll{nullptr};

bool is_gui_mode() {
    const auto pIsGuiMode = g_pIsGuiMode.load();
    return pIsGuiMode != nullptr && pIsGuiMode() != 0;
}

// Returns the lowest-numbered record that is not idle, or -1. While a record is active, debounce
// follows only that record's key, so the other key's presses are not seen.
int first_active_record() {
    for (int i = 0; i < KEY_RECORDS; ++i) {
        if (g_rec.keys[static_cast<std::size_t>(i)].nState != KEY_STATE_IDLE) return i;
    }
    return -1;
}

// Runs once per sample pair. With both keys up and no active record, every counter is cleared.
// With both keys down, it only counts. Otherwise an idle pair debounces a new press on the key
// that is down, and an active record follows its own key to released and then idle. Example, WPS
// held: samples 1 and 2 raise nHeld, and sample 3 makes it 3 > 2, so record 0 turns pressed with a
// press event.
void debounce(bool bW, bool bR) {
    const int nActive = first_active_record();
    if (!bW && !bR && nActive < 0) {
        g_rec.nBothKeys = 0;
        g_rec.nBothCompanion = 0;
        for (KeyRecord& r : g_rec.keys) r.nHeld = r.nRelease = 0;
        return;
    }
    if (bW && bR) {
        // Both keys: wait, whatever record is active, until one of them is let go.
        if (g_rec.nBothKeys < kBothKeysMax) ++g_rec.nBothKeys;
        return;
    }
    g_rec.nBothKeys = 0;
    g_rec.nBothCompanion = 0;
    if (nActive < 0) {
        KeyRecord& r = bW ? g_rec.keys[0] : g_rec.keys[1];
        // A reset-key sample restarts the WPS count, so a WPS press needs three WPS-only samples
        // in a row.
        if (!bW) g_rec.keys[0].nHeld = 0;
        if (++r.nHeld > kDebounceSamples) {
            r.nState = KEY_STATE_PRESSED;
            r.nEvent = KEY_EVT_PRESS;
        }
        return;
    }
    KeyRecord& r = g_rec.keys[static_cast<std::size_t>(nActive)];
    // Records past 1 have no key, so bDown is false for them and they run out through release.
    const bool bDown = nActive == 0 ? bW : nActive == 1 ? bR : false;
    if (r.nState == KEY_STATE_PRESSED) {
        if (bDown) {
            r.nRelease = 0;
            // The held event fires once, on the sample where nHeld reaches KEY_HELD_SAMPLES. nHeld
            // already includes the three samples that made the press.
            if (++r.nHeld == KEY_HELD_SAMPLES) r.nEvent = KEY_EVT_HELD;
        } else if (++r.nRelease > kDebounceSamples) {
            r.nEvent = r.nHeld > KEY_HELD_SAMPLES ? KEY_EVT_LONG_RELEASE : KEY_EVT_SHORT_RELEASE;
            r.nHeld = 0;
            r.nRelease = 0;
            r.nState = KEY_STATE_RELEASED;
        }
    } else if (r.nState == KEY_STATE_RELEASED) {
        // While released, a new press only restarts the up count. The key must stay up three
        // samples before the record is idle and a new press can begin.
        if (bDown) {
            r.nRelease = 0;
        } else if (++r.nRelease > kDebounceSamples) {
            r.nState = KEY_STATE_IDLE;
        }
    }
}

// Takes a record's pending event.
std::uint32_t take_event(std::size_t nRecord) {
    const std::uint32_t nEvent = g_rec.keys[nRecord].nEvent;
    g_rec.keys[nRecord].nEvent = 0;
    return nEvent;
}

// Posts only in GUI mode. key_detect_send_gui_msg drops codes outside its range.
void post_gui(int nCode) {
    if (is_gui_mode()) key_detect_send_gui_msg(nCode);
}

// Runs every loop. While any record is active, every record's tick count rises, and an active one
// past the limit times out. Each pending event then goes to that record's hook: a time-out passes
// 0, and an activation passes 1 and may post a GUI code.
void status_step() {
    auto& st = g_rec.status;
    bool bAllIdle = true;
    for (const StatusRecord& s : st) bAllIdle = bAllIdle && s.nState == 0;
    if (bAllIdle) {
        for (StatusRecord& s : st) s.nTicks = 0;
        return;
    }
    for (StatusRecord& s : st) {
        ++s.nTicks;
        if (s.nState == 1 && s.nTicks > kStatusTimeoutTicks) {
            s.nState = 2;
            s.nEvent = 2;
        }
    }
    using Hook = void* (*)(void*);
    constexpr std::array<Hook, 3> kHooks = {sys_hook_status1, sys_hook_status2, sys_hook_status3};
    for (std::size_t i = 0; i < st.size(); ++i) {
        const std::uint32_t nEvent = st[i].nEvent;
        st[i].nEvent = 0;
        if (nEvent == 2) {
            kHooks[i](reinterpret_cast<void*>(std::intptr_t{0}));
        } else if (nEvent == 1) {
            kHooks[i](reinterpret_cast<void*>(std::intptr_t{1}));
            // Record 0's first activation after record 2's posts nothing; later ones post '5'.
            if (i == 0 && is_gui_mode() && ++g_rec.nActivations > 1) post_gui('5');
            if (i == 1) post_gui('3');
            if (i == 2 && is_gui_mode()) {
                g_rec.nActivations = 0;
                post_gui('4');
            }
        }
    }
}

// Falls back to looking the queue up when g_key has no context.
MsgQ* wdt_queue() { return g_key.pCtx != nullptr ? g_key.pCtx->pQWdt : msgq_lookup(MSGQ_WDT); }

void factory_reboot_request(void*) {
    sys_print("FactoryReset keyReboot\r\n");
    wdtSendRebootCommand(wdt_queue(), WDT_ID_KEY, g_key.nLoops);
}

void* key_detect_thread(void* pArg) {
    auto* pCtx = static_cast<KeyCtx*>(pArg);
    sys_wait_running();
    for (;;) {
        ++g_key.nLoops;
        // Both keys are sampled before either is debounced, so one step sees one pair of levels.
        const int bW = key_detect_sample(KEY_GPIO_WPS);
        const int bR = key_detect_sample(KEY_GPIO_RESET);
        switch (key_detect_step(bW, bR)) {
            case KEY_ACTION_WPS_START:
                wifi_wps_start();
                break;
            case KEY_ACTION_FACTORY_RESET:
                key_detect_factory_reset();
            case KEY_ACTION_NONE:
                break;
        }
        sys_sleep_us(kSampleSleepUs);
        status_step();
        if (const auto pOnKeyPoll = g_pOnKeyPoll.load()) pOnKeyPoll(0);
        // The WPS progress step runs only on loops where wdt_heartbeat returns nonzero.
        if (wdt_heartbeat(pCtx->pQWdt, WDT_ID_KEY, g_key.nLastTick, g_key.nLoops)) wifi_wps_poll();
    }
    return nullptr;
}

}  // namespace

// Clears the per-creation state but leaves the key and status records alone. Returns -1 without
// the context slot, before any line or LED is touched.
int key_detect_init() {
    g_key.thread = OSA_ThrHndl{};
    g_key.nLoops = 0;
    for (PlatFile& f : g_key.inputs) f.reset();
    g_key.nLastTick = 0;
    g_nError = 0;

    g_key.pCtx = static_cast<KeyCtx*>(sys_get_module_ctx(MOD_SLOT_KEY_DETECT));
    if (g_key.pCtx == nullptr) return -1;
    g_key.pCtx->pQGui = msgq_lookup(MSGQ_GUI);
    g_key.pCtx->pQWdt = msgq_lookup(MSGQ_WDT);

    gpio_init();
    // Boot WPS mode 0 turns both WPS LEDs off. Any other mode turns blue on and red off, the same
    // pair wifi_wps_poll sets when a run ends.
    if (settings_get_boot_wps_mode() == 0) {
        led_set(LED_WPS_BLUE, LED_MODE_OFF, 0);
        led_set(LED_WPS_RED, LED_MODE_OFF, 0);
    } else {
        led_set(LED_WPS_RED, LED_MODE_OFF, 0);
        led_set(LED_WPS_BLUE, LED_MODE_ON, 0);
    }
    // The watchdog line starts blinking with the watchdog's first live ticks.
    gpio_request(GPIO_ROW_PWR_DOWN, GPIO_MODE_OFF);
    gpio_request(GPIO_ROW_WDT_KICK, GPIO_MODE_BLINK);
    return 0;
}

int key_detect_create() {
    const int rc = key_detect_init();
    if (rc != 0) return rc;
    const int nThr = sys_thread_create(&g_key.thread, key_detect_thread, 1, g_key.pCtx, "key_detect",
                                       "key_detect_create", 768, "key_detect_thread");
    // OSA_SOK becomes 0; any other result is returned unchanged.
    return nThr != OSA_SOK ? nThr : 0;
}

int key_detect_get_error() { return g_nError; }

int key_detect_send_gui_msg(int nCode) {
    if (nCode < '0' || nCode > ':') return nCode;
    const int r = msgq_post(msgq_lookup(MSGQ_GUI), nCode, 0);
    return r == MSGQ_POST_NO_MEMORY ? 0 : r;
}

// Accepts '1'..'F' and posts nCode - 23, so '1' gives 26 and 'F' gives 47. Out-of-range codes come
// back unchanged, and a failed allocation comes back as 0.
int key_detect_post_hex(int nCode) {
    if (nCode < '1' || nCode > 'F') return nCode;
    const int r = msgq_post(msgq_lookup(MSGQ_GUI), nCode - 23, 0);
    return r == MSGQ_POST_NO_MEMORY ? 0 : r;
}

void key_detect_open_input(int nGpio) {
    // Does nothing once the line's file is open. Each failing stage overwrites the error word and
    // leaves the slot empty for the next try.
    if (nGpio < 0 || nGpio >= GPIO_MAX_NUMBER || g_key.inputs[static_cast<std::size_t>(nGpio)]) return;
    if (plat_gpio_export(nGpio) != 0) {
        g_nError = KEY_ERR_EXPORT;
        return;
    }
    if (plat_gpio_set_direction(nGpio, "in") != 0) {
        g_nError = KEY_ERR_DIRECTION;
        return;
    }
    // For GPIO 28 this is /sys/class/gpio/gpio28/value, passed through plat_path.
    const std::string szValue = "/sys/class/gpio/gpio" + std::to_string(nGpio) + "/value";
    PlatFile value(std::fopen(plat_path(szValue).c_str(), "r"));
    if (!value) {
        g_nError = KEY_ERR_VALUE;
        return;
    }
    g_key.inputs[static_cast<std::size_t>(nGpio)] = std::move(value);
}

int key_detect_sample(int nGpio) {
    key_detect_open_input(nGpio);
    if (nGpio < 0 || nGpio >= GPIO_MAX_NUMBER) return 0;
    PlatFile f = std::move(g_key.inputs[static_cast<std::size_t>(nGpio)]);
    if (!f) return 0;
    std::array<char, 2> buf{};
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    // Lines read '0' while pressed, so an empty read counts as released.
    return n > 0 && buf[0] == '0' ? 1 : 0;
}

// Debounces one sample pair, then takes every record's pending event so none lingers. Only short
// releases act; press, held and long-release events are dropped.
KeyAction key_detect_step(int bWpsPressed, int bResetPressed) {
    debounce(bWpsPressed != 0, bResetPressed != 0);
    KeyAction action = KEY_ACTION_NONE;
    if (take_event(0) == KEY_EVT_SHORT_RELEASE) action = KEY_ACTION_WPS_START;
    if (take_event(1) == KEY_EVT_SHORT_RELEASE) action = KEY_ACTION_FACTORY_RESET;
    for (std::size_t i = 2; i < KEY_RECORDS; ++i) take_event(i);
    return action;
}

// Restores the program-load state, which key_detect_init does not do.
void key_detect_reset_records() { g_rec = KeyRecords{}; }

int key_detect_get_state(int nRecord) {
    if (nRecord < 0 || nRecord >= KEY_RECORDS) return KEY_STATE_IDLE;
    return static_cast<int>(g_rec.keys[static_cast<std::size_t>(nRecord)].nState);
}

void key_detect_factory_reset() {
    // The defaults are restored and saved before the first reboot request.
    settings_restore_defaults();
    settings_save();
    // The watchdog reboots at the first request; the key thread sends no more heartbeats.
    plat_wait_for_reset_each(factory_reboot_request, nullptr, kFactoryRebootEverySec);
}

// A null pointer turns the hook off.
void key_detect_set_gui_mode_hook(int (*pIsGuiMode)()) { g_pIsGuiMode = pIsGuiMode; }
void key_detect_set_key_poll_hook(int (*pOnKeyPoll)(int)) { g_pOnKeyPoll = pOnKeyPoll; }
