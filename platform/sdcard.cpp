/*
 * Simulates the SD card /dev/mmcblk0 and its first partition over one image file, and mounts the
 * card's FAT volume by renaming directories. Each block handle is a real descriptor on the image
 * paired with a Blk window in a mutex-guarded map; reads, writes and seeks stay inside the window
 * through pread and pwrite at base plus position. Partition placement comes from the image's MBR,
 * and cluster geometry from the partition's FAT boot sector. Mount swaps the target's contents
 * with the card's files and records the target in kMounted; unmount swaps them back. FAT
 * attributes live in a text file keyed by card-relative name.
 */
#include "sdcard_internal.h"

#include "board_internal.h"
#include "plat_fd.h"
#include "shell.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every sector count reported (sysfs sizes, BLKGETSIZE, geometry) is a byte length divided by
// this.
constexpr std::uint32_t kSector = 512;
// Reported as st_rdev major; the minor is 0 for the disk and 1 for the partition.
constexpr unsigned kMmcMajor = 179;
constexpr const char* kDisk = "/dev/mmcblk0";
constexpr const char* kPart = "/dev/mmcblk0p1";
constexpr const char* kMounted = "/media/.mounted";        // the target while the card is mounted
constexpr const char* kCovered = "/media/.covered";        // what the mount point held before
constexpr const char* kVolid = "/media/mmcblk0p1.volid";   // the volume the files belong to
constexpr const char* kAttrs = "/media/mmcblk0p1.attrs";   // FAT attributes by name

// nBase is the window's byte offset in the image (0 for the disk) and nLen its length. nPos is the
// position inside the window, kept apart from the descriptor's own offset because all I/O uses
// pread and pwrite.
struct Blk {
    bool bPart = false;
    off_t nBase = 0;
    off_t nLen = 0;
    off_t nPos = 0;
};

// handles is keyed by the descriptor number itself; bRecovered makes recover_locked act once per
// process.
struct SdState {
    std::mutex lock;
    std::map<int, Blk> handles;
    bool bRecovered = false;
};

SdState& sd() {
    static SdState s;
    return s;
}

// MBR and FAT fields are little-endian: bytes 00 08 00 00 give 2048.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The root prefix is removed only when a '/' or the end follows it. With root R, R +
// "/dev/mmcblk0" becomes "/dev/mmcblk0", while a sibling path that merely begins with R's text is
// kept whole. Null gives an empty string, which matches no device.
std::string norm(const char* szPath) {
    if (szPath == nullptr) return {};
    std::string p(szPath);
    const std::string& root = plat_root();
    if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/'))
        p.erase(0, root.size());
    return p;
}

