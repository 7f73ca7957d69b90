// Raw access to NAND partitions: erase a whole partition, write and read a byte range page by
// page (both skipping bad erase blocks), and the NAND write-protect switch. Every failure
// leaves its code in the flash error word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

inline constexpr int FLASH_ERR_ERASE_OPEN = 2049;
inline constexpr int FLASH_ERR_ERASE_INFO = 2050;
inline constexpr int FLASH_ERR_ERASE_BADBLOCK = 2051;
inline constexpr int FLASH_ERR_ERASE_BLOCK = 2052;
inline constexpr int FLASH_ERR_WRITE_OPEN = 2053;
inline constexpr int FLASH_ERR_WRITE_INFO = 2054;
inline constexpr int FLASH_ERR_WRITE_GEOMETRY = 2055;
inline constexpr int FLASH_ERR_WRITE_BADBLOCK = 2056;
inline constexpr int FLASH_ERR_WRITE_SHORT = 2057;
inline constexpr int FLASH_ERR_READ_OPEN = 2058;
inline constexpr int FLASH_ERR_READ_INFO = 2059;
inline constexpr int FLASH_ERR_READ_GEOMETRY = 2060;
inline constexpr int FLASH_ERR_READ_BADBLOCK = 2061;
inline constexpr int FLASH_ERR_READ_SHORT = 2062;
inline constexpr int FLASH_ERR_READ_ECC = 2063;

void flash_set_write_protect(int bOn);
int flash_get_error();
// Erases every good block; a block whose erase fails leaves 2052 and the others are still erased,
// and the result is then 1.
int flash_erase_partition(const char* szPath);
// Writes nLen bytes at *pOffset; on success *pOffset is the position after the last byte written.
// Reports failure (2057) when a page write is short and when the data did not all reach the
// flash (the device ended first), leaving *pOffset unchanged in both cases.
int flash_write_partition(const char* szPath, const void* pData, std::size_t nLen, std::uint32_t* pOffset);

// The process-wide flash lock: held around every whole write-protect-off, erase, write,
// write-protect-on sequence (settings save, firmware write), so two never interleave.
std::mutex& flash_lock();
