/*
 * Holds one lock across each print and flush, so concurrent calls' lines never mix.
 */
#include "sim_log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_logLock;
}  // namespace

void sim_log(const std::string& szLine) {
    std::lock_guard g(g_logLock);
    std::fprintf(stdout, "boardsim: %s\n", szLine.c_str());
    std::fflush(stdout);
}
