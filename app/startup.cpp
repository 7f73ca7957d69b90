#include "startup.h"

#include "shell.h"
#include "sys_boot.h"

#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr std::array<const char*, 9> kUsbModules = {
    "usbcore.ko", "musb_hdrc.ko", "cppi41dma.ko", "nop-usb-xceiv.ko", "snd-hwdep.ko",
    "snd-rawmidi.ko", "snd-usbmidi-lib.ko", "snd-usb-audio.ko", "ti81xx.ko",
};

} // namespace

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
