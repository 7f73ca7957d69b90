// The watchdog supervisor: collects the heartbeats of the sixteen module clients, lets the
// watchdog line (GPIO 52) toggle only while all of them are alive, publishes the tick word
// nWdtTick and carries out the reboot and power-down requests.
#pragma once

#include <cstdint>

int wdt_create();
void* wdt_thread(void* pPrm);

// Called by the microcontroller link on its alive frame.
void wdt_set_mcu_alive();
// The flag it sets (1 from program load; nothing in the system clears it, tests do).
int wdt_get_mcu_alive();
void wdt_clear_mcu_alive();

// Seconds of the latest reboot request, the start and the end of the reboot preparation
// (0 until set).
std::int64_t wdt_get_reboot_request_time();
std::int64_t wdt_get_reboot_start_time();
std::int64_t wdt_get_reboot_done_time();

// Per client: the second of its latest heartbeat since the thread started, and its value.
void wdt_print_stats();

// Wall clock of the supervisor; tests may install their own (NULL restores gettimeofday).
struct WdtTime {
    std::int64_t nSec;
    long nUsec;
};
using WdtClockFn = WdtTime (*)();
void wdt_set_clock(WdtClockFn pClock);

// The pieces of wdt_create and wdt_thread, for tests: the set-up without the thread, the
// start stamps, and one tick after its 20 ms sleep (never returns on a reboot or power-down).
int wdt_init();
void wdt_begin();
void wdt_tick();
int wdt_get_kick();
