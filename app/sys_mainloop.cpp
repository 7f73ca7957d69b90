// The main loop's services: the USB hot-plug event and power check, HDMI hot-plug and the
// encoder bit rate for the number of viewers.
#include "sys_mainloop.h"

#include "file_bits_uvc.h"
#include "plat_hdmi.h"
#include "settings.h"
#include "settings_fields.h"
#include "shell.h"
#include "startup.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_context.h"
#include "sys_encoder.h"
#include "wdt_msg.h"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace {

// Set when the USB driver modules have been loaded (first insertion).
std::atomic<int> bUsbFirstInserted{0};

constexpr int kPowerCheckSec = 5;
// 210000 µs, or 0.21 s, waited between the shell command and the co-processor switch message, in
// either direction.
constexpr long kHdmiSettleUs = 210000;

}  // namespace

// ---- USB hot-plug ----

void sys_usb_handle_event() {
    SysContext& c = *sys_context();
    // The event is read under the lock and acted on outside it, so the slow power and module work
    // does not hold usbLock.
    int nEvent = USB_EVENT_HANDLED;
    {
        SysLock g(c.usbLock);
        nEvent = c.nUsbEvent;
    }
    if (nEvent == USB_EVENT_INSERTED) {
        sys_print("USB INSERTED Start\r\n");
        c.nRecoverDelay = 0;
        sys_usb_power_on();
        // exchange makes the module load happen only on the first insertion of the process; later
        // insertions just power the port.
        if (bUsbFirstInserted.exchange(1) == 0) {
            sys_load_usb_modules();
        }
        {
            // Ready and the cleared event are published together, and only after the power and
            // modules are in place.
            SysLock g(c.usbLock);
            c.nUsbReady = 1;
            c.nUsbEvent = USB_EVENT_HANDLED;
        }
        sys_print("USB INSERTED Finished\r\n");
    } else if (nEvent == USB_EVENT_REMOVED) {
        sys_print("USB REMOVED Start\r\n");
        sys_usb_power_off();
        {
            SysLock g(c.usbLock);
            c.nUsbReady = 0;
            c.nUsbEvent = USB_EVENT_HANDLED;
        }
        // A pending recover delay holds the main loop after a removal, capped at
        // SYS_USB_RECOVER_DELAY_SEC seconds; an insertion resets it to 0.
        const int nDelay = c.nRecoverDelay;
        if (nDelay > 0) {
            ::sleep(static_cast<unsigned>(std::min(nDelay, SYS_USB_RECOVER_DELAY_SEC)));
            sys_print("USB wait recover finished\r\n");
        }
        sys_print("USB REMOVED Finished\r\n");
    }
}

void sys_usb_check_power() {
    SysContext& c = *sys_context();
    const std::int64_t nNow = wdt_get_tick();
    // Proceeds once at least kPowerCheckSec ticks have passed: with the last check at 100, tick
    // 104 gives 99 < 100 and returns, while tick 105 proceeds.
    if (nNow - kPowerCheckSec < c.nLastPowerCheck) {
        return;
    }
    // An open camera only moves the mark, so the port is cycled only at a check that finds no
    // camera open, at most once per interval.
    if (file_bits_is_camera_open() != 0) {
        c.nLastPowerCheck = nNow;
        return;
    }
    {
        // Inside the lock on purpose: camera-state tests wait for the power cycle to end.
        SysLock g(c.usbLock);
        sys_usb_power_off();
        ::sleep(2);
        sys_usb_power_on();
    }
    c.nLastPowerCheck = nNow;
}

// ---- HDMI ----

int sys_hdmi_is_connected() {
    std::uint32_t nStatus = 0;
    // 1 only when the status call returns 0 and reports a nonzero status.
    return plat_hdmi_get_status(&nStatus) == 0 && nStatus != 0 ? 1 : 0;
}

void sys_hdmi_hotplug(int bConnected) {
    SysContext& c = *sys_context();
    // Acting only when bHdmiOn differs from the request keeps repeated hot-plug reports from
    // re-running the sequence.
    if (bConnected != 0 && c.bHdmiOn == 0) {
        plat_system("echo \"48100100 000203c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");
        sys_sleep_us(kHdmiSettleUs);
        c.bHdmiOn = 1;
        sys_send_hdmi_switch(0);
    } else if (bConnected == 0 && c.bHdmiOn == 1) {
        // On disconnection the steps run in reverse of the connect order: the flag drops and the
        // co-processor is told first, then the settle wait, then the output command.
        c.bHdmiOn = 0;
        sys_send_hdmi_switch(1);
        sys_sleep_us(kHdmiSettleUs);
        plat_system("echo \"48100100 000201c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");
    }
}

// ---- Encoder rate ----

namespace {

constexpr int kTopRate = sys_encoder_bps(SYS_ENCODER_TOP_KBPS);
constexpr std::array<int, 9> kClientCaps = {
    kTopRate, kTopRate, 4500000, 3700000, 2800000, 2300000, 1900000, 1700000, 1500000,
};

}  // namespace

void sys_adapt_bitrate(int nClients) {
    SysContext& c = *sys_context();
    const int nKbps = settings_get_boot_v_bitrate();
    const int nSetting = sys_encoder_bps(nKbps);
    // The viewer count is clamped to 0..8: 12 viewers use the 1500000 cap, and 0 or 1 viewers get
    // kTopRate.
    const std::size_t nIdx = static_cast<std::size_t>(std::clamp(nClients, 0, static_cast<int>(kClientCaps.size()) - 1));
    const int nCap = kClientCaps[nIdx];
    // A rate the forms offer is kept while the viewers' cap allows it.
    const int nTarget = settings_field_accepts(SETTINGS_FIELD_V_BITRATE, nKbps) && nSetting <= nCap ? nSetting : nCap;
    // Nothing is sent when the target equals the rate the context already holds.
    if (nTarget == c.nBitrate) {
        return;
    }
    sys_encoder_set_bitrate(nTarget);
}
