// SBR frequency band tables: k0 and k2, the master table, the high, low and noise tables, the
// patches of the HF generator and the limiter tables. All logarithms and powers are the
// decoder's fixed-point routines.
#include "aacdec_sbr_int.h"
#include "aacdec_spare.h"
#include "aacdec_tables.h"

namespace {

// Nearest integer of a non-negative Q20 value.
int nint_q20(std::int64_t x) { return int((x + (1 << 19)) >> 20); }

// Log2 of a / b: the quotient is formed in Q20, and callers treat the result as Q20 as well
// (nint_q20 rounds it, and the limiter scales it by Q29 bands per octave). b must be positive.
std::int32_t log2_ratio(int a, int b) { return aacdec_fx_log2(std::int32_t((std::int64_t(a) << 20) / b)); }

// Differences of the borders of n logarithmic bands from a to b, sorted.
void log_widths(std::int32_t* pWidths, int a, int b, int n)
{
    aacdec_log_band_borders(pWidths, a, b, n);
    // Sorting puts the narrowest bands first, so the widths never shrink towards higher
    // frequencies.
    aacdec_sbr_sort(pWidths, n);
}

// True when k is kx or the running end of any patch. With kx 10 and patches of 8 and 6 bands, the
// borders are 10, 18 and 24.
bool is_patch_border(const SbrTables& t, int k)
{
    int nAt = t.nKx;
    if (k == nAt)
        return true;
    for (int p = 0; p < t.nPatches; ++p) {
        nAt += t.anPatchBands[std::size_t(p)];
        if (k == nAt)
            return true;
    }
    return false;
}

// The standard's patch construction; 14 when the patches do not fit their table.
std::int32_t make_patches(SbrTables& t)
{
    const int k0 = t.nK0;
    const int kx = t.nKx;
    int msb = k0;
    int usb = kx;
    const int nGoal = kSbrGoalSb[std::size_t(t.nRateIndex)];
    // When the rate's goal subband lies below kx + M, k becomes the index of the first master
    // border at or above the goal. Otherwise k stays at the top border, nMaster.
    int k = t.nMaster;
    if (nGoal < kx + t.nM) {
        for (k = 0; k < t.nMaster && t.anMaster[std::size_t(k)] < nGoal; ++k) {
        }
    }
    // One patch more than the table holds may appear before the last, short one is dropped.
    std::array<std::int32_t, kSbrMaxPatches + 1> anBands{}, anSource{}, anTarget{};
    int nPatches = 0;
    int sb = 0;
    int nGuard = 0;
    do {
        int j = k + 1;
        int odd = 0;
        // Walks down the master table from index k to the highest border sb that a copy from below
        // msb can reach. odd is the parity of sb - 2 + k0, and it lowers both that limit and the
        // patch's source start by one.
        do {
            --j;
            sb = t.anMaster[std::size_t(j)];
            odd = (sb - 2 + k0) & 1;
        } while (j > 0 && sb > k0 - 1 + msb - odd);
        // The patch fills the target bands from usb up to sb; a border at or below usb gives no
        // patch.
        const int nBands = std::max(sb - usb, 0);
        if (nBands > 0) {
            if (nPatches > kSbrMaxPatches)
                return SBR_BAD_DATA;
            const auto p = std::size_t(nPatches);
            anBands[p] = nBands;
            anSource[p] = k0 - odd - nBands;
            anTarget[p] = usb;
            if (anSource[p] < 1)
                return SBR_BAD_DATA;
            usb = sb;
            msb = sb;
            ++nPatches;
        } else {
            // No patch in this pass: msb goes back to kx, so the next search can reach further up.
            msb = kx;
        }
        // When fewer than 3 bands lie between the goal border and sb, the search target moves to
        // the top master border.
        if (t.anMaster[std::size_t(k)] - sb < 3)
            k = t.nMaster;
        // The loop stops after sixteen passes, so it ends even on data where sb never reaches kx +
        // M.
        if (++nGuard > 16)
            return SBR_BAD_DATA;
    } while (sb != kx + t.nM);
    // A final patch of under 3 bands is dropped unless it is the only one. The highband then ends
    // at that patch's target, which nUpper records below.
    if (nPatches > 1 && anBands[std::size_t(nPatches - 1)] < 3)
        --nPatches;
    if (nPatches == 0 || nPatches > kSbrMaxPatches)
        return SBR_BAD_DATA;
    t.nPatches = nPatches;
    for (std::size_t p = 0; p < std::size_t(nPatches); ++p) {
        t.anPatchBands[p] = anBands[p];
        t.anPatchSource[p] = anSource[p];
        t.anPatchTarget[p] = anTarget[p];
    }
    const auto last = std::size_t(t.nPatches - 1);
    t.nUpper = t.anPatchTarget[last] + t.anPatchBands[last];
    return SBR_OK;
}

}  // namespace

