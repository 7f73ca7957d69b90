// The watchdog mailbox message, the client ids and the senders every module thread uses to
// prove its liveness or to ask for a reboot or a power-down; the tick word they look at.
#pragma once

#include <atomic>
#include <cstdint>

struct MsgQ;

enum WdtId : int {
    WDT_ID_CONTROL = 0,
    WDT_ID_MEMBUF = 1,
    WDT_ID_MUXER = 2,
    WDT_ID_FILECLOSE = 3,
    WDT_ID_GUI = 4,
    WDT_ID_KEY = 5,
    WDT_ID_AUDIO_CAPTURE = 6,
    WDT_ID_AUDIO_PLAYBACK = 7,
    WDT_ID_DEMUXER = 8,
    WDT_ID_USB_VIDEO = 9,
    WDT_ID_BITS_IN = 10,
    WDT_ID_GPS = 11,
    WDT_ID_SYSTEM_DUMP = 12,
    WDT_ID_RTSP = 13,
    WDT_ID_WEB = 14,
    WDT_ID_DISCOVER = 15,
    WDT_ID_COUNT = 16,
};

enum WdtMsgType : int {
    WDT_MSG_HEARTBEAT = 0,
    WDT_MSG_POWER_DOWN = 1,
    WDT_MSG_REBOOT = 2,
};

struct WdtMsg {
    int nId;
    int nValue;
    int nReserved;
    int nType;
};

// The wall-clock second last seen by the watchdog thread; 0 until it runs. 64-bit so that it
// survives 2038; readers only compare it with the value they saw last.
extern std::atomic<std::int64_t> nWdtTick;

// A heartbeat of client nId (nValue: its loop count): msgq_put's result, or 0 with nothing sent
// when no message can be allocated.
int wdtSendHeartbeatCommand(MsgQ* q, int nId, int nValue);
// Asks the watchdog to power the board down; nothing is sent when no message can be allocated.
void wdtSendPowerDownCommand(MsgQ* q, int nId, int nValue);
// Asks the watchdog for a reboot and stamps the request's time (wdt_msg_get_reboot_sec):
// msgq_put's result, or 0 with nothing sent or stamped when no message can be allocated.
int wdtSendRebootCommand(MsgQ* q, int nId, int nValue);
// nWdtTick.
std::int64_t wdt_get_tick();
// True once for each new second of the watchdog clock; nLastTick is the caller's memory of it.
bool wdt_tick_changed(std::int64_t& nLastTick);

// Posts a module loop's count of the last second as its heartbeat and starts counting again.
template <typename Count>
void wdt_heartbeat_send(MsgQ* q, int nId, Count& nLoops) {
    if constexpr (requires { nLoops.exchange(0); }) {
        wdtSendHeartbeatCommand(q, nId, static_cast<int>(nLoops.exchange(0)));
    } else {
        wdtSendHeartbeatCommand(q, nId, static_cast<int>(nLoops));
        nLoops = 0;
    }
}

// The heartbeat step of every module loop: when the watchdog tick has changed since the loop
// last looked, post its loop count. True when it posted.
template <typename Count>
bool wdt_heartbeat(MsgQ* q, int nId, std::int64_t& nLastTick, Count& nLoops) {
    if (!wdt_tick_changed(nLastTick)) return false;
    wdt_heartbeat_send(q, nId, nLoops);
    return true;
}

// The second of the latest reboot request; 0 when none was made.
std::int64_t wdt_msg_get_reboot_sec();
