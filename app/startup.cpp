/*
 * Start-up's board steps and its stop path. sys_install_stop_signals blocks SIGINT and SIGTERM in
 * the calling thread, so threads created later inherit the mask. It then detaches sys_stop_thread,
 * which alone waits for the two signals. The banner and the USB module load and unload are plain
 * command sequences that the main loop can run again.
 */
#include "startup.h"

#include "flash_io.h"
#include "httpd.h"
#include "shell.h"
#include "sys_boot.h"
#include "thread_name.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Loaded in this order; sys_unload_usb_modules removes them and uvcvideo in reverse dependency
// order, under their underscore names.
constexpr std::array<const char*, 9> kUsbModules = {
    "usbcore.ko", "musb_hdrc.ko", "cppi41dma.ko", "nop-usb-xceiv.ko", "snd-hwdep.ko",
    "snd-rawmidi.ko", "snd-usbmidi-lib.ko", "snd-usb-audio.ko", "ti81xx.ko",
};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void sys_stop_thread() {
    plat_thread_set_name("sys_stop_thread");
    const sigset_t set = stop_signals();
    int nSignal = 0;
    // sigwait is retried until it reports one of the two signals.
    while (sigwait(&set, &nSignal) != 0) {
    }
    // Taken for good: a flash write under way ends whole, and no other begins.
    flash_lock().lock();
    plat_httpd_stop();
    std::fflush(stdout);
    // The process ends as the signal's default would have ended it, for whoever waits for it.
    std::signal(nSignal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(nSignal);
    ::_exit(128 + nSignal);
}

} // namespace

void sys_install_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(sys_stop_thread).detach();
}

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

void sys_load_usb_modules() {
    for (const char* mod : kUsbModules) plat_system((std::string("insmod /opt/ipnc/kermod/") + mod).c_str());
    // Only a uvcvideo load failure is recorded as a boot error; the other modules' results are
    // ignored.
    const char* uvc = bUvcUserPtr == 1 ? "insmod /opt/ipnc/kermod/uvcvideo.ko is_userptr=1"
                                       : "insmod /opt/ipnc/kermod/uvcvideo.ko is_userptr=0";
    if (plat_system(uvc) != 0) sys_add_boot_error(BOOT_ERR_UVC_MODULE);
}

void sys_unload_usb_modules() {
    for (const char* cmd : {"rmmod snd_usb_audio", "rmmod snd_usbmidi_lib", "rmmod snd_rawmidi", "rmmod snd_hwdep",
                            "rmmod uvcvideo", "rmmod ti81xx", "rmmod nop_usb_xceiv", "rmmod cppi41dma",
                            "rmmod musb_hdrc", "rmmod usbcore"})
        plat_system(cmd);
}
