// The statistics thread: the interval statistics of the modules every 20 s, also printed once by
// the fatal-signal handler.
#pragma once

void systemDump_create();
void systemDump_print_all();
