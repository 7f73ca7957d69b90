// Output lines and status LEDs through sysfs. Every write exports the line, sets it to output,
// writes the digit and a zero byte to its value file and closes it again.
#include "gpio_internal.h"

#include "board.h"
#include "plat_fd.h"
#include "plat_gpio.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Opens for writing with "w"; the PlatFile is empty when fopen fails, and every caller tests it
// before writing.
PlatFile open_for_write(const std::string& szBoardPath) {
    return PlatFile(std::fopen(plat_path(szBoardPath).c_str(), "w"));
}

constexpr std::array<int, GPIO_ROW_COUNT> kRowGpio = {54, 67, 68, 45, 52};
// One past the last row, so row_valid rejects it and an empty request slot never drives a line.
constexpr int kRowEmpty = GPIO_ROW_COUNT;

struct GpioReq {
    int nRow = kRowEmpty;
    int nMode = GPIO_MODE_NONE;
};

// Queue, row modes and blink phase share one mutex. Each public function here takes it, and the
// _locked helpers expect it held.
struct GpioState {
    // The watchdog thread steps the module while other threads may queue requests.
    std::mutex lock;
    // Indexed by line number. A stream lives only from open_output_locked to the next write on
    // that line.
    std::array<PlatFile, GPIO_MAX_NUMBER> streams;
    // A ring buffer: nHead is the oldest request, nPending how many follow it, and the next free
    // slot is (nHead + nPending) % GPIO_REQ_SLOTS.
    std::array<GpioReq, GPIO_REQ_SLOTS> reqs;
    int nHead = 0;
    int nPending = 0;
    std::array<int, GPIO_ROW_COUNT> rowModes{GPIO_MODE_NONE, GPIO_MODE_NONE, GPIO_MODE_NONE, GPIO_MODE_NONE,
                                             GPIO_MODE_NONE};
    // 0 while no row blinks; otherwise one step in 1..GPIO_BLINK_PERIOD, shared by every blinking
    // row so they switch together.
    int nPhase = 0;
};
GpioState g_gpio;

void open_output_locked(int nGpio) {
    if (nGpio < 0 || nGpio >= GPIO_MAX_NUMBER || g_gpio.streams[nGpio]) {
        return;
    }
    // Export and direction must both succeed before the value file is opened; any failure leaves
    // no stream, so the write that follows is skipped.
    if (plat_gpio_export(nGpio) != 0) {
        return;
    }
    if (plat_gpio_set_direction(nGpio, "out") != 0) {
        return;
    }
    g_gpio.streams[nGpio] = open_for_write("/sys/class/gpio/gpio" + std::to_string(nGpio) + "/value");
}

void write_level_locked(int nGpio, int nLevel) {
    // Opening here means a write needs no earlier gpio_open_output; an already open stream is
    // reused.
    open_output_locked(nGpio);
    if (nGpio < 0 || nGpio >= GPIO_MAX_NUMBER || !g_gpio.streams[nGpio]) {
        return;
    }
    // Any nonzero level writes '1', and the zero byte is written as well, two bytes in all.
    const std::array<char, 2> buf = {nLevel != 0 ? '1' : '0', '\0'};
    std::fwrite(buf.data(), 1, buf.size(), g_gpio.streams[nGpio].get());
    // With the stream dropped, the next write on this line exports it, sets its direction and
    // reopens the file again.
    g_gpio.streams[nGpio].reset();
}

bool row_valid(int nRow) { return nRow >= 0 && nRow < GPIO_ROW_COUNT; }
bool mode_valid(int nMode) { return nMode >= GPIO_MODE_ON && nMode <= GPIO_MODE_BLINK; }

void apply_row_locked(int nRow, int nMode) {
    g_gpio.rowModes[nRow] = nMode;
    // Only ON drives the line high. OFF and BLINK both write 0, so a blinking row starts low until
    // the phase raises it.
    write_level_locked(kRowGpio[nRow], nMode == GPIO_MODE_ON ? 1 : 0);
}

