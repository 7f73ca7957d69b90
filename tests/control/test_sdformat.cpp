// The card format on sparse card images of several sizes, judged by the real tools: the partition
// table by sfdisk, the file system by fsck.fat and mtools (a file copied in and out), and the
// boot sector field by field.
#include "sdformat.h"

#include "ctrl_internal.h"
#include "msgq.h"
#include "oballoc.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Formats sparse image files that the test board presents as /dev/mmcblk0, then judges the result
// with the real tools, which are run through the shell. The formatter is called in four steps:
// open the disk, make the partition, write the table, make the file system. The partition is
// copied out hole by hole for fsck.fat and mtools, so even a 32 GiB image takes little disk space.
// Two tests call the layout chooser and the boot-sector builder directly, without a device. The
// refused cases check the return codes for no card, a card smaller than one cylinder, and a
// mounted partition. Each fixture starts the object allocator and the message queues before use
// and stops them in reverse order.
std::string run(const std::string& cmd, int* pRc = nullptr) {
    std::string out;
    // Standard error is folded into the captured text, so a tool's complaint shows in the
    // assertion message. If the pipe cannot be opened, the empty string comes back and *pRc is
    // left as the caller set it.
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    // pclose returns a wait status. Only a normal exit yields the tool's own code; an exit by
    // signal gives -1.
    if (pRc != nullptr) *pRc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// These read boot-sector fields stored low byte first. p[3] is widened before its 24-bit shift
// because the byte would otherwise be promoted to int, and a value of 0x80 or more shifted by 24
// does not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Copies the partition out of the card image, keeping holes (a 32 GiB card stays small).
bool extract(const std::string& image, off_t nOffset, off_t nLen, const std::string& out) {
    const int in = ::open(image.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The output is sized to the partition length before anything is copied, so every range the
    // loop skips stays a hole and reads back as zeros.
    if (in < 0 || o < 0 || ::ftruncate(o, nLen) != 0) return false;
    std::vector<char> buf(1 << 20);
    off_t pos = nOffset;
    const off_t end = nOffset + nLen;
    while (pos < end) {
        // SEEK_DATA finds the next byte at or after pos that holds data. A failure (no data left)
        // or data beyond the partition end stops the copy.
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 || data >= end) break;
        // The run of data ends at the next hole, clamped to the partition end so bytes of the card
        // past it are not copied.
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        for (off_t p = data; p < hole;) {
            // Copies at most 1 MiB per step. The output offset is the input offset less nOffset,
            // so card sector 16 lands at byte 0 of the partition file.
            const auto n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - p));
            if (::pread(in, buf.data(), n, p) != static_cast<ssize_t>(n)) return false;
            if (::pwrite(o, buf.data(), n, p - nOffset) != static_cast<ssize_t>(n)) return false;
            p += static_cast<off_t>(n);
        }
        pos = hole;
    }
    ::close(in);
    return ::close(o) == 0;
}

// One card size, with the FAT type and the sectors per cluster the formatter must choose for it;
// szName becomes the test's name.
struct CardCase {
    const char* szName;
    std::uint64_t nBytes;
    int nFatBits;
    int nSectorsPerCluster;
};

class CardFormat : public ::testing::TestWithParam<CardCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK));
        msgq_create_all();
    }
    void TearDown() override {
        msgq_delete_all();
        oballoc_exit();
    }
    TestBoard board;
};

