// NAND partition I/O over the file-backed MTD stand-in, and what a save does when the flash
// misbehaves or the power goes.
#include "settings_fixture.h"

#include "crc32.h"
#include "flash_io_internal.h"
#include "settings_internal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Byte i is (i*7+1) mod 256, so byte 0 is 1, byte 1 is 8 and byte 37 wraps round to 4 (260-256).
// Each step adds 7, so neighbouring bytes always differ.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

// Serializes into a zero-filled array of SETTINGS_RECORD_SIZE bytes and returns it as a
// std::string. Two records then compare byte for byte with EXPECT_EQ, which prints both when they
// differ.
std::string record_bytes(const SettingsRecord& r) {
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> a{};
    settings_serialize_record(r, a);
    return {a.begin(), a.end()};
}

} // namespace

using FlashIo = SettingsTest;

// Each case gets its own device, mtd21 to mtd27, with an erase block of 16 pages and a size of 64
// pages (for 2048-byte pages, 32768 and 131072 bytes). The partition is erased, then one page is
// written and read back. Writes are expected on the 512-, 256- and 2048-byte pages with their OOB
// sizes, and reads on those and on 4096/128. Type 3 is refused both ways, though its erase still
// returns 0.
TEST_F(FlashIo, GeometriesAcceptedForWritingAndReading) {
    struct Case {
        int nType, nOob, nPage;
        bool bWrite, bRead;
    };
    const Case cases[] = {
        {4, 16, 512, true, true},   {4, 8, 256, true, true},    {4, 64, 2048, true, true},
        {4, 128, 4096, false, true}, {4, 64, 4096, false, false}, {4, 32, 1024, false, false},
        {3, 64, 2048, false, false},  // NOR
    };
    int n = 20;
    for (const Case& c : cases) {
        const std::string dev = "mtd" + std::to_string(++n);
        board.configure(dev + ".type = " + std::to_string(c.nType) + "\n" + dev + ".oobsize = " + std::to_string(c.nOob) +
                        "\n" + dev + ".writesize = " + std::to_string(c.nPage) + "\n" + dev +
                        ".erasesize = " + std::to_string(c.nPage * 16) + "\n" + dev + ".size = " +
                        std::to_string(c.nPage * 64));
        const std::string path = "/dev/" + dev;
        const auto data = pattern(static_cast<std::size_t>(c.nPage));
        std::uint32_t off = 0;
        // The result is dropped because reading the error word clears it, so a code left by an
        // earlier case cannot pass for this one's.
        flash_get_error();
        EXPECT_EQ(flash_erase_partition(path.c_str()), 0);
        EXPECT_EQ(flash_write_partition(path.c_str(), data.data(), data.size(), &off), c.bWrite ? 0 : 1) << dev;
        EXPECT_EQ(flash_get_error(), c.bWrite ? 0 : FLASH_ERR_WRITE_GEOMETRY) << dev;
        std::vector<std::uint8_t> back(data.size());
        // The read runs at offset 0 whether or not the write went through, because its geometry
        // check is judged apart from the write's, as the 4096/128 case shows.
        EXPECT_EQ(flash_read_partition(path.c_str(), back.data(), back.size(), 0), c.bRead ? 0 : 1) << dev;
        EXPECT_EQ(flash_get_error(), c.bRead ? 0 : FLASH_ERR_READ_GEOMETRY) << dev;
        // Only a device that took both the write and the read can hand the pattern back.
        if (c.bWrite && c.bRead) {
            EXPECT_EQ(back, data) << dev;
        }
    }
}

// mtd5 has 2048-byte pages here. The 4096 bytes fill two pages and move the offset to 4096, and
// the next 100 bytes still take a whole page, moving it to 6144. The 1948 bytes after the data in
// that page must read 0xFF.
TEST_F(FlashIo, WritesWholePagesPaddedWithFFAndAdvancesTheOffset) {
    const auto data = pattern(4096 + 100);
    std::uint32_t off = 0;
    ASSERT_EQ(flash_erase_partition("/dev/mtd5"), 0);
    ASSERT_EQ(flash_write_partition("/dev/mtd5", data.data(), 4096, &off), 0);
    EXPECT_EQ(off, 4096u);
    ASSERT_EQ(flash_write_partition("/dev/mtd5", data.data() + 4096, 100, &off), 0);
    EXPECT_EQ(off, 6144u);
    const auto img = flash_bytes(6144);
    // Compares all 4196 written bytes with the image's start, across the page boundary at 4096.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), img.begin()));
    for (std::size_t i = 4096 + 100; i < 6144; ++i) ASSERT_EQ(img[i], 0xFF) << i;
}

