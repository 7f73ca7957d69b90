// SBR HF adjustment: per envelope the current energies of the patched high band, gains, noise
// and sinusoid levels from the transmitted values, the limiter with its compensating boost,
// and the slot loop with gain smoothing, noise and sinusoids. Levels are mantissa/exponent
// pairs in the standard's units; subband samples are the standard's values times 2^8.
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"

namespace {

constexpr SbrPair kOne{0x40000000, 0};
constexpr SbrPair kOneForQ{0x3FFFFFFF, 0};      // 1.0 as 1 + Q takes it
constexpr int kLpEnergyShift = 1;
// The five weights add up to just under 2^30, so a constant gain smooths to itself.
constexpr std::array<std::int32_t, 5> kSmooth = {357913952, 323736192, 234257712, 123656224, 34177740};   // newest first, Q30

// Non-positive mantissas are taken as zero. A pair's value is m times 2^(e - 30), so {0x40000000,
// 0} is 1.0.
SbrPair pair_of(std::int32_t m, int e) { return m <= 0 ? SbrPair{0, kSbrZeroExp} : sbr_pair_norm64(std::uint64_t(m), e); }

SbrPair limiter_gain(int n)
{
    switch (n) {
    case 0: return {760155524, 0};          // 0.70795
    case 1: return kOne;
    case 2: return {758351638, 1};          // 1.41254
    default: return {1250000000, 33};       // 10^10
    }
}

// 10^5 as a pair, the largest gain; 1.584893 the largest boost.
constexpr SbrPair kGainCap{1638400000, 16};
constexpr SbrPair kBoostCap{1701766107, 0};

SbrPair min_pair(SbrPair a, SbrPair b) { return sbr_pair_less(b, a) ? b : a; }

// Smoothed value over the five ring rows, newest at row r.
SbrPair smooth(const std::array<std::array<std::int32_t, kSbrHighCols>, 5>& m, const std::array<std::array<std::int32_t, kSbrHighCols>, 5>& e, int r, std::size_t col)
{
    // All values are aligned to the largest exponent among the non-zero entries. An entry 31 or
    // more exponent steps below it is dropped.
    int nMax = kSbrZeroExp;
    for (int j = 0; j < 5; ++j)
        if (m[std::size_t(j)][col] != 0)
            nMax = std::max(nMax, e[std::size_t(j)][col]);
    if (nMax == kSbrZeroExp)
        return {0, kSbrZeroExp};
    std::int64_t s = 0;
    for (int j = 0; j < 5; ++j) {
        // j counts back from the newest row: with r = 1, j = 2 reads row 4.
        const auto row = std::size_t((r - j + 5) % 5);
        const int d = nMax - e[row][col];
        if (m[row][col] != 0 && d < 31)
            s += (std::int64_t(m[row][col] >> d) * kSmooth[std::size_t(j)]) >> 30;
    }
    return s <= 0 ? SbrPair{0, kSbrZeroExp} : sbr_pair_norm64(std::uint64_t(s), nMax);
}

// x * value of p, for x in Q8 and p in the standard's units.
inline std::int64_t apply(std::int64_t x, SbrPair p)
{
    // The product x * m is shifted down by 30 - e. Exponents of 30 and above saturate to the int32
    // limit of the product's sign, and shifts of 63 or more give 0.
    if (p.m == 0)
        return 0;
    const int s = 30 - p.e;
    const std::int64_t v = x * p.m;
    if (s <= 0)
        return v == 0 ? 0 : (v > 0 ? INT32_MAX : INT32_MIN);
    return s >= 63 ? 0 : (v >> s);
}

}  // namespace

