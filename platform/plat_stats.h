// Counters the system's modules offer for observation on a PC (the allocator's, for a soak run):
// a module registers a named reader once; the simulated co-processor appends every registered
// counter, as "name value" lines, to its status file on each display request (README.md).
#pragma once

#include <string>
#include <string_view>

using PlatCounterFn = long (*)();

// Registers (or replaces) the reader of a counter.
void plat_stats_register(std::string_view szName, PlatCounterFn pfnRead);