// With block 0 marked bad, the image must start in block 1 at byte 131072 (64 pages of 2048). The
// 14-byte SSID is expected at byte 572 of the record.
TEST_F(FlashIo, BadFirstBlockIsSkippedByWriteAndRead) {
    board.configure("mtd5.bad = 0");
    settings_set_ess_2_4g("Past_Bad_Block");
    settings_save();
    const std::string raw = board.read("/dev/mtd5");
    ASSERT_GE(raw.size(), 131072u + 4096u);
    EXPECT_EQ(raw.compare(131072 + 572, 14, "Past_Bad_Block"), 0) << "the image went to the second block";

    // The start after restart skips block 0 the same way and finds the saved SSID.
    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Past_Bad_Block");
}

TEST_F(FlashIo, SaveSwitchesWriteProtectionOffAndBackOn) {
    board.write(PLAT_NAND_WP_SWITCH, "0 1 ");
    // While protected, the chip refuses: the save could only land by switching it off.
    std::uint32_t off = 0;
    const auto data = pattern(2048);
    // A direct partition write does not touch the switch, so it fails with FLASH_ERR_WRITE_SHORT.
    EXPECT_EQ(flash_write_partition("/dev/mtd5", data.data(), data.size(), &off), 1);
    EXPECT_EQ(flash_get_error(), FLASH_ERR_WRITE_SHORT);

    settings_set_ess_2_4g("Protected");
    settings_save();
    // The save leaves the switch as it found it.
    EXPECT_EQ(board.read(PLAT_NAND_WP_SWITCH), "0 1 ");
    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Protected");
}

// Each fault is set on a fresh device, mtd41 to mtd52, and one operation runs on it. The first
// read of the error word returns the fault's code and the second returns 0.
TEST_F(FlashIo, ErrorWordIsReadOnceThenCleared) {
    struct Case {
        const char* szFault;
        int nOp;  // 0 erase, 1 write, 2 read
        int nCode;
    };
    const Case cases[] = {
        {"fail = open", 0, FLASH_ERR_ERASE_OPEN},      {"fail = getinfo", 0, FLASH_ERR_ERASE_INFO},
        {"fail = badblock", 0, FLASH_ERR_ERASE_BADBLOCK}, {"erase_fail = 2", 0, FLASH_ERR_ERASE_BLOCK},
        {"fail = open", 1, FLASH_ERR_WRITE_OPEN},      {"fail = getinfo", 1, FLASH_ERR_WRITE_INFO},
        {"fail = badblock", 1, FLASH_ERR_WRITE_BADBLOCK}, {"short_write = 1", 1, FLASH_ERR_WRITE_SHORT},
        {"fail = open", 2, FLASH_ERR_READ_OPEN},       {"fail = getinfo", 2, FLASH_ERR_READ_INFO},
        {"fail = badblock", 2, FLASH_ERR_READ_BADBLOCK}, {"ecc_corrected = 1", 2, FLASH_ERR_READ_ECC},
    };
    int n = 40;
    for (const Case& c : cases) {
        const std::string dev = "mtd" + std::to_string(++n);
        board.configure(dev + "." + c.szFault);
        const std::string path = "/dev/" + dev;
        auto data = pattern(4096);
        std::uint32_t off = 0;
        int rc = 0;
        // Exactly one of the three calls runs, chosen by nOp.
        if (c.nOp == 0) rc = flash_erase_partition(path.c_str());
        if (c.nOp == 1) rc = flash_write_partition(path.c_str(), data.data(), data.size(), &off);
        if (c.nOp == 2) rc = flash_read_partition(path.c_str(), data.data(), data.size(), 0);
        // An ECC correction does not fail the read; a block that did not erase fails the erase.
        const bool bSoft = c.nCode == FLASH_ERR_READ_ECC;
        EXPECT_EQ(rc, bSoft ? 0 : 1) << c.szFault;
        EXPECT_EQ(flash_get_error(), c.nCode) << c.szFault;
        EXPECT_EQ(flash_get_error(), 0);
    }
}

TEST_F(FlashIo, ShortWriteFailsAndLeavesTheOffsetAlone) {
    board.configure("mtd5.short_write = 1");
    const auto data = pattern(3 * 2048);
    std::uint32_t off = 0;
    ASSERT_EQ(flash_erase_partition("/dev/mtd5"), 0);
    // The failed write must leave *off at its starting value, 0 here, not where the write stopped.
    EXPECT_EQ(flash_write_partition("/dev/mtd5", data.data(), data.size(), &off), 1);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(flash_get_error(), FLASH_ERR_WRITE_SHORT);
}

