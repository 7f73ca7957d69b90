/*
 * Partitions and formats the card through the platform's block calls, keeping what it learns in
 * two file-level records: g_disk for the whole-disk steps and g_layout for the last format. The
 * disk steps share g_disk.fd: sdformat_open_disk opens it and reads sector 0 and the geometry,
 * sdformat_make_partition rewrites the table image in memory, and sdformat_write_table writes it
 * and closes the disk once the kernel has re-read the table. sdformat_mkfs then opens the
 * partition, picks a layout from its size, builds the boot, FAT, root and FSInfo sectors in memory
 * and writes them in one pass. Each step reports rising progress codes through the callback,
 * negative ones on failure.
 */
#include "sdformat.h"

#include "ctrl_internal.h"

#include "board.h"
#include "sdcard.h"
#include "sysops.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kDisk = "/dev/mmcblk0";
constexpr const char* kPartition = "/dev/mmcblk0p1";
constexpr int kEntries = 4;
constexpr int kEntryOffset = 446;
constexpr int kNumFats = 2;
constexpr std::array<std::uint8_t, 29> kBootCode = {0x0E, 0x1F, 0xBE, 0x5B, 0x7C, 0xAC, 0x22, 0xC0, 0x74, 0x0B,
                                                    0x56, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0x5E, 0xEB,
                                                    0xF0, 0x32, 0xE4, 0xCD, 0x16, 0xCD, 0x19, 0xEB, 0xFE};
constexpr const char* kBootText =
    "This is not a bootable disk.  Please insert a bootable floppy and\r\npress any key to try again ... \r\n";
// The FAT format's own text for a volume without a label.
constexpr const char* kNoLabel = "NO NAME    ";

// The whole-disk steps' state: the sector-0 image, which table entries changed, the open
// descriptor (-1 when closed) and the geometry. nFactor is the sector size in 512-byte units, and
// nUnits is the sectors per cylinder while bCylinders is set, else 1.
struct DiskState {
    std::array<std::uint8_t, SDFORMAT_SECTOR> mbr{};
    std::array<bool, kEntries> abChanged{};
    int fd = -1;
    int nSectorSize = SDFORMAT_SECTOR;
    int nFactor = 1;
    int nHeads = 0;
    int nSectors = 0;
    std::int64_t nCylinders = 0;
    std::uint64_t nTotal = 0;
    int nKernelHeads = 0;
    int nKernelSectors = 0;
    int nTableHeads = 0;
    int nTableSectors = 0;
    int nUnits = 1;
    int bCylinders = 1;
    int bDosCompatible = 1;
    int nPartitions = kEntries;
};
DiskState g_disk;
// Cleared at the start of each sdformat_mkfs and set once a layout is chosen;
// sdformat_mark_fat_entry takes its entry width from here.
SdformatLayout g_layout{};

// Every report passes through here, so a null callback is allowed.
void progress(SdformatProgress pCb, int nCode) {
    if (pCb != nullptr) pCb(nCode);
}

// Little-endian stores, low byte first, as the MBR and FAT fields are laid out.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The MBR's four 16-byte partition entries start at byte 446, so entry(1) is at byte 462.
std::uint8_t* entry(int i) { return g_disk.mbr.data() + kEntryOffset + 16 * i; }

// Encodes sector s as head, sector and cylinder bytes, clamped to the last sector of cylinder
// 1023. With 255 heads and 63 sectors, s = 63 gives c 0, h 1, sec 1, so the bytes are 1, 1, 0; the
// cylinder's two high bits go into the top of the second byte.
void put_chs(std::uint8_t* p, std::uint64_t s) {
    const std::uint64_t nPerCyl = static_cast<std::uint64_t>(g_disk.nHeads) * static_cast<std::uint64_t>(g_disk.nSectors);
    if (s >= nPerCyl * 1024) s = nPerCyl * 1024 - 1;
    const std::uint64_t c = s / nPerCyl;
    const std::uint64_t h = (s / static_cast<std::uint64_t>(g_disk.nSectors)) % static_cast<std::uint64_t>(g_disk.nHeads);
    const std::uint64_t sec = s % static_cast<std::uint64_t>(g_disk.nSectors) + 1;
    p[0] = static_cast<std::uint8_t>(h);
    p[1] = static_cast<std::uint8_t>((sec & 0x3F) | ((c >> 8) & 3) << 6);
    p[2] = static_cast<std::uint8_t>(c & 0xFF);
}

