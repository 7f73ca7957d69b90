// Firmware images: the 72-byte UpgradeHeader in front of the image data, its bytes and CRC, and
// the test of a whole image in memory. Installing one into the firmware partition /dev/mtd8 is
// the upload page's own step (internal/upgrade_internal.h).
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

// Field by field, little-endian, the unread words as they were read; it cannot fail.
void upgrade_serialize_header(const UpgradeHeader& hdr, std::span<std::uint8_t, UPGRADE_HEADER_SIZE> out);
// CRC-32 (seed 0) of the 72 header bytes with the header CRC field set to 0.
std::uint32_t upgrade_header_crc(const UpgradeHeader& hdr);

// An image in memory: the header tests without messages, some data (nDataSize above 0) and the
// data CRC of the nDataSize bytes behind the header (bytes after them are not looked at).
// 0 = valid.
int upgrade_check_image(std::span<const std::uint8_t> image);