// With block 7 bad, only blocks 0 to 6 remain. The data needs seven 131072-byte blocks plus one
// page, so its last page has nowhere to go, and the write returns 1 with the offset untouched.
TEST_F(FlashIo, WriteThatRunsOffTheDeviceEndReportsFailure) {
    board.configure("mtd5.bad = 7");  // the last block
    const auto data = pattern(7 * 131072 + 2048);
    std::uint32_t off = 0;
    ASSERT_EQ(flash_erase_partition("/dev/mtd5"), 0);
    EXPECT_EQ(flash_write_partition("/dev/mtd5", data.data(), data.size(), &off), 1);
    EXPECT_EQ(off, 0u);
}

// A save tells its caller whether the next start loads what it saved: an erase or a write that
// failed before the image was whole anywhere is reported, one that failed after the second copy
// was whole is not (the start finds the new image).
struct SaveFault {
    // Configuration line applied after the first, clean save.
    const char* szFault;
    // The settings_save result expected from the faulted save.
    int nResult;
    // Everything the faulted save prints, compared exactly; empty means it says nothing.
    const char* szConsole;
};

class SaveFaults : public SettingsTest, public ::testing::WithParamInterface<SaveFault> {};

// A clean save stores Old_Net, then the fault goes in, and New_Net's save must return nResult,
// print szConsole and restore the write-protect switch. With "short_write = 64", page 64 (the
// first of block 1, the second copy, written first) fails, so the save reports
// SETTINGS_SAVE_ERR_WRITE and the restart finds Old_Net. With "short_write = 0", block 0 fails
// after the second copy is whole, so the save prints the failure line yet returns OK, and the
// restart finds New_Net.
TEST_P(SaveFaults, SaveReportsWhetherTheNextStartLoadsTheImage) {
    settings_set_ess_2_4g("Old_Net");
    ASSERT_EQ(SETTINGS_SAVE_OK, settings_save());
    board.configure(GetParam().szFault);
    settings_set_ess_2_4g("New_Net");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetParam().nResult, settings_save());
    EXPECT_EQ(GetParam().szConsole, testing::internal::GetCapturedStdout());
    EXPECT_EQ(board.read(PLAT_NAND_WP_SWITCH), "0 1 ");
    restart();
    EXPECT_STREQ(GetParam().nResult == SETTINGS_SAVE_OK ? "New_Net" : "Old_Net", settings_get_ess_2_4g());
}

// Block 1 holds the second copy (written first), block 0 the first; a block has 64 pages.
INSTANTIATE_TEST_SUITE_P(
    FlashIo, SaveFaults,
    ::testing::Values(SaveFault{"mtd5.erase_fail = 1", SETTINGS_SAVE_ERR_ERASE, ""},
                      SaveFault{"mtd5.short_write = 64", SETTINGS_SAVE_ERR_WRITE, "Write partition fail\r\n"},
                      SaveFault{"mtd5.erase_fail = 0", SETTINGS_SAVE_ERR_ERASE, ""},
                      SaveFault{"mtd5.wear = 0", SETTINGS_SAVE_OK, ""},
                      SaveFault{"mtd5.short_write = 0", SETTINGS_SAVE_OK, "Write partition fail\r\n"}));

TEST_F(FlashIo, AChangeThatMissesTheFlashIsTakenBack) {
    settings_set_v_bitrate(3000);
    ASSERT_EQ(SETTINGS_SAVE_OK, settings_save());
    // Snapshot of the record and MAC as the successful save stored them.
    const std::string live = record_bytes(settings_live());
    const std::string mac = settings_get_eth0_mac();
    board.configure("mtd5.erase_fail = 1");
    // The setters called between settings_change_begin and settings_change_save form the change.
    // The erase fault on block 1 makes its save fail, after which the live record and the MAC must
    // be those from before begin.
    const SettingsChange change = settings_change_begin();
    settings_set_v_bitrate(1000);
    ASSERT_EQ(SETTINGS_OK, settings_set_eth0_mac("02:00:00:00:00:CC"));
    EXPECT_EQ(SETTINGS_SAVE_ERR_ERASE, settings_change_save(change));
    EXPECT_EQ(live, record_bytes(settings_live()));
    EXPECT_EQ(mac, settings_get_eth0_mac());
}

// Block 0 wears out on its first erase, so the first save leaves FLASH_ERR_ERASE_BLOCK in the
// error word. The second save, with block 0 now bad, must put the image where the restart finds
// "Worn".
TEST_F(FlashIo, WornBlockTurnsBadAndTheNextSaveMovesPastIt) {
    board.configure("mtd5.wear = 0");
    settings_set_ess_2_4g("Worn");
    settings_save();  // block 0 fails its erase and is bad from now on
    EXPECT_EQ(flash_get_error(), FLASH_ERR_ERASE_BLOCK);
    settings_save();
    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Worn");
}