// Partial writes continue from where they stopped and EINTR is retried; an error or a zero-length
// write returns false.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = plat_blk_write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Compares the first field of each line with the device name; an mtab that does not open counts as
// not mounted.
bool in_mtab(const char* szDevice) {
    std::FILE* f = std::fopen(plat_path("/etc/mtab").c_str(), "r");
    if (f == nullptr) return false;
    char line[512];
    bool bFound = false;
    while (!bFound && std::fgets(line, sizeof line, f) != nullptr) {
        char dev[256] = {};
        if (std::sscanf(line, "%255s", dev) == 1 && std::strcmp(dev, szDevice) == 0) bFound = true;
    }
    std::fclose(f);
    return bFound;
}

// An m of 0 leaves v unchanged; round_up(33, 8) gives 40.
std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; }

// The FAT type and cluster size for a partition of nBlocks KiB with nSectorSize-byte sectors.
int choose_layout(std::uint64_t nBlocks, int nSectorSize, SdformatLayout& out) {
    // N is the sector size and F the FAT count; S is the first sectors-per-cluster value tried,
    // doubled each pass.
    const std::int64_t N = nSectorSize;
    const std::int64_t F = kNumFats;
    int nWidth = 0;
    std::int64_t S = 4;
    // Only partitions above this size become FAT32, with the starting cluster size taken from
    // their MiB. For nBlocks 8,000,000: nMiB is 7813, so S starts at 8.
    if (nBlocks * 2 > 1064960) {
        nWidth = 32;
        const std::uint64_t nMiB = (nBlocks + 1023) / 1024;
        S = nMiB > 16384 ? 32 : nMiB > 8192 ? 16 : nMiB > 260 ? 8 : 1;
    }
    // Reserved sectors R0 are 32 for FAT32 and 1 otherwise; D0 is the fixed root directory's
    // sectors for 512 entries, 32 at 512-byte sectors.
    std::int64_t nRootEntries = nWidth == 32 ? 0 : 512;
    const std::int64_t R0 = nWidth == 32 ? 32 : 1;
    const std::int64_t D0 = static_cast<std::int64_t>(sdformat_cdiv(static_cast<std::uint64_t>(512 * 32), static_cast<std::uint64_t>(N)));
    const std::int64_t T = static_cast<std::int64_t>(nBlocks * 1024 / static_cast<std::uint64_t>(N));
    // Above 8192 sectors the reserved area, root directory and FAT lengths are rounded up to whole
    // clusters.
    const bool bAlign = T > 8192;
    std::int64_t L12 = 0, L16 = 0, L32 = 0, C12 = 0, C16 = 0, C32 = 0, R = R0, D = D0;
    bool bFound = false;
    for (; S <= 128; S *= 2) {
        R = bAlign ? static_cast<std::int64_t>(round_up(static_cast<std::uint64_t>(R0), static_cast<std::uint64_t>(S))) : R0;
        D = bAlign ? static_cast<std::int64_t>(round_up(static_cast<std::uint64_t>(D0), static_cast<std::uint64_t>(S))) : D0;
        auto align = [&](std::int64_t L) {
            return bAlign ? static_cast<std::int64_t>(round_up(static_cast<std::uint64_t>(L), static_cast<std::uint64_t>(S))) : L;
        };
        // X is what FAT12/16 leave for the FATs and data after the root directory; Y is FAT32's,
        // which has no fixed root directory.
        const std::int64_t X = T - R - D;
        const std::int64_t Y = T - R;
        // A layout that is not valid counts as no clusters at all.
        bool b12 = false, b16 = false, b32 = false;
        if (X > 0) {
            // Each width estimates the cluster count c, sizes a FAT for c + 2 entries, then
            // recounts the clusters that fit beside both FATs. In the 8,000,000 KiB example at S =
            // 8: T is 16,000,000, c is 1,996,097, the FAT is 15,600 sectors after rounding, and
            // 1,996,096 clusters remain, valid for FAT32.
            std::int64_t c = 2 * (X * N + 3 * F) / (2 * S * N + 3 * F);
            L12 = align(static_cast<std::int64_t>(sdformat_cdiv(static_cast<std::uint64_t>(((c + 2) * 3 + 1) / 2), static_cast<std::uint64_t>(N))));
            C12 = (X - F * L12) / S;
            // A FAT12 count must be positive and fit both the FAT's entries and the 4080 limit,
            // less the two reserved entries.
            b12 = C12 > 0 && C12 <= std::min<std::int64_t>(L12 * N * 2 / 3, 4080) - 2;
            c = (X * N + 4 * F) / (S * N + 2 * F);
            L16 = align(static_cast<std::int64_t>(sdformat_cdiv(static_cast<std::uint64_t>((c + 2) * 2), static_cast<std::uint64_t>(N))));
            C16 = (X - F * L16) / S;
            // FAT16 needs more than 4084 clusters and no more than its FAT's entries or 65520,
            // less two.
            b16 = C16 <= std::min<std::int64_t>(L16 * N / 2, 65520) - 2 && C16 > 4084;
        }
        if (!b12) C12 = 0;
        if (!b16) C16 = 0;
        if (Y > 0) {
            const std::int64_t c = (Y * N + 8 * F) / (S * N + 4 * F);
            L32 = align(static_cast<std::int64_t>(sdformat_cdiv(static_cast<std::uint64_t>((c + 2) * 4), static_cast<std::uint64_t>(N))));
            C32 = (Y - F * L32) / S;
            // FAT32 needs at least 65529 clusters and no more than its FAT holds or 0x0FFFFFF0.
            b32 = C32 <= std::min<std::int64_t>(L32 * N / 4, 0x0FFFFFF0) && C32 >= 65529;
        }
        // A FAT32-sized partition accepts only a valid FAT32 count; a smaller one accepts FAT12 or
        // FAT16 and never tries FAT32. Otherwise the next, doubled S is tried.
        const bool bSmallAllowed = nWidth != 32 && (b12 || b16);
        if (!bSmallAllowed) {
            if (nWidth == 32 && b32) {
                bFound = true;
                break;
            }
            continue;
        }
        // Between two valid small widths, the one with more clusters wins.
        if (nWidth == 0) nWidth = C16 > C12 ? 16 : 12;
        bFound = true;
        break;
    }
    // No valid layout up to 128 sectors per cluster.
    if (!bFound) return 5;
    out = {};
    out.nFatBits = nWidth;
    out.nSectorsPerCluster = static_cast<int>(S);
    if (nWidth == 16 && C16 <= 4084) return 5;
    out.nFatLength = static_cast<std::uint32_t>(nWidth == 32 ? L32 : nWidth == 16 ? L16 : L12);
    out.nClusters = static_cast<std::uint32_t>(nWidth == 32 ? C32 : nWidth == 16 ? C16 : C12);
    // With alignment the root directory grows to its rounded size: at 512-byte sectors and S = 64,
    // 32 sectors become 64, so 1024 entries.
    if (bAlign) {
        out.nReserved = static_cast<int>(round_up(static_cast<std::uint64_t>(R0), static_cast<std::uint64_t>(S)));
        if (nWidth != 32) nRootEntries = (N / 32) * static_cast<std::int64_t>(round_up(static_cast<std::uint64_t>(D0), static_cast<std::uint64_t>(S)));
    } else {
        out.nReserved = static_cast<int>(R0);
    }
    out.nRootEntries = static_cast<int>(nRootEntries);
    out.nTotalSectors = static_cast<std::uint32_t>(T);
    // The file system must hold at least 32 blocks beyond the start of its data.
    const std::uint64_t nStartSector = static_cast<std::uint64_t>(out.nReserved) + kNumFats * static_cast<std::uint64_t>(out.nFatLength);
    // nStartSector counts 512-byte sectors, so (n + 1) / 2 rounds it up to KiB.
    if (nBlocks < (nStartSector + 1) / 2 + 32) return 5;
    return 0;
}

}  // namespace

