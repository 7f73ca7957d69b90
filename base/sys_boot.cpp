/*
 * Holds what start-up leaves for the modules: the boot error bits, the formatted version text and
 * the USB port's power switch, which is driven by writing board files.
 */
#include "sys_boot.h"

#include "board.h"

#include <array>
#include <cstdio>
#include <string>

std::atomic<int> nBootErrors{0};
std::atomic<int> bUvcUserPtr{0};
pthread_mutex_t codecMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Zero-filled, so the text reads empty until sys_format_version fills it.
std::array<char, 16> g_szVersion{};

constexpr const char* kUsbPwrOnOff = "/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off";
constexpr const char* kUsbPwrFreq = "/sys/devices/platform/leds-norvo/leds/usb_pwr/freq";

// Writes a value into an existing board file; a file that cannot be opened is skipped.
void write_existing(const char* szBoardPath, const char* szValue) {
    const std::string path = plat_path(szBoardPath);
    // "r+" opens only an existing file, so a board without it is skipped instead of gaining a new
    // file.
    std::FILE* f = std::fopen(path.c_str(), "r+");
    if (f == nullptr) return;
    std::fputs(szValue, f);
    std::fclose(f);
}

} // namespace

void sys_print(const char* szText) {
    std::fputs(szText, stdout);
    std::fflush(stdout);
}

int sys_get_boot_errors() { return nBootErrors; }
// An atomic OR, so flags added from several threads are not lost.
void sys_add_boot_error(int nFlag) { nBootErrors |= nFlag; }

void sys_format_version() { std::snprintf(g_szVersion.data(), g_szVersion.size(), "%02d.%02d.%04d", 0, 7, 33); }

const char* sys_get_version_text() { return g_szVersion.data(); }

void sys_usb_power_on() {
    write_existing(kUsbPwrOnOff, "1");
    write_existing(kUsbPwrFreq, "0");
}

void sys_usb_power_off() {
    write_existing(kUsbPwrOnOff, "0");
    write_existing(kUsbPwrFreq, "0");
}