// Real subbands: the gains of neighbouring bands whose aliasing would not cancel after
// different gains are drawn towards their group's common gain (by the degree of aliasing),
// keeping the group's energy.
void aacdec_sbr_gain_grouping(const SbrChannel& c, SbrTables& t, SbrWork& w, int kx, int nM)
{
    auto deg = [&](int m) { return c.anDegAlias[std::size_t(kx + m)]; };
    // A group opens at band m when m has no sinusoid and the next band, which must be below nM,
    // has a non-zero aliasing degree.
    auto opens = [&](int m) { return m + 1 < nM && w.asSine[std::size_t(m)].m == 0 && deg(m + 1) != 0; };
    for (int m = 0; m < nM;) {
        if (!opens(m)) {
            ++m;
            continue;
        }
        const int nStart = m;
        int nEnd = m + 1;
        while (opens(nEnd))
            ++nEnd;
        SbrPair sumE{0, kSbrZeroExp}, sumOld{0, kSbrZeroExp};
        for (int b = nStart; b <= nEnd; ++b) {
            const auto col = std::size_t(b);
            sumE = sbr_pair_add(sumE, w.asCurr[col]);
            sumOld = sbr_pair_add(sumOld, sbr_pair_mul(w.asCurr[col], sbr_pair_mul(w.asGain[col], w.asGain[col])));
        }
        // groupG2 is the energy-weighted mean of the squared gains, sum(E g^2) / sum(E).
        const SbrPair groupG2 = sbr_pair_div(sumOld, sumE);
        SbrPair sumNew{0, kSbrZeroExp};
        for (int b = nStart; b <= nEnd; ++b) {
            const auto col = std::size_t(b);
            // Inner bands take the larger degree of themselves and their upper neighbour; the last
            // band takes its own. A degree a in Q30 mixes a * groupG2 + (1 - a) * g^2.
            const std::int32_t a = b < nEnd ? std::max(deg(b), deg(b + 1)) : deg(b);
            const SbrPair g2 = sbr_pair_mul(w.asGain[col], w.asGain[col]);
            const SbrPair mixed = sbr_pair_add(sbr_pair_mul(pair_of(a, 0), groupG2), sbr_pair_mul(pair_of((1 << 30) - a, 0), g2));
            // The squared gain waits in the gain slot until the group's sum is known.
            w.asGain[col] = mixed;
            sumNew = sbr_pair_add(sumNew, sbr_pair_mul(w.asCurr[col], mixed));
        }
        // Scaling every square-rooted gain by sqrt(sumOld / sumNew) returns the group to its
        // original energy sum(E g^2).
        const SbrPair restore = sumNew.m == 0 ? SbrPair{0, kSbrZeroExp} : sbr_pair_sqrt(sbr_pair_div(sumOld, sumNew), t.asMemo[7]);
        for (int b = nStart; b <= nEnd; ++b) {
            const auto col = std::size_t(b);
            w.asGain[col] = restore.m == 0 ? SbrPair{0, kSbrZeroExp} : sbr_pair_mul(sbr_pair_sqrt(w.asGain[col], t.asMemo[7]), restore);
        }
        m = nEnd + 1;
    }
}