// b must be nonzero; cdiv(16384, 512) is 32.
std::uint64_t sdformat_cdiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

int sdformat_has_signature(const std::uint8_t* p) { return p[510] == 0x55 && p[511] == 0xAA ? 1 : 0; }

// The entry's start sector, read little-endian from bytes 8 to 11; the length below comes from
// bytes 12 to 15.
std::uint32_t sdformat_get_start(const std::uint8_t* e) {
    return static_cast<std::uint32_t>(e[8] | e[9] << 8 | e[10] << 16) | static_cast<std::uint32_t>(e[11]) << 24;
}
std::uint32_t sdformat_get_length(const std::uint8_t* e) {
    return static_cast<std::uint32_t>(e[12] | e[13] << 8 | e[14] << 16) | static_cast<std::uint32_t>(e[15]) << 24;
}

// Falls back to 512 when the ioctl fails.
int sdformat_get_sector_size(int fd) {
    int n = 0;
    return plat_blk_ioctl(fd, BLKSSZGET, &n) == 0 ? n : SDFORMAT_SECTOR;
}

// The 64-bit byte size first, else the older count of 512-byte sectors; 0 when neither ioctl
// answers.
std::uint64_t sdformat_get_size_bytes(int fd) {
    std::uint64_t n = 0;
    if (plat_blk_ioctl(fd, BLKGETSIZE64, &n) == 0) return n;
    unsigned long s = 0;
    return plat_blk_ioctl(fd, BLKGETSIZE, &s) == 0 ? static_cast<std::uint64_t>(s) * 512 : 0;
}

