/*
 * Simulates the board's MTD NAND partitions over plain files in the board root, using the file
 * descriptor as each device's handle. Each device's geometry and injected faults come from
 * configuration keys prefixed with the device name, such as "mtd5.size" or "mtd5.bad". One
 * mutex-guarded state holds the open devices, blocks that went bad during erases, per-device ECC
 * counters, and an operation counter that models a scripted power cut; that state is reset
 * whenever the board root changes. Erase and program go through helpers that store erased bytes as
 * 0xFF and let programming only clear bits, so a torn operation leaves half a block or page done.
 * After the cut, erase, write, read, open and the info queries fail with EIO until the cut is
 * reset.
 */
#include "flash.h"

#include "board_internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The board's NAND: 2 KiB pages, 64-byte OOB, 128 KiB erase blocks.
constexpr std::uint32_t kDefaultWriteSize = 2048;
constexpr std::uint32_t kDefaultOobSize = 64;
constexpr std::uint32_t kDefaultEraseSize = 128 * 1024;
// Default size for any partition other than mtd8.
constexpr std::uint32_t kDefaultSize = 1024 * 1024;
// Default size for mtd8, the firmware partition.
constexpr std::uint32_t kDefaultFirmwareSize = 64 * 1024 * 1024;

struct Device {
    // Also the handle returned to callers.
    int fd = -1;
    std::string szName;  // "mtd5": prefix of the configuration keys
    mtd_info_user info{};
};

struct FlashState {
    std::mutex lock;
    std::map<int, Device> devices;
    std::string szRoot;                               // the root the state below belongs to
    // Blocks turned bad by a "wear" erase; kept until a reset or a root change.
    std::map<std::string, std::set<std::uint32_t>> grownBad;  // by device name
    // Counters raised by pread for pages listed under "ecc_corrected" or "ecc_failed".
    std::map<std::string, mtd_ecc_stats> ecc;
    // Erase-block and program-page operations counted since the last reset.
    long nOps = 0;
    // Operation number at which power is cut; 0 or less means never.
    long nCutAt = 0;
    // Power is off: no further operation is counted or performed.
    bool bDead = false;
};

FlashState& state() {
    static FlashState s;
    return s;
}

// Caller holds the lock. It also clears nCutAt, so a cut set in the configuration stays disarmed
// until it is set again.
void reset_locked(FlashState& s) {
    s.grownBad.clear();
    s.ecc.clear();
    s.nOps = 0;
    s.nCutAt = 0;
    s.bDead = false;
}

// A new board root starts with a healthy, powered flash (and its scripted power cut, if any).
void follow_root_locked(FlashState& s) {
    // Compared by value; the same root keeps all counters and grown bad blocks.
    const std::string& root = plat_root();
    if (root == s.szRoot) return;
    s.szRoot = root;
    reset_locked(s);
    s.nCutAt = plat_config_get_int("mtd.powercut", 0);
}

// Name "mtd5" and "bad" give "mtd5.bad".
std::string key(const Device& d, const char* szWhat) { return d.szName + "." + szWhat; }

// A key may hold several values; any exact match counts.
bool config_has_word(const Device& d, const char* szKey, std::string_view word) {
    for (const auto& v : plat_config_get_all(key(d, szKey)))
        if (v == word) return true;
    return false;
}

// A value matches only if the whole of it parses as an unsigned decimal equal to n: "12" matches
// block 12, while "12x", " 12" and "-1" match nothing.
bool config_has_number(const Device& d, const char* szKey, std::uint32_t n) {
    for (const auto& v : plat_config_get_all(key(d, szKey))) {
        std::uint32_t x = 0;
        const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
        if (r.ec == std::errc() && r.ptr == v.data() + v.size() && x == n) return true;
    }
    return false;
}

// Bad when listed as a configured bad block or grown bad; the lookup adds an empty set for a
// device seen for the first time.
bool is_bad_locked(FlashState& s, const Device& d, std::uint32_t nBlock) {
    return config_has_number(d, "bad", nBlock) || s.grownBad[d.szName].count(nBlock) != 0;
}

bool write_protected() {
    std::string text;
    // An unreadable switch file counts as unprotected; protection needs the content to begin with
    // "0 1".
    if (!plat_read_file(PLAT_NAND_WP_SWITCH, text)) return false;
    return text.rfind("0 1", 0) == 0;
}

