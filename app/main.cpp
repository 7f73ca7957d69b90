// The process entry: brings the board up in its fixed order, then supervises it forever.
#include "board.h"
#include "boot_net_internal.h"
#include "process.h"
#include "rtsp_server.h"
#include "shell.h"
#include "startup.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_chain_internal.h"
#include "sys_mainloop.h"
#include "sys_modules.h"
#include "sysops.h"
#include "systemDump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

// The order below matters: settings load before the Wi-Fi and chain steps that read them, the
// context and its memory exist before the video drivers and the chain, and DHCP follows the Wi-Fi
// bring-up.
int main() {
    // Every console message reaches the terminal or the log as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One doccam on a board: a second would write the same settings flash and serial lines.
    if (const pid_t holder = plat_board_hold(); holder != 0) {
        // plat_path("/") ends in a slash, which is dropped for the messages.
        std::string szRoot = plat_path("/");
        szRoot.pop_back();
        // A positive holder is the pid of the doccam that holds the lock; otherwise errno tells
        // why the hold failed, and it is saved before fprintf can change it.
        if (holder > 0)
            std::fprintf(stderr, "doccam: the board at %s is held by doccam %d: stop it first (kill %d)\n", szRoot.c_str(),
                         static_cast<int>(holder), static_cast<int>(holder));
        else if (const int nErr = errno; nErr == EEXIST)
            std::fprintf(stderr, "doccam: cannot hold the board at %s: %s is not a regular file: remove it (rm -r %s)\n",
                         szRoot.c_str(), plat_board_lock_path(szRoot).c_str(), plat_board_lock_path(szRoot).c_str());
        else
            std::fprintf(stderr, "doccam: cannot hold the board at %s: %s\n", szRoot.c_str(), std::strerror(nErr));
        return 1;
    }
    sys_install_stop_signals();
    // Cleared before any step can record a boot error.
    nBootErrors = 0;
    sys_format_version();
    sys_print_banner();

    // Results ignored: on the board these are already mounted when the kernel did it first.
    plat_mount("proc", "/proc", "proc", MS_NOATIME, nullptr);
    plat_mount("sysfs", "/sys", "sysfs", MS_NOATIME, nullptr);
    plat_mount("none", "/tmp", "tmpfs", MS_NOATIME, nullptr);
    plat_mount("none", "/var/run", "tmpfs", MS_NOATIME, nullptr);

    plat_system("echo \"0\" > /proc/cpu/alignment");
    plat_sethostname(SYS_HOST_NAME, std::strlen(SYS_HOST_NAME));

    plat_system("/opt/ipnc/bin/remote_debug_client.out 0xbff00000 &");
    plat_system("insmod /opt/ipnc/kermod/syslink.ko TRACE=1 TRACEFAILURE=1 2> /dev/null");
    plat_system("/opt/ipnc/bin/fw_load.out startup VPSS-M3 /opt/ipnc/firmware/ipnc_rdk_fw_m3vpss.xem3 &");
    plat_system("/opt/ipnc/linux_prcm_ipcam.810x r");
    plat_system("/opt/ipnc/bin/sys_pri.out --L3-bw-reg-set HDVICP0 0 0 900 2500&");
    plat_system("/opt/ipnc/bin/sys_pri.out --dmm-pri-set ISS 0&");
    plat_system("/opt/ipnc/bin/sys_pri.out --dmm-pri-set HDVICP0 1&");

    // USB stays powered off until the chain runs and both sides are marked present.
    sys_usb_power_off();

    // The codec mutex is set up before the process steps that may take it.
    pthread_mutex_init(&codecMutex, nullptr);
    sys_register_process_steps();
    sys_init_process();
    sys_post_init_hook(nullptr);
    sys_post_init_hook2(nullptr);
    sys_set_fatal_dump(systemDump_print_all);
    sys_install_signal_handlers();
    sys_boot_settings();
    sys_boot_wifi();
    sys_init_context();
    sys_load_video_drivers();

    sys_boot_dhcp();
    sys_start_chain();
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);

    // Roughly once a second: USB power and events, then HDMI hot-plug, then the bitrate cap for
    // the current number of RTSP clients.
    for (;;) {
        sys_usb_check_power();
        sys_usb_handle_event();
        ::sleep(1);
        sys_hdmi_hotplug(sys_hdmi_is_connected());
        sys_adapt_bitrate(rtsp_get_client_count());
    }
}
