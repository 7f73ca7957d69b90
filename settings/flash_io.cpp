/*
 * Reads, writes and erases raw NAND MTD partitions through the plat_mtd_* calls, stepping over bad
 * erase blocks. Each public function opens the device through MtdHandle, which closes it on every
 * return (after an fsync for writes), then checks the geometry. Failures return 1 and leave a
 * FLASH_ERR_* code that flash_get_error hands out once and clears. Writes and reads go one page at
 * a time and both use skip_bad_block, so data written from an offset reads back from that same
 * offset. flash_lock hands out one shared mutex; nothing in these functions takes it.
 */
#include "flash_io_internal.h"

#include "board.h"
#include "flash.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// Exchanged back to 0 when read, so each error is reported once.
std::atomic<int> g_nFlashError{0};

// Returns 1 so that a caller can record the code and fail in one return statement.
int fail_with(int nCode) {
    g_nFlashError = nCode;
    return 1;
}

// Closes (after flushing, for writes) on every exit.
class MtdHandle {
public:
    MtdHandle(const char* szPath, int nFlags, bool bFlush) : m_h(plat_mtd_open(szPath, nFlags)), m_bFlush(bFlush) {}
    ~MtdHandle() {
        if (m_h < 0) return;
        if (m_bFlush) plat_mtd_fsync(m_h);
        plat_mtd_close(m_h);
    }
    MtdHandle(const MtdHandle&) = delete;
    MtdHandle& operator=(const MtdHandle&) = delete;
    int get() const { return m_h; }
    bool ok() const { return m_h >= 0; }

private:
    int m_h;
    bool m_bFlush;
};

// Only NAND devices pass. The page/OOB pairs 512/16, 256/8 and 2048/64 pass for reads and writes
// alike; 4096/128 passes for reads only.
bool geometry_ok(const mtd_info_user& info, bool bForWrite) {
    if (info.type != MTD_NANDFLASH) return false;
    if ((info.oobsize == 16 && info.writesize == 512) || (info.oobsize == 8 && info.writesize == 256) ||
        (info.oobsize == 64 && info.writesize == 2048))
        return true;
    return !bForWrite && info.oobsize == 128 && info.writesize == 4096;
}

// Checks the erase block under pos once per block, so writes and reads skip bad blocks alike.
// Returns -1 when the query fails, 1 when the block is bad (pos now starts the next block),
// 0 when the page at pos may be used.
int skip_bad_block(int h, const mtd_info_user& info, std::uint64_t& pos, std::int64_t& checkedBlock) {
    // For example, with erasesize 131072 and pos 264192 the block is 2. checkedBlock remembers the
    // last good block, so each block is queried once and not once per page.
    const auto block = static_cast<std::int64_t>(pos / info.erasesize);
    if (block == checkedBlock) return 0;
    const int bad = plat_mtd_get_bad_block(h, block * info.erasesize);
    if (bad < 0) return -1;
    if (bad > 0) {
        // With block 2 bad, pos becomes 393216, the start of block 3. The caller loops, so block 3
        // is checked before any page in it is used.
        pos = static_cast<std::uint64_t>(block + 1) * info.erasesize;
        return 1;
    }
    checkedBlock = block;
    return 0;
}

} // namespace

std::mutex& flash_lock() {
    static std::mutex m;
    return m;
}

void flash_set_write_protect(int bOn) {
    const std::string path = plat_path(PLAT_NAND_WP_SWITCH);
    std::FILE* f = std::fopen(path.c_str(), "r+");
    // A switch file that cannot be opened leaves the protection unchanged and records no error.
    if (f == nullptr) return;
    std::fputs(bOn ? "0 1 " : "0 0 ", f);
    std::fclose(f);
}

int flash_get_error() { return g_nFlashError.exchange(0); }