bool any_blinking_locked() {
    for (int nMode : g_gpio.rowModes) {
        if (nMode == GPIO_MODE_BLINK) {
            return true;
        }
    }
    return false;
}

}  // namespace

void gpio_init() {
    std::lock_guard g(g_gpio.lock);
    // The streams array is left as it is.
    g_gpio.reqs.fill(GpioReq{});
    g_gpio.nHead = 0;
    g_gpio.nPending = 0;
    g_gpio.rowModes.fill(GPIO_MODE_NONE);
    g_gpio.nPhase = 0;
}

void gpio_request(int nRow, int nMode) {
    std::lock_guard g(g_gpio.lock);
    // A full ring drops the new request; queued ones are never overwritten.
    if (g_gpio.nPending >= GPIO_REQ_SLOTS) {
        return;
    }
    // Nothing is checked here: a bad row or mode takes a slot and is dropped when gpio_tick
    // reaches it.
    g_gpio.reqs[(g_gpio.nHead + g_gpio.nPending) % GPIO_REQ_SLOTS] = GpioReq{nRow, nMode};
    ++g_gpio.nPending;
}

void gpio_tick() {
    std::lock_guard g(g_gpio.lock);
    // At most one request is applied per tick, oldest first, and its slot is cleared.
    if (g_gpio.nPending > 0) {
        const GpioReq req = g_gpio.reqs[g_gpio.nHead];
        g_gpio.reqs[g_gpio.nHead] = GpioReq{};
        g_gpio.nHead = (g_gpio.nHead + 1) % GPIO_REQ_SLOTS;
        --g_gpio.nPending;
        if (row_valid(req.nRow) && mode_valid(req.nMode)) {
            apply_row_locked(req.nRow, req.nMode);
        }
    }
    // From phase 0 the first blinking row writes 0 and sets phase 1, which the step below makes 2.
    // Later ticks see 2..51, writing 1 at 26 and 0 at 51, then wrap to 1: 51 ticks per period, 25
    // high and 26 low.
    for (int nRow = 0; nRow < GPIO_ROW_COUNT; ++nRow) {
        if (g_gpio.rowModes[nRow] != GPIO_MODE_BLINK) {
            continue;
        }
        if (g_gpio.nPhase == GPIO_BLINK_HIGH_AT) {
            write_level_locked(kRowGpio[nRow], 1);
        } else if (g_gpio.nPhase == GPIO_BLINK_PERIOD) {
            write_level_locked(kRowGpio[nRow], 0);
        } else if (g_gpio.nPhase == 0) {
            g_gpio.nPhase = 1;
            write_level_locked(kRowGpio[nRow], 0);
        }
    }
    // The phase advances only once started, and wraps to 1 rather than 0, so the start branch runs
    // once per blink session.
    if (g_gpio.nPhase != 0 && ++g_gpio.nPhase > GPIO_BLINK_PERIOD) {
        g_gpio.nPhase = 1;
    }
}

void gpio_stop_blink(int nRow) {
    std::lock_guard g(g_gpio.lock);
    if (row_valid(nRow) && g_gpio.rowModes[nRow] == GPIO_MODE_BLINK) {
        g_gpio.rowModes[nRow] = GPIO_MODE_OFF;
        write_level_locked(kRowGpio[nRow], 0);
    }
    // Checked even when nothing changed, so the phase returns to 0 once no row blinks and the next
    // blink starts a fresh period.
    if (!any_blinking_locked()) {
        g_gpio.nPhase = 0;
    }
}

void gpio_write(int nGpio, int nLevel) {
    std::lock_guard g(g_gpio.lock);
    // Bypasses rows and queue; a row's line written this way keeps its recorded mode.
    write_level_locked(nGpio, nLevel);
}

