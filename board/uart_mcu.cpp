// The microcontroller's serial link: open and configure the port, poll it without blocking, cut
// each read into 4-byte frames and act on them.
#include "uart_mcu.h"

#include "key_detect.h"
#include "oballoc.h"
#include "serial.h"
#include "sys.h"
#include "wdt.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/select.h>
#include <unistd.h>

namespace {

std::atomic<void (*)()> g_pPowerKey{nullptr};
std::atomic<void (*)(int)> g_pSetPowerMode{nullptr};
std::atomic<int (*)()> g_pIsGuiMode{nullptr};

constexpr std::uint8_t kKeyLead = 0x86;
constexpr std::uint8_t kKeyTag = 0x6B;  // 'k'
constexpr std::uint8_t kKeyCodeMax = 0x50;
constexpr std::array<std::uint8_t, 4> kAlive = {'P', 'A', 'C', 'X'};
constexpr std::array<std::uint8_t, 4> kPowerKey = {'P', 'A', 'E', 'X'};
constexpr std::uint8_t kSampleLead = 0xA0;
constexpr std::uint8_t kBatteryLead = 'B';
constexpr std::uint8_t kBatteryTag = 'T';
constexpr int kBatteryHighMax = 3;
constexpr int kGuiEvtMcuSample = '6';

// Lowest reading above which each level holds, from level 5 down.
constexpr std::array<int, 5> kBatteryAbove = {786, 672, 646, 620, 594};

bool is_gui_mode() {
    const auto pIsGuiMode = g_pIsGuiMode.load();
    return pIsGuiMode != nullptr && pIsGuiMode() != 0;
}

void on_sample(std::uint32_t nCount) {
    if (nCount == 0) return;  // the check passes with a lead of 0xA0, but there is nothing to divide by
    const int nValue = uart_mcu_sample_value(nCount);
    if (is_gui_mode() && nValue > 4) key_detect_send_gui_msg(kGuiEvtMcuSample);
    sys_hook_mcu_sample(reinterpret_cast<void*>(static_cast<std::intptr_t>(nValue)));
}

void on_battery(int nReading) {
    if (const auto pSetPowerMode = g_pSetPowerMode.load()) pSetPowerMode(uart_mcu_battery_level(nReading));
}

// Opens the port and applies the working settings after dropping what waited in it.
bool mcu_attach(McuUart* h) {
    h->fd = plat_serial_open(UART_MCU_DEV);
    if (h->fd < 0) return false;
    plat_serial_get_attr(h->fd, &h->saved);
    plat_serial_flush_input(h->fd);
    plat_serial_set_attr(h->fd, &h->working);
    return true;
}

void mcu_detach(McuUart* h) {
    if (h->fd < 0) return;
    plat_serial_set_attr(h->fd, &h->saved);
    plat_serial_close(h->fd);
    h->fd = -1;
}

bool readable_now(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return ::select(fd + 1, &set, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &set);
}

}  // namespace

termios uart_mcu_working_settings() {
    termios t{};
    t.c_iflag = IGNPAR;
    t.c_oflag = OPOST;
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL | CRTSCTS;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 64;
    t.c_cc[VTIME] = 1;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return t;
}

McuUart* uart_mcu_open() {
    void* p = oballoc_calloc(1, sizeof(McuUart));
    if (p == nullptr) return nullptr;
    auto* h = new (p) McuUart{-1, {}, uart_mcu_working_settings()};
    if (!mcu_attach(h)) {
        oballoc_free(p);
        return nullptr;
    }
    return h;
}

int uart_mcu_poll(McuUart* h) {
    if (h == nullptr) return -1;
    if (h->fd < 0) {
        mcu_attach(h);
        return -1;
    }
    if (!readable_now(h->fd)) return -1;
    std::array<std::uint8_t, UART_MCU_READ_MAX + 1> buf{};
    const ssize_t n = ::read(h->fd, buf.data(), UART_MCU_READ_MAX);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -1;
    if (n <= 0) {
        // An error, or end of data on a descriptor that select() called readable: the line hung
        // up. Start again on the port as it is now.
        mcu_detach(h);
        mcu_attach(h);
        return -1;
    }
    return uart_mcu_handle_frames(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
}

int uart_mcu_send_probe(McuUart* h) {
    if (h == nullptr || h->fd < 0) return -1;
    static constexpr std::array<char, 5> kProbe = {'a', 'A', 'b', 'B', '\0'};
    return static_cast<int>(::write(h->fd, kProbe.data(), kProbe.size()));
}

int uart_mcu_close(McuUart* h) {
    if (h == nullptr) return 0;
    mcu_detach(h);
    h->~McuUart();
    oballoc_free(h);
    return 0;
}

int uart_mcu_battery_level(int nReading) {
    int nLevel = 5;
    for (int nAbove : kBatteryAbove) {
        if (nReading > nAbove) return nLevel;
        --nLevel;
    }
    return 0;
}

int uart_mcu_sample_value(std::uint32_t nCount) {
    if (nCount == 0) return 0;
    return static_cast<int>(500000.0 / static_cast<double>(nCount) / 0.35388);
}

int uart_mcu_handle_frames(std::span<const std::uint8_t> data) {
    int nKey = -1;
    for (std::size_t off = 0; off + UART_MCU_FRAME <= data.size(); off += UART_MCU_FRAME) {
        const auto f = data.subspan(off, UART_MCU_FRAME);
        const auto same = [&](const std::array<std::uint8_t, 4>& want) {
            return f[0] == want[0] && f[1] == want[1] && f[2] == want[2] && f[3] == want[3];
        };
        if (f[0] == kKeyLead && f[1] == kKeyTag) {
            // Every frame of the read is handled; the first key code is the poll's answer.
            if (f[2] <= kKeyCodeMax && f[3] == 0xFF - f[2] && nKey < 0) nKey = f[2];
        } else if (same(kAlive)) {
            wdt_set_mcu_alive();
        } else if (same(kPowerKey)) {
            if (const auto pPowerKey = g_pPowerKey.load()) pPowerKey();
        } else if ((f[0] & 0xF0) == kSampleLead) {
            if ((f[0] & 0x0F) == ((f[1] + f[2] + f[3]) & 0x0F)) {
                on_sample(static_cast<std::uint32_t>(f[1]) << 16 | static_cast<std::uint32_t>(f[2]) << 8 | f[3]);
            }
        } else if (f[0] == kBatteryLead && f[1] == kBatteryTag && f[2] <= kBatteryHighMax) {
            on_battery(f[2] * 256 + f[3]);
        }
    }
    return nKey;
}

void uart_mcu_set_power_key_hook(void (*pPowerKey)()) { g_pPowerKey = pPowerKey; }
void uart_mcu_set_power_mode_hook(void (*pSetPowerMode)(int)) { g_pSetPowerMode = pSetPowerMode; }
void uart_mcu_set_gui_mode_hook(int (*pIsGuiMode)()) { g_pIsGuiMode = pIsGuiMode; }