// Counts 512-byte units whatever the device's sector size.
std::uint64_t sdformat_get_size_sectors(int fd) { return sdformat_get_size_bytes(fd) / 512; }

void sdformat_update_units() {
    g_disk.nUnits = g_disk.bCylinders ? g_disk.nHeads * g_disk.nSectors : 1;
}

// Heads and sectors come from the existing table when all its non-empty entries agree on their end
// head and sector, else from the kernel, else 255 and 63.
void sdformat_get_geometry(int fd) {
    g_disk.nSectorSize = sdformat_get_sector_size(fd);
    g_disk.nFactor = std::max(1, g_disk.nSectorSize / 512);
    hd_geometry geo{};
    g_disk.nKernelHeads = 0;
    g_disk.nKernelSectors = 0;
    if (plat_blk_ioctl(fd, HDIO_GETGEO, &geo) == 0) {
        g_disk.nKernelHeads = geo.heads;
        g_disk.nKernelSectors = geo.sectors;
    }
    g_disk.nTableHeads = 0;
    g_disk.nTableSectors = 0;
    if (sdformat_has_signature(g_disk.mbr.data())) {
        int h = 0, s = 0;
        bool bAgree = true;
        for (int i = 0; i < kEntries && bAgree; ++i) {
            const std::uint8_t* e = entry(i);
            // A zero type byte marks an unused entry.
            if (e[4] == 0) continue;
            const int eh = e[5] + 1;
            const int es = e[6] & 0x3F;
            if (h == 0) {
                h = eh;
                s = es;
            } else if (h != eh || s != es) {
                bAgree = false;
            }
        }
        if (bAgree && h != 0 && s != 0) {
            g_disk.nTableHeads = h;
            g_disk.nTableSectors = s;
        }
    }
    g_disk.nHeads = g_disk.nTableHeads ? g_disk.nTableHeads : g_disk.nKernelHeads ? g_disk.nKernelHeads : 255;
    g_disk.nSectors = g_disk.nTableSectors ? g_disk.nTableSectors : g_disk.nKernelSectors ? g_disk.nKernelSectors : 63;
    g_disk.nTotal = sdformat_get_size_sectors(fd);
    // 15,523,840 sectors at 255 heads and 63 sectors give 966 cylinders; a count too large for 32
    // bits is stored as -1, which sdformat_make_partition rejects.
    const std::uint64_t nCyl = g_disk.nTotal / (static_cast<std::uint64_t>(g_disk.nHeads) * g_disk.nSectors * g_disk.nFactor);
    g_disk.nCylinders = nCyl > 0xFFFFFFFFull ? -1 : static_cast<std::int64_t>(nCyl);
}

// Resets the options and the table image on every call, so a failed earlier run leaves nothing
// behind.
int sdformat_open_disk(SdformatProgress pCb) {
    progress(pCb, 0);
    g_disk.nSectorSize = SDFORMAT_SECTOR;
    g_disk.nFactor = 1;
    g_disk.nUnits = 1;
    g_disk.bCylinders = 1;
    g_disk.bDosCompatible = 1;
    g_disk.nPartitions = kEntries;
    g_disk.mbr.fill(0);
    g_disk.abChanged.fill(false);
    g_disk.fd = plat_blk_open(kDisk, O_RDWR);
    if (g_disk.fd < 0) {
        progress(pCb, -1);
        return 1;
    }
    // A short read closes the disk again and leaves fd at -1.
    if (plat_blk_read(g_disk.fd, g_disk.mbr.data(), g_disk.mbr.size()) != static_cast<ssize_t>(g_disk.mbr.size())) {
        progress(pCb, -2);
        plat_blk_close(g_disk.fd);
        g_disk.fd = -1;
        return 2;
    }
    sdformat_get_geometry(g_disk.fd);
    sdformat_update_units();
    progress(pCb, 5);
    return 0;
}