void gpio_set_row_now(int nRow, int nMode) {
    std::lock_guard g(g_gpio.lock);
    // Applied at once, ahead of any requests still queued.
    if (row_valid(nRow) && mode_valid(nMode)) {
        apply_row_locked(nRow, nMode);
    }
}

void gpio_open_output(int nGpio) {
    std::lock_guard g(g_gpio.lock);
    open_output_locked(nGpio);
}

int gpio_get_row_mode(int nRow) {
    std::lock_guard g(g_gpio.lock);
    return row_valid(nRow) ? g_gpio.rowModes[nRow] : GPIO_MODE_NONE;
}

int gpio_get_blink_phase() {
    std::lock_guard g(g_gpio.lock);
    return g_gpio.nPhase;
}

int gpio_get_pending() {
    std::lock_guard g(g_gpio.lock);
    return g_gpio.nPending;
}

// ---- LEDs ----

namespace {

struct LedCache {
    int nMode = LED_MODE_OFF;
    int nFreq = 0;
};

struct LedState {
    // The camera thread, the key thread and the main thread set LEDs.
    std::mutex lock;
    std::array<LedCache, LED_COUNT> cache;
};
LedState g_led;

constexpr std::array<const char*, LED_COUNT> kLedDirs = {"power", "wps_b", "wps_r"};

void led_write(int nLed, const char* szOnOff, int nFreq) {
    const std::string szDir = std::string("/sys/devices/platform/leds-norvo/leds/") + kLedDirs[nLed];
    // Both files are opened before either is written; one that fails to open is skipped and the
    // other is still written.
    PlatFile onOff = open_for_write(szDir + "/default_on_off");
    PlatFile freq = open_for_write(szDir + "/freq");
    if (onOff) {
        std::fputs(szOnOff, onOff.get());
    }
    if (freq) {
        std::fprintf(freq.get(), "%d", nFreq);
    }
    onOff.reset();
    freq.reset();
}

void led_set_one(int nLed, int nMode, int nFreq) {
    std::lock_guard g(g_led.lock);
    LedCache& c = g_led.cache[nLed];
    // A blink is skipped only when both mode and frequency match the cache, so a new frequency is
    // written again.
    if (nMode == LED_MODE_BLINK) {
        if (c.nMode == LED_MODE_BLINK && c.nFreq == nFreq) {
            return;
        }
        c = LedCache{LED_MODE_BLINK, nFreq};
        led_write(nLed, "0", nFreq);
        return;
    }
    // ON and OFF are written only on a mode change, always with frequency 0.
    if (nMode == c.nMode) {
        return;
    }
    c.nMode = nMode;
    if (nMode == LED_MODE_OFF) {
        led_write(nLed, "0", 0);
    } else if (nMode == LED_MODE_ON) {
        led_write(nLed, "1", 0);
    }
}

}  // namespace

void led_set_power(int nMode, int nFreq) { led_set_one(LED_POWER, nMode, nFreq); }
void led_set_wps_blue(int nMode, int nFreq) { led_set_one(LED_WPS_BLUE, nMode, nFreq); }
void led_set_wps_red(int nMode, int nFreq) { led_set_one(LED_WPS_RED, nMode, nFreq); }

void led_set(int nLed, int nMode, int nFreq) {
    switch (nLed) {
    case LED_POWER:
        led_set_power(nMode, nFreq);
        break;
    case LED_WPS_BLUE:
        led_set_wps_blue(nMode, nFreq);
        break;
    case LED_WPS_RED:
        led_set_wps_red(nMode, nFreq);
        break;
    default:
        break;
    }
}

void led_init() {
    {
        std::lock_guard g(g_led.lock);
        // UNSET equals none of the modes set below, so all three LEDs are written even if their
        // files already hold those values.
        g_led.cache.fill(LedCache{LED_MODE_UNSET, 0});
    }
    led_set_power(LED_MODE_ON, 0);
    led_set_wps_blue(LED_MODE_ON, 0);
    led_set_wps_red(LED_MODE_OFF, 0);
}

int led_stub_state() { return 0; }