// Returns the position of nFs in kSbrRates, or kSbrRates.size() when the rate is not listed.
int aacdec_sbr_rate_index(std::int32_t nFs)
{
    for (std::size_t i = 0; i < kSbrRates.size(); ++i)
        if (kSbrRates[i] == nFs)
            return int(i);
    return int(kSbrRates.size());
}

// Shell sort, ascending, with gaps 1, 4, 13, 40 and so on. The first loop grows the gap past n,
// and the sorting starts one step below it. For n = 10 the gaps used are 4 and 1; n of 0 or 1 does
// nothing.
void aacdec_sbr_sort(std::int32_t* p, int n)
{
    int g = 1;
    while (g < n)
        g = 3 * g + 1;
    for (g /= 3; g > 0; g /= 3)
        for (int i = g; i < n; ++i) {
            const std::int32_t v = p[i];
            int j = i;
            for (; j >= g && p[j - g] > v; j -= g)
                p[j] = p[j - g];
            p[j] = v;
        }
}

// k0 is the rate's minimum start plus an offset from the rate's row of 16, picked by the low 4
// bits of nStart. An nStop below 13 reads the rate's row of 13 stop bands, 13 gives 64, 14 gives 2
// k0 and larger values give 3 k0, capped at 64. For example, k0 20 with nStop 14 gives k2 40. The
// span must be positive and at most 35 at 44100 Hz, 32 at 48000 Hz and above, and 48 at other
// rates.
std::int32_t aacdec_sbr_k0_k2(std::int32_t nFs, int nStart, int nStop, std::int32_t& k0, std::int32_t& k2)
{
    const auto ri = std::size_t(aacdec_sbr_rate_index(nFs));
    k0 = kSbrStartMin[ri] + kSbrStartOffsets[std::size_t(kSbrStartRow[ri]) * 16 + std::size_t(nStart & 15)];
    if (k0 <= 0)
        return SBR_BAD_TABLES;
    if (nStop < 13)
        k2 = kSbrStopBands[ri * 13 + std::size_t(nStop)];
    else if (nStop == 13)
        k2 = 64;
    else
        k2 = (nStop == 14 ? 2 : 3) * k0;
    if (k2 > 64)
        k2 = 64;
    const int nSpan = k2 - k0;
    const int nMax = nFs == 44100 ? 35 : (nFs >= 48000 ? 32 : 48);
    if (nSpan > nMax || nSpan <= 0)
        return SBR_BAD_DATA;
    return SBR_OK;
}