// Counts one erase or program operation. Returns 0 to go on, 1 when this one is torn, -1 when
// the power is already off.
int count_op_locked(FlashState& s) {
    // Once dead, nothing more is counted.
    if (s.bDead) return -1;
    ++s.nOps;
    // With nCutAt 3, the first two operations return 0, the third returns 1 and kills the power,
    // and the fourth returns -1.
    if (s.nCutAt > 0 && s.nOps >= s.nCutAt) {
        s.bDead = true;
        return 1;
    }
    return 0;
}

// The pointer stays valid until that map entry is erased; it is used only while the lock is held.
Device* find_locked(FlashState& s, int h) {
    const auto it = s.devices.find(h);
    return it == s.devices.end() ? nullptr : &it->second;
}

off_t fd_size(int fd) {
    struct stat st{};
    // A failed fstat counts as size 0, so every read sees erased bytes.
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Reads the device bytes [off, off + len): beyond the end of the backing file the flash is erased.
bool read_raw(int fd, std::uint8_t* p, std::size_t len, off_t off) {
    // Filled first so the part beyond the end of the file reads as 0xFF.
    std::fill(p, p + len, 0xFF);
    const off_t end = fd_size(fd);
    if (off >= end) return true;
    // With the file ending at 4096, off 3072 and len 2048, 1024 bytes are read and the other 1024
    // stay 0xFF.
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(len), end - off));
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, p + done, n - done, off + static_cast<off_t>(done));
        // End of file or an error stops the read, for example when the file shrank after fd_size.
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_raw(int fd, const std::uint8_t* p, std::size_t len, off_t off) {
    // Keep a gap between the old end and this write erased, not zero.
    const off_t end = fd_size(fd);
    if (off > end) {
        const std::vector<std::uint8_t> ff(static_cast<std::size_t>(off - end), 0xFF);
        if (::pwrite(fd, ff.data(), ff.size(), end) != static_cast<ssize_t>(ff.size())) return false;
    }
    std::size_t done = 0;
    while (done < len) {
        const ssize_t r = ::pwrite(fd, p + done, len - done, off + static_cast<off_t>(done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Programming NAND only clears bits.
bool program(int fd, const std::uint8_t* p, std::size_t len, off_t off) {
    std::vector<std::uint8_t> cur(len);
    if (!read_raw(fd, cur.data(), len, off)) return false;
    for (std::size_t i = 0; i < len; ++i) cur[i] &= p[i];
    return write_raw(fd, cur.data(), len, off);
}

bool erase_raw(int fd, off_t off, std::size_t len) {
    const off_t end = fd_size(fd);
    // Bytes past the end of the file already read as erased, so only the part inside the file is
    // rewritten and the file is not extended.
    if (off >= end) return true;
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(len), end - off));
    const std::vector<std::uint8_t> ff(n, 0xFF);
    return write_raw(fd, ff.data(), n, off);
}

std::string device_name(const char* szBoardPath) {
    std::string_view p(szBoardPath);
    const auto slash = p.rfind('/');
    // "/dev/mtd5" gives "mtd5"; a path without a slash is used whole.
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

int fail(int e) {
    errno = e;
    return -1;
}

} // namespace

int plat_mtd_open(const char* szBoardPath, int nFlags) {
    auto& s = state();
    std::lock_guard g(s.lock);
    // Follows the board root first, so a new board starts with a healthy flash.
    follow_root_locked(s);
    Device d;
    d.szName = device_name(szBoardPath);
    // No power gives EIO; a "fail" key containing "open" gives ENODEV.
    if (s.bDead || config_has_word(d, "fail", "open")) return fail(s.bDead ? EIO : ENODEV);
    const bool bFirmware = d.szName == "mtd8";
    d.info.type = static_cast<std::uint8_t>(plat_config_get_int(key(d, "type"), MTD_NANDFLASH));
    d.info.flags = MTD_CAP_NANDFLASH;
    d.info.size = static_cast<std::uint32_t>(
        plat_config_get_int(key(d, "size"), bFirmware ? kDefaultFirmwareSize : kDefaultSize));
    d.info.erasesize = static_cast<std::uint32_t>(plat_config_get_int(key(d, "erasesize"), kDefaultEraseSize));
    d.info.writesize = static_cast<std::uint32_t>(plat_config_get_int(key(d, "writesize"), kDefaultWriteSize));
    d.info.oobsize = static_cast<std::uint32_t>(plat_config_get_int(key(d, "oobsize"), kDefaultOobSize));
    // Every offset check and block number divides by these sizes.
    if (d.info.erasesize == 0 || d.info.writesize == 0) return fail(ENODEV);

    const std::string path = plat_path(szBoardPath);
    // Creates the backing file's directory.
    plat_make_dirs(path.substr(0, path.rfind('/')));
    const int accmode = nFlags & O_ACCMODE;
    // The settings partition holds the passwords and keys: owner only, like the device node.
    d.fd = ::open(path.c_str(), (accmode == O_RDONLY ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC, 0600);
    if (d.fd < 0) return -1;
    // The board's write-protect switch comes with its NAND; a new board starts unprotected.
    std::string wp;
    if (!plat_read_file(PLAT_NAND_WP_SWITCH, wp)) plat_write_file(PLAT_NAND_WP_SWITCH, "0 0 ");
    const int h = d.fd;
    // The Device moves into the map under its descriptor.
    s.devices[h] = std::move(d);
    return h;
}

int plat_mtd_close(int h) {
    auto& s = state();
    std::lock_guard g(s.lock);
    const auto it = s.devices.find(h);
    if (it == s.devices.end()) return fail(EBADF);
    // The entry is removed even when close fails; close's result is returned.
    const int rc = ::close(it->second.fd);
    s.devices.erase(it);
    return rc;
}

int plat_mtd_get_info(int h, mtd_info_user* pInfo) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr || pInfo == nullptr) return fail(EBADF);
    // The "getinfo" word in the device's "fail" key forces EIO.
    if (s.bDead || config_has_word(*d, "fail", "getinfo")) return fail(EIO);
    *pInfo = d->info;
    return 0;
}

int plat_mtd_get_bad_block(int h, std::int64_t nOffset) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr) return fail(EBADF);
    if (s.bDead || config_has_word(*d, "fail", "badblock")) return fail(EIO);
    if (nOffset < 0 || nOffset >= static_cast<std::int64_t>(d->info.size)) return fail(EINVAL);
    // Offset 300000 with 128 KiB blocks is block 2.
    return is_bad_locked(s, *d, static_cast<std::uint32_t>(nOffset / d->info.erasesize)) ? 1 : 0;
}

