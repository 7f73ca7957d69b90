/*
 * Holds process-wide start-up state: the OR-ed boot error flags, the UVC pointer mode and a codec
 * mutex. It also runs the board steps of start-up: console output, the version banner, USB power
 * through two board files, and loading or unloading the USB kernel modules through shell commands.
 * Errors are gathered by sys_add_boot_error and read back as one word. The version text stays
 * empty until sys_format_version has run, so that call must come before the banner.
 */
#include "startup.h"

#include "board.h"
#include "shell.h"

#include <array>
#include <cstdio>
#include <string>

std::atomic<int> nBootErrors{0};
std::atomic<int> bUvcUserPtr{0};
pthread_mutex_t codecMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

std::array<char, 16> g_szVersion{};

constexpr const char* kUsbPwrOnOff = "/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off";
constexpr const char* kUsbPwrFreq = "/sys/devices/platform/leds-norvo/leds/usb_pwr/freq";

// Writes a value into an existing board file; a file that cannot be opened is skipped.
void write_existing(const char* szBoardPath, const char* szValue) {
    const std::string path = plat_path(szBoardPath);
    // Opened with "r+", so a board file that does not exist is never created.
    std::FILE* f = std::fopen(path.c_str(), "r+");
    if (f == nullptr) return;
    std::fputs(szValue, f);
    std::fclose(f);
}

constexpr std::array<const char*, 9> kUsbModules = {
    "usbcore.ko", "musb_hdrc.ko", "cppi41dma.ko", "nop-usb-xceiv.ko", "snd-hwdep.ko",
    "snd-rawmidi.ko", "snd-usbmidi-lib.ko", "snd-usb-audio.ko", "ti81xx.ko",
};

} // namespace

void sys_print(const char* szText) {
    std::fputs(szText, stdout);
    std::fflush(stdout);
}

int sys_get_boot_errors() { return nBootErrors; }
// Flags are OR-ed together, so they build up, and adding the same flag twice changes nothing.
void sys_add_boot_error(int nFlag) { nBootErrors |= nFlag; }

// Produces "00.07.0033", which is 10 characters plus the terminator inside the 16-byte buffer.
void sys_format_version() { std::snprintf(g_szVersion.data(), g_szVersion.size(), "%02d.%02d.%04d", 0, 7, 33); }

const char* sys_get_version_text() { return g_szVersion.data(); }

void sys_print_banner() {
    const std::string stars(69, '*');
    std::printf("\r\n%s\r\n", stars.c_str());
    std::fflush(stdout);
    std::printf("Product Name : [%s]\r\n", SYS_PRODUCT_NAME);
    std::fflush(stdout);
    std::printf("firmware version : [%s]\r\n", sys_get_version_text());
    std::fflush(stdout);
    std::printf("Date Time : [%s %s]\r\n", __DATE__, __TIME__);
    std::fflush(stdout);
    std::printf("%s\r\n", stars.c_str());
    std::fflush(stdout);
}

void sys_usb_power_on() {
    write_existing(kUsbPwrOnOff, "1");
    write_existing(kUsbPwrFreq, "0");
}

void sys_usb_power_off() {
    write_existing(kUsbPwrOnOff, "0");
    write_existing(kUsbPwrFreq, "0");
}

void sys_load_usb_modules() {
    // The insmod results are ignored here; only a failure of the uvcvideo load is recorded as a
    // boot error.
    for (const char* mod : kUsbModules) plat_system((std::string("insmod /opt/ipnc/kermod/") + mod).c_str());
    // bUvcUserPtr equal to 1 selects is_userptr=1; any other value selects 0.
    const char* uvc = bUvcUserPtr == 1 ? "insmod /opt/ipnc/kermod/uvcvideo.ko is_userptr=1"
                                       : "insmod /opt/ipnc/kermod/uvcvideo.ko is_userptr=0";
    if (plat_system(uvc) != 0) sys_add_boot_error(BOOT_ERR_UVC_MODULE);
}

void sys_unload_usb_modules() {
    // Runs in the reverse of the load order, with uvcvideo removed between the sound modules and
    // ti81xx; every result is ignored.
    for (const char* cmd : {"rmmod snd_usb_audio", "rmmod snd_usbmidi_lib", "rmmod snd_rawmidi", "rmmod snd_hwdep",
                            "rmmod uvcvideo", "rmmod ti81xx", "rmmod nop_usb_xceiv", "rmmod cppi41dma",
                            "rmmod musb_hdrc", "rmmod usbcore"})
        plat_system(cmd);
}