int flash_erase_partition(const char* szPath) {
    MtdHandle dev(szPath, O_RDWR, false);
    if (!dev.ok()) return fail_with(FLASH_ERR_ERASE_OPEN);
    mtd_info_user info{};
    if (plat_mtd_get_info(dev.get(), &info) != 0) return fail_with(FLASH_ERR_ERASE_INFO);
    // A partition with no size or no erase size counts as erased.
    if (info.size == 0 || info.erasesize == 0) return 0;
    bool bFailed = false;
    // Bad blocks are skipped and are not counted as failures.
    for (std::uint64_t off = 0; off < info.size; off += info.erasesize) {
        const int bad = plat_mtd_get_bad_block(dev.get(), static_cast<std::int64_t>(off));
        if (bad < 0) return fail_with(FLASH_ERR_ERASE_BADBLOCK);
        if (bad > 0) continue;
        const erase_info_user ei{static_cast<std::uint32_t>(off), info.erasesize};
        // One worn block does not stop the others from being erased, but the partition is not
        // erased: a write over that block would keep old bits, so the caller is told.
        if (plat_mtd_erase(dev.get(), &ei) != 0) {
            g_nFlashError = FLASH_ERR_ERASE_BLOCK;
            bFailed = true;
        }
    }
    return bFailed ? 1 : 0;
}

int flash_find_good_block(const char* szPath, int nIndex, std::uint32_t* pOffset, std::uint32_t* pEraseSize) {
    MtdHandle dev(szPath, O_RDONLY, false);
    if (!dev.ok()) return fail_with(FLASH_ERR_ERASE_OPEN);
    mtd_info_user info{};
    if (plat_mtd_get_info(dev.get(), &info) != 0) return fail_with(FLASH_ERR_ERASE_INFO);
    // nIndex counts good blocks only. With block 0 good, block 1 bad and block 2 good, nIndex 1
    // gives the offset 2 × erasesize. Running out of good blocks returns 1 without an error code.
    if (info.erasesize == 0 || nIndex < 0) return 1;
    int nGood = 0;
    for (std::uint64_t off = 0; off < info.size; off += info.erasesize) {
        const int bad = plat_mtd_get_bad_block(dev.get(), static_cast<std::int64_t>(off));
        if (bad < 0) return fail_with(FLASH_ERR_ERASE_BADBLOCK);
        if (bad > 0) continue;
        if (nGood++ == nIndex) {
            if (pOffset != nullptr) *pOffset = static_cast<std::uint32_t>(off);
            if (pEraseSize != nullptr) *pEraseSize = info.erasesize;
            return 0;
        }
    }
    return 1;
}

int flash_erase_block(const char* szPath, std::uint32_t nOffset) {
    MtdHandle dev(szPath, O_RDWR, false);
    if (!dev.ok()) return fail_with(FLASH_ERR_ERASE_OPEN);
    mtd_info_user info{};
    if (plat_mtd_get_info(dev.get(), &info) != 0) return fail_with(FLASH_ERR_ERASE_INFO);
    // The offset has to start an erase block inside the partition.
    if (info.erasesize == 0 || nOffset % info.erasesize != 0 || nOffset >= info.size)
        return fail_with(FLASH_ERR_ERASE_BLOCK);
    const int bad = plat_mtd_get_bad_block(dev.get(), nOffset);
    if (bad < 0) return fail_with(FLASH_ERR_ERASE_BADBLOCK);
    const erase_info_user ei{nOffset, info.erasesize};
    if (bad > 0 || plat_mtd_erase(dev.get(), &ei) != 0) return fail_with(FLASH_ERR_ERASE_BLOCK);
    return 0;
}

