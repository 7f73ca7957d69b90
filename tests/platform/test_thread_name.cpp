// Naming a library's worker threads after the call that started them: only the threads the
// calling thread started since, never one that another thread started meanwhile.
#include "thread_name.h"

#include <array>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

std::string name_of(std::thread& t) {
    std::array<char, 32> sz{};
    pthread_getname_np(t.native_handle(), sz.data(), sz.size());
    return sz.data();
}

} // namespace

TEST(ThreadName, NamesOnlyTheWorkersTheCallerStarted) {
    std::atomic<bool> bStop{false};
    const auto park = [&bStop] {
        while (!bStop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::thread other;    // started by another thread, with a name of its own, in the window
    std::thread worker;   // started by the caller, as a library's worker is
    std::thread caller([&] {
        plat_thread_set_name("a_library_caller_thread");
        const std::vector<int> before = plat_thread_ids();
        worker = std::thread(park);
        std::thread starter([&] {
            plat_thread_set_name("starter");
            other = std::thread(park);
        });
        starter.join();
        plat_thread_name_new(before, "lib_worker_with_a_long_name");
    });
    caller.join();
    EXPECT_EQ(name_of(worker), "lib_worker_with");
    EXPECT_EQ(name_of(other), "starter");
    bStop = true;
    worker.join();
    other.join();
}