// All four entries are cleared and marked changed, then entry 0 alone is filled.
int sdformat_make_partition(SdformatProgress pCb) {
    for (int i = 0; i < kEntries; ++i) {
        std::memset(entry(i), 0, 16);
        g_disk.abChanged[static_cast<std::size_t>(i)] = true;
    }
    const std::uint64_t nFirst = static_cast<std::uint64_t>(g_disk.nSectors);
    const std::uint64_t nPerCyl = static_cast<std::uint64_t>(g_disk.nHeads) * g_disk.nSectors;
    // A card without one whole cylinder beyond the first track has no room for a partition.
    if (g_disk.nCylinders <= 0 || nPerCyl * static_cast<std::uint64_t>(g_disk.nCylinders) <= nFirst + 1) {
        progress(pCb, -5);
        plat_blk_close(g_disk.fd);
        g_disk.fd = -1;
        return 5;
    }
    // The partition starts at the second track and ends at the last whole cylinder: with 255
    // heads, 63 sectors and 966 cylinders, sectors 63 to 15,518,789, ending at cylinder 965, head
    // 254, sector 63.
    const std::uint64_t nLast = nPerCyl * static_cast<std::uint64_t>(g_disk.nCylinders) - 1;
    std::uint8_t* e = entry(0);
    // Not marked active; its type is SDFORMAT_PART_TYPE.
    e[0] = 0;
    put_chs(e + 1, nFirst);
    e[4] = SDFORMAT_PART_TYPE;
    put_chs(e + 5, nLast);
    put32(e + 8, static_cast<std::uint32_t>(nFirst));
    put32(e + 12, static_cast<std::uint32_t>(nLast - nFirst + 1));
    g_disk.abChanged[0] = true;
    progress(pCb, 10);
    return 0;
}

// For a block device, syncs, waits two seconds and asks the kernel to re-read the partition table;
// with bClose it also flushes and closes the descriptor, then syncs and waits four more seconds.
void sdformat_sync_close(int bClose) {
    if (g_disk.fd < 0) return;
    struct stat st{};
    if (plat_blk_fstat(g_disk.fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        plat_sync();
        ::sleep(2);
        plat_blk_ioctl(g_disk.fd, BLKRRPART, nullptr);
    }
    if (bClose) {
        plat_blk_fsync(g_disk.fd);
        plat_blk_close(g_disk.fd);
        g_disk.fd = -1;
        plat_sync();
        ::sleep(4);
    }
}

void sdformat_reread_table() { sdformat_sync_close(1); }

// Returns 1 without a report when no disk is open. The signature is set only when some entry
// changed, and the disk is closed on success too.
int sdformat_write_table(SdformatProgress pCb) {
    if (g_disk.fd < 0) return 1;
    if (std::any_of(g_disk.abChanged.begin(), g_disk.abChanged.end(), [](bool b) { return b; })) {
        g_disk.mbr[510] = 0x55;
        g_disk.mbr[511] = 0xAA;
        if (plat_blk_lseek(g_disk.fd, 0, SEEK_SET) != 0 || !write_all(g_disk.fd, g_disk.mbr.data(), g_disk.mbr.size())) {
            progress(pCb, -4);
            plat_blk_close(g_disk.fd);
            g_disk.fd = -1;
            return 4;
        }
    }
    progress(pCb, 15);
    sdformat_reread_table();
    progress(pCb, 20);
    return 0;
}

// Stores one entry at the width in g_layout, so that must be set first; FAT32 keeps only the low
// 28 bits.
void sdformat_mark_fat_entry(std::uint8_t* pFat, int nIndex, std::uint32_t nValue) {
    const auto i = static_cast<std::size_t>(nIndex);
    switch (g_layout.nFatBits) {
    case 16:
        put16(pFat + 2 * i, nValue);
        break;
    case 32:
        put32(pFat + 4 * i, nValue & 0x0FFFFFFF);
        break;
    default: {
        // Two FAT12 entries share three bytes: entry 1 with 0xFFF starts at byte 1, keeps that
        // byte's low nibble, puts 0xF into its high nibble and 0xFF into byte 2.
        std::uint8_t* p = pFat + 3 * i / 2;
        if (nIndex & 1) {
            p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | (nValue & 0x0F) << 4);
            p[1] = static_cast<std::uint8_t>(nValue >> 4);
        } else {
            p[0] = static_cast<std::uint8_t>(nValue);
            p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((nValue >> 8) & 0x0F));
        }
        break;
    }
    }
}