TEST_P(CardFormat, ToolsAcceptTableAndFileSystem) {
    const CardCase& c = GetParam();
    const std::string image = board.path("/dev/mmcblk0");
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(c.nBytes)));
        ::close(fd);
    }
    std::vector<int> codes;
    // The progress callback below captures nothing, so it reaches this test's vector through a
    // function-local static pointer, set just before the four calls.
    static std::vector<int>* s_pCodes;
    s_pCodes = &codes;
    const SdformatProgress cb = [](int n) { s_pCodes->push_back(n); };
    ASSERT_EQ(0, sdformat_open_disk(cb));
    ASSERT_EQ(0, sdformat_make_partition(cb));
    ASSERT_EQ(0, sdformat_write_table(cb));
    ASSERT_EQ(0, sdformat_mkfs(cb));
    // The progress codes run from 0 to 100 across all four steps. Each listed code must appear at
    // least once; their order beyond the first and last is not checked.
    EXPECT_EQ(codes.front(), 0);
    EXPECT_EQ(codes.back(), 100);
    for (int n : {5, 10, 15, 20, 25, 30, 50, 55, 60, 70, 85, 90, 95})
        EXPECT_NE(std::find(codes.begin(), codes.end(), n), codes.end()) << n;

    // The table: one partition of type 0x0B from the first track to the last whole cylinder
    // (the MMC driver's 4 heads and 16 sectors).
    const std::uint64_t nSectors = c.nBytes / 512;
    // The partition ends at the last whole cylinder of 4 × 16 = 64 sectors. Worked for 8 MiB:
    // 16384 sectors, 16384 / 64 * 64 - 1 = 16383, so the size is 16383 - 16 + 1 = 16368. For
    // 7744512 sectors, an exact multiple of 64, the last sector is 7744511.
    const std::uint64_t nLast = nSectors / 64 * 64 - 1;
    const std::string dump = run("sfdisk -d " + image);
    char want[160];
    // sfdisk -d pads the start and size to fixed widths, so the expected line is built with the
    // same spacing; type=b is the hexadecimal type 0B.
    std::snprintf(want, sizeof want, "start=          16, size=%12llu, type=b",
                  static_cast<unsigned long long>(nLast - 16 + 1));
    EXPECT_NE(dump.find(want), std::string::npos) << dump;
    EXPECT_EQ(1u, count_in(dump, "type="));

    // The file system, copied out of its partition for the tools.
    const std::string part = board.path("/part.img");
    // The copy starts at card sector 16 and spans nLast - 15 sectors, the same range as the table
    // entry.
    ASSERT_TRUE(extract(image, 16 * 512, static_cast<off_t>((nLast - 15) * 512), part));
    int rc = -1;
    // With -n, fsck.fat only checks and writes nothing. Exit code 0 means it found no fault, and
    // its report must not mention a label.
    std::string fsck = run("fsck.fat -n " + part, &rc);
    EXPECT_EQ(0, rc) << fsck;
    EXPECT_EQ(std::string::npos, fsck.find("label")) << fsck;
    // MTOOLS_SKIP_CHECK=1 makes mtools take the image without its geometry consistency checks.
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    const std::string info = run(mt + "minfo -i " + part + " ::", &rc);
    EXPECT_EQ(0, rc) << info;
    // minfo pads the type name to eight characters, as in "FAT16   ".
    EXPECT_NE(info.find("disk type=\"FAT" + std::to_string(c.nFatBits) + "   \""), std::string::npos) << info;
    EXPECT_NE(info.find("disk label=\"NO NAME    \""), std::string::npos) << info;
    const std::string in = board.path("/in.txt");
    std::ofstream(in) << "a recording's worth of bytes\n";
    // mcopy prints nothing on success, so any text here is an error. The file must come back byte
    // for byte, and the second fsck must count it as the one file.
    EXPECT_EQ("", run(mt + "mcopy -i " + part + " " + in + " ::/TEST.TXT"));
    EXPECT_NE(run(mt + "mdir -i " + part + " ::").find("TEST     TXT"), std::string::npos);
    EXPECT_EQ("", run(mt + "mcopy -i " + part + " ::/TEST.TXT " + board.path("/out.txt")));
    EXPECT_EQ(board.read("/in.txt"), board.read("/out.txt"));
    fsck = run("fsck.fat -n " + part, &rc);
    EXPECT_EQ(0, rc) << fsck;
    EXPECT_NE(fsck.find("1 files"), std::string::npos) << fsck;

    // The boot sector, field by field.
    std::array<std::uint8_t, 512> b{};
    {
        const int fd = ::open(image.c_str(), O_RDONLY);
        // The boot sector is the partition's first sector, at card sector 16.
        ASSERT_EQ(512, ::pread(fd, b.data(), 512, 16 * 512));
        ::close(fd);
    }
    const SdformatLayout l = sdformat_get_layout();
    const bool b32 = c.nFatBits == 32;
    EXPECT_EQ(c.nFatBits, l.nFatBits);
    EXPECT_EQ(c.nSectorsPerCluster, l.nSectorsPerCluster);
    const std::array<std::uint8_t, 3> jump = {0xEB, static_cast<std::uint8_t>(b32 ? 0x58 : 0x3C), 0x90};
    EXPECT_EQ(0, std::memcmp(b.data(), jump.data(), 3));
    EXPECT_EQ(0, std::memcmp(b.data() + 3, "mkdosfs\0", 8));
    EXPECT_EQ(512, le16(&b[11]));
    EXPECT_EQ(c.nSectorsPerCluster, b[13]);
    // Reserved sectors are 32 for FAT32; for FAT12/16 they equal the sectors per cluster (4 in
    // these cases).
    EXPECT_EQ(b32 ? 32 : c.nSectorsPerCluster, le16(&b[14]));  // reserved, aligned to the cluster
    EXPECT_EQ(2, b[16]);
    // FAT12/16 get a fixed root directory of 512 entries; FAT32 gets 0 because its root directory
    // lives in clusters.
    EXPECT_EQ(b32 ? 0 : 512, le16(&b[17]));
    const std::uint64_t nTotal = nLast - 15;
    // The 16-bit total holds the partition size only below 65536 sectors, with the 32-bit field
    // then 0. Worked: 8 MiB gives 16368 sectors in the 16-bit field; 64 MiB gives 131056 sectors
    // in the 32-bit field.
    EXPECT_EQ(nTotal < 65536 ? nTotal : 0, le16(&b[19]));
    EXPECT_EQ(0xF8, b[21]);
    EXPECT_EQ(b32 ? 0u : l.nFatLength, le16(&b[22]));
    // The geometry written is 16 sectors per track and 4 heads, the same figures the partition
    // table was cut with.
    EXPECT_EQ(16, le16(&b[24]));
    EXPECT_EQ(4, le16(&b[26]));
    EXPECT_EQ(0u, le32(&b[28]));
    EXPECT_EQ(nTotal >= 65536 ? nTotal : 0, le32(&b[32]));
    // The FAT boot sector puts the extended fields at offset 36, or at 64 for FAT32, and the boot
    // code at 62 or 90. That is why both offsets are chosen by type, and why the jump bytes and
    // the code's first bytes differ between types.
    const std::size_t ext = b32 ? 64 : 36;
    const std::size_t code = b32 ? 90 : 62;
    if (b32) {
        // FAT32 only: a 32-bit FAT length, the root directory at cluster 2, FSInfo in sector 1 and
        // the backup boot sector in sector 6, all counted from the partition start.
        EXPECT_EQ(l.nFatLength, le32(&b[36]));
        EXPECT_EQ(0, le16(&b[40]));
        EXPECT_EQ(0, le16(&b[42]));
        EXPECT_EQ(2u, le32(&b[44]));
        EXPECT_EQ(1, le16(&b[48]));
        EXPECT_EQ(6, le16(&b[50]));
    }
    // In the extended fields, the drive number is 0, the volume id is the one the layout recorded,
    // and the label is "NO NAME" padded to 11 characters.
    EXPECT_EQ(0, b[ext]);
    EXPECT_EQ(0x29, b[ext + 2]);
    EXPECT_EQ(l.nVolumeId, le32(&b[ext + 3]));
    EXPECT_EQ(0, std::memcmp(&b[ext + 7], "NO NAME    ", 11));
    EXPECT_EQ(0, std::memcmp(&b[ext + 18], (std::string("FAT") + std::to_string(c.nFatBits) + "   ").c_str(), 8));
    const std::array<std::uint8_t, 5> codeHead = {0x0E, 0x1F, 0xBE, static_cast<std::uint8_t>(b32 ? 0x77 : 0x5B), 0x7C};
    EXPECT_EQ(0, std::memcmp(&b[code], codeHead.data(), 5));
    EXPECT_EQ(0, std::memcmp(&b[code + 29], "This is not a bootable disk.  Please insert", 43));
    EXPECT_EQ(0x55, b[510]);
    EXPECT_EQ(0xAA, b[511]);
    if (b32) {
        std::array<std::uint8_t, 512> fsinfo{};
        std::array<std::uint8_t, 512> backup{};
        const int fd = ::open(image.c_str(), O_RDONLY);
        // Partition-relative sectors 1 and 6 sit at card sectors 17 and 22. The FSInfo sector
        // carries its signatures at offsets 0 and 484, and the backup must equal the primary boot
        // sector byte for byte.
        ASSERT_EQ(512, ::pread(fd, fsinfo.data(), 512, 17 * 512));
        ASSERT_EQ(512, ::pread(fd, backup.data(), 512, 22 * 512));
        ::close(fd);
        EXPECT_EQ(0, std::memcmp(fsinfo.data(), "RRaA", 4));
        EXPECT_EQ(0, std::memcmp(&fsinfo[484], "rrAa", 4));
        EXPECT_EQ(b, backup);
    }
    // No label entry in the root directory: a fresh card lists nothing.
    EXPECT_NE(run(mt + "mdir -i " + part + " ::").find("has no label"), std::string::npos);
}

