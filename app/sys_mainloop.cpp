// The main loop's services: the USB hot-plug event and power check, HDMI hot-plug and the
// encoder bit rate for the number of viewers.
#include "sys_mainloop.h"

#include "file_bits_uvc.h"
#include "plat_hdmi.h"
#include "settings.h"
#include "shell.h"
#include "startup.h"
#include "sys.h"
#include "sys_boot.h"
#include "sys_context.h"
#include "wdt_msg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace {

// Set when the USB driver modules have been loaded (first insertion).
std::atomic<int> bUsbFirstInserted{0};

constexpr int kPowerCheckSec = 5;
constexpr long kHdmiSettleUs = 210000;

void send_encoder_command(std::uint32_t nCmd, void* pPrm, std::uint32_t nSize) {
    System_linkControl(LINK_ID_ENCODER, nCmd, pPrm, nSize, 1);
}

}  // namespace

// ---- USB hot-plug ----

void sys_usb_handle_event() {
    SysContext& c = *sys_context();
    int nEvent = USB_EVENT_HANDLED;
    {
        SysLock g(c.usbLock);
        nEvent = c.nUsbEvent;
    }
    if (nEvent == USB_EVENT_INSERTED) {
        sys_print("USB INSERTED Start\r\n");
        c.nRecoverDelay = 0;
        sys_usb_power_on();
        if (bUsbFirstInserted.exchange(1) == 0) {
            sys_load_usb_modules();
        }
        {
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
    if (nNow - kPowerCheckSec < c.nLastPowerCheck) {
        return;
    }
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
    return plat_hdmi_get_status(&nStatus) == 0 && nStatus != 0 ? 1 : 0;
}

void sys_hdmi_hotplug(int bConnected) {
    SysContext& c = *sys_context();
    if (bConnected != 0 && c.bHdmiOn == 0) {
        plat_system("echo \"48100100 000203c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");
        sys_sleep_us(kHdmiSettleUs);
        c.bHdmiOn = 1;
        sys_send_hdmi_switch(0);
    } else if (bConnected == 0 && c.bHdmiOn == 1) {
        c.bHdmiOn = 0;
        sys_send_hdmi_switch(1);
        sys_sleep_us(kHdmiSettleUs);
        plat_system("echo \"48100100 000201c7\" > /sys/class/spi_master/spi2/spi2.0/cpu_reg");
    }
}

// ---- Encoder rate ----

namespace {

constexpr std::array<int, 9> kClientCaps = {
    5000000, 5000000, 4500000, 3700000, 2800000, 2300000, 1900000, 1700000, 1500000,
};

struct QpTriple {
    std::uint32_t nQ1;
    std::uint32_t nQ2;
    std::uint32_t nQ3;
};

struct QpRow {
    int nAbove;
    QpTriple qp;
};
constexpr std::array<QpRow, 5> kQpRows = {{
    {3999999, {20, 39, 29}},
    {3499999, {22, 40, 31}},
    {2999999, {24, 41, 32}},
    {2499999, {25, 42, 33}},
    {1999999, {27, 43, 35}},
}};
constexpr QpTriple kQpLowest = {28, 44, 36};

bool is_fixed_rate(int nRate) {
    return nRate == 1000000 || nRate == 2000000 || nRate == 3000000 || nRate == 4000000;
}

QpTriple qp_for_bitrate(int nBitrate) {
    for (const QpRow& row : kQpRows) {
        if (nBitrate > row.nAbove) {
            return row.qp;
        }
    }
    return kQpLowest;
}

void send_bitrate(int nBitrate) {
    SysContext& c = *sys_context();
    c.nBitrate = nBitrate;
    std::printf("current syslink nBitrate[%d]\r\n", nBitrate);
    std::fflush(stdout);
    EncBitRatePrm rate;
    rate.nChId = 0;
    rate.nBitRate = static_cast<std::uint32_t>(nBitrate);
    send_encoder_command(ENC_CMD_SET_BITRATE, &rate, sizeof rate);
    const QpTriple t = qp_for_bitrate(nBitrate);
    EncQpPrm qp;
    qp.nChId = 0;
    qp.nQpMin = t.nQ1;
    qp.nQpMax = t.nQ2;
    qp.nQpInit = t.nQ3;
    send_encoder_command(ENC_CMD_SET_QP_I, &qp, sizeof qp);
    send_encoder_command(ENC_CMD_SET_QP_P, &qp, sizeof qp);
}

}  // namespace

int sys_boot_bitrate() {
    const long long n = static_cast<long long>(settings_get_boot_v_bitrate()) * 1000;
    return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void sys_adapt_bitrate(int nClients) {
    SysContext& c = *sys_context();
    const int nSetting = sys_boot_bitrate();
    const std::size_t nIdx = static_cast<std::size_t>(std::clamp(nClients, 0, static_cast<int>(kClientCaps.size()) - 1));
    const int nCap = kClientCaps[nIdx];
    const int nTarget = is_fixed_rate(nSetting) && nSetting <= nCap ? nSetting : nCap;
    if (nTarget == c.nBitrate) {
        return;
    }
    send_bitrate(nTarget);
}
