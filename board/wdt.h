// The watchdog supervisor: collects the heartbeats of the sixteen module clients, lets the
// watchdog line (GPIO 52) toggle only while all of them are alive, publishes the tick word
// nWdtTick and carries out the reboot and power-down requests.
#pragma once

#include <cstdint>

// Sets up the supervisor (the debug log, the microcontroller's port) and starts wdt_thread: 0,
// -1 without the context slot, else the thread-create error.
int wdt_create();

// Seconds of the latest reboot request, the start and the end of the reboot preparation
// (0 until set).
std::int64_t wdt_get_reboot_request_time();
std::int64_t wdt_get_reboot_start_time();
std::int64_t wdt_get_reboot_done_time();

// Prints per client the second of its latest heartbeat since the thread started, and its value.
void wdt_print_stats();
