// Small numeric routines of the kind the SBR stage and the transforms use; the SBR master band
// table uses aacdec_log_band_borders.
#include "aacdec_spare.h"

#include "aacdec_fixed.h"

#include <bit>

// Maps b to a table index. With bFlag the index is b itself; otherwise it is b below the split |a|
// and 2b - a above it. A negative a triples the lower part: for a = -2, b 1 gives 3 and b 3 gives
// 8; for a = 4, b 6 gives 8. Both parts meet at b = |a|.
std::int32_t aacdec_table_index_map(std::int32_t a, std::int32_t b, std::int32_t bFlag)
{
    if (bFlag)
        return b;
    if (a < 0)
        return b < -a ? 3 * b : 2 * b - a;
    return b < a ? b : 2 * b - a;
}

// Writes nValue at the index that aacdec_table_index_map gives. In the tripled part it also fills
// the following two entries, and in the doubled part the following one.
std::int32_t aacdec_table_index_split(std::int32_t nValue, std::int32_t* pTable, std::int32_t a, std::int32_t b, std::int32_t bFlag)
{
    if (bFlag) {
        pTable[b] = nValue;
    } else if (a < 0 && b < -a) {
        pTable[3 * b] = pTable[3 * b + 1] = pTable[3 * b + 2] = nValue;
    } else if (a >= 0 && b < a) {
        pTable[b] = nValue;
    } else {
        pTable[2 * b - a] = pTable[2 * b - a + 1] = nValue;
    }
    return nValue;
}

// For each pair of widths, writes the pair's start and its inner border, then steps past both
// widths. An odd last width writes its start and end without moving nStart. Start 0 with widths 2,
// 3, 4 writes 0, 2, 5, 9 and returns 5.
std::int32_t aacdec_band_starts(std::int32_t nStart, const std::int32_t* pWidths, std::int32_t nCount, std::int32_t* pOut)
{
    const int nPairs = nCount / 2;
    for (int i = 0; i < nPairs; ++i) {
        pOut[2 * i] = nStart;
        pOut[2 * i + 1] = nStart + pWidths[2 * i];
        nStart += pWidths[2 * i] + pWidths[2 * i + 1];
    }
    if (nCount & 1) {
        pOut[2 * nPairs] = nStart;
        pOut[2 * nPairs + 1] = pWidths[2 * nPairs] + nStart;
    }
    return nStart;
}

void aacdec_log_band_borders(std::int32_t* pWidths, std::int32_t nLow, std::int32_t nHigh, std::int32_t nCount)
{
    if (nLow <= 0 || nCount <= 0)
        return;
    // Border i is nLow * 2^(log2(nHigh / nLow) * i / nCount), taken from Q25 down to Q5 and then
    // rounded. nLow 8, nHigh 16 and nCount 2 give borders near 11 and 16, so widths 3 and 5.
    const std::int32_t r = std::int32_t((std::int64_t(nHigh) << 20) / nLow);
    const std::int32_t nLog = aacdec_fx_log2(r);
    std::int32_t nPrev = nLow;
    for (int i = 1; i <= nCount; ++i) {
        const std::int64_t e = std::int64_t(nLog) * i / nCount;           // Q20
        const std::int64_t p = aacdec_fx_pow2(std::int32_t(e << 7));      // Q25
        const std::int32_t nBorder = std::int32_t((((std::int64_t(nLow) * p) >> 20) + 16) >> 5);
        pWidths[i - 1] = nBorder - nPrev;
        nPrev = nBorder;
    }
}

std::int32_t aacdec_clamp(std::int32_t a, std::int32_t b, std::int32_t c)
{
    // c is tested first: a at or above c gives c, otherwise the result is the larger of a and b.
    return a < c ? (a > b ? a : b) : c;
}

void aacdec_dct16_butterfly(std::int32_t* x)
{
    static constexpr std::int64_t kC[16] = {33594900, 33921580, 34591084, 35637664, 37118176, 39120104,
                                            41775544, 45285620, 49964984, 56327800, 65267948, 78479784,
                                            99600600, 138095344, 228680736, 683839872};
    // The first half gets the sums of mirrored pairs; the second half gets their differences times
    // a Q26 coefficient. Both are saturated.
    for (int k = 0; k < 16; ++k) {
        const std::int64_t a = x[k];
        const std::int64_t b = x[31 - k];
        x[k] = aacdec_sat32(a + b);
        x[31 - k] = aacdec_sat32(((b - a) * kC[k]) >> 26);
    }
}

void aacdec_band_energy(const std::int32_t* pRows, std::int32_t* pEnergy, std::int32_t* pExp, const std::int32_t* pBorders, std::int32_t nBand,
                        std::int32_t nColumn, std::int32_t nOut, std::int32_t nStart)
{
    // Column nColumn of rows of 64 complex subbands, (re, im) interleaved: subbands from nStart
    // (in words) up to the band's border.
    const std::int32_t* pRow = pRows + 128 * nColumn;
    std::uint64_t nSum = 0;
    int nTerms = 0;
    for (int i = nStart; i < 2 * pBorders[nBand]; i += 2, ++nTerms) {
        const std::int64_t re = pRow[i], im = pRow[i + 1];
        nSum += std::uint64_t(re * re) + std::uint64_t(im * im);
    }
    // No subbands, or zero energy, give mantissa 0 with exponent -100.
    if (nTerms == 0 || nSum == 0) {
        pEnergy[nOut] = 0;
        pExp[nOut] = -100;
        return;
    }
    // Energy = mantissa * 2^exponent, the mantissa in 31 bits.
    std::int32_t m;
    std::int32_t e;
    const auto nHigh = std::uint32_t(nSum >> 32);
    // The energy is a 31-bit mantissa times 2^e. A sum with bit 63 set is clamped to 0x7FFFFFFF *
    // 2^33, and a sum from 2^31 up to below 2^32 is simply halved.
    if (nHigh >= 0x80000000u) {
        m = 0x7FFFFFFF;
        e = 33;
    } else if (nHigh != 0) {
        const int n = aacdec_fx_norm(std::int32_t(nHigh));
        m = std::int32_t((nSum << n) >> 32);
        e = 32 - n;
    } else if (std::uint32_t(nSum) >= 0x80000000u) {
        m = std::int32_t(std::uint32_t(nSum) >> 1);
        e = 1;
    } else {
        const int n = aacdec_fx_norm(std::int32_t(nSum));
        m = std::int32_t(nSum) << n;
        e = -n;
    }
    // Averaging: a power-of-two term count only lowers the exponent. Other counts multiply by the
    // truncated Q16 reciprocal, for example 3 terms by 21845 / 65536.
    if ((nTerms & (nTerms - 1)) == 0)
        e -= std::countr_zero(std::uint32_t(nTerms));
    else
        m = std::int32_t((std::int64_t(m) * (65536 / nTerms)) >> 16);
    pEnergy[nOut] = m;
    pExp[nOut] = e;
}
