// The flash calls only the settings store (and its tests) makes: reading a partition back and
// the block-wise access that keeps two copies of the settings on one partition.
#pragma once

#include "flash_io.h"

#include <cstddef>
#include <cstdint>

// Reads nLen bytes at nOffset, skipping bad blocks: 0, or 1 when the partition cannot be opened
// or read, or ends first (flash_get_error says which).
int flash_read_partition(const char* szPath, void* pBuf, std::size_t nLen, std::uint32_t nOffset);

// Block-wise access for callers that keep more than one copy on a partition.
// The start of the nIndex-th good erase block (0 = the first) and the erase size: 0, or 1 when
// the partition has fewer good blocks or cannot be queried (the erase error codes).
int flash_find_good_block(const char* szPath, int nIndex, std::uint32_t* pOffset, std::uint32_t* pEraseSize);
// Erases the one erase block that starts at nOffset: 0, or 1 when the block is bad or its erase
// failed (the erase error codes).
int flash_erase_block(const char* szPath, std::uint32_t nOffset);