int plat_mtd_erase(int h, const erase_info_user* pErase) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr || pErase == nullptr) return fail(EBADF);
    const auto& info = d->info;
    // Start and length must be whole blocks inside the device; a length of 0 passes and erases
    // nothing.
    if (pErase->start % info.erasesize != 0 || pErase->length % info.erasesize != 0 ||
        pErase->start >= info.size || pErase->length > info.size - pErase->start)
        return fail(EINVAL);
    // Checked before any operation is counted, so a refused erase does not advance the power-cut
    // counter.
    if (write_protected()) return fail(EIO);
    // Blocks are erased one at a time; blocks before a failing one stay erased.
    for (std::uint32_t off = pErase->start; off < pErase->start + pErase->length; off += info.erasesize) {
        const std::uint32_t block = off / info.erasesize;
        if (is_bad_locked(s, *d, block)) return fail(EIO);
        const int cut = count_op_locked(s);
        if (cut < 0) return fail(EIO);
        if (cut > 0) {
            // Torn erase: only the first half of the block is reset to 0xFF.
            erase_raw(d->fd, off, info.erasesize / 2);
            return fail(EIO);
        }
        // A "wear" block fails its erase and becomes grown bad, so later calls see it as bad; the
        // operation was already counted.
        if (config_has_number(*d, "wear", block)) {
            s.grownBad[d->szName].insert(block);
            return fail(EIO);
        }
        // Fails on every attempt and never becomes bad.
        if (config_has_number(*d, "erase_fail", block)) return fail(EIO);
        if (!erase_raw(d->fd, off, info.erasesize)) return fail(EIO);
    }
    return 0;
}

int plat_mtd_get_ecc_stats(int h, mtd_ecc_stats* pStats) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr || pStats == nullptr) return fail(EBADF);
    if (s.bDead || config_has_word(*d, "fail", "ecc")) return fail(EIO);
    *pStats = s.ecc[d->szName];
    std::uint32_t bad = 0;
    // Counted over every block: 1 MiB with 128 KiB blocks checks 8.
    for (std::uint32_t b = 0; b < d->info.size / d->info.erasesize; ++b) bad += is_bad_locked(s, *d, b) ? 1 : 0;
    pStats->badblocks = bad;
    return 0;
}