// -1 also when something other than a regular file is at the path, which plat_blk_open reports as
// ENOMEDIUM.
off_t image_size() {
    struct stat st{};
    if (::stat(plat_path(kDisk).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// The first partition as the card's own table places it: what the kernel would read.
bool partition_window(off_t& nBase, off_t& nLen) {
    // Reads only the first table entry. Start and count are in sectors, and the length is clipped
    // to the image. Example: start 2048 and count 100000 on a 41943040-byte image give base
    // 1048576 and length 40894464 rather than 51200000.
    const off_t nSize = image_size();
    if (nSize < static_cast<off_t>(kSector)) return false;
    const int fd = ::open(plat_path(kDisk).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<unsigned char, kSector> mbr{};
    const bool ok = ::pread(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
    ::close(fd);
    if (!ok || mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
    // First entry at 446: type byte at +4 (0 means empty), start sector at +8, sector count at
    // +12.
    const unsigned char* e = mbr.data() + 446;
    const std::uint32_t nStart = le32(e + 8);
    const std::uint32_t nCount = le32(e + 12);
    if (e[4] == 0 || nStart == 0 || nCount == 0) return false;
    nBase = static_cast<off_t>(nStart) * kSector;
    if (nBase >= nSize) return false;
    nLen = std::min<off_t>(static_cast<off_t>(nCount) * kSector, nSize - nBase);
    return true;
}

// Mirrors the image into /sys/block files in sectors (a 1048576-byte image writes "2048\n").
// Without an image the whole mmcblk0 tree goes; without a usable partition entry only mmcblk0p1
// does. BLKRRPART and plat_blk_lstat call it, so the files follow image changes.
void refresh_sysfs() {
    std::error_code ec;
    const off_t nSize = image_size();
    if (nSize < 0) {
        fs::remove_all(plat_path("/sys/block/mmcblk0"), ec);
        return;
    }
    plat_write_file("/sys/block/mmcblk0/size", std::to_string(nSize / kSector) + "\n");
    off_t nBase = 0;
    off_t nLen = 0;
    if (partition_window(nBase, nLen)) {
        plat_write_file("/sys/block/mmcblk0/mmcblk0p1/size", std::to_string(nLen / kSector) + "\n");
        plat_write_file("/sys/block/mmcblk0/mmcblk0p1/start", std::to_string(nBase / kSector) + "\n");
    } else {
        fs::remove_all(plat_path("/sys/block/mmcblk0/mmcblk0p1"), ec);
    }
}

// The caller must hold sd().lock; the pointer is valid only while that lock is held.
Blk* find_blk(int h) {
    auto it = sd().handles.find(h);
    return it == sd().handles.end() ? nullptr : &it->second;
}

// The FAT boot sector of the partition: cluster size, cluster count, volume id.
struct FatInfo {
    std::uint32_t nClusterBytes = 0;
    std::uint64_t nClusters = 0;
    std::uint32_t nVolid = 0;
};

// Parses the partition's first sector: bytes per sector at 11, sectors per cluster at 13, reserved
// sectors at 14, FAT count at 16, root entries at 17, total sectors at 19, FAT length at 22. A
// zero 16-bit total or FAT length falls back to the 32-bit field at 32 or 36.
bool read_fat_info(FatInfo& info) {
    off_t nBase = 0;
    off_t nLen = 0;
    if (!partition_window(nBase, nLen)) return false;
    const int fd = ::open(plat_path(kDisk).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<unsigned char, kSector> b{};
    const bool ok = ::pread(fd, b.data(), b.size(), nBase) == static_cast<ssize_t>(b.size());
    ::close(fd);
    if (!ok || b[510] != 0x55 || b[511] != 0xAA) return false;
    const std::uint32_t nBps = le16(b.data() + 11);
    const std::uint32_t nSpc = b[13];
    const std::uint32_t nReserved = le16(b.data() + 14);
    const std::uint32_t nFats = b[16];
    const std::uint32_t nRootEntries = le16(b.data() + 17);
    const std::uint32_t nTotal = le16(b.data() + 19) != 0 ? le16(b.data() + 19) : le32(b.data() + 32);
    const std::uint32_t nFatLen = le16(b.data() + 22) != 0 ? le16(b.data() + 22) : le32(b.data() + 36);
    const bool bPow2Bps = nBps >= 512 && nBps <= 4096 && (nBps & (nBps - 1)) == 0;
    const bool bPow2Spc = nSpc != 0 && (nSpc & (nSpc - 1)) == 0;
    if (!bPow2Bps || !bPow2Spc || nReserved == 0 || nFats == 0 || nTotal == 0 || nFatLen == 0) return false;
    // Sectors before the data area, with 32-byte root entries rounded up to whole sectors.
    // Example: 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs of 200, 512 root entries give 1
    // + 400 + 32 = 433. A 100000-sector total then yields (100000 - 433) / 4 = 24891 clusters of
    // 2048 bytes.
    const std::uint64_t nMeta = nReserved + static_cast<std::uint64_t>(nFats) * nFatLen +
                                (nRootEntries * 32u + nBps - 1) / nBps;
    if (nMeta >= nTotal) return false;
    info.nClusterBytes = nBps * nSpc;
    info.nClusters = (nTotal - nMeta) / nSpc;
    // The volume id sits at 67 when the 16-bit FAT length is zero (the FAT32 layout), else at 39.
    info.nVolid = le32(b.data() + (le16(b.data() + 22) == 0 ? 67 : 39));
    return true;
}

// Empty means nothing is mounted; trailing line ends from the file written at mount are dropped.
std::string mounted_target() {
    std::string t;
    if (!plat_read_file(kMounted, t)) return {};
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Gives the mount point its own contents back and the card its files.
bool unmount_locked(const std::string& target) {
    // Caller holds sd().lock. Only a failure of the first rename returns false, and then nothing
    // has moved. If the covered contents cannot be moved back, an empty target directory is made
    // so the mount point still exists.
    std::error_code ec;
    fs::create_directories(plat_path("/media"), ec);
    if (::rename(plat_path(target).c_str(), plat_path(PLAT_SD_FILES).c_str()) != 0) return false;
    if (::rename(plat_path(kCovered).c_str(), plat_path(target).c_str()) != 0) plat_make_dirs(target);
    fs::remove(plat_path(kMounted), ec);
    return true;
}

// A card still mounted by a process that has gone (a board reset unmounts everything).
void recover_locked() {
    // The flag is set before unmounting, so a failed recovery is not retried in this process.
    if (sd().bRecovered) return;
    sd().bRecovered = true;
    const std::string t = mounted_target();
    if (!t.empty()) unmount_locked(t);
}

// Each line is "hex name". The name is everything after the first space, so names with spaces
// survive; lines without a space are skipped, and a missing file gives an empty map.
std::map<std::string, std::uint32_t> read_attrs() {
    std::map<std::string, std::uint32_t> m;
    std::ifstream in(plat_path(kAttrs));
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        m[line.substr(sp + 1)] = static_cast<std::uint32_t>(std::strtoul(line.substr(0, sp).c_str(), nullptr, 16));
    }
    return m;
}

// Rewrites the whole file in name order; the hex value takes at least two digits.
void write_attrs(const std::map<std::string, std::uint32_t>& m) {
    std::string text;
    char hex[16];
    for (const auto& [name, attr] : m) {
        std::snprintf(hex, sizeof hex, "%02x ", attr);
        text += hex + name + "\n";
    }
    plat_write_file(kAttrs, text);
}

// The name of an open file relative to the mounted card; empty when it is not on the card.
std::string card_name_of(int fd, struct stat& st) {
    // Resolves the descriptor's host path through /proc/self/fd and strips the mounted target's
    // host path plus '/'. The mount root itself, files elsewhere, and an unmounted card all give
    // an empty name. st receives fstat's result for the caller's default attribute.
    const std::string t = mounted_target();
    if (t.empty() || ::fstat(fd, &st) != 0) return {};
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    const std::string host(buf.data(), static_cast<std::size_t>(n));
    const std::string top = plat_path(t) + "/";
    if (host.compare(0, top.size(), top) != 0) return {};
    return host.substr(top.size());
}

// Serializes the attribute file's read-modify-write; it is separate from sd().lock.
std::mutex g_attrLock;

// A card file whose reads fail from one byte on, as over a worn card's bad sector.
struct WornFile {
    WornFile(int fd, off64_t nFail) : fd(fd), nFailAt(nFail) {}
    PlatFd fd;
    off64_t nFailAt;
    off64_t nPos = 0;
};

// Reads are capped at nFailAt, so one read spanning it returns the bytes before it and the next
// fails with EIO. Example: nFailAt 1000, nPos 900, nLen 4096 reads 100 bytes, then EIO.
ssize_t worn_read(void* pCookie, char* pBuf, std::size_t nLen) {
    WornFile& f = *static_cast<WornFile*>(pCookie);
    if (f.nPos >= f.nFailAt) {
        errno = EIO;
        return -1;
    }
    const std::size_t nUpTo = std::min<std::size_t>(nLen, static_cast<std::size_t>(f.nFailAt - f.nPos));
    const ssize_t n = ::pread(f.fd.get(), pBuf, nUpTo, f.nPos);
    if (n > 0) f.nPos += n;
    return n;
}

// A position past nFailAt is allowed; reads from it fail. SEEK_END counts from the file's current
// size.
int worn_seek(void* pCookie, off64_t* pOffset, int nWhence) {
    WornFile& f = *static_cast<WornFile*>(pCookie);
    off64_t nFrom = 0;
    if (nWhence == SEEK_CUR) {
        nFrom = f.nPos;
    } else if (nWhence == SEEK_END) {
        struct stat st{};
        if (::fstat(f.fd.get(), &st) != 0) return -1;
        nFrom = st.st_size;
    } else if (nWhence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (nFrom + *pOffset < 0) {
        errno = EINVAL;
        return -1;
    }
    f.nPos = nFrom + *pOffset;
    *pOffset = f.nPos;
    return 0;
}

int worn_close(void* pCookie) {
    // Frees the WornFile, whose PlatFd closes the descriptor.
    const std::unique_ptr<WornFile> f(static_cast<WornFile*>(pCookie));
    return 0;
}

// The byte from which reads of a card file fail (sdcard.read_fault); -1 when they do not.
off64_t read_fault_at(const std::string& path) {
    // The setting's first word must equal the normalized path, and its last word is the offset,
    // parsed by strtoll with base 0, so "0x200" is accepted. Example: "/mnt/a.bin 4096" gives 4096
    // for "/mnt/a.bin". A negative offset, trailing junk or a lone word gives -1.
    const std::string v = plat_config_get("sdcard.read_fault");
    const auto sp = v.find_last_of(" \t");
    if (sp == std::string::npos || v.substr(0, v.find_first_of(" \t")) != path) return -1;
    char* pEnd = nullptr;
    const long long n = std::strtoll(v.c_str() + sp + 1, &pEnd, 0);
    return pEnd != v.c_str() + sp + 1 && *pEnd == '\0' && n >= 0 ? n : -1;
}

}  // namespace

std::FILE* plat_sd_fopen_read(const char* szPath) {
    const std::string p = norm(szPath);
    const off64_t nFailAt = read_fault_at(p);
    // With no fault configured the file is an ordinary stream; the cookie stream has no write
    // function.
    if (nFailAt < 0) return std::fopen(plat_path(p).c_str(), "rb");
    auto f = std::make_unique<WornFile>(::open(plat_path(p).c_str(), O_RDONLY | O_CLOEXEC), nFailAt);
    // On open failure the WornFile holds -1, which PlatFd does not close, and errno is open's.
    if (f->fd.get() < 0) return nullptr;
    std::FILE* pFile = ::fopencookie(f.get(), "rb", cookie_io_functions_t{worn_read, nullptr, worn_seek, worn_close});
    // From here the stream owns the file: its close frees it.
    if (pFile != nullptr) static_cast<void>(f.release());
    return pFile;
}

// Only the disk and partition paths are known. The partition needs a usable table entry (ENOENT),
// and the disk an image (ENOMEDIUM). Both open the whole image; the Blk window limits the handle.
int plat_blk_open(const char* szPath, int nFlags) {
    const std::string p = norm(szPath);
    if (p != kDisk && p != kPart) {
        errno = ENOENT;
        return -1;
    }
    Blk b;
    b.bPart = p == kPart;
    if (b.bPart) {
        if (!partition_window(b.nBase, b.nLen)) {
            errno = ENOENT;
            return -1;
        }
    } else {
        b.nLen = image_size();
        if (b.nLen < 0) {
            errno = ENOMEDIUM;
            return -1;
        }
    }
    // Creation and truncation flags are dropped so opening a device cannot create or empty the
    // image.
    const int fd = ::open(plat_path(kDisk).c_str(), (nFlags & ~(O_EXCL | O_CREAT | O_TRUNC)) | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard g(sd().lock);
    sd().handles[fd] = b;
    return fd;
}

ssize_t plat_blk_read(int h, void* pBuf, std::size_t nLen) {
    std::lock_guard g(sd().lock);
    Blk* b = find_blk(h);
    if (b == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Reading at or past the window's end returns 0, whereas writing there fails with ENOSPC.
    if (b->nPos >= b->nLen) return 0;
    // Example: a 4096-byte request at position 8192 in a 10000-byte window reads 1808 bytes.
    const std::size_t n = std::min<std::size_t>(nLen, static_cast<std::size_t>(b->nLen - b->nPos));
    const ssize_t r = ::pread(h, pBuf, n, b->nBase + b->nPos);
    if (r > 0) b->nPos += r;
    return r;
}

ssize_t plat_blk_write(int h, const void* pBuf, std::size_t nLen) {
    std::lock_guard g(sd().lock);
    Blk* b = find_blk(h);
    if (b == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (b->nPos >= b->nLen) {
        errno = ENOSPC;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(nLen, static_cast<std::size_t>(b->nLen - b->nPos));
    const ssize_t r = ::pwrite(h, pBuf, n, b->nBase + b->nPos);
    if (r > 0) b->nPos += r;
    return r;
}

off_t plat_blk_lseek(int h, off_t nOffset, int nWhence) {
    std::lock_guard g(sd().lock);
    Blk* b = find_blk(h);
    if (b == nullptr) {
        errno = EBADF;
        return -1;
    }
    // An unknown whence yields -1 and so EINVAL; positions beyond the window's end are allowed.
    const off_t nFrom = nWhence == SEEK_SET ? 0 : nWhence == SEEK_CUR ? b->nPos : nWhence == SEEK_END ? b->nLen : -1;
    if (nFrom < 0 || nFrom + nOffset < 0) {
        errno = EINVAL;
        return -1;
    }
    b->nPos = nFrom + nOffset;
    return b->nPos;
}

int plat_blk_ioctl(int h, unsigned long nRequest, void* pArg) {
    Blk b;
    {
        std::lock_guard g(sd().lock);
        Blk* p = find_blk(h);
        if (p == nullptr) {
            errno = EBADF;
            return -1;
        }
        // Copied so the configuration lookups and refresh_sysfs below run without the lock.
        b = *p;
    }
    switch (nRequest) {
    case BLKSSZGET:
        *static_cast<int*>(pArg) = static_cast<int>(kSector);
        return 0;
    case BLKGETSIZE:
        *static_cast<unsigned long*>(pArg) = static_cast<unsigned long>(b.nLen / kSector);
        return 0;
    case BLKGETSIZE64:
        *static_cast<std::uint64_t*>(pArg) = static_cast<std::uint64_t>(b.nLen);
        return 0;
    case HDIO_GETGEO: {
        // The MMC driver's geometry (4 heads, 16 sectors), unless the board says otherwise;
        // 0 makes the call fail as with a driver that has none.
        const long nHeads = plat_config_get_int("sdcard.heads", 4);
        const long nSectors = plat_config_get_int("sdcard.sectors", 16);
        if (nHeads <= 0 || nHeads > 255 || nSectors <= 0 || nSectors > 63) {
            errno = ENOTTY;
            return -1;
        }
        auto* geo = static_cast<hd_geometry*>(pArg);
        geo->heads = static_cast<unsigned char>(nHeads);
        geo->sectors = static_cast<unsigned char>(nSectors);
        // Example: 4194304 sectors over 4 * 16 gives 65536 cylinders, capped to 65535.
        geo->cylinders = static_cast<unsigned short>(
            std::min<off_t>(b.nLen / kSector / (nHeads * nSectors), 0xFFFF));
        geo->start = static_cast<unsigned long>(b.nBase / kSector);
        return 0;
    }
    case BLKRRPART:
        // Only the whole disk rereads its table; handles already open keep the windows they had.
        if (b.bPart) {
            errno = EINVAL;
            return -1;
        }
        plat_transcript_append("@ioctl BLKRRPART /dev/mmcblk0");
        refresh_sysfs();
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

int plat_blk_fstat(int h, struct stat* pSt) {
    bool bPart = false;
    {
        std::lock_guard g(sd().lock);
        Blk* b = find_blk(h);
        if (b == nullptr) {
            errno = EBADF;
            return -1;
        }
        bPart = b->bPart;
    }
    // Host times and owner stay; type, device number and size are replaced, size 0 as for a block
    // device.
    if (::fstat(h, pSt) != 0) return -1;
    pSt->st_mode = S_IFBLK | 0660;
    pSt->st_rdev = makedev(kMmcMajor, bPart ? 1 : 0);
    pSt->st_size = 0;
    return 0;
}

int plat_blk_fsync(int h) { return ::fsync(h); }

int plat_blk_close(int h) {
    {
        std::lock_guard g(sd().lock);
        // An unknown handle is still passed to ::close.
        sd().handles.erase(h);
    }
    return ::close(h);
}

int plat_blk_lstat(const char* szPath, struct stat* pSt) {
    // Runs first so the sysfs files match the image whenever a device is examined.
    refresh_sysfs();
    const std::string p = norm(szPath);
    off_t nBase = 0;
    off_t nLen = 0;
    const bool bPresent = p == kDisk ? image_size() >= 0 : p == kPart ? partition_window(nBase, nLen) : false;
    if (!bPresent) {
        errno = ENOENT;
        return -1;
    }
    *pSt = {};
    pSt->st_mode = S_IFBLK | 0660;
    pSt->st_rdev = makedev(kMmcMajor, p == kPart ? 1 : 0);
    return 0;
}

int plat_statfs(const char* szPath, struct statfs* pSt) {
    const std::string p = norm(szPath);
    std::string target;
    {
        std::lock_guard g(sd().lock);
        recover_locked();
        target = mounted_target();
    }
    // Only the exact mount target gets FAT figures; any other path, including one inside the card,
    // goes to the host's statfs.
    if (target.empty() || p != target) return ::statfs(plat_path(p).c_str(), pSt);
    FatInfo info;
    if (!read_fat_info(info)) {
        errno = EIO;
        return -1;
    }
    // Each directory counts one cluster and each file its size rounded up. 5000 bytes in 2048-byte
    // clusters count 3; a walk error ends the count early.
    std::uint64_t nUsed = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(plat_path(target), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) {
            ++nUsed;
        } else if (it->is_regular_file(ec)) {
            const std::uint64_t nSize = it->file_size(ec);
            nUsed += (nSize + info.nClusterBytes - 1) / info.nClusterBytes;
        }
    }
    *pSt = {};
    pSt->f_type = 0x4d44;  // MSDOS_SUPER_MAGIC
    pSt->f_bsize = info.nClusterBytes;
    pSt->f_frsize = info.nClusterBytes;
    pSt->f_blocks = info.nClusters;
    // Clamped at zero when the host files outgrow the volume.
    pSt->f_bfree = nUsed >= info.nClusters ? 0 : info.nClusters - nUsed;
    pSt->f_bavail = pSt->f_bfree;
    pSt->f_namelen = 1530;
    return 0;
}

int plat_fat_get_attributes(int fd, std::uint32_t* pAttr) {
    struct stat st{};
    const std::string name = card_name_of(fd, st);
    if (name.empty()) {
        errno = ENOTTY;
        return -1;
    }
    std::lock_guard g(g_attrLock);
    const auto m = read_attrs();
    const auto it = m.find(name);
    *pAttr = it != m.end() ? it->second : (S_ISDIR(st.st_mode) ? 0x10u : 0x20u);
    return 0;
}

int plat_fat_set_attributes(int fd, std::uint32_t nAttr) {
    struct stat st{};
    const std::string name = card_name_of(fd, st);
    if (name.empty()) {
        errno = ENOTTY;
        return -1;
    }
    std::lock_guard g(g_attrLock);
    auto m = read_attrs();
    // Only the low 8 bits are kept.
    m[name] = nAttr & 0xFF;
    write_attrs(m);
    return 0;
}

// Returns 0, leaving *pResult alone, for sources not starting with "/dev/mmcblk0". Otherwise it
// returns 1, with *pResult 0 or -1 and errno set. The bare disk passes the prefix test and then
// fails with ENOENT.
int plat_sd_mount(const char* szSource, const char* szTarget, const char* szType, int* pResult) {
    const std::string src = norm(szSource);
    if (src.compare(0, std::strlen(kDisk), kDisk) != 0) return 0;
    const std::string target = norm(szTarget);
    std::lock_guard g(sd().lock);
    recover_locked();
    auto fail = [&](int nErr) {
        errno = nErr;
        *pResult = -1;
        return 1;
    };
    off_t nBase = 0;
    off_t nLen = 0;
    if (src != kPart || !partition_window(nBase, nLen)) return fail(ENOENT);
    // One mount at a time: even a second mount on the same target gets EBUSY.
    if (!mounted_target().empty()) return fail(EBUSY);
    FatInfo info;
    const std::string type = szType ? szType : "";
    if ((type != "vfat" && type != "msdos") || !read_fat_info(info)) return fail(EINVAL);

    // The files belong to one volume: a card formatted anew (or another card) starts empty.
    char vol[16];
    // Example: volume id 0x1234ABCD writes "1234ABCD\n", the exact text compared with kVolid.
    std::snprintf(vol, sizeof vol, "%08X\n", info.nVolid);
    std::string known;
    std::error_code ec;
    if (!plat_read_file(kVolid, known) || known != vol || !fs::is_directory(plat_path(PLAT_SD_FILES), ec)) {
        fs::remove_all(plat_path(PLAT_SD_FILES), ec);
        fs::remove(plat_path(kAttrs), ec);
        plat_make_dirs(PLAT_SD_FILES);
        plat_write_file(kVolid, vol);
    }
    plat_make_dirs(target);
    // Order matters: clear a stale covered copy, move the target aside, then move the card's files
    // in. If the second rename fails, the target is moved back.
    fs::remove_all(plat_path(kCovered), ec);
    if (::rename(plat_path(target).c_str(), plat_path(kCovered).c_str()) != 0) return fail(EBUSY);
    if (::rename(plat_path(PLAT_SD_FILES).c_str(), plat_path(target).c_str()) != 0) {
        ::rename(plat_path(kCovered).c_str(), plat_path(target).c_str());
        return fail(EIO);
    }
    // Written last, so kMounted exists only after both renames succeeded.
    plat_write_file(kMounted, target + "\n");
    *pResult = 0;
    return 1;
}

int plat_sd_umount(const char* szTarget, int* pResult) {
    const std::string target = norm(szTarget);
    std::lock_guard g(sd().lock);
    recover_locked();
    const std::string mounted = mounted_target();
    if (mounted.empty() || mounted != target) {
        // 0 means the call is not handled here; "/mnt" alone is answered with EINVAL when it is
        // not the mounted target.
        if (target != "/mnt") return 0;
        errno = EINVAL;
        *pResult = -1;
        return 1;
    }
    // A failed swap leaves the card mounted and answers EBUSY.
    if (!unmount_locked(target)) {
        errno = EBUSY;
        *pResult = -1;
        return 1;
    }
    *pResult = 0;
    return 1;
}