// Real subbands, one envelope's slots: gains, real noise, and the sinusoids, which on odd
// phases only leak into their neighbours (the real bank's picture of a sinusoid between two
// slots).
void aacdec_sbr_apply_gains_lp(SbrChannel& c, SbrWork& w, int kx, int nM, int i0, int i1, bool bTransient)
{
    auto& low = c.uLow.sLow.anRe;
    // Leak of each band's sinusoid (index b + 2 for band b; 0 outside the M bands).
    std::array<std::int64_t, kSbrHighCols + 4> anLeak{};
    std::array<std::int64_t, kSbrHighCols> anSine{};
    for (int b = 0; b < nM; ++b) {
        // A level beyond the subband range saturates like the samples it is added to.
        anSine[std::size_t(b)] = aacdec_sat32(sbr_pair_scale(w.asSine[std::size_t(b)], 8));
        // The leak is a fixed fraction of the sinusoid level, taken by a 32-bit fixed-point
        // multiply.
        anLeak[std::size_t(b + 2)] = (anSine[std::size_t(b)] * 0x02160000) >> 32;
    }
    // A leak above the top band is written only if that QMF band exists (below 63) and the high
    // row has a column for it.
    const bool bAbove = kx + nM - 1 < 62 && nM < kSbrHighCols;
    for (int i = i0; i < i1; ++i) {
        auto& row = w.anHighRe[std::size_t(i)];
        for (int b = 0; b < nM; ++b) {
            const auto col = std::size_t(b);
            std::int64_t y = apply(row[col], w.asGain[col]);
            // The noise index advances for every band and slot, even where no noise is added, so
            // the noise sequence does not depend on which bands carry sinusoids.
            c.nNoiseIndex = (c.nNoiseIndex + 1) & 511;
            if (anSine[col] == 0 && !bTransient && w.asNoise[col].m != 0)
                y += apply(kSbrNoiseReal[std::size_t(c.nNoiseIndex)], w.asNoise[col]) >> 7;
            if (c.nPhase == 0)
                y += anSine[col];
            else if (c.nPhase == 2)
                y -= anSine[col];
            row[col] = aacdec_sat32(y);
        }
        if (c.nPhase & 1) {
            // Band kx + m receives sigma(m) (leak(m - 1) - leak(m + 1)), from m = -1 to M.
            const int nParity = c.nPhase == 1 ? 1 : 0;
            int nSinesBelow = 0;
            for (int m = -1; m <= nM; ++m) {
                if (m >= 0 && m - 1 >= 0 && anSine[std::size_t(m - 1)] != 0)
                    ++nSinesBelow;
                // The leak into band kx - 1 is always written. During a transient only m < 15 are
                // written; otherwise writing stops once more than 15 sinusoids lie below.
                const bool bApply = m == -1 || (bTransient ? m < 15 : nSinesBelow <= 15);
                const std::int64_t d = anLeak[std::size_t(m + 1)] - anLeak[std::size_t(m + 3)];
                if (!bApply || d == 0)
                    continue;
                // The leak's sign alternates with the band's parity, and nParity flips it between
                // phases 1 and 3.
                const std::int64_t v = ((kx + m) & 1) == nParity ? d : -d;
                if (m == -1) {
                    if (kx >= 1) {
                        // Band kx - 1 lies in the low bands. Low row i + 2 is the row
                        // aacdec_sbr_channel pairs with high row i at synthesis.
                        auto& x = low[std::size_t(i + 2)][std::size_t(kx - 1)];
                        x = aacdec_sat32(x + v);
                    }
                } else if (m < nM) {
                    row[std::size_t(m)] = aacdec_sat32(row[std::size_t(m)] + v);
                } else if (bAbove) {
                    row[std::size_t(m)] = aacdec_sat32(row[std::size_t(m)] + v);
                }
            }
        }
        // The phase advances once per slot and cycles through four values.
        c.nPhase = (c.nPhase + 1) & 3;
    }
}

// Sum of |X|^2 of QMF column col over slots i0..i1 - 1, each part shifted down by 4 (real
// subbands count twice: they carry half the power of complex ones).
std::uint64_t aacdec_sbr_estimate_energy(const SbrWork& w, std::size_t col, int i0, int i1, bool bLp)
{
    std::uint64_t s = 0;
    if (bLp) {
        for (int i = i0; i < i1; ++i) {
            // Each part is shifted down by 4 before squaring, which keeps the sum of many slots
            // within 64 bits.
            const std::int64_t re = w.anHighRe[std::size_t(i)][col] >> 4;
            s += std::uint64_t(re * re);
        }
        return s << kLpEnergyShift;
    }
    for (int i = i0; i < i1; ++i) {
        const std::int64_t re = w.anHighRe[std::size_t(i)][col] >> 4, im = w.anHighIm[std::size_t(i)][col] >> 4;
        s += std::uint64_t(re * re) + std::uint64_t(im * im);
    }
    return s;
}

