// SBR HF generation: chirp factors, second-order predictors of the source bands (covariance
// method) and the patches that copy the low band upwards with inverse filtering.
#include "aacdec_sbr_int.h"

namespace {

constexpr std::int32_t kQ29One = 0x20000000;

// Normalised covariance terms of one source band; phi[i][j] as (re, im).
struct Cov {
    std::int64_t r01, i01, r02, i02, r11, r12, i12, r22;
};

Cov covariance(const SbrChannel& c, int k)
{
    const auto& re = c.uLow.sLow.anRe;
    const auto& im = c.uLow.sLow.anIm;
    Cov v{};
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

void predictor(const SbrChannel& c, int k, SbrWork& w)
{
    Cov v = covariance(c, k);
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

void aacdec_sbr_hf_generate(SbrChannel& c, SbrTables& t, SbrWork& w)
{
    const SbrGrid& g = c.sGrid;
    aacdec_sbr_chirp(c, t.nNq);
    const int l0 = 2 * g.anBorder[0], l1 = 2 * g.anBorder[std::size_t(g.nEnv)];
    for (int l = l0; l < l1; ++l) {
        w.anHighRe[std::size_t(l)].fill(0);
        w.anHighIm[std::size_t(l)].fill(0);
    }
    for (int k = 1; k < t.nK0 && k < 32; ++k)
        predictor(c, k, w);
    const auto& re = c.uLow.sLow.anRe;
    const auto& im = c.uLow.sLow.anIm;
    for (int p = 0; p < t.nPatches; ++p) {
        for (int i = 0; i < t.anPatchBands[std::size_t(p)]; ++i) {
            const int k = t.anPatchTarget[std::size_t(p)] + i;
            const int src = t.anPatchSource[std::size_t(p)] + i;
            int q = 0;
            while (q + 1 < t.nNq && k >= t.anNoise[std::size_t(q + 1)])
                ++q;
            const std::int64_t bw = c.anChirp[std::size_t(q)];
            const auto col = std::size_t(k - t.nKx);
            const auto sc = std::size_t(src);
            const std::int64_t a0r = w.anAlpha0Re[sc], a0i = w.anAlpha0Im[sc];
            const std::int64_t a1r = w.anAlpha1Re[sc], a1i = w.anAlpha1Im[sc];
            const bool bFilter = bw > 0 && (a0r | a0i | a1r | a1i) != 0;
            // bw alpha0 and bw^2 alpha1 in Q28.
            const std::int64_t bw2 = (bw * bw) >> 29;
            const std::int64_t c0r = (bw * a0r) >> 29, c0i = (bw * a0i) >> 29;
            const std::int64_t c1r = (bw2 * a1r) >> 29, c1i = (bw2 * a1i) >> 29;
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
    c.anPrevChirp = c.anChirp;
}
