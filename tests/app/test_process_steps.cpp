// The process set-up with the steps the modules above the base floor register: after
// sys_init_process the write-behind output runs with 512 KiB buffers and its I/O thread, the MOV
// writer's QuickTime audio tags are on and the media library's hooks are the pool and DMA
// services.
#include "process.h"
#include "sys.h"
#include "sys_modules.h"
#include "test_board.h"
#include "wbfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(ProcessSteps, TheSetUpStartsTheWriteBehindOutputAndInstallsTheHooks) {
    TestBoard board;
    avmem_set_hooks(nullptr);
    sys_register_process_steps();
    sys_init_process();
    EXPECT_EQ(0x80000, wbfile_get_buf_size());
    EXPECT_EQ(1, movenc_get_qt_audio_tags());
    const AvMemHooks h = avmem_get_hooks();
    EXPECT_EQ(&std::malloc, h.pfnMalloc);
    EXPECT_EQ(&sys_pool_malloc, h.pfnMallocBig);
    EXPECT_EQ(&std::realloc, h.pfnRealloc);
    EXPECT_EQ(&std::free, h.pfnFree);
    EXPECT_EQ(&sys_pool_free, h.pfnFreeBig);
    EXPECT_EQ(&sys_dma_memcpy, h.pfnCopyBig);
    // Full buffers go to the I/O thread the set-up started.
    const WbFileStats before = wbfile_get_stats();
    WbUrl f{};
    ASSERT_EQ(0, wbfile_open(&f, "/tmp/steps.bin", 2));
    const std::vector<std::uint8_t> data(0x80000 * 2, 0x5A);
    EXPECT_EQ(static_cast<int>(data.size()), wbfile_write(&f, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(0, wbfile_close(&f));
    const WbFileStats after = wbfile_get_stats();
    EXPECT_EQ(2, after.nSent - before.nSent);
    EXPECT_EQ(after.nSent, after.nWritten);
    EXPECT_EQ(data.size(), read_text_file(board.path("/tmp/steps.bin")).size());
}

} // namespace
