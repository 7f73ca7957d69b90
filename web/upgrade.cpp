// The firmware image check and its installation into the firmware partition.
#include "upgrade_internal.h"

#include "board.h"
#include "crc32.h"
#include "flash.h"
#include "flash_io.h"
#include "sys_boot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kProductLen = 8;  // "kmt-352p"
// The product name test compares kProductLen + 1 bytes, so UPGRADE_PRODUCT must be exactly this
// long for its terminating NUL to be part of the comparison.
static_assert(std::char_traits<char>::length(UPGRADE_PRODUCT) == kProductLen);

// Assembles the four bytes at nAt with the lowest first, so bytes 01 02 03 04 give 0x04030201. The
// callers' offsets are at most 32, which keeps all four bytes inside the 72-byte span.
std::uint32_t get_le32(std::span<const std::uint8_t, UPGRADE_HEADER_SIZE> b, std::size_t nAt) {
    return static_cast<std::uint32_t>(b[nAt]) | static_cast<std::uint32_t>(b[nAt + 1]) << 8 |
           static_cast<std::uint32_t>(b[nAt + 2]) << 16 | static_cast<std::uint32_t>(b[nAt + 3]) << 24;
}

void put_le32(std::span<std::uint8_t, UPGRADE_HEADER_SIZE> b, std::size_t nAt, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[nAt + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool type_ok(std::uint8_t nType) { return nType == 1 || nType == 4 || nType == 5; }

// The 32-byte name must hold the product string followed by a NUL; the bytes after that NUL are
// not compared.
bool name_ok(const std::array<char, 32>& sz) {
    return std::memcmp(sz.data(), UPGRADE_PRODUCT, kProductLen + 1) == 0;
}

// The first failing header test's text, or nullptr.
const char* header_fault(const UpgradeHeader& hdr) {
    // The tests run in this order, and only the first failure is reported. The CRC test compares
    // the stored field with the CRC recomputed over the header with that field zeroed.
    if (hdr.nMagic != UPGRADE_MAGIC) return "\n\rHeader Magic Error";
    if (hdr.nHeaderCrc != upgrade_header_crc(hdr)) return "\n\rHeader CRC Error";
    if (hdr.nOs != UPGRADE_OS) return "\n\rOS invalid";
    if (hdr.nArch != UPGRADE_ARCH) return "\n\rARCH invalid";
    if (!type_ok(hdr.nType)) return "\n\rType invalid";
    if (hdr.nComp != UPGRADE_COMP) return "\n\rCOMPRESSION invalid";
    if (!name_ok(hdr.szName)) return "\n\rProduct invalid";
    return nullptr;
}

void print_formatted(const char* szFormat, auto... args) {
    std::array<char, 160> sz{};
    std::snprintf(sz.data(), sz.size(), szFormat, args...);
    sys_print(sz.data());
}

// The data check's rejection, with the bytes counted so far (the header's included).
int refuse_data(std::uint64_t nTotal) {
    print_formatted("Img is verified error, ignored, [%llu]\r\n", static_cast<unsigned long long>(nTotal));
    return UPGRADE_ERR_CRC;
}

// Reads up to n bytes at the file's position; fewer only at its end. -1 on a read error.
long read_some(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t nGot = 0;
    while (nGot < n) {
        const ssize_t r = ::read(fd, p + nGot, n - nGot);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // Zero bytes means end of file, and the loop stops with the count so far. A short count is
        // not an error here; callers compare the count themselves.
        if (r == 0) break;
        nGot += static_cast<std::size_t>(r);
    }
    return static_cast<long>(nGot);
}

// Rounds up to the next multiple. For example, 1,000,072 with a block of 131,072 gives 8 blocks,
// which is 1,048,576. nBlock must not be 0.
std::uint64_t round_up(std::uint64_t n, std::uint64_t nBlock) { return (n + nBlock - 1) / nBlock * nBlock; }

// Erases the partition and writes nWrite bytes from the file (0xFF behind its nImage bytes), in
// pieces of the work buffer. Runs with the flash lock held.
int write_partition(int fd, std::span<std::uint8_t> work, std::uint64_t nImage, std::uint64_t nWrite) {
    // The whole partition is erased before the first write, so any failure after this point leaves
    // it without a complete image.
    if (flash_erase_partition(UPGRADE_PARTITION) != 0) {
        sys_print("Web Erase Partition Err\r\n");
        return UPGRADE_ERR_ERASE;
    }
    // The CRC pass left the file position at the end of the data. Writing starts again at byte 0
    // so that the header is written to flash too.
    if (::lseek(fd, 0, SEEK_SET) != 0) return UPGRADE_ERR_WRITE;
    std::uint32_t nOffset = 0;
    std::uint64_t nLeftImage = nImage;
    for (std::uint64_t nLeft = nWrite; nLeft > 0;) {
        // work is trimmed to whole blocks and nWrite is a multiple of a block, so every piece is
        // whole blocks. For example, with the 1,048,576-byte buffer and an nImage of 1,000,072, a
        // single piece holds 1,000,072 file bytes and 48,504 bytes of 0xFF.
        const std::size_t nPiece = static_cast<std::size_t>(std::min<std::uint64_t>(work.size(), nLeft));
        const std::size_t nFromFile = static_cast<std::size_t>(std::min<std::uint64_t>(nPiece, nLeftImage));
        if (read_some(fd, work.data(), nFromFile) != static_cast<long>(nFromFile)) {
            sys_print("Web Write Partition Err\r\n");
            return UPGRADE_ERR_WRITE;
        }
        std::fill(work.begin() + static_cast<std::ptrdiff_t>(nFromFile), work.begin() + static_cast<std::ptrdiff_t>(nPiece),
                  std::uint8_t{0xFF});
        // A failed write leaves the offset where it was: what follows would land in the wrong
        // place, so the writing ends there.
        if (flash_write_partition(UPGRADE_PARTITION, work.data(), nPiece, &nOffset) != 0) {
            sys_print("Web Write Partition Err\r\n");
            return UPGRADE_ERR_WRITE;
        }
        nLeftImage -= nFromFile;
        nLeft -= nPiece;
    }
    return UPGRADE_OK;
}

} // namespace

// The layout is fixed: words at 0, 4, 8 to 19, 20, 24 to 31 and 32, single bytes at 36 to 39, and
// the name at 40 to 71. Together they fill the 72 bytes exactly.
void upgrade_parse_header(std::span<const std::uint8_t, UPGRADE_HEADER_SIZE> in, UpgradeHeader& hdr) {
    hdr.nMagic = get_le32(in, 0);
    hdr.nHeaderCrc = get_le32(in, 4);
    for (std::size_t i = 0; i < 3; ++i) hdr.anUnread8[i] = get_le32(in, 8 + 4 * i);
    hdr.nDataSize = get_le32(in, 20);
    for (std::size_t i = 0; i < 2; ++i) hdr.anUnread24[i] = get_le32(in, 24 + 4 * i);
    hdr.nDataCrc = get_le32(in, 32);
    hdr.nOs = in[36];
    hdr.nArch = in[37];
    hdr.nType = in[38];
    hdr.nComp = in[39];
    std::memcpy(hdr.szName.data(), in.data() + 40, hdr.szName.size());
}

void upgrade_serialize_header(const UpgradeHeader& hdr, std::span<std::uint8_t, UPGRADE_HEADER_SIZE> out) {
    put_le32(out, 0, hdr.nMagic);
    put_le32(out, 4, hdr.nHeaderCrc);
    for (std::size_t i = 0; i < 3; ++i) put_le32(out, 8 + 4 * i, hdr.anUnread8[i]);
    put_le32(out, 20, hdr.nDataSize);
    for (std::size_t i = 0; i < 2; ++i) put_le32(out, 24 + 4 * i, hdr.anUnread24[i]);
    put_le32(out, 32, hdr.nDataCrc);
    out[36] = hdr.nOs;
    out[37] = hdr.nArch;
    out[38] = hdr.nType;
    out[39] = hdr.nComp;
    std::memcpy(out.data() + 40, hdr.szName.data(), hdr.szName.size());
}

std::uint32_t upgrade_header_crc(const UpgradeHeader& hdr) {
    // The CRC is computed on a copy, so the caller's header keeps its stored CRC for the
    // comparison.
    UpgradeHeader h = hdr;
    h.nHeaderCrc = 0;
    std::array<std::uint8_t, UPGRADE_HEADER_SIZE> bytes{};
    upgrade_serialize_header(h, bytes);
    return crc32(0, bytes.data(), bytes.size());
}

// Prints the first fault's text and returns 1, or returns 0. In both cases the caller's nHeaderCrc
// is zeroed afterwards.
int upgrade_check_header(UpgradeHeader& hdr) {
    const char* szFault = header_fault(hdr);
    hdr.nHeaderCrc = 0;
    if (szFault == nullptr) return 0;
    sys_print(szFault);
    return 1;
}

int crc32_verify_image_data(const UpgradeHeader& hdr, std::uint32_t nComputed) {
    if (hdr.nDataCrc == nComputed) return 0;
    print_formatted("\n\rCRC incorrect: [%08x != %08x]\r\n", hdr.nDataCrc, nComputed);
    return 1;
}

int upgrade_check_image(std::span<const std::uint8_t> image) {
    if (image.size() < UPGRADE_HEADER_SIZE) return 1;
    UpgradeHeader hdr;
    upgrade_parse_header(image.first<UPGRADE_HEADER_SIZE>(), hdr);
    if (header_fault(hdr) != nullptr || hdr.nDataSize == 0) return 1;
    const auto rest = image.subspan(UPGRADE_HEADER_SIZE);
    if (rest.size() < hdr.nDataSize) return 1;
    return crc32(0, rest.data(), hdr.nDataSize) == hdr.nDataCrc ? 0 : 1;
}

// Returns the partition size from the MTD info query, or 0 when the device cannot be opened or
// queried. Because nWrite is at least one block, a 0 makes every install fail as too large.
std::uint64_t upgrade_partition_size() {
    const int h = plat_mtd_open(UPGRADE_PARTITION, O_RDONLY);
    if (h < 0) return 0;
    mtd_info_user info{};
    const bool bOk = plat_mtd_get_info(h, &info) == 0;
    plat_mtd_close(h);
    return bOk ? info.size : 0;
}

// Checks the whole image from the file before anything is erased: first the header tests, then the
// size against the partition, then a CRC pass over the data. Only after all of these does it write
// under the flash lock. pProgress, if given, is called once per buffer read during the check.
int upgrade_install_fd(int fd, std::span<std::uint8_t> work, void (*pProgress)()) {
    // A buffer smaller than one UPGRADE_WRITE_BLOCK becomes empty here and is refused as an open
    // failure.
    work = work.first(work.size() / UPGRADE_WRITE_BLOCK * UPGRADE_WRITE_BLOCK);
    std::array<std::uint8_t, UPGRADE_HEADER_SIZE> head{};
    if (work.empty() || ::lseek(fd, 0, SEEK_SET) != 0 ||
        read_some(fd, head.data(), head.size()) < 0) {
        sys_print("Img file open failure\r\n");
        return UPGRADE_ERR_OPEN;
    }
    UpgradeHeader hdr;
    upgrade_parse_header(head, hdr);
    if (upgrade_check_header(hdr) != 0) {
        sys_print("Img file hdr is verified error, ignored\r\n");
        return UPGRADE_ERR_HEADER;
    }
    // An image without data would leave the partition holding a bare header: nothing to boot.
    // It is refused before anything is erased, as a failed data check.
    if (hdr.nDataSize == 0) return refuse_data(UPGRADE_HEADER_SIZE);
    // Only the header and its nDataSize bytes count; what follows them is neither checked nor
    // written. Fewer bytes fail the data check below.
    const std::uint64_t nImage = UPGRADE_HEADER_SIZE + std::uint64_t{hdr.nDataSize};
    const std::uint64_t nWrite = round_up(nImage, UPGRADE_WRITE_BLOCK);
    const std::uint64_t nPartition = upgrade_partition_size();
    // nWrite is compared rather than nImage because the block padding is written too. With a
    // 1,048,576-byte partition, an nImage of 1,000,072 fits, but 1,048,577 rounds up to 1,179,648
    // and is refused.
    if (nWrite > nPartition) {
        print_formatted("Img too large, ignored, [%llu > %llu]\r\n", static_cast<unsigned long long>(nWrite),
                        static_cast<unsigned long long>(nPartition));
        return UPGRADE_ERR_TOO_LARGE;
    }

    // The CRC pass starts where the header read left the file, at byte UPGRADE_HEADER_SIZE, and
    // reads at most nDataSize bytes.
    std::uint32_t nCrc = 0;
    std::uint64_t nLeft = hdr.nDataSize;
    std::uint64_t nTotal = UPGRADE_HEADER_SIZE;
    while (nLeft > 0) {
        if (pProgress != nullptr) pProgress();
        const std::size_t nWant = static_cast<std::size_t>(std::min<std::uint64_t>(work.size(), nLeft));
        const long nGot = read_some(fd, work.data(), nWant);
        // A read error or an early end of file stops the loop with nLeft above 0, and that case is
        // refused below.
        if (nGot <= 0) break;
        nCrc = crc32_update(work.data(), static_cast<std::size_t>(nGot), nCrc);
        nTotal += static_cast<std::uint64_t>(nGot);
        nLeft -= static_cast<std::uint64_t>(nGot);
    }
    if (nLeft > 0 || crc32_verify_image_data(hdr, nCrc) != 0) return refuse_data(nTotal);

    sys_print("Img file content is verified ok\r\n");
    // Write protection is lifted only while the flash lock is held, and it is set again whatever
    // write_partition returned.
    std::lock_guard lock(flash_lock());
    flash_set_write_protect(0);
    const int r = write_partition(fd, work, nImage, nWrite);
    flash_set_write_protect(1);
    return r;
}

// Opens the file read-only and refuses a symbolic link as the last path component. It installs the
// image with a buffer of eight write blocks and closes the descriptor whatever the result.
int upgrade_install_file(const char* szBoardPath) {
    const std::string path = plat_path(szBoardPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        sys_print("Img file open failure\r\n");
        return UPGRADE_ERR_OPEN;
    }
    std::vector<std::uint8_t> work(8 * UPGRADE_WRITE_BLOCK);
    const int r = upgrade_install_fd(fd, work);
    ::close(fd);
    return r;
}