ssize_t plat_mtd_pwrite(int h, const void* pData, std::size_t nLen, off_t nOffset) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr || pData == nullptr) return fail(EBADF);
    const auto& info = d->info;
    const auto page = info.writesize;
    // Offset and length must be whole pages that fit inside the device.
    if (nOffset < 0 || nOffset % page != 0 || nLen % page != 0 || static_cast<std::uint64_t>(nOffset) > info.size ||
        nLen > info.size - static_cast<std::uint64_t>(nOffset))
        return fail(EINVAL);
    if (write_protected()) return fail(EIO);
    const auto* p = static_cast<const std::uint8_t*>(pData);
    std::size_t done = 0;
    while (done < nLen) {
        const off_t off = nOffset + static_cast<off_t>(done);
        // The bad-block check is made for each page.
        if (is_bad_locked(s, *d, static_cast<std::uint32_t>(off / info.erasesize))) return fail(EIO);
        const int cut = count_op_locked(s);
        // Without power, the pages already written are returned as a short write, or EIO if there
        // are none.
        if (cut < 0) return done > 0 ? static_cast<ssize_t>(done) : fail(EIO);
        if (cut > 0) {
            // Torn write: only the first half of the page is programmed.
            program(d->fd, p + done, page / 2, off);
            return done > 0 ? static_cast<ssize_t>(done) : fail(EIO);
        }
        // A listed page is half programmed and reported as a short write: with 2048-byte pages,
        // listing the second page returns 3072.
        if (config_has_number(*d, "short_write", static_cast<std::uint32_t>(off / page))) {
            program(d->fd, p + done, page / 2, off);
            return static_cast<ssize_t>(done + page / 2);
        }
        if (!program(d->fd, p + done, page, off)) return fail(EIO);
        done += page;
    }
    return static_cast<ssize_t>(done);
}

ssize_t plat_mtd_pread(int h, void* pBuf, std::size_t nLen, off_t nOffset) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr || pBuf == nullptr) return fail(EBADF);
    if (s.bDead) return fail(EIO);
    const auto& info = d->info;
    // Offsets outside the device read as end of file.
    if (nOffset < 0 || static_cast<std::uint64_t>(nOffset) >= info.size) return 0;
    // Clamped to the end of the device.
    const std::size_t n = std::min<std::uint64_t>(nLen, info.size - static_cast<std::uint64_t>(nOffset));
    if (!read_raw(d->fd, static_cast<std::uint8_t*>(pBuf), n, nOffset)) return fail(EIO);
    // Each page the read touches bumps its configured ECC counters; the data itself is left as
    // stored. Offset 3000 and length 2000 with 2048-byte pages touches pages 1 and 2.
    for (off_t pg = nOffset / info.writesize; pg * info.writesize < nOffset + static_cast<off_t>(n); ++pg) {
        if (config_has_number(*d, "ecc_corrected", static_cast<std::uint32_t>(pg))) ++s.ecc[d->szName].corrected;
        if (config_has_number(*d, "ecc_failed", static_cast<std::uint32_t>(pg))) ++s.ecc[d->szName].failed;
    }
    return static_cast<ssize_t>(n);
}

int plat_mtd_fsync(int h) {
    auto& s = state();
    std::lock_guard g(s.lock);
    Device* d = find_locked(s, h);
    if (d == nullptr) return fail(EBADF);
    // Still syncs after a power cut.
    return ::fsync(d->fd);
}

void plat_flash_set_power_cut(long nOp) {
    auto& s = state();
    std::lock_guard g(s.lock);
    // Follows the root first, so a root change seen later cannot wipe the cut set here. Grown bad
    // blocks and ECC counters are kept.
    follow_root_locked(s);
    s.nOps = 0;
    s.nCutAt = nOp;
    s.bDead = false;
}

// The torn operation is included in the count.
long plat_flash_get_op_count() {
    auto& s = state();
    std::lock_guard g(s.lock);
    return s.nOps;
}

void plat_flash_reset() {
    auto& s = state();
    std::lock_guard g(s.lock);
    follow_root_locked(s);
    // Also disarms any cut, including one from "mtd.powercut", until the next root change or
    // plat_flash_set_power_cut.
    reset_locked(s);
}
