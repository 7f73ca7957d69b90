// SBR HF adjustment: per envelope the current energies of the patched high band, gains, noise
// and sinusoid levels from the transmitted values, the limiter with its compensating boost,
// and the slot loop with gain smoothing, noise and sinusoids. Levels are mantissa/exponent
// pairs in the standard's units; subband samples are the standard's values times 2^8.
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"

namespace {

constexpr SbrPair kOne{0x40000000, 0};
constexpr std::array<std::int32_t, 5> kSmooth = {357913952, 323736192, 234257712, 123656224, 34177740};   // newest first, Q30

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
    int nMax = kSbrZeroExp;
    for (int j = 0; j < 5; ++j)
        if (m[std::size_t(j)][col] != 0)
            nMax = std::max(nMax, e[std::size_t(j)][col]);
    if (nMax == kSbrZeroExp)
        return {0, kSbrZeroExp};
    std::int64_t s = 0;
    for (int j = 0; j < 5; ++j) {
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
    if (p.m == 0)
        return 0;
    const int s = 30 - p.e;
    const std::int64_t v = x * p.m;
    if (s <= 0)
        return v == 0 ? 0 : (v > 0 ? INT32_MAX : INT32_MIN);
    return s >= 63 ? 0 : (v >> s);
}

}  // namespace

void aacdec_sbr_hf_adjust(SbrChannel& c, SbrTables& t, SbrWork& w)
{
    const SbrGrid& g = c.sGrid;
    const int kx = t.nKx;
    const int nM = t.nM;
    w.abSineMap.fill(0);
    for (int i = 0; i < c.nHigh; ++i)
        if (c.abAddHarmonic[std::size_t(i)])
            w.abSineMap[std::size_t((t.anHigh[std::size_t(i)] + t.anHigh[std::size_t(i + 1)]) >> 1)] = 1;
    const int nLimSel = c.sHeader.nLimiterBands & 3;
    const int nLimBands = t.anLimiterCount[std::size_t(nLimSel)];
    const SbrPair limGain = limiter_gain(c.sHeader.nLimiterGains);
    int nEnvAt = 0;
    int q = 0;
    for (int l = 0; l < g.nEnv; ++l) {
        if (q + 1 < g.nNoiseEnv && g.anBorder[std::size_t(l)] >= g.anNoiseBorder[std::size_t(q + 1)])
            ++q;
        const bool bTransient = l == g.nTransient || (l == 0 && c.nPrevTransient == 0);
        const int i0 = 2 * g.anBorder[std::size_t(l)], i1 = 2 * g.anBorder[std::size_t(l + 1)];
        const int nSlots = i1 - i0;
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
                std::uint64_t s = 0;
                for (int i = i0; i < i1; ++i) {
                    const std::int64_t re = w.anHighRe[std::size_t(i)][col] >> 4, im = w.anHighIm[std::size_t(i)][col] >> 4;
                    s += std::uint64_t(re * re) + std::uint64_t(im * im);
                }
                w.asCurr[col] = sbr_pair_div(sbr_pair_norm64(s, 22), slots);
                nBandSum += s >> 6;
            }
            if (!c.sHeader.nInterpolFreq) {
                const SbrPair avg = sbr_pair_div(sbr_pair_norm64(nBandSum, 28), sbr_pair_mul(slots, sbr_pair_norm64(std::uint64_t(m1 - m0), 30)));
                for (int m = m0; m < m1; ++m)
                    w.asCurr[std::size_t(m - kx)] = avg;
            }
            for (int m = m0; m < m1; ++m) {
                const auto col = std::size_t(m - kx);
                while (nNoiseBand + 1 < t.nNq && m >= t.anNoise[std::size_t(nNoiseBand + 1)])
                    ++nNoiseBand;
                const int nQi = q * t.nNq + nNoiseBand;
                const SbrPair qOrig = pair_of(c.anNoise[std::size_t(nQi)], c.anNoiseExp[std::size_t(nQi)]);
                const SbrPair onePlusQ = sbr_pair_add(kOne, qOrig);
                const SbrPair eCurr1 = sbr_pair_add(kOne, w.asCurr[col]);
                const SbrPair qRatio = sbr_pair_div(qOrig, onePlusQ);
                w.asOrig[col] = eOrig;
                w.asNoise[col] = sbr_pair_sqrt(sbr_pair_mul(eOrig, qRatio), t.asMemo[0]);
                w.asSine[col] = {0, kSbrZeroExp};
                if (bSineInBand) {
                    w.asGain[col] = sbr_pair_sqrt(sbr_pair_div(sbr_pair_mul(eOrig, qRatio), eCurr1), t.asMemo[1]);
                    if (w.abSineMap[std::size_t(m)] && (l >= g.nTransient || c.abPrevSine[std::size_t(m)]))
                        w.asSine[col] = sbr_pair_sqrt(sbr_pair_div(eOrig, onePlusQ), t.asMemo[2]);
                } else if (bTransient) {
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
            const int c1 = std::min(t.anLimiter[std::size_t(nLimSel)][std::size_t(b + 1)], nM);
            if (c1 <= c0)
                continue;
            SbrPair sumOrig{0, kSbrZeroExp}, sumCurr{0, kSbrZeroExp};
            for (int k = c0; k < c1; ++k) {
                sumOrig = sbr_pair_add(sumOrig, w.asOrig[std::size_t(k)]);
                sumCurr = sbr_pair_add(sumCurr, w.asCurr[std::size_t(k)]);
            }
            SbrPair gMax = kGainCap;
            if (sumCurr.m != 0)
                gMax = min_pair(sbr_pair_mul(limGain, sbr_pair_sqrt(sbr_pair_div(sumOrig, sumCurr), t.asMemo[5])), kGainCap);
            SbrPair sumAfter{0, kSbrZeroExp};
            for (int k = c0; k < c1; ++k) {
                const auto col = std::size_t(k);
                if (sbr_pair_less(gMax, w.asGain[col])) {
                    w.asNoise[col] = sbr_pair_mul(w.asNoise[col], sbr_pair_div(gMax, w.asGain[col]));
                    w.asGain[col] = gMax;
                }
                sumAfter = sbr_pair_add(sumAfter, sbr_pair_mul(w.asCurr[col], sbr_pair_mul(w.asGain[col], w.asGain[col])));
                sumAfter = sbr_pair_add(sumAfter, sbr_pair_mul(w.asSine[col], w.asSine[col]));
                if (w.asSine[col].m == 0 && !bTransient)
                    sumAfter = sbr_pair_add(sumAfter, sbr_pair_mul(w.asNoise[col], w.asNoise[col]));
            }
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

        // Slot loop.
        const bool bSmooth = c.sHeader.nSmoothingMode == 0 && !bTransient;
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
    for (int m = 0; m < 64; ++m)
        c.abPrevSine[std::size_t(m)] = w.abSineMap[std::size_t(m)];
    c.nPrevTransient = g.nTransient == g.nEnv ? 0 : -1;
}
