// SBR HF generation: chirp factors, second-order predictors of the source bands (covariance
// method) and the patches that copy the low band upwards with inverse filtering.
#include "aacdec_sbr_int.h"

#include <algorithm>

namespace {

constexpr std::int32_t kQ29One = 0x20000000;

}  // namespace

// Covariance terms of complex source band k over 38 slots from two slots before the frame,
// each input shifted down by 2: phi[i][j] as (re, im).
SbrCovariance aacdec_sbr_autocorr_hq(const SbrChannel& c, int k)
{
    const auto& re = c.uLow.sLow.anRe;
    const auto& im = c.uLow.sLow.anIm;
    SbrCovariance v{};
    // X(n) is buffer row n + 2; sums over n = 0..37 of X(n - i) conj X(n - j).
    std::int64_t r11 = 0, r22c = 0;
    for (int n = 0; n < 38; ++n) {
        const std::int64_t x0r = re[std::size_t(n + 2)][std::size_t(k)] >> 2, x0i = im[std::size_t(n + 2)][std::size_t(k)] >> 2;
        const std::int64_t x1r = re[std::size_t(n + 1)][std::size_t(k)] >> 2, x1i = im[std::size_t(n + 1)][std::size_t(k)] >> 2;
        const std::int64_t x2r = re[std::size_t(n)][std::size_t(k)] >> 2, x2i = im[std::size_t(n)][std::size_t(k)] >> 2;
        v.r01 += x0r * x1r + x0i * x1i;
        v.i01 += x0i * x1r - x0r * x1i;
        v.r02 += x0r * x2r + x0i * x2i;
        v.i02 += x0i * x2r - x0r * x2i;
        v.r12 += x1r * x2r + x1i * x2i;
        v.i12 += x1i * x2r - x1r * x2i;
        r11 += x1r * x1r + x1i * x1i;
        r22c += x2r * x2r + x2i * x2i;
    }
    v.r11 = r11;
    v.r22 = r22c;
    return v;
}

// The same terms of real source band k (the imaginary parts stay 0).
SbrCovariance aacdec_sbr_autocorr_lp(const SbrChannel& c, int k)
{
    const auto& re = c.uLow.sLow.anRe;
    SbrCovariance v{};
    for (int n = 0; n < 38; ++n) {
        const std::int64_t x0 = re[std::size_t(n + 2)][std::size_t(k)] >> 2;
        const std::int64_t x1 = re[std::size_t(n + 1)][std::size_t(k)] >> 2;
        const std::int64_t x2 = re[std::size_t(n)][std::size_t(k)] >> 2;
        v.r01 += x0 * x1;
        v.r02 += x0 * x2;
        v.r11 += x1 * x1;
        v.r12 += x1 * x2;
        v.r22 += x2 * x2;
    }
    return v;
}

namespace {

int headroom(std::int64_t v)
{
    const std::uint64_t a = std::uint64_t(v < 0 ? -v : v);
    return a == 0 ? 64 : std::countl_zero(a);
}

// a / b as a Q28 value (alpha / 4 in Q30); false when it does not fit.
bool quotient_q28(std::int64_t a, std::int64_t b, std::int32_t& q)
{
    if (a == 0) {
        q = 0;
        return true;
    }
    const int s = std::min(headroom(a), headroom(b)) - 33;     // both into 31 bits
    const std::int32_t a32 = std::int32_t(s >= 0 ? a << s : a >> -s);
    const std::int32_t b32 = std::int32_t(s >= 0 ? b << s : b >> -s);
    if (b32 == 0)
        return false;
    const AacdecFxPair d = aacdec_fx_div(a32, b32);     // a / b = m * 2^(-30 - e)
    const int nShift = 2 + d.e;                          // to Q28
    if (nShift < 0)
        return false;
    q = nShift >= 31 ? 0 : (d.m >> nShift);
    return true;
}

}  // namespace

