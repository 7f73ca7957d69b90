// The microcontroller's frames: whatever the bytes and however the reads cut them, nothing is
// read beyond what was read, every whole frame reaches its action, and the cut of the reads
// changes nothing of what the frames do. The first input byte chooses the cut.
#include "msgq.h"
#include "oballoc.h"
#include "uart_mcu_internal.h"
#include "wdt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

// What the frames did: the power key (-1) and the battery levels in order, and the GUI codes.
struct Done {
    std::vector<int> actions;
    std::vector<int> gui;
    int nFirstKey = -1;
};
Done g_done;

void on_power_key() { g_done.actions.push_back(-1); }
void on_level(int n) { g_done.actions.push_back(n); }
int gui_mode() { return 1; }

bool set_up() {
    oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK);
    msgq_create_all();
    uart_mcu_set_power_key_hook(on_power_key);
    uart_mcu_set_power_mode_hook(on_level);
    uart_mcu_set_gui_mode_hook(gui_mode);
    return true;
}

void take_gui(std::vector<int>& codes) {
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    while (msgq_count(q) > 0) {
        void* p = nullptr;
        if (msgq_get(q, &p) != 0) break;
        codes.push_back(static_cast<MsgqMsg*>(p)->nCode);
        oballoc_free(p);
    }
}

// The bytes taken in reads of the given sizes (cycled), each read a heap block of its own size
// so that the sanitizer sees any access beyond it.
Done run(std::span<const std::uint8_t> bytes, std::span<const std::size_t> sizes) {
    g_done = Done{};
    McuUart u{-1, {}, {}, {}, 0};
    for (std::size_t off = 0, i = 0; off < bytes.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], bytes.size() - off);
        const std::vector<std::uint8_t> read(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
        const int nKey = uart_mcu_take(&u, read);
        if (g_done.nFirstKey < 0) g_done.nFirstKey = nKey;
        if (nKey < -1 || nKey > 0x50) g_done.actions.push_back(1000 + nKey);  // never a key code
        off += n;
        take_gui(g_done.gui);
    }
    if (u.nPartial >= UART_MCU_FRAME) g_done.actions.push_back(2000);  // a whole frame left unhandled
    return g_done;
}

}  // namespace

// Empty when the input behaves, else what went wrong.
std::string uart_mcu_fuzz_check(const std::uint8_t* pData, std::size_t nSize) {
    static const bool bReady = set_up();
    (void)bReady;
    if (nSize < 1 || nSize > 4097) return "";
    const std::span<const std::uint8_t> bytes(pData + 1, nSize - 1);
    const std::size_t whole[] = {bytes.size() + 1};
    const std::size_t cut[] = {1u + pData[0] % 7u, 1u + pData[0] / 7u % 5u, 63};
    const Done one = run(bytes, whole);
    const Done many = run(bytes, cut);
    for (int n : one.actions) {
        if (n != -1 && (n < 0 || n > 5)) return "an action out of range: " + std::to_string(n);
    }
    if (one.actions != many.actions) return "the cut of the reads changed the battery and power-key actions";
    if (one.gui != many.gui) return "the cut of the reads changed the GUI messages";
    if (one.nFirstKey != many.nFirstKey) return "the cut of the reads changed the first key code";
    return "";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (!uart_mcu_fuzz_check(pData, nSize).empty()) std::abort();
    return 0;
}