// Always assumes 512-byte sectors; the layout is copied out even when the choice fails.
int sdformat_choose_layout(std::uint64_t nBlocks, SdformatLayout* pOut) {
    SdformatLayout l{};
    const int rc = choose_layout(nBlocks, SDFORMAT_SECTOR, l);
    if (pOut != nullptr) *pOut = l;
    return rc;
}

namespace {

// The partition's size in bytes: its end as a seek reports it, or else the last offset a
// one-byte read still reaches. Waits until the partition's device opens.
off_t probe_partition_size() {
    // Waits without limit, in 100 ms steps, for the new partition's device to appear.
    int fd = plat_blk_open(kPartition, O_RDONLY);
    while (fd < 0) {
        ::usleep(100000);
        fd = plat_blk_open(kPartition, O_RDONLY);
    }
    off_t nEnd = plat_blk_lseek(fd, 0, SEEK_END);
    // Doubles an offset while a byte there reads, then halves the gap to the last readable byte:
    // for a 1000-byte device the bounds go from 512 and 1024 to 999 and 1000, giving 1000.
    if (nEnd <= 0) {
        off_t nGood = 0;
        off_t nBad = 1;
        char c = 0;
        auto readable = [&](off_t o) { return plat_blk_lseek(fd, o, SEEK_SET) == o && plat_blk_read(fd, &c, 1) == 1; };
        while (readable(nBad)) {
            nGood = nBad;
            nBad *= 2;
        }
        while (nBad - nGood > 1) {
            const off_t m = nGood + (nBad - nGood) / 2;
            (readable(m) ? nGood : nBad) = m;
        }
        // A device whose first byte cannot be read counts as empty.
        nEnd = readable(0) ? nGood + 1 : 0;
    }
    plat_blk_close(fd);
    return nEnd;
}

// The opened partition's sector size: 0, 2 when its status cannot be read, 3 when it is a whole
// disk rather than a partition.
int check_partition(int fd, int* pSectorSize) {
    struct stat st{};
    if (plat_blk_fstat(fd, &st) != 0) return 2;
    *pSectorSize = SDFORMAT_SECTOR;
    if (S_ISBLK(st.st_mode)) {
        // Packs major and minor into one number; the listed masks match whole-disk devices, which
        // return 3.
        const unsigned v = (major(st.st_rdev) << 8) | (minor(st.st_rdev) & 0xFF);
        if ((v & 0xFF3F) == 0x0300 || (v & 0xFF3F) == 0x0D00 || (v & 0xFF3F) == 0x1600 || (v & 0xFF0F) == 0x0800)
            return 3;
        int n = 0;
        if (plat_blk_ioctl(fd, BLKSSZGET, &n) == 0 && n > 0) *pSectorSize = n;
    }
    return 0;
}

// The heads and sectors per track the boot sector records: the device's, else 255 and 63.
void read_geometry(int fd, int* pHeads, int* pTrack) {
    hd_geometry geo{};
    *pHeads = 255;
    *pTrack = 63;
    if (plat_blk_ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads != 0 && geo.sectors != 0) {
        *pHeads = geo.heads;
        *pTrack = geo.sectors;
    }
}

// The sectors the format writes besides the boot sector and the zeroed ones.
struct FsSectors {
    std::vector<std::uint8_t> fat;     // the first sector of each FAT
    std::vector<std::uint8_t> root;    // the root directory (FAT32: its first cluster)
    std::vector<std::uint8_t> fsinfo;  // FAT32 only
};

// The first FAT sector, the empty root directory and the FSInfo sector of layout l (the FAT's
// entry width is the current layout's).
FsSectors build_fs_sectors(const SdformatLayout& l, std::size_t N) {
    // Entries 0 and 1 are filled with all ones, then byte 0 is replaced by the media byte.
    FsSectors fs;
    const bool b32 = l.nFatBits == 32;
    fs.fat.assign(N, 0);
    const std::uint32_t nAll = l.nFatBits == 12 ? 0xFFF : l.nFatBits == 16 ? 0xFFFF : 0x0FFFFFFF;
    sdformat_mark_fat_entry(fs.fat.data(), 0, nAll);
    sdformat_mark_fat_entry(fs.fat.data(), 1, nAll);
    fs.fat[0] = SDFORMAT_MEDIA;
    // FAT32's root directory is cluster 2, marked as the end of its chain.
    if (b32) sdformat_mark_fat_entry(fs.fat.data(), 2, 0x0FFFFFF8);
    fs.root.assign(b32 ? N * static_cast<std::size_t>(l.nSectorsPerCluster) : static_cast<std::size_t>(l.nRootEntries) * 32, 0);
    if (b32) {
        fs.fsinfo.assign(N, 0);
        std::memcpy(fs.fsinfo.data(), "RRaA", 4);
        std::memcpy(fs.fsinfo.data() + 484, "rrAa", 4);
        // The root directory's cluster is the only one in use, so one fewer than all are free and
        // 2 is the next-free hint.
        put32(fs.fsinfo.data() + 488, l.nClusters - 1);
        put32(fs.fsinfo.data() + 492, 2);
        fs.fsinfo[510] = 0x55;
        fs.fsinfo[511] = 0xAA;
    }
    return fs;
}

// Writes the file system in the order the format always has (reserved sectors zeroed, boot
// sector, FSInfo and backup, both FATs, root directory), reporting progress: 0, or 4 on a failed
// seek or short write.
int write_file_system(int fd, const SdformatLayout& l, std::size_t N, const std::vector<std::uint8_t>& boot,
                      const FsSectors& fs, SdformatProgress pCb) {
    const std::vector<std::uint8_t> zero(N, 0);
    auto write_at = [&](std::uint64_t nSector, const std::vector<std::uint8_t>& v) {
        const off_t o = static_cast<off_t>(nSector * N);
        return plat_blk_lseek(fd, o, SEEK_SET) == o && write_all(fd, v.data(), v.size());
    };
    // Sector 0 is zeroed with the rest and then overwritten by the boot sector.
    for (int i = 0; i < l.nReserved; ++i) {
        if (i % 10 == 0) progress(pCb, 55);
        if (!write_at(static_cast<std::uint64_t>(i), zero)) return 4;
    }
    progress(pCb, 60);
    if (!write_at(0, boot)) return 4;
    progress(pCb, 70);
    if (l.nFatBits == 32) {
        if (!write_at(1, fs.fsinfo)) return 4;
        progress(pCb, 75);
        if (!write_at(static_cast<std::uint64_t>(sdformat_backup_boot_sector(l)), boot)) return 4;
        progress(pCb, 80);
    }
    // Each FAT is its built first sector followed by nFatLength - 1 zeroed sectors, the second
    // right after the first.
    std::uint64_t nSector = static_cast<std::uint64_t>(l.nReserved);
    for (int f = 0; f < kNumFats; ++f) {
        if (!write_at(nSector++, fs.fat)) return 4;
        progress(pCb, 85);
        for (std::uint32_t i = 1; i < l.nFatLength; ++i) {
            if (i % 2000 == 0) progress(pCb, 87);
            if (!write_at(nSector++, zero)) return 4;
        }
    }
    progress(pCb, 90);
    // The root lands just after both FATs, where FAT32's data and cluster 2 begin.
    if (!write_at(nSector, fs.root)) return 4;
    progress(pCb, 95);
    return 0;
}

}  // namespace