// Complex subbands, one envelope's slots: smoothed gains and noise levels, noise, sinusoids.
void aacdec_sbr_apply_gains_hq(SbrChannel& c, SbrWork& w, int kx, int nM, int i0, int i1, bool bTransient)
{
    // Smoothing applies only in smoothing mode 0 and never in a transient envelope, where gains
    // change at once.
    const bool bSmooth = c.sHeader.nSmoothingMode == 0 && !bTransient;
    // The first use fills all five ring rows with the current values, so the first smoothing does
    // not average with zeros.
    if (c.bRefill) {
        for (int r = 0; r < 5; ++r)
            for (int k = 0; k < nM; ++k) {
                c.anRingG[std::size_t(r)][std::size_t(k)] = w.asGain[std::size_t(k)].m;
                c.anRingGe[std::size_t(r)][std::size_t(k)] = w.asGain[std::size_t(k)].e;
                c.anRingQ[std::size_t(r)][std::size_t(k)] = w.asNoise[std::size_t(k)].m;
                c.anRingQe[std::size_t(r)][std::size_t(k)] = w.asNoise[std::size_t(k)].e;
            }
        c.bRefill = 0;
    }
    for (int i = i0; i < i1; ++i) {
        c.nRing = (c.nRing + 1) % 5;
        const auto r = std::size_t(c.nRing);
        // Only the envelope's first five slots write new rows. After that the ring holds only
        // current values and smoothing returns them.
        if (i - i0 < 5) {
            for (int k = 0; k < nM; ++k) {
                c.anRingG[r][std::size_t(k)] = w.asGain[std::size_t(k)].m;
                c.anRingGe[r][std::size_t(k)] = w.asGain[std::size_t(k)].e;
                c.anRingQ[r][std::size_t(k)] = w.asNoise[std::size_t(k)].m;
                c.anRingQe[r][std::size_t(k)] = w.asNoise[std::size_t(k)].e;
            }
        }
        auto& rowRe = w.anHighRe[std::size_t(i)];
        auto& rowIm = w.anHighIm[std::size_t(i)];
        for (int k = 0; k < nM; ++k) {
            const auto col = std::size_t(k);
            SbrPair gF = w.asGain[col], qF = w.asNoise[col];
            if (bSmooth) {
                gF = smooth(c.anRingG, c.anRingGe, c.nRing, col);
                qF = smooth(c.anRingQ, c.anRingQe, c.nRing, col);
            }
            std::int64_t yr = apply(rowRe[col], gF);
            std::int64_t yi = apply(rowIm[col], gF);
            c.nNoiseIndex = (c.nNoiseIndex + 1) & 511;
            const SbrPair sM = w.asSine[col];
            if (sM.m == 0 && !bTransient && qF.m != 0) {
                yr += apply(kSbrNoise[std::size_t(2 * c.nNoiseIndex)], qF) >> 7;
                yi += apply(kSbrNoise[std::size_t(2 * c.nNoiseIndex + 1)], qF) >> 7;
            }
            if (sM.m != 0) {
                const std::int64_t s = sbr_pair_scale(sM, 8);
                // The sinusoid turns through +re, +im, -re and -im as the phase advances, and odd
                // bands flip the imaginary sign.
                const std::int64_t sgn = ((kx + k) & 1) ? -1 : 1;
                switch (c.nPhase) {
                case 0: yr += s; break;
                case 1: yi += sgn * s; break;
                case 2: yr -= s; break;
                default: yi -= sgn * s; break;
                }
            }
            rowRe[col] = aacdec_sat32(yr);
            rowIm[col] = aacdec_sat32(yi);
        }
        c.nPhase = (c.nPhase + 1) & 3;
    }
}

