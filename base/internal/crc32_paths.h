// The two ways crc32 computes, each with crc32's contract: the table path (the reference, and
// the fallback) and the carry-less-multiply folding path (PCLMULQDQ on x86-64, PMULL on ARM),
// which crc32 takes when the processor has the instruction.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t crc32_table(std::uint32_t nCrc, const void* pBuf, std::size_t nLen);
// Without the instruction this is the table path.
std::uint32_t crc32_clmul(std::uint32_t nCrc, const void* pBuf, std::size_t nLen);
bool crc32_clmul_available();