// The complex predictor of source band k (the covariance method), alpha / 4 in Q28.
void aacdec_sbr_lpc_hq(const SbrChannel& c, int k, SbrWork& w)
{
    SbrCovariance v = aacdec_sbr_autocorr_hq(c, k);
    // Common scale: the largest term in 30 bits.
    int h = 64;
    for (std::int64_t x : {v.r01, v.i01, v.r02, v.i02, v.r11, v.r12, v.i12, v.r22})
        h = std::min(h, headroom(x));
    const int s = 34 - h;
    auto scale = [s](std::int64_t x) { return s > 0 ? x >> s : x << -s; };
    if (h < 64) {
        v.r01 = scale(v.r01); v.i01 = scale(v.i01); v.r02 = scale(v.r02); v.i02 = scale(v.i02);
        v.r11 = scale(v.r11); v.r12 = scale(v.r12); v.i12 = scale(v.i12); v.r22 = scale(v.r22);
    }
    std::int32_t a1r = 0, a1i = 0, a0r = 0, a0i = 0;
    const std::int64_t det = v.r11 * v.r22 - (((v.r12 * v.r12 + v.i12 * v.i12) >> 20) * ((1 << 20) - 1));
    bool bOk = true;
    if (det != 0) {
        // alpha1 = (phi01 phi12 - phi02 phi11) / det
        const std::int64_t nr = (v.r01 * v.r12 - v.i01 * v.i12) - v.r02 * v.r11;
        const std::int64_t ni = (v.r01 * v.i12 + v.i01 * v.r12) - v.i02 * v.r11;
        bOk = quotient_q28(nr, det, a1r) && quotient_q28(ni, det, a1i);
    }
    if (bOk && v.r11 != 0) {
        // alpha0 = -(phi01 + alpha1 conj(phi12)) / phi11
        const std::int64_t nr = v.r01 + ((std::int64_t(a1r) * v.r12 + std::int64_t(a1i) * v.i12) >> 28);
        const std::int64_t ni = v.i01 + ((std::int64_t(a1i) * v.r12 - std::int64_t(a1r) * v.i12) >> 28);
        bOk = quotient_q28(-nr, v.r11, a0r) && quotient_q28(-ni, v.r11, a0i);
    }
    // |alpha|^2 of 16 or more (4.0 in Q28 squared) zeroes the band.
    auto mag2 = [](std::int64_t a, std::int64_t b) { return std::uint64_t(a * a) + std::uint64_t(b * b); };
    const std::uint64_t kLimit = std::uint64_t(16) << 56;
    if (!bOk || mag2(a0r, a0i) >= kLimit || mag2(a1r, a1i) >= kLimit)
        a0r = a0i = a1r = a1i = 0;
    w.anAlpha0Re[std::size_t(k)] = a0r;
    w.anAlpha0Im[std::size_t(k)] = a0i;
    w.anAlpha1Re[std::size_t(k)] = a1r;
    w.anAlpha1Im[std::size_t(k)] = a1i;
}

// Real subbands: the predictor of source band k from its real covariance terms, and its
// reflection coefficient k1 = -phi01 / phi11 (Q30, within +-1.0).
std::int32_t aacdec_sbr_lpc_lp(const SbrChannel& c, int k, SbrWork& w)
{
    const SbrCovariance v = aacdec_sbr_autocorr_lp(c, k);
    std::int64_t r01 = v.r01, r02 = v.r02, r11 = v.r11, r12 = v.r12, r22 = v.r22;
    int h = 64;
    for (std::int64_t x : {r01, r02, r11, r12, r22})
        h = std::min(h, headroom(x));
    if (h < 64) {
        const int s = 34 - h;
        auto scale = [s](std::int64_t x) { return s > 0 ? x >> s : x << -s; };
        r01 = scale(r01); r02 = scale(r02); r11 = scale(r11); r12 = scale(r12); r22 = scale(r22);
    }
    std::int32_t a0 = 0, a1 = 0, k1 = 0;
    bool bOk = true;
    if (r11 != 0) {
        // A k1 beyond the quarter scale stops the prediction but still counts as +-1.0.
        bOk = quotient_q28(-r01, r11, k1);
        if (!bOk)
            k1 = r01 > 0 ? -(1 << 28) : (1 << 28);
        bOk = bOk && k1 > -(1 << 30) && k1 < (1 << 30);
        k1 = std::clamp(k1, -(1 << 28), 1 << 28) * 4;
    }
    const std::int64_t det = r11 * r22 - (((r12 * r12) >> 20) * ((1 << 20) - 1));
    if (bOk && det != 0)
        bOk = quotient_q28(r01 * r12 - r02 * r11, det, a1);
    if (bOk && r11 != 0)
        bOk = quotient_q28(-(r01 + ((std::int64_t(a1) * r12) >> 28)), r11, a0);
    // Alpha of 4.0 or more in either term (1.0 in the quarter scale) zeroes the band.
    constexpr std::int32_t kLimit = 1 << 30;
    if (!bOk || a1 >= kLimit || a1 <= -kLimit || a0 >= kLimit || a0 <= -kLimit)
        a0 = a1 = 0;
    w.anAlpha0Re[std::size_t(k)] = a0;
    w.anAlpha1Re[std::size_t(k)] = a1;
    w.anAlpha0Im[std::size_t(k)] = 0;
    w.anAlpha1Im[std::size_t(k)] = 0;
    return k1;
}