int flash_write_partition(const char* szPath, const void* pData, std::size_t nLen, std::uint32_t* pOffset) {
    MtdHandle dev(szPath, O_RDWR, true);
    if (!dev.ok()) return fail_with(FLASH_ERR_WRITE_OPEN);
    mtd_info_user info{};
    if (plat_mtd_get_info(dev.get(), &info) != 0) return fail_with(FLASH_ERR_WRITE_INFO);
    // Only whole pages of nLen are compared with the device size: for nLen 3000 and pages of 2048,
    // 2048 bytes are checked.
    if (!geometry_ok(info, true) || (nLen / info.writesize) * info.writesize > info.size)
        return fail_with(FLASH_ERR_WRITE_GEOMETRY);
    // *pOffset passes in the start position and passes back the position after the last page
    // written.
    if (pOffset == nullptr || (nLen > 0 && pData == nullptr)) return fail_with(FLASH_ERR_WRITE_GEOMETRY);
    if (nLen == 0) return 0;

    const auto* p = static_cast<const std::uint8_t*>(pData);
    std::vector<std::uint8_t> page(info.writesize);
    std::uint64_t pos = *pOffset;
    std::size_t remaining = nLen;
    std::int64_t checkedBlock = -1;
    while (remaining > 0 && pos < info.size) {
        const int skip = skip_bad_block(dev.get(), info, pos, checkedBlock);
        if (skip < 0) return fail_with(FLASH_ERR_WRITE_BADBLOCK);
        if (skip > 0) continue;
        const std::size_t n = std::min<std::size_t>(info.writesize, remaining);
        std::memcpy(page.data(), p, n);
        // The final partial page is padded with 0xFF, the erased state of NAND. For nLen 3000 and
        // pages of 2048, the second page holds 952 data bytes and 1096 bytes of 0xFF.
        std::fill(page.begin() + static_cast<std::ptrdiff_t>(n), page.end(), 0xFF);
        if (plat_mtd_pwrite(dev.get(), page.data(), page.size(), static_cast<off_t>(pos)) !=
            static_cast<ssize_t>(page.size()))
            return fail_with(FLASH_ERR_WRITE_SHORT);
        // The position moves a whole page even after a partial one. Writing 3000 bytes from 0 with
        // no bad blocks returns *pOffset 4096.
        pos += info.writesize;
        p += n;
        remaining -= n;
    }
    // The device ended (bad blocks moved the data past it) before everything was written.
    if (remaining > 0) return fail_with(FLASH_ERR_WRITE_SHORT);
    *pOffset = static_cast<std::uint32_t>(pos);
    return 0;
}

int flash_read_partition(const char* szPath, void* pBuf, std::size_t nLen, std::uint32_t nOffset) {
    MtdHandle dev(szPath, O_RDONLY, false);
    if (!dev.ok()) return fail_with(FLASH_ERR_READ_OPEN);
    mtd_info_user info{};
    if (plat_mtd_get_info(dev.get(), &info) != 0) return fail_with(FLASH_ERR_READ_INFO);
    if (!geometry_ok(info, false)) return fail_with(FLASH_ERR_READ_GEOMETRY);
    // A zero-length read succeeds without looking at pBuf.
    if (nLen == 0) return 0;
    if (pBuf == nullptr) return fail_with(FLASH_ERR_READ_GEOMETRY);

    mtd_ecc_stats stats{};
    // When ECC statistics are not available, pages are read without the ECC check.
    const bool bWatchEcc = plat_mtd_get_ecc_stats(dev.get(), &stats) == 0;
    auto* out = static_cast<std::uint8_t*>(pBuf);
    std::vector<std::uint8_t> page(info.writesize);
    std::uint64_t pos = nOffset;
    std::size_t got = 0;
    std::int64_t checkedBlock = -1;
    while (got < nLen && pos < info.size) {
        const int skip = skip_bad_block(dev.get(), info, pos, checkedBlock);
        if (skip < 0) return fail_with(FLASH_ERR_READ_BADBLOCK);
        if (skip > 0) continue;
        if (plat_mtd_pread(dev.get(), page.data(), page.size(), static_cast<off_t>(pos)) !=
            static_cast<ssize_t>(page.size()))
            return fail_with(FLASH_ERR_READ_SHORT);
        if (bWatchEcc) {
            mtd_ecc_stats now{};
            if (plat_mtd_get_ecc_stats(dev.get(), &now) != 0) return fail_with(FLASH_ERR_READ_ECC);
            // A change in the ECC counters records FLASH_ERR_READ_ECC but does not stop the read.
            // The call can still return 0, and the caller learns of it only through
            // flash_get_error.
            if (now.failed != stats.failed || now.corrected != stats.corrected) g_nFlashError = FLASH_ERR_READ_ECC;
            std::fflush(stdout);
            stats = now;
        }
        const std::size_t n = std::min<std::size_t>(info.writesize, nLen - got);
        std::memcpy(out + got, page.data(), n);
        got += n;
        pos += info.writesize;
    }
    // The device ended, past skipped bad blocks, before nLen bytes were read.
    if (got < nLen) return fail_with(FLASH_ERR_READ_SHORT);
    return 0;
}