// The name generator turns szName into the test's suffix. The cases cover FAT12 at 8 MiB, FAT16 at
// 16 and 64 MiB, and FAT32 with 8 or 32 sectors per cluster.
INSTANTIATE_TEST_SUITE_P(Sizes, CardFormat,
                         ::testing::Values(CardCase{"MiB8", 8ull << 20, 12, 4}, CardCase{"MiB16", 16ull << 20, 16, 4},
                                           CardCase{"MiB64", 64ull << 20, 16, 4},
                                           CardCase{"Sectors7744512", 7744512ull * 512, 32, 8},
                                           CardCase{"GiB32", 32ull << 30, 32, 32}),
                         [](const auto& info) { return std::string(info.param.szName); });

// The type choice near the sizes where it changes: a layout that is not valid never wins.
TEST(CardLayout, NeverFat12BeyondItsClusterLimit) {
    // Steps of 1024 KiB from 1 MiB to 520 MiB, skipping sizes the chooser refuses. In this range
    // FAT12 must stay at or below 4084 clusters, anything else must be FAT16 above that count, and
    // FAT32 must never appear.
    for (std::uint64_t nBlocks = 1024; nBlocks <= 532480; nBlocks += 1024) {
        SdformatLayout l{};
        if (sdformat_choose_layout(nBlocks, &l) != 0) continue;
        if (l.nFatBits == 12) {
            EXPECT_LE(l.nClusters, 4084u) << nBlocks;
        } else {
            EXPECT_EQ(16, l.nFatBits) << nBlocks;
            EXPECT_GT(l.nClusters, 4084u) << nBlocks;
        }
        EXPECT_NE(32, l.nFatBits) << nBlocks;
    }
    SdformatLayout l{};
    ASSERT_EQ(0, sdformat_choose_layout(532481, &l));  // one block beyond 520 MiB
    EXPECT_EQ(32, l.nFatBits);
    EXPECT_EQ(8, l.nSectorsPerCluster);
    EXPECT_EQ(5, sdformat_choose_layout(8, &l));  // too small for any file system
}