void aacdec_sbr_hf_adjust(SbrChannel& c, SbrTables& t, SbrWork& w)
{
    const SbrGrid& g = c.sGrid;
    const int kx = t.nKx;
    const int nM = t.nM;
    const bool bLp = t.bLowPower != 0;
    w.abSineMap.fill(0);
    // Each high band with its harmonic flag set marks its middle QMF band. With band edges 20 and
    // 24, band 22 is marked. The map is indexed by absolute QMF band, while the work columns are m
    // - kx.
    for (int i = 0; i < c.nHigh; ++i)
        if (c.abAddHarmonic[std::size_t(i)])
            w.abSineMap[std::size_t((t.anHigh[std::size_t(i)] + t.anHigh[std::size_t(i + 1)]) >> 1)] = 1;
    const int nLimSel = c.sHeader.nLimiterBands & 3;
    const int nLimBands = t.anLimiterCount[std::size_t(nLimSel)];
    const SbrPair limGain = limiter_gain(c.sHeader.nLimiterGains);
    int nEnvAt = 0;
    int q = 0;
    for (int l = 0; l < g.nEnv; ++l) {
        // The noise envelope moves on when this envelope starts at or after the next noise border.
        if (q + 1 < g.nNoiseEnv && g.anBorder[std::size_t(l)] >= g.anNoiseBorder[std::size_t(q + 1)])
            ++q;
        // The first envelope also counts as transient when the previous frame's transient sat at
        // its last border (nPrevTransient 0).
        const bool bTransient = l == g.nTransient || (l == 0 && c.nPrevTransient == 0);
        const int i0 = 2 * g.anBorder[std::size_t(l)], i1 = 2 * g.anBorder[std::size_t(l + 1)];
        const int nSlots = i1 - i0;
        // Envelope borders count pairs of slots, so i0 and i1 are twice the borders.
        const SbrPair slots = sbr_pair_norm64(std::uint64_t(nSlots), 30);
        const bool bHighRes = g.anFreqRes[std::size_t(l)] != 0;
        const int nBands = bHighRes ? c.nHigh : c.nLow;
        const std::int32_t* pF = bHighRes ? t.anHigh.data() : t.anLow.data();
        int nNoiseBand = 0;
        for (int j = 0; j < nBands; ++j) {
            const int m0 = pF[j], m1 = pF[j + 1];
            const SbrPair eOrig = pair_of(c.anEnv[std::size_t(nEnvAt + j)], c.anEnvExp[std::size_t(nEnvAt + j)]);
            bool bSineInBand = false;
            for (int m = m0; m < m1; ++m)
                if (w.abSineMap[std::size_t(m)] && (l >= g.nTransient || c.abPrevSine[std::size_t(m)]))
                    bSineInBand = true;
            // Current energies: per QMF band, or averaged over the band.
            std::uint64_t nBandSum = 0;
            for (int m = m0; m < m1; ++m) {
                const auto col = std::size_t(m - kx);
                const std::uint64_t s = aacdec_sbr_estimate_energy(w, col, i0, i1, bLp);
                w.asCurr[col] = sbr_pair_div(sbr_pair_norm64(s, 22), slots);
                // The band sum is shifted down by 6 to avoid overflow, and exponent 28 in place of
                // 22 undoes the shift.
                nBandSum += s >> 6;
            }
            if (!c.sHeader.nInterpolFreq) {
                const SbrPair avg = sbr_pair_div(sbr_pair_norm64(nBandSum, 28), sbr_pair_mul(slots, sbr_pair_norm64(std::uint64_t(m1 - m0), 30)));
                for (int m = m0; m < m1; ++m)
                    w.asCurr[std::size_t(m - kx)] = avg;
            }
            for (int m = m0; m < m1; ++m) {
                const auto col = std::size_t(m - kx);
                // nNoiseBand restarts for each envelope and only moves upward as m rises through
                // the noise band edges.
                while (nNoiseBand + 1 < t.nNq && m >= t.anNoise[std::size_t(nNoiseBand + 1)])
                    ++nNoiseBand;
                const int nQi = q * t.nNq + nNoiseBand;
                const SbrPair qOrig = pair_of(c.anNoise[std::size_t(nQi)], c.anNoiseExp[std::size_t(nQi)]);
                const SbrPair onePlusQ = sbr_pair_add(kOneForQ, qOrig);
                const SbrPair eCurr1 = sbr_pair_add(kOne, w.asCurr[col]);
                const SbrPair qRatio = sbr_pair_div(qOrig, onePlusQ);
                w.asOrig[col] = eOrig;
                // The noise level is sqrt(E Q / (1 + Q)).
                w.asNoise[col] = sbr_pair_sqrt(sbr_pair_mul(eOrig, qRatio), t.asMemo[0]);
                w.asSine[col] = {0, kSbrZeroExp};
                if (bSineInBand) {
                    // In a band with a sinusoid the gain is sqrt(E Q / ((1 + Q)(1 + Ecurr))), and
                    // the marked band itself gets the sinusoid level sqrt(E / (1 + Q)).
                    w.asGain[col] = sbr_pair_sqrt(sbr_pair_div(sbr_pair_mul(eOrig, qRatio), eCurr1), t.asMemo[1]);
                    if (w.abSineMap[std::size_t(m)] && (l >= g.nTransient || c.abPrevSine[std::size_t(m)]))
                        w.asSine[col] = sbr_pair_sqrt(sbr_pair_div(eOrig, onePlusQ), t.asMemo[2]);
                } else if (bTransient) {
                    // A transient envelope adds no noise, so the gain leaves out the 1 + Q term.
                    w.asGain[col] = sbr_pair_sqrt(sbr_pair_div(eOrig, eCurr1), t.asMemo[3]);
                } else {
                    w.asGain[col] = sbr_pair_sqrt(sbr_pair_div(eOrig, sbr_pair_mul(eCurr1, onePlusQ)), t.asMemo[4]);
                }
            }
        }
        nEnvAt += nBands;

        // Limiter and boost per limiter band.
        for (int b = 0; b < nLimBands; ++b) {
            const int c0 = t.anLimiter[std::size_t(nLimSel)][std::size_t(b)];
            // Limiter edges are work columns, clipped to nM. An empty band is skipped.
            const int c1 = std::min(t.anLimiter[std::size_t(nLimSel)][std::size_t(b + 1)], nM);
            if (c1 <= c0)
                continue;
            SbrPair sumOrig{0, kSbrZeroExp}, sumCurr{0, kSbrZeroExp};
            for (int k = c0; k < c1; ++k) {
                sumOrig = sbr_pair_add(sumOrig, w.asOrig[std::size_t(k)]);
                sumCurr = sbr_pair_add(sumCurr, w.asCurr[std::size_t(k)]);
            }
            SbrPair gMax = kGainCap;
            // gMax is the limiter gain times the band's average gain sqrt(sum E / sum Ecurr),
            // capped at 10^5. A band with no current energy gets only the cap.
            if (sumCurr.m != 0)
                gMax = min_pair(sbr_pair_mul(limGain, sbr_pair_sqrt(sbr_pair_div(sumOrig, sumCurr), t.asMemo[5])), kGainCap);
            SbrPair sumAfter{0, kSbrZeroExp};
            for (int k = c0; k < c1; ++k) {
                const auto col = std::size_t(k);
                if (sbr_pair_less(gMax, w.asGain[col])) {
                    // Noise is scaled down by the same ratio the gain loses.
                    w.asNoise[col] = sbr_pair_mul(w.asNoise[col], sbr_pair_div(gMax, w.asGain[col]));
                    w.asGain[col] = gMax;
                }
                sumAfter = sbr_pair_add(sumAfter, sbr_pair_mul(w.asCurr[col], sbr_pair_mul(w.asGain[col], w.asGain[col])));
                sumAfter = sbr_pair_add(sumAfter, sbr_pair_mul(w.asSine[col], w.asSine[col]));
                if (w.asSine[col].m == 0 && !bTransient)
                    sumAfter = sbr_pair_add(sumAfter, sbr_pair_mul(w.asNoise[col], w.asNoise[col]));
            }
            // The boost restores the band's target energy after limiting and may not exceed
            // 1.584893. Without any energy after limiting, the cap alone is used.
            SbrPair boost = kBoostCap;
            if (sumAfter.m != 0)
                boost = min_pair(sbr_pair_sqrt(sbr_pair_div(sumOrig, sumAfter), t.asMemo[6]), kBoostCap);
            for (int k = c0; k < c1; ++k) {
                const auto col = std::size_t(k);
                w.asGain[col] = sbr_pair_mul(w.asGain[col], boost);
                w.asNoise[col] = sbr_pair_mul(w.asNoise[col], boost);
                w.asSine[col] = sbr_pair_mul(w.asSine[col], boost);
            }
        }

        // Real subbands group gains before applying them, and complex subbands apply them with
        // smoothing.
        if (bLp) {
            aacdec_sbr_gain_grouping(c, t, w, kx, nM);
            aacdec_sbr_apply_gains_lp(c, w, kx, nM, i0, i1, bTransient);
        } else {
            aacdec_sbr_apply_gains_hq(c, w, kx, nM, i0, i1, bTransient);
        }
    }
    for (int m = 0; m < 64; ++m)
        c.abPrevSine[std::size_t(m)] = w.abSineMap[std::size_t(m)];
    // 0 records that this frame's transient sat at its last border. The next frame then treats its
    // first envelope as transient.
    c.nPrevTransient = g.nTransient == g.nEnv ? 0 : -1;
}