namespace {

// Degree of aliasing of the source bands from their reflection coefficients: a band whose
// neighbour's spectrum slopes the way that folds it back over the band boundary aliases.
void aliasing_degrees(const std::array<std::int32_t, 32>& k1, std::array<std::int32_t, 32>& deg, int k0)
{
    constexpr std::int32_t kOne = 1 << 30;
    auto one_minus_sq = [&](int k) { return kOne - std::int32_t((std::int64_t(k1[std::size_t(k)]) * k1[std::size_t(k)]) >> 30); };
    deg.fill(0);
    for (int k = 2; k < k0 && k < 32; ++k) {
        const std::int32_t r0 = k1[std::size_t(k)], r1 = k1[std::size_t(k - 1)], r2 = k1[std::size_t(k - 2)];
        // Odd bands look for a positive k1, even ones for a negative one.
        const int sgn = (k & 1) ? 1 : -1;
        if (sgn * r0 <= 0)
            continue;
        if (sgn * r1 > 0) {
            deg[std::size_t(k)] = kOne;
            if (sgn * r2 < 0)
                deg[std::size_t(k - 1)] = one_minus_sq(k - 1);
        } else if (sgn * r2 < 0) {
            deg[std::size_t(k)] = one_minus_sq(k - 1);
        }
    }
}

}  // namespace

void aacdec_sbr_chirp(SbrChannel& c, int nNq)
{
    for (int i = 0; i < nNq; ++i) {
        const int nNew = c.anInvf[std::size_t(i)], nOld = c.anPrevInvf[std::size_t(i)];
        std::int64_t t;
        switch (nNew) {
        case 0: t = nOld == 1 ? 322122547 : 0; break;          // 0.6 or 0
        case 1: t = nOld == 0 ? 322122547 : 402653184; break;  // 0.6 or 0.75
        case 2: t = 483183821; break;                          // 0.9
        default: t = 526133494; break;                         // 0.98
        }
        const std::int64_t o = c.anPrevChirp[std::size_t(i)];
        std::int64_t b = t < o ? (3 * t + o) >> 2 : (29 * t + 3 * o) >> 5;
        if (b < (kQ29One >> 6))
            b = 0;
        if (b > 0x1FE00000)
            b = 0x1FE00000;
        c.anChirp[std::size_t(i)] = std::int32_t(b);
    }
}

namespace {

// Chirp factor bw of target band k, the noise band's; the predictor's bw alpha0 and
// bw^2 alpha1 of source band sc in Q28; false when the band is copied unfiltered.
bool patch_coefs(const SbrChannel& c, const SbrTables& t, const SbrWork& w, int k, std::size_t sc, std::int64_t* pC)
{
    int q = 0;
    while (q + 1 < t.nNq && k >= t.anNoise[std::size_t(q + 1)])
        ++q;
    const std::int64_t bw = c.anChirp[std::size_t(q)];
    const std::int64_t a0r = w.anAlpha0Re[sc], a0i = w.anAlpha0Im[sc];
    const std::int64_t a1r = w.anAlpha1Re[sc], a1i = w.anAlpha1Im[sc];
    const std::int64_t bw2 = (bw * bw) >> 29;
    pC[0] = (bw * a0r) >> 29;
    pC[1] = (bw * a0i) >> 29;
    pC[2] = (bw2 * a1r) >> 29;
    pC[3] = (bw2 * a1i) >> 29;
    return bw > 0 && (a0r | a0i | a1r | a1i) != 0;
}

}  // namespace