// The boot sector alone, built from a layout without a device: every field where the FAT format
// puts it, for each FAT type, both total-sector fields and a sector larger than 512 bytes.
TEST(BootSector, FieldsForEachCardSize) {
    // nBlocks is in KiB, while nTotal16 and nTotal32 count sectors. nBackup is both the field at
    // offset 50 and what sdformat_backup_boot_sector returns.
    struct Case {
        std::uint64_t nBlocks;  // partition size in KiB
        int nSectorSize, nHeads, nTrack;
        int nFatBits, nSectorsPerCluster, nReserved, nRootEntries;
        std::uint32_t nFatLength, nTotal16, nTotal32;
        int nBackup;
    };
    // Worked: 8184 KiB is the 8 MiB card's partition, 16368 sectors, which fits the 16-bit total.
    // 532481 KiB is 1064962 sectors, which goes in the 32-bit total. The last two rows share one
    // layout and differ only in sector size and geometry.
    const Case cases[] = {
        {8184, 512, 4, 16, 12, 4, 4, 512, 12, 16368, 0, 0},
        {16376, 512, 255, 63, 16, 4, 4, 512, 32, 32752, 0, 0},
        {532481, 512, 255, 63, 32, 8, 32, 0, 1040, 0, 1064962, 6},
        {532481, 4096, 16, 4, 32, 8, 32, 0, 1040, 0, 1064962, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nBlocks) + " KiB, " + std::to_string(c.nSectorSize) + "-byte sectors");
        SdformatLayout l{};
        ASSERT_EQ(0, sdformat_choose_layout(c.nBlocks, &l));
        // The volume id is fixed so its four bytes can be compared.
        l.nVolumeId = 0x12345678;
        const std::vector<std::uint8_t> b = sdformat_build_boot_sector(l, c.nSectorSize, c.nHeads, c.nTrack);
        ASSERT_EQ(static_cast<std::size_t>(c.nSectorSize), b.size());
        const bool b32 = c.nFatBits == 32;
        EXPECT_EQ(c.nFatBits, l.nFatBits);
        EXPECT_EQ(b32 ? 0x58 : 0x3C, b[1]);
        EXPECT_EQ(c.nSectorSize, le16(&b[11]));
        EXPECT_EQ(c.nSectorsPerCluster, b[13]);
        EXPECT_EQ(c.nReserved, le16(&b[14]));
        EXPECT_EQ(2, b[16]);
        EXPECT_EQ(c.nRootEntries, le16(&b[17]));
        EXPECT_EQ(c.nTotal16, le16(&b[19]));
        EXPECT_EQ(0xF8, b[21]);
        EXPECT_EQ(b32 ? 0 : c.nFatLength, le16(&b[22]));
        EXPECT_EQ(c.nTrack, le16(&b[24]));
        EXPECT_EQ(c.nHeads, le16(&b[26]));
        EXPECT_EQ(c.nTotal32, le32(&b[32]));
        const std::size_t ext = b32 ? 64 : 36;
        if (b32) {
            EXPECT_EQ(c.nFatLength, le32(&b[36]));
            EXPECT_EQ(2u, le32(&b[44]));
            EXPECT_EQ(1, le16(&b[48]));
            EXPECT_EQ(c.nBackup, le16(&b[50]));
        }
        // The backup sector number comes from the layout alone: 6 for FAT32 and 0 for the FAT12/16
        // rows.
        EXPECT_EQ(c.nBackup, sdformat_backup_boot_sector(l));
        EXPECT_EQ(0x29, b[ext + 2]);
        EXPECT_EQ(0x12345678u, le32(&b[ext + 3]));
        EXPECT_EQ(0, std::memcmp(&b[ext + 18], (std::string("FAT") + std::to_string(c.nFatBits) + "   ").c_str(), 8));
        EXPECT_EQ(0x55, b[510]);
        EXPECT_EQ(0xAA, b[511]);
        // Nothing beyond the first 512 bytes of a larger sector.
        EXPECT_EQ(std::vector<std::uint8_t>(b.size() - 512, 0), std::vector<std::uint8_t>(b.begin() + 512, b.end()));
    }
}

