// The soak run, short: the real doccam with eight GStreamer viewers joining and leaving at random
// (half of them stopped, half killed mid-stream) and FFmpeg clients, for about forty seconds.
// Once the viewers have left, doccam holds no more descriptors and threads than before the first
// came, and its allocator no more bytes: counts, not times. The long run is the soak command
// (README.md).
#include "oballoc.h"
#include "settings.h"
#include "soak.h"
#include "test_board.h"

#include <gtest/gtest.h>

TEST(Soak, NoDescriptorThreadOrAllocatorLeakOnceTheViewersHaveLeft) {
    TestBoard board;  // a root and a loopback address of the test's own; soak lays its board there
    // 640x480 keeps the encoder and eight receivers light.
    oballoc_init(nullptr, std::size_t{4} << 20, 0);
    settings_load_defaults();
    settings_set_v_resolution(7);
    ASSERT_EQ(settings_save(), 0);
    SoakConfig cfg;
    cfg.szRoot = board.root();
    cfg.szBinDir = test_bin_dir();
    cfg.szAddress = board.address();
    cfg.nSeconds = 40;
    cfg.nSampleSec = 10;
    cfg.nMinViewSec = 2;
    cfg.nMaxViewSec = 8;
    cfg.nFfmpegEverySec = 10;
    cfg.nSeed = 20261214;
    const SoakResult r = soak_run(cfg);
    ASSERT_TRUE(r.szError.empty()) << r.szError << "\n" << read_text_file(board.root() + "/var/log/soak-console.log");
    EXPECT_GE(r.nSessions, 16) << "the viewers came and went";
    EXPECT_GT(r.nKilled, 0);
    EXPECT_GT(r.nFfmpegRuns, 0);
    EXPECT_LE(r.final.nFds, r.baseline.nFds) << "open descriptors";
    EXPECT_LE(r.final.nThreads, r.baseline.nThreads) << "threads";
    ASSERT_GE(r.baseline.nAllocInUse, 0) << "the allocator's counters are read";
    EXPECT_LE(r.final.nAllocInUse, r.baseline.nAllocInUse + 64 * 1024) << "allocator bytes in use";
}
