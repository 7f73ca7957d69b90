// The registered counters as the co-processor's status file takes them.
#pragma once

#include "plat_stats.h"

#include <string>

// "name value" lines of every registered counter, in the order of registration.
std::string plat_stats_text();