class CardRefused : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK));
        msgq_create_all();
    }
    void TearDown() override {
        msgq_delete_all();
        oballoc_exit();
    }
    TestBoard board;
};

TEST_F(CardRefused, NoCardAndCardBelowOneCylinder) {
    // No image exists yet, so opening the disk returns 1.
    EXPECT_EQ(1, sdformat_open_disk(nullptr));
    // 4 heads x 16 sectors: half a cylinder holds no whole cylinder to partition.
    const int fd = ::open(board.path("/dev/mmcblk0").c_str(), O_WRONLY | O_CREAT, 0644);
    // 32 sectors is half of a 64-sector cylinder, so making the partition fails with 5 before any
    // write.
    ASSERT_EQ(0, ::ftruncate(fd, 32 * 512));
    ::close(fd);
    ASSERT_EQ(0, sdformat_open_disk(nullptr));
    EXPECT_EQ(5, sdformat_make_partition(nullptr));
    // The first sector is still all zeros, so no table was written.
    const std::string mbr = board.read("/dev/mmcblk0").substr(0, 512);
    EXPECT_EQ(std::string(512, '\0'), mbr) << "the card is left as it was";
}

TEST_F(CardRefused, MountedPartition) {
    const int fd = ::open(board.path("/dev/mmcblk0").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(0, ::ftruncate(fd, 8 << 20));
    ::close(fd);
    ASSERT_EQ(0, sdformat_open_disk(nullptr));
    ASSERT_EQ(0, sdformat_make_partition(nullptr));
    ASSERT_EQ(0, sdformat_write_table(nullptr));
    // The partition is listed as mounted only after the table is written. mkfs then refuses with
    // 7, and the board's transcript shows a drop_caches write of 3.
    board.write("/etc/mtab", "/dev/mmcblk0p1 /mnt vfat rw 0 0\n");
    EXPECT_EQ(7, sdformat_mkfs(nullptr));
    EXPECT_NE(board.transcript().find("@drop_caches 3"), std::string::npos);
}

}  // namespace
