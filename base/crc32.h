// The reflected CRC-32 of IEEE 802.3 with zlib's calling convention (the running value is
// carried across calls). C++ linkage on purpose: it must never interpose zlib's crc32.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of nLen bytes, carried on from nCrc (0 to start); it cannot fail.
std::uint32_t crc32(std::uint32_t nCrc, const void* pBuf, std::size_t nLen);
// crc32 with the running value last.
std::uint32_t crc32_update(const void* pBuf, std::size_t nLen, std::uint32_t nCrc);
