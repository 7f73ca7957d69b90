// The microcontroller's serial link: open and configure the port, read what waits in it without
// ever waiting for more, find the 4-byte frames in the bytes and act on them.
#include "uart_mcu_internal.h"

#include "key_detect.h"
#include "oballoc.h"
#include "serial.h"
#include "sys.h"
#include "wdt_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
constexpr std::uint8_t kPowerLead = 'P';
constexpr std::uint8_t kPowerTag = 'A';
constexpr std::uint8_t kAliveKind = 'C';
constexpr std::uint8_t kPowerKeyKind = 'E';
constexpr std::uint8_t kPowerEnd = 'X';
constexpr std::uint8_t kSampleLead = 0xA0;
constexpr std::uint8_t kBatteryLead = 'B';
constexpr std::uint8_t kBatteryTag = 'T';
constexpr int kBatteryHighMax = 3;
constexpr int kGuiEvtMcuSample = '6';

// Lowest reading above which each level holds, from level 5 down.
constexpr std::array<int, 5> kBatteryAbove = {786, 672, 646, 620, 594};

using Frame = std::array<std::uint8_t, UART_MCU_FRAME>;

// Whether the first n bytes (1..4) of f can begin a frame of some kind; for n = 4, whether they
// are one that passes its test.
bool frame_prefix(const Frame& f, std::size_t n) {
    switch (f[0]) {
        case kKeyLead:
            return n < 2 || (f[1] == kKeyTag && (n < 3 || (f[2] <= kKeyCodeMax && (n < 4 || f[3] == 0xFF - f[2]))));
        case kPowerLead:
            return n < 2 || (f[1] == kPowerTag &&
                             (n < 3 || ((f[2] == kAliveKind || f[2] == kPowerKeyKind) && (n < 4 || f[3] == kPowerEnd))));
        case kBatteryLead:
            return n < 2 || (f[1] == kBatteryTag && (n < 3 || f[2] <= kBatteryHighMax));
        default:
            return (f[0] & 0xF0) == kSampleLead && (n < 4 || (f[0] & 0x0F) == ((f[1] + f[2] + f[3]) & 0x0F));
    }
}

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

// Acts on a whole frame that passed its test; the key code of a key frame, else -1.
int handle_frame(const Frame& f) {
    switch (f[0]) {
        case kKeyLead:
            return f[2];
        case kPowerLead:
            if (f[2] == kAliveKind) {
                wdt_set_mcu_alive();
            } else if (const auto pPowerKey = g_pPowerKey.load()) {
                pPowerKey();
            }
            return -1;
        case kBatteryLead:
            if (const auto pSetPowerMode = g_pSetPowerMode.load()) pSetPowerMode(uart_mcu_battery_level(f[2] * 256 + f[3]));
            return -1;
        default:
            on_sample(static_cast<std::uint32_t>(f[1]) << 16 | static_cast<std::uint32_t>(f[2]) << 8 | f[3]);
            return -1;
    }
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
    h->nPartial = 0;  // the rest of that frame went with the line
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
    auto* h = new (p) McuUart{-1, {}, uart_mcu_working_settings(), {}, 0};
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
    // With VMIN 64 a read asking for more than is there waits for the line to fill or to pause
    // for 100 ms; asking for what is there returns at once.
    int nWaiting = plat_serial_input_waiting(h->fd);
    if (nWaiting <= 0) nWaiting = 1;  // readable yet empty: the read reports the hang-up
    int nKey = -1;
    std::array<std::uint8_t, UART_MCU_READ_MAX + 1> buf{};
    while (nWaiting > 0) {
        const auto nWant = std::min(static_cast<std::size_t>(nWaiting), UART_MCU_READ_MAX);
        const ssize_t n = ::read(h->fd, buf.data(), nWant);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
        if (n <= 0) {
            // An error, or end of data on a descriptor that select() called readable: the line
            // hung up. Start again on the port as it is now.
            mcu_detach(h);
            mcu_attach(h);
            break;
        }
        const int nFound = uart_mcu_take(h, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        if (nKey < 0) nKey = nFound;
        nWaiting -= static_cast<int>(n);
    }
    return nKey;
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

int uart_mcu_take(McuUart* h, std::span<const std::uint8_t> data) {
    if (h == nullptr) return -1;
    Frame& f = h->aPartial;
    std::size_t& n = h->nPartial;
    int nKey = -1;
    for (const std::uint8_t b : data) {
        f[n++] = b;
        // A byte that can begin no frame with the bytes after it is junk: step over it.
        while (n > 0 && !frame_prefix(f, n)) {
            std::copy(f.begin() + 1, f.begin() + static_cast<std::ptrdiff_t>(n), f.begin());
            --n;
        }
        if (n == UART_MCU_FRAME) {
            // Every frame is handled, those after a key frame too; the first key code is the answer.
            const int nFound = handle_frame(f);
            if (nKey < 0) nKey = nFound;
            n = 0;
        }
    }
    return nKey;
}

void uart_mcu_set_power_key_hook(void (*pPowerKey)()) { g_pPowerKey = pPowerKey; }
void uart_mcu_set_power_mode_hook(void (*pSetPowerMode)(int)) { g_pSetPowerMode = pSetPowerMode; }
void uart_mcu_set_gui_mode_hook(int (*pIsGuiMode)()) { g_pIsGuiMode = pIsGuiMode; }
