// The watchdog supervisor's own pieces: its thread and the steps of it, the microcontroller's
// alive flag and the supervisor's clock. Only the board floor and its tests use them.
#pragma once

#include "wdt.h"

#include <cstdint>

void* wdt_thread(void* pPrm);

// Called by the microcontroller link on its alive frame.
void wdt_set_mcu_alive();
// The flag it sets (1 from program load; nothing in the system clears it, tests do).
int wdt_get_mcu_alive();
void wdt_clear_mcu_alive();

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