// Transposition of patch p over slots l0..l1 - 1 with inverse filtering, complex subbands.
void aacdec_sbr_hf_patch_hq(const SbrChannel& c, const SbrTables& t, SbrWork& w, int p, int l0, int l1)
{
    const auto& re = c.uLow.sLow.anRe;
    const auto& im = c.uLow.sLow.anIm;
    for (int i = 0; i < t.anPatchBands[std::size_t(p)]; ++i) {
        const int k = t.anPatchTarget[std::size_t(p)] + i;
        const auto sc = std::size_t(t.anPatchSource[std::size_t(p)] + i);
        const auto col = std::size_t(k - t.nKx);
        std::int64_t cf[4];
        const bool bFilter = patch_coefs(c, t, w, k, sc, cf);
        const std::int64_t c0r = cf[0], c0i = cf[1], c1r = cf[2], c1i = cf[3];
        for (int l = l0; l < l1; ++l) {
            const std::int64_t xr = re[std::size_t(l + 2)][sc], xi = im[std::size_t(l + 2)][sc];
            if (!bFilter) {
                w.anHighRe[std::size_t(l)][col] = std::int32_t(xr);
                w.anHighIm[std::size_t(l)][col] = std::int32_t(xi);
                continue;
            }
            const std::int64_t x1r = re[std::size_t(l + 1)][sc], x1i = im[std::size_t(l + 1)][sc];
            const std::int64_t x2r = re[std::size_t(l)][sc], x2i = im[std::size_t(l)][sc];
            const std::int64_t yr = xr + ((c0r * x1r - c0i * x1i + c1r * x2r - c1i * x2i) >> 28);
            const std::int64_t yi = xi + ((c0r * x1i + c0i * x1r + c1r * x2i + c1i * x2r) >> 28);
            w.anHighRe[std::size_t(l)][col] = aacdec_sat32(yr);
            w.anHighIm[std::size_t(l)][col] = aacdec_sat32(yi);
        }
    }
}

// The same on real subbands; the target bands take their sources' degree of aliasing, the
// first band of the patch none. The real banks' phases turn a quarter period per band against
// the complex ones' (what cancels their aliasing), so a patch moved by 2 mod 4 bands is negated
// to keep the phase that the real part of the complex subbands would give it.
void aacdec_sbr_hf_patch_lp(SbrChannel& c, const SbrTables& t, SbrWork& w, int p, int l0, int l1, const std::int32_t* pDegSource)
{
    const auto& re = c.uLow.sLow.anRe;
    const bool bNegate = ((t.anPatchTarget[std::size_t(p)] - t.anPatchSource[std::size_t(p)]) & 2) != 0;
    for (int i = 0; i < t.anPatchBands[std::size_t(p)]; ++i) {
        const int k = t.anPatchTarget[std::size_t(p)] + i;
        const auto sc = std::size_t(t.anPatchSource[std::size_t(p)] + i);
        const auto col = std::size_t(k - t.nKx);
        c.anDegAlias[std::size_t(k)] = i == 0 ? 0 : pDegSource[sc];
        std::int64_t cf[4];
        const bool bFilter = patch_coefs(c, t, w, k, sc, cf);
        for (int l = l0; l < l1; ++l) {
            const std::int64_t xr = re[std::size_t(l + 2)][sc];
            std::int64_t y = xr;
            if (bFilter) {
                const std::int64_t x1 = re[std::size_t(l + 1)][sc], x2 = re[std::size_t(l)][sc];
                y += (cf[0] * x1 + cf[2] * x2) >> 28;
            }
            w.anHighRe[std::size_t(l)][col] = aacdec_sat32(bNegate ? -y : y);
        }
    }
}

void aacdec_sbr_hf_generate(SbrChannel& c, SbrTables& t, SbrWork& w)
{
    const SbrGrid& g = c.sGrid;
    aacdec_sbr_chirp(c, t.nNq);
    const int l0 = 2 * g.anBorder[0], l1 = 2 * g.anBorder[std::size_t(g.nEnv)];
    for (int l = l0; l < l1; ++l) {
        w.anHighRe[std::size_t(l)].fill(0);
        w.anHighIm[std::size_t(l)].fill(0);
    }
    const bool bLp = t.bLowPower != 0;
    std::array<std::int32_t, 32> anDegSource{};
    if (bLp) {
        std::array<std::int32_t, 32> anK1{};
        for (int k = 1; k < t.nK0 && k < 32; ++k)
            anK1[std::size_t(k)] = aacdec_sbr_lpc_lp(c, k, w);
        aliasing_degrees(anK1, anDegSource, t.nK0);
        c.anDegAlias.fill(0);
    } else {
        for (int k = 1; k < t.nK0 && k < 32; ++k)
            aacdec_sbr_lpc_hq(c, k, w);
    }
    for (int p = 0; p < t.nPatches; ++p) {
        if (bLp)
            aacdec_sbr_hf_patch_lp(c, t, w, p, l0, l1, anDegSource.data());
        else
            aacdec_sbr_hf_patch_hq(c, t, w, p, l0, l1);
    }
    c.anPrevChirp = c.anChirp;
}