std::int32_t aacdec_sbr_master_table(std::int32_t* pMaster, std::int32_t& nMaster, int k0, int k2, int nFreqScale, int nAlterScale)
{
    std::array<std::int32_t, 64> anDk{};
    int n = 0;
    // Linear scale: n is even, each width is dk (2 with nAlterScale), and the rounding error nDiff
    // is spread one subband at a time. With k0 10, k2 25 and nAlterScale 1: n = 8, widths of 2
    // reach 26, nDiff = -1, so the first width becomes 1. With nAlterScale 0: n = 14, widths of 1
    // reach 24, nDiff = 1, so the last width becomes 2.
    if (nFreqScale == 0) {
        const int dk = nAlterScale ? 2 : 1;
        n = nAlterScale ? 2 * ((k2 - k0 + 2) >> 2) : 2 * ((k2 - k0) >> 1);
        if (n <= 0 || n > 64)
            return SBR_BAD_DATA;
        for (int i = 0; i < n; ++i)
            anDk[std::size_t(i)] = dk;
        int nDiff = k2 - (k0 + n * dk);
        int i = nDiff < 0 ? 0 : n - 1;
        const int nIncr = nDiff < 0 ? 1 : -1;
        while (nDiff != 0 && i >= 0 && i < n) {
            anDk[std::size_t(i)] -= nIncr;
            i += nIncr;
            nDiff += nIncr;
        }
    } else {
        const int nBands = nFreqScale == 1 ? 12 : (nFreqScale == 2 ? 10 : 8);
        const std::int64_t nWarp = nAlterScale ? 412977632 : 0x20000000;   // 1 / (2 * warp), Q30
        // When k2 / k0 exceeds the fixed Q28 ratio, the range splits at k1 = 2 k0 into two
        // regions, and the upper region's band count is scaled by nWarp.
        const bool bTwo = (std::int64_t(k2) << 28) > std::int64_t(k0) * 602610755;
        const int k1 = bTwo ? 2 * k0 : k2;
        // The first region's band count is rounded to an even number: 12 bands per octave over one
        // octave (k1 = 2 k0) give 2 * nint(6) = 12.
        const int n0 = 2 * nint_q20(std::int64_t(nBands) * log2_ratio(k1, k0) / 2);
        if (n0 <= 0 || n0 > 64)
            return SBR_BAD_DATA;
        log_widths(anDk.data(), k0, k1, n0);
        n = n0;
        if (bTwo) {
            const int n1 = 2 * nint_q20((std::int64_t(nBands) * log2_ratio(k2, k1) * nWarp) >> 30);
            if (n1 <= 0 || n0 + n1 > 64)
                return SBR_BAD_DATA;
            std::int32_t* pDk1 = anDk.data() + n0;
            log_widths(pDk1, k1, k2, n1);
            // If the upper region starts narrower than the lower one ends, its first width grows
            // and its last width shrinks. The change is the smaller of that step and half the
            // upper region's spread, and the widths are then re-sorted.
            if (pDk1[0] < anDk[std::size_t(n0 - 1)]) {
                const std::int32_t nChange = std::min(anDk[std::size_t(n0 - 1)] - pDk1[0], (pDk1[n1 - 1] - pDk1[0]) / 2);
                pDk1[0] += nChange;
                pDk1[n1 - 1] -= nChange;
                aacdec_sbr_sort(pDk1, n1);
            }
            n += n1;
        }
    }
    pMaster[0] = k0;
    for (int i = 0; i < n; ++i) {
        // Every width must be positive, so the n + 1 master borders rise strictly from k0.
        if (anDk[std::size_t(i)] <= 0)
            return SBR_BAD_DATA;
        pMaster[i + 1] = pMaster[i] + anDk[std::size_t(i)];
    }
    nMaster = n;
    return SBR_OK;
}

// Picks nNq + 1 borders from the low table; each step divides the remaining bands by the remaining
// noise bands. The last step divides by 1, so the top entry is always pLow[nLow]. With nLow 5 and
// nNq 2, steps of 2 and 3 pick indices 0, 2 and 5.
void aacdec_sbr_noise_table(std::int32_t* pNoise, int nNq, const std::int32_t* pLow, int nLow)
{
    int i = 0;
    pNoise[0] = pLow[0];
    for (int k = 1; k <= nNq; ++k) {
        i += (nLow - i) / (nNq + 1 - k);
        pNoise[k] = pLow[i];
    }
}

// Set 0 is one band over the whole highband. Sets 1 to 3 merge the low borders with the inner
// patch borders, sort them and walk adjacent pairs. A pair closer than the set's share of an
// octave loses the duplicate, or else the border that is not a patch border (the upper one first);
// a pair of two patch borders stays. Borders are stored relative to kx, with at most 15 bands per
// set.
void aacdec_sbr_limiter_table(SbrTables& t)
{
    static constexpr std::array<std::int64_t, 4> kPerOctave = {0, 644245120, 1073741824, 1610612736};   // Q29
    t.anLimiter[0][0] = 0;
    t.anLimiter[0][1] = t.anLow[std::size_t(t.nLow)] - t.nKx;
    t.anLimiterCount[0] = 1;
    for (int s = 1; s <= 3; ++s) {
        std::array<std::int32_t, 40> a{};
        int n = 0;
        for (int k = 0; k <= t.nLow; ++k)
            a[std::size_t(n++)] = t.anLow[std::size_t(k)];
        int nAt = t.nKx;
        for (int p = 0; p + 1 < t.nPatches; ++p) {
            nAt += t.anPatchBands[std::size_t(p)];
            a[std::size_t(n++)] = nAt;
        }
        aacdec_sbr_sort(a.data(), n);
        int k = 1;
        while (k < n) {
            // A lower border of 0 counts as 16 octaves (1 << 24 in Q20). It is therefore never
            // merged, and log2_ratio never divides by zero.
            const std::int64_t nOct = a[std::size_t(k - 1)] > 0 ? log2_ratio(a[std::size_t(k)], a[std::size_t(k - 1)]) : (1 << 24);
            // Octaves (Q20) times bands per octave (Q29), shifted right by 20, stay in Q29. Pairs
            // at or above the fixed Q29 threshold stay apart.
            if (((nOct * kPerOctave[std::size_t(s)]) >> 20) >= 263066747) {
                ++k;
                continue;
            }
            int nDrop = -1;
            if (a[std::size_t(k)] == a[std::size_t(k - 1)])
                nDrop = k;
            else if (!is_patch_border(t, a[std::size_t(k)]))
                nDrop = k;
            else if (!is_patch_border(t, a[std::size_t(k - 1)]))
                nDrop = k - 1;
            if (nDrop < 0) {
                ++k;
                continue;
            }
            // k is not advanced after a drop, so the new pair at k is tested next.
            for (int i = nDrop; i + 1 < n; ++i)
                a[std::size_t(i)] = a[std::size_t(i + 1)];
            --n;
            aacdec_sbr_sort(a.data(), n);
        }
        const int nCount = std::min(n - 1, 15);
        for (int i = 0; i <= nCount; ++i)
            t.anLimiter[std::size_t(s)][std::size_t(i)] = a[std::size_t(i)] - t.nKx;
        t.anLimiterCount[std::size_t(s)] = nCount;
    }
}