// 6 when there are at least 7 reserved sectors, else the last reserved one: 32 reserved give 6, 4
// give 3.
int sdformat_backup_boot_sector(const SdformatLayout& l) {
    if (l.nFatBits != 32) return 0;
    return l.nReserved >= 7 ? 6 : l.nReserved >= 2 ? l.nReserved - 1 : 0;
}

// The jump target and the extended fields' place depend on FAT32; the boot code is written after
// them.
std::vector<std::uint8_t> sdformat_build_boot_sector(const SdformatLayout& l, int nSectorSize, int nHeads, int nTrack) {
    const std::size_t N = static_cast<std::size_t>(nSectorSize);
    const bool b32 = l.nFatBits == 32;
    std::vector<std::uint8_t> boot(N, 0);
    std::uint8_t* b = boot.data();
    b[0] = 0xEB;
    b[1] = b32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    // Eight bytes, the name's terminator included.
    std::memcpy(b + 3, "mkdosfs", 8);
    put16(b + 11, static_cast<std::uint32_t>(N));
    b[13] = static_cast<std::uint8_t>(l.nSectorsPerCluster);
    put16(b + 14, static_cast<std::uint32_t>(l.nReserved));
    b[16] = kNumFats;
    put16(b + 17, b32 ? 0 : static_cast<std::uint32_t>(l.nRootEntries));
    // The total goes in the 16-bit field below 65536 sectors, else in the 32-bit one, with the
    // other left 0.
    put16(b + 19, l.nTotalSectors < 65536 ? l.nTotalSectors : 0);
    b[21] = SDFORMAT_MEDIA;
    put16(b + 22, b32 ? 0 : l.nFatLength);
    put16(b + 24, static_cast<std::uint32_t>(nTrack));
    put16(b + 26, static_cast<std::uint32_t>(nHeads));
    put32(b + 28, 0);
    put32(b + 32, l.nTotalSectors >= 65536 ? l.nTotalSectors : 0);
    std::size_t nExt = 36;
    std::size_t nCode = 62;
    // FAT32's FAT length, flags, version, root cluster 2, FSInfo at sector 1 and the backup boot
    // sector.
    if (b32) {
        put32(b + 36, l.nFatLength);
        put16(b + 40, 0);
        put16(b + 42, 0);
        put32(b + 44, 2);
        put16(b + 48, 1);
        put16(b + 50, static_cast<std::uint32_t>(sdformat_backup_boot_sector(l)));
        nExt = 64;
        nCode = 90;
    }
    // Drive number, a reserved byte, then the extended-boot signature, volume id, label and type
    // text.
    b[nExt] = 0;
    b[nExt + 1] = 0;
    b[nExt + 2] = 0x29;
    put32(b + nExt + 3, l.nVolumeId);
    std::memcpy(b + nExt + 7, kNoLabel, 11);
    std::memcpy(b + nExt + 18, l.nFatBits == 12 ? "FAT12   " : l.nFatBits == 16 ? "FAT16   " : "FAT32   ", 8);
    std::memcpy(b + nCode, kBootCode.data(), kBootCode.size());
    std::memcpy(b + nCode + kBootCode.size(), kBootText, std::strlen(kBootText));
    if (b32) {
        b[nCode + 3] = 0x77;
        b[nCode + 4] = 0x7C;
        b[nCode + 419] = 0;
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return boot;
}

int sdformat_mkfs(SdformatProgress pCb) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Seconds shifted up 20 bits with the microseconds in the low bits, cut to 32 bits.
    const std::uint32_t nVolid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tv.tv_sec) << 20) |
                                 static_cast<std::uint32_t>(tv.tv_usec);
    g_layout = {};
    const std::uint64_t nBlocks = static_cast<std::uint64_t>(probe_partition_size()) / 1024;
    progress(pCb, 25);
    int fd = -1;
    // Reports any nonzero code, flushes, closes and syncs a descriptor that opened, and drops
    // caches on every exit.
    auto finish = [&](int nProgress, int nRc) {
        if (nProgress != 0) progress(pCb, nProgress);
        if (fd >= 0) {
            plat_blk_fsync(fd);
            plat_blk_close(fd);
            plat_sync();
            plat_sync();
            plat_sync();
        }
        control_drop_caches();
        return nRc;
    };
    // Code 7 covers an empty size and a mounted partition.
    if (nBlocks == 0 || in_mtab(kPartition)) return finish(-6, 7);
    fd = plat_blk_open(kPartition, O_RDWR | O_EXCL);
    // A descriptor of 0 is treated as a failed open and closed.
    if (fd < 1) {
        if (fd >= 0) plat_blk_close(fd);
        fd = -1;
        return finish(-1, 1);
    }
    int nSectorSize = SDFORMAT_SECTOR;
    // check_partition's codes 2 and 3 are returned as they are and reported negated.
    if (const int rc = check_partition(fd, &nSectorSize); rc != 0) return finish(-rc, rc);
    int nHeads = 0;
    int nTrack = 0;
    read_geometry(fd, &nHeads, &nTrack);
    progress(pCb, 30);
    SdformatLayout l{};
    if (choose_layout(nBlocks, nSectorSize, l) != 0) return finish(-5, 5);
    l.nVolumeId = nVolid;
    // Set before the sectors are built, because their FAT entries take the width from g_layout.
    g_layout = l;
    const std::size_t N = static_cast<std::size_t>(nSectorSize);
    const std::vector<std::uint8_t> boot = sdformat_build_boot_sector(l, nSectorSize, nHeads, nTrack);
    const FsSectors fs = build_fs_sectors(l, N);
    progress(pCb, 50);
    if (write_file_system(fd, l, N, boot, fs, pCb) != 0) return finish(-4, 4);
    progress(pCb, 100);
    return finish(0, 0);
}

SdformatLayout sdformat_get_layout() { return g_layout; }
