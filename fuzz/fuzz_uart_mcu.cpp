// The microcontroller's frames: whatever the bytes of a read, they are cut into frames and handled
// without reading past them, and every frame reaches its action.
#include "msgq.h"
#include "oballoc.h"
#include "uart_mcu.h"
#include "wdt.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

int g_nLevelOutOfRange = 0;

void on_power_key() {}
void on_level(int n) { g_nLevelOutOfRange += (n < 0 || n > 5) ? 1 : 0; }
int gui_mode() { return 1; }

bool set_up() {
    oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK);
    msgq_create_all();
    uart_mcu_set_power_key_hook(on_power_key);
    uart_mcu_set_power_mode_hook(on_level);
    uart_mcu_set_gui_mode_hook(gui_mode);
    return true;
}

// The GUI queue has no reader here: its messages are taken and freed after each input.
void drain_gui() {
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    while (msgq_count(q) > 0) {
        void* p = nullptr;
        if (msgq_get(q, &p) != 0) break;
        oballoc_free(p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    static const bool bReady = set_up();
    (void)bReady;
    if (nSize > 4096) return 0;
    // Exactly the input's size on the heap, so the sanitizer sees any read beyond it.
    const std::vector<std::uint8_t> in(pData, pData + nSize);
    const int nKey = uart_mcu_handle_frames(std::span<const std::uint8_t>(in.data(), in.size()));
    if (nKey < -1 || nKey > 0x50 || g_nLevelOutOfRange != 0) std::abort();
    drain_gui();
    return 0;
}