TEST_F(FlashIo, SaveWaitsForTheFlashLock) {
    // The test thread holds flash_lock, so the save thread must block. After 100 ms it has not
    // finished and no flash operation has been counted; once the lock is released the save goes on
    // and counts operations. The sleep is a timing check only.
    std::unique_lock lock(flash_lock());
    // 0 means no power cut, as in the power-cut test, where the count read after a save is that
    // save's operations.
    plat_flash_set_power_cut(0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        settings_save();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_EQ(plat_flash_get_op_count(), 0);
    lock.unlock();
    t.join();
    EXPECT_GT(plat_flash_get_op_count(), 0);
}

// A second thread keeps changing the SSID and bitrate while 30 saves run. Each saved image's CRC
// must match crc32 with SETTINGS_CRC_SEED over the first SETTINGS_RECORD_SIZE bytes, so the record
// and its CRC must come from one state.
TEST_F(FlashIo, SaveWhileAnotherThreadSetsKeepsTheCrcTrue) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (unsigned i = 0; !stop; ++i) {
            settings_set_ess_2_4g(i % 2 ? "AAAAAAAAAAAAAAAAAAAAAAAA" : "BBBBBBBBBBBBBBBBBBBBBBBB");
            settings_set_v_bitrate(static_cast<int>(i));
        }
    });
    for (int i = 0; i < 30; ++i) {
        settings_save();
        const auto img = flash_bytes();
        std::uint32_t stored = 0;
        // The CRC sits little-endian at byte 1880: bytes 0x78 0x56 0x34 0x12 give 0x12345678.
        for (int k = 0; k < 4; ++k) stored |= static_cast<std::uint32_t>(img[1880 + k]) << (8 * k);
        ASSERT_EQ(stored, crc32(SETTINGS_CRC_SEED, img.data(), SETTINGS_RECORD_SIZE)) << "save " << i;
    }
    stop = true;
    setter.join();
}

// For every operation of a save the power may go: the next start finds the old record or the
// new one, whole, and the factory record (the unit's own MAC) is never lost.
TEST_F(FlashIo, PowerCutAnywhereInASaveLeavesTheOldOrTheNewSettings) {
    // The factory MAC is set before the first save so every later image carries it.
    ASSERT_EQ(settings_set_eth0_mac("02:11:22:33:44:55"), SETTINGS_OK);
    settings_set_ess_2_4g("Old_Net");
    settings_set_v_bitrate(3000);
    settings_save();
    // Raw partition as the old save left it; each cut starts from a copy of it.
    const std::string oldImage = board.read("/dev/mtd5");
    restart();
    // The old record as a start loads it, the form the loop compares against.
    const std::string oldRec = record_bytes(settings_live());

    // A save with no cut counts its flash operations, nOps.
    plat_flash_set_power_cut(0);
    restart();
    settings_set_ess_2_4g("New_Net");
    settings_set_v_bitrate(2000);
    const std::string newRec = record_bytes(settings_live());
    settings_save();
    const long nOps = plat_flash_get_op_count();
    ASSERT_GT(nOps, 2);

    bool seen[2] = {false, false};
    // Cuts run from operation 1 to nOps+1. The last lies past the save's end, so that save
    // completes.
    for (long cut = 1; cut <= nOps + 1; ++cut) {
        // Restores the old image and restarts on it, so every cut hits the same save on the same
        // flash.
        board.write("/dev/mtd5", oldImage);
        plat_flash_set_power_cut(0);
        restart();
        settings_set_ess_2_4g("New_Net");
        settings_set_v_bitrate(2000);
        plat_flash_set_power_cut(cut);
        settings_save();
        plat_flash_set_power_cut(0);  // power back, the board starts again

        restart();
        const std::string got = record_bytes(settings_live());
        // 0 for the old record, 1 for the new, -1 for anything else, which fails at once.
        const int which = got == oldRec ? 0 : got == newRec ? 1 : -1;
        ASSERT_NE(which, -1) << "neither the old nor the new settings after a cut at operation " << cut;
        seen[which] = true;
        EXPECT_STREQ(settings_get_eth0_mac(), "02:11:22:33:44:55") << "cut at operation " << cut;
        // The start that follows a cut leaves both copies whole again.
        restart();
        // A second restart must load the same record, so whatever the first start repaired did not
        // change it.
        EXPECT_EQ(record_bytes(settings_live()), got) << "cut at operation " << cut;
    }
    EXPECT_TRUE(seen[0]) << "a cut before the first copy is rewritten keeps the old record";
    EXPECT_TRUE(seen[1]) << "a cut after the second copy is whole keeps the new record";
}
