// Small numeric routines of the kind the SBR stage and the transforms use; the SBR master band
// table uses aacdec_log_band_borders, the others are kept unused.
#pragma once

#include <cstdint>

std::int32_t aacdec_table_index_map(std::int32_t a, std::int32_t b, std::int32_t bFlag);
std::int32_t aacdec_table_index_split(std::int32_t nValue, std::int32_t* pTable, std::int32_t a, std::int32_t b, std::int32_t bFlag);
std::int32_t aacdec_band_starts(std::int32_t nStart, const std::int32_t* pWidths, std::int32_t nCount, std::int32_t* pOut);
void aacdec_log_band_borders(std::int32_t* pWidths, std::int32_t nLow, std::int32_t nHigh, std::int32_t nCount);
// Mean energy of a band of one column of complex subband rows as a 31-bit mantissa and an
// exponent; an empty or silent band gives 0 and -100.
void aacdec_band_energy(const std::int32_t* pRows, std::int32_t* pEnergy, std::int32_t* pExp, const std::int32_t* pBorders, std::int32_t nBand,
                        std::int32_t nColumn, std::int32_t nOut, std::int32_t nStart);
std::int32_t aacdec_clamp(std::int32_t a, std::int32_t b, std::int32_t c);
void aacdec_dct16_butterfly(std::int32_t* x);
