/*
 * Keeps a process-wide, mutex-guarded list of named counter readers in first-registration order;
 * registering a known name replaces its reader in place. plat_stats_text emits one "name value"
 * line per non-null reader.
 */
#include "plat_stats_internal.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::string, PlatCounterFn>> counters;
};

Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

void plat_stats_register(std::string_view szName, PlatCounterFn pfnRead) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    for (auto& [name, fn] : r.counters) {
        if (name == szName) {
            fn = pfnRead;
            return;
        }
    }
    r.counters.emplace_back(std::string(szName), pfnRead);
}

std::string plat_stats_text() {
    std::vector<std::pair<std::string, PlatCounterFn>> counters;
    {
        auto& r = registry();
        std::lock_guard g(r.lock);
        // Readers run on this copy outside the lock, so a reader that itself calls
        // plat_stats_register cannot deadlock on the non-recursive mutex.
        counters = r.counters;
    }
    std::string out;
    for (const auto& [name, fn] : counters) {
        if (fn != nullptr) out += name + " " + std::to_string(fn()) + "\n";
    }
    return out;
}