std::int32_t aacdec_sbr_reset_tables(SbrChannel& c, SbrTables& t, int nRatio)
{
    const SbrHeader& h = c.sHeader;
    std::int32_t k0 = 0, k2 = 0;
    std::int32_t e = aacdec_sbr_k0_k2(t.nFs, h.nStartFreq, h.nStopFreq, k0, k2);
    if (e)
        return e;
    e = aacdec_sbr_master_table(t.anMaster.data(), t.nMaster, k0, k2, h.nFreqScale, h.nAlterScale);
    if (e)
        return e;
    t.nK0 = k0;
    t.nK2 = k2;
    // The high table is the master table from the crossover band up; an nHigh below 1 is rejected.
    const int nHigh = t.nMaster - h.nXoverBand;
    if (nHigh < 1)
        return SBR_BAD_TABLES;
    t.nHigh = nHigh;
    for (int k = 0; k <= nHigh; ++k)
        t.anHigh[std::size_t(k)] = t.anMaster[std::size_t(k + h.nXoverBand)];
    // The low table keeps every second high border, counted from the top. nHigh 7 keeps indices 0,
    // 1, 3, 5 and 7; nHigh 6 keeps 0, 2, 4 and 6.
    const int nLow = (nHigh + 1) >> 1;
    const int nOdd = nHigh & 1;
    t.nLow = nLow;
    t.anLow[0] = t.anHigh[0];
    for (int k = 1; k <= nLow; ++k)
        t.anLow[std::size_t(k)] = t.anHigh[std::size_t(2 * k - nOdd)];
    t.nKx = t.anLow[0];
    t.nUpper = t.anLow[std::size_t(nLow)];
    t.nM = t.nUpper - t.nKx;
    if (t.nKx > 32 || t.nM < 1 || t.nM > kSbrHighCols || t.nKx + t.nM > 64)
        return SBR_BAD_TABLES;
    int nNq = 1;
    if (h.nNoiseBands > 0)
        nNq = std::max(1, nint_q20(std::int64_t(h.nNoiseBands) * log2_ratio(k2, t.nKx)));
    if (nNq > kSbrMaxNoiseBands)
        return SBR_BAD_DATA;
    t.nNq = nNq;
    aacdec_sbr_noise_table(t.anNoise.data(), nNq, t.anLow.data(), nLow);
    // The patches need the kx, M and master table set above, and the limiter table needs the
    // patches.
    e = make_patches(t);
    if (e)
        return e;
    aacdec_sbr_limiter_table(t);
    // The analysis keeps at most kx bands, and at most 32 * nRatio.
    t.nAnalysisBands = std::min(t.nKx, 32 * nRatio);
    c.nLow = nLow;
    c.nHigh = nHigh;
    c.nNq = nNq;
    // This is 1 for an odd nHigh and 0 for an even one.
    c.nShift = 2 * nLow - nHigh;
    c.bReset = 1;
    c.bRefill = 1;
    c.sHeader.nNq = nNq;
    return SBR_OK;
}
