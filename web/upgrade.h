// Firmware images: the 72-byte UpgradeHeader in front of the image data, its tests, and the
// installation of a checked image into the firmware partition /dev/mtd8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t UPGRADE_HEADER_SIZE = 72;
inline constexpr std::uint32_t UPGRADE_MAGIC = 0x27051956u;
inline constexpr std::uint8_t UPGRADE_OS = 18;
inline constexpr std::uint8_t UPGRADE_ARCH = 2;
inline constexpr std::uint8_t UPGRADE_COMP = 0;
inline constexpr const char* UPGRADE_PRODUCT = "kmt-352p";
inline constexpr const char* UPGRADE_PARTITION = "/dev/mtd8";
// The flash write length is the image length raised to a multiple of this.
inline constexpr std::size_t UPGRADE_WRITE_BLOCK = 131072;

// The header as read from the image, little-endian words; the unread words are kept so that a
// header can be written back byte for byte.
struct UpgradeHeader {
    std::uint32_t nMagic = 0;
    std::uint32_t nHeaderCrc = 0;
    std::array<std::uint32_t, 3> anUnread8{};
    std::uint32_t nDataSize = 0;
    std::array<std::uint32_t, 2> anUnread24{};
    std::uint32_t nDataCrc = 0;
    std::uint8_t nOs = 0;
    std::uint8_t nArch = 0;
    std::uint8_t nType = 0;
    std::uint8_t nComp = 0;
    std::array<char, 32> szName{};
};

void upgrade_parse_header(std::span<const std::uint8_t, UPGRADE_HEADER_SIZE> in, UpgradeHeader& hdr);
void upgrade_serialize_header(const UpgradeHeader& hdr, std::span<std::uint8_t, UPGRADE_HEADER_SIZE> out);
// CRC-32 (seed 0) of the 72 header bytes with the header CRC field set to 0.
std::uint32_t upgrade_header_crc(const UpgradeHeader& hdr);

// 0 when every header test passes, else 1 after printing the text of the first failing one.
// Leaves nHeaderCrc at 0.
int upgrade_check_header(UpgradeHeader& hdr);
// 0 when nDataCrc equals the computed CRC, else 1 after printing both.
int crc32_verify_image_data(const UpgradeHeader& hdr, std::uint32_t nComputed);
// An image in memory: the header tests without messages and the data CRC of the nDataSize bytes
// behind the header (bytes after them are not looked at). 0 = valid.
int upgrade_check_image(std::span<const std::uint8_t> image);

// What an installation ended with.
enum UpgradeResult : int {
    UPGRADE_OK = 0,
    UPGRADE_ERR_OPEN = 1,      // the image file cannot be read
    UPGRADE_ERR_HEADER = 2,    // a header test failed
    UPGRADE_ERR_TOO_LARGE = 3, // the write length exceeds the partition
    UPGRADE_ERR_CRC = 4,       // the data CRC differs, or the file ends before nDataSize bytes
    UPGRADE_ERR_ERASE = 5,     // the partition could not be erased (nothing written)
    UPGRADE_ERR_WRITE = 6,     // a write failed (the partition holds part of the image)
};

// Size in bytes of the firmware partition; 0 when it cannot be queried.
std::uint64_t upgrade_partition_size();

// Tests the image in the open file fd (read from its start) and, when it is valid, writes it to
// the firmware partition under the flash lock: write protection off, erase, the header and its
// nDataSize bytes raised to a multiple of 128 KiB with 0xFF behind them (what else the file holds
// is not written), write protection on. An image whose write length exceeds the partition is
// refused before anything is erased. The work buffer carries the
// pieces (its size a multiple of 128 KiB); pProgress runs between the pieces of the checks.
// Prints the console lines of each step.
int upgrade_install_fd(int fd, std::span<std::uint8_t> work, void (*pProgress)() = nullptr);
// The same for an image file on the board (a board path such as "/tmp/upload.img"), with a
// buffer of its own.
int upgrade_install_file(const char* szBoardPath);
