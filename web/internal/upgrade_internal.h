// The firmware image's own steps, which only the upload page (and its tests) call: reading and
// testing a header, and installing a checked image into the firmware partition.
#pragma once

#include "upgrade.h"

#include <cstdint>
#include <span>

// Little-endian words into the record; it cannot fail.
void upgrade_parse_header(std::span<const std::uint8_t, UPGRADE_HEADER_SIZE> in, UpgradeHeader& hdr);

// 0 when every header test passes, else 1 after printing the text of the first failing one.
// Leaves nHeaderCrc at 0.
int upgrade_check_header(UpgradeHeader& hdr);

// 0 when nDataCrc equals the computed CRC, else 1 after printing both.
int crc32_verify_image_data(const UpgradeHeader& hdr, std::uint32_t nComputed);

// What an installation ended with.
enum UpgradeResult : int {
    UPGRADE_OK = 0,
    UPGRADE_ERR_OPEN = 1,      // the image file cannot be read
    UPGRADE_ERR_HEADER = 2,    // a header test failed
    UPGRADE_ERR_TOO_LARGE = 3, // the write length exceeds the partition
    UPGRADE_ERR_CRC = 4,       // the data CRC differs, the file ends before nDataSize bytes, or
                               // the header declares no data
    UPGRADE_ERR_ERASE = 5,     // the partition could not be erased (nothing written)
    UPGRADE_ERR_WRITE = 6,     // a write failed (the partition holds part of the image)
};

// Size in bytes of the firmware partition; 0 when it cannot be queried.
std::uint64_t upgrade_partition_size();

// Tests the image in the open file fd (read from its start) and, when it is valid, writes it to
// the firmware partition under the flash lock: write protection off, erase, the header and its
// nDataSize bytes raised to a multiple of 128 KiB with 0xFF behind them (what else the file holds
// is not written), write protection on. An image that declares no data, or whose write length
// exceeds the partition, is refused before anything is erased. The work buffer carries the
// pieces (its size a multiple of 128 KiB); pProgress runs between the pieces of the checks.
// Prints the console lines of each step.
int upgrade_install_fd(int fd, std::span<std::uint8_t> work, void (*pProgress)() = nullptr);
// The same for an image file on the board (a board path such as "/tmp/upload.img"), with a
// buffer of its own.
int upgrade_install_file(const char* szBoardPath);
