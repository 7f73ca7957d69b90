// The power cut as it really comes: a saver process writes the settings partition (the flash
// stand-in's file) in a loop and is killed with SIGKILL at random moments. After every kill the
// next start loads the settings of the save that was under way or of the one before it, whole,
// never the defaults, and the factory record (the unit's own MAC) is never lost.
#include "settings_fixture.h"

#include "settings_internal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMac = "02:11:22:33:44:55";

// Save number n changes a text, an int and the record's device name together.
void apply_save(int n) {
    const std::string name = "Save " + std::to_string(n);
    settings_set_dev_name(name.c_str());
    settings_set_ess_2_4g(n % 2 ? "Net_Odd" : "Net_Even");
    settings_set_v_bitrate(1000 * (1 + n % 5));
}

std::string record_bytes(const SettingsRecord& r) {
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> a{};
    settings_serialize_record(r, a);
    return {a.begin(), a.end()};
}

// What the saver tells the test across the fork: the save it started and the last it finished.
struct Progress {
    std::atomic<int> nStarted;
    std::atomic<int> nFinished;
};

class PowerKill : public SettingsTest {
protected:
    // The whole record save n writes.
    std::string expected(int n) {
        settings_load_defaults();
        settings_set_eth0_mac(kMac);
        apply_save(n);
        return record_bytes(settings_live());
    }
};

TEST_F(PowerKill, SaverKilledAtRandomMomentsLeavesTheSaveUnderWayOrTheOneBefore) {
    auto* pProgress = static_cast<Progress*>(
        mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pProgress, MAP_FAILED);
    new (pProgress) Progress{};

    // How long a save takes here, to spread the kills over it.
    ASSERT_EQ(settings_set_eth0_mac(kMac), SETTINGS_OK);
    const auto t0 = Clock::now();
    for (int n = 0; n < 10; ++n) {
        apply_save(n);
        settings_save();
    }
    const auto nSaveUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 10;
    int nLast = 0;  // the save the flash holds
    apply_save(nLast);
    ASSERT_EQ(settings_save(), 0);

    std::mt19937 rng(20261214);
    const auto tEnd = Clock::now() + std::chrono::seconds(40);
    int nKills = 0, nOld = 0, nNew = 0, nRestored = 0;
    for (; nKills < 200 && Clock::now() < tEnd; ++nKills) {
        pProgress->nStarted = nLast;
        pProgress->nFinished = nLast;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(STDOUT_FILENO);  // the saver's own lines do not matter
            for (int n = nLast + 1;; ++n) {
                apply_save(n);
                pProgress->nStarted = n;
                settings_save();
                pProgress->nFinished = n;
            }
        }
        // Somewhere in the first few saves, down to the microsecond, counted from the first one's
        // start: a loaded machine may start the saver late, and a kill before it began tells nothing.
        const auto tStartBy = Clock::now() + std::chrono::seconds(10);
        while (pProgress->nStarted == nLast && Clock::now() < tStartBy)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(3 * nSaveUs + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself";
        const int nStarted = pProgress->nStarted;
        const int nFinished = pProgress->nFinished;

        testing::internal::CaptureStdout();
        restart();  // the next start, on the partition as the kill left it
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string got = record_bytes(settings_live());
        const std::string mac = settings_get_eth0_mac();
        ASSERT_EQ(out.find("no valid settings"), std::string::npos) << "the defaults after kill " << nKills << "\n" << out;
        ASSERT_EQ(mac, kMac) << "kill " << nKills;
        // The save under way when the kill came, or the last one that finished.
        if (got == expected(nStarted)) {
            nLast = nStarted;
            ++(nStarted == nFinished ? nOld : nNew);
        } else {
            ASSERT_EQ(got, expected(nFinished)) << "kill " << nKills << ": neither save " << nStarted << " nor "
                                                 << nFinished;
            nLast = nFinished;
            ++nOld;
        }
        nRestored += count_in(out, "settings restored from the second copy") > 0 ? 1 : 0;
        // The test's own process goes on from what the flash holds.
        restart();
    }
    std::printf("power kill: %d kills (a save takes %lld us): %d the last finished save, %d the save under way, "
                "%d restored from the second copy, 0 defaults\n",
                nKills, static_cast<long long>(nSaveUs), nOld, nNew, nRestored);
    EXPECT_GE(nKills, 50);
    EXPECT_GT(nNew, 0) << "some kills came after the second copy of a save was whole";
    EXPECT_GT(nRestored, 0) << "some kills came while the first copy was rewritten";
    munmap(pProgress, sizeof(Progress));
}

}  // namespace
