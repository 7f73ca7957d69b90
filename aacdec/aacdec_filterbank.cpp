// Filterbank: inverse MDCT (and the forward MDCT of the long-term predictor) over small complex
// FFTs in block floating point, windowing with the sine and KBD windows, overlap-add, PCM.
#include "aacdec_int.h"
#include "aacdec_tables.h"

namespace {

inline std::uint32_t mag(std::int32_t v) { return std::uint32_t(v ^ (v >> 31)); }

// (x + iy) * e^(-2 pi i k / 512) in Q15, result back in the input scale.
inline void twiddle(std::int32_t& x, std::int32_t& y, int k)
{
    const std::int64_t c = kAacdecTwiddle512[std::size_t(2 * k)];
    const std::int64_t s = kAacdecTwiddle512[std::size_t(2 * k + 1)];
    const std::int64_t xr = x;
    const std::int64_t yi = y;
    x = std::int32_t(std::uint64_t(xr * c + yi * s) >> 15);
    y = std::int32_t(std::uint64_t(yi * c - xr * s) >> 15);
}

// OR of the magnitudes of n values, in one pass of its own (vector code).
std::uint32_t or_magnitudes(const std::int32_t* p, int n)
{
    std::uint32_t nMag = 0;
    for (int i = 0; i < n; ++i)
        nMag |= mag(p[i]);
    return nMag;
}

// (x + iy) * (c - is) in Q15 into p[0], p[1]. Only the low 32 bits of the shifted sums are
// kept, so a logical shift serves (vector units have no 64-bit arithmetic one).
inline void rotate(std::int32_t x, std::int32_t y, std::int32_t c, std::int32_t s, std::int32_t* p)
{
    p[0] = std::int32_t(std::uint64_t(std::int64_t(x) * c + std::int64_t(y) * s) >> 15);
    p[1] = std::int32_t(std::uint64_t(std::int64_t(y) * c - std::int64_t(x) * s) >> 15);
}

// Sums in 32 bits: the headroom keeps them there (taken modulo 2^32 all the same, so that a
// damaged stream cannot make them undefined).
inline void butterfly(const std::int32_t* a, const std::int32_t* b, const std::int32_t* c, const std::int32_t* d, std::int32_t* y)
{
    const std::uint32_t ar = std::uint32_t(a[0]), ai = std::uint32_t(a[1]), br = std::uint32_t(b[0]), bi = std::uint32_t(b[1]);
    const std::uint32_t cr = std::uint32_t(c[0]), ci = std::uint32_t(c[1]), dr = std::uint32_t(d[0]), di = std::uint32_t(d[1]);
    const std::uint32_t t0r = ar + cr, t0i = ai + ci;
    const std::uint32_t t1r = ar - cr, t1i = ai - ci;
    const std::uint32_t t2r = br + dr, t2i = bi + di;
    const std::uint32_t t3r = br - dr, t3i = bi - di;
    y[0] = std::int32_t(t0r + t2r); y[1] = std::int32_t(t0i + t2i);     // residue 0
    y[2] = std::int32_t(t1r + t3i); y[3] = std::int32_t(t1i - t3r);     // residue 1: t1 - i t3
    y[4] = std::int32_t(t0r - t2r); y[5] = std::int32_t(t0i - t2i);     // residue 2
    y[6] = std::int32_t(t1r - t3i); y[7] = std::int32_t(t1i + t3r);     // residue 3: t1 + i t3
}

// One stage of groups of M points: butterflies k = 0..M/4 - 1 of every group, the twiddles of
// k (angles j k 512 / M of the 512-point circle) from the stage's own contiguous rows.
template <int N, int M, int Step>
[[gnu::always_inline]] inline void radix4_stage(std::int32_t* x)
{
    static_assert(M * Step == 512 && (M == 256 || M == 64 || M == 16));
    constexpr int q = M / 4;
    const std::int16_t* t = kAacdecTwiddleStages.data() + (M == 256 ? 0 : M == 64 ? 384 : 480);
    for (std::int32_t* g = x; g < x + 2 * N; g += 2 * M) {
        {
            std::int32_t* a = g;
            std::int32_t y[8];
            butterfly(a, a + 2 * q, a + 4 * q, a + 6 * q, y);
            a[0] = y[0]; a[1] = y[1];
            a[2 * q] = y[2]; a[2 * q + 1] = y[3];
            a[4 * q] = y[4]; a[4 * q + 1] = y[5];
            a[6 * q] = y[6]; a[6 * q + 1] = y[7];
        }
        for (int k = 1; k < q; ++k) {
            std::int32_t* a = g + 2 * k;
            std::int32_t* b = a + 2 * q;
            std::int32_t* c = b + 2 * q;
            std::int32_t* d = c + 2 * q;
            std::int32_t y[8];
            butterfly(a, b, c, d, y);
            a[0] = y[0];
            a[1] = y[1];
            rotate(y[2], y[3], t[k], t[q + k], b);
            rotate(y[4], y[5], t[2 * q + k], t[3 * q + k], c);
            rotate(y[6], y[7], t[4 * q + k], t[5 * q + k], d);
        }
    }
}

// Radix-4 decimation-in-frequency stages over N complex points (N = 4^m), forward transform,
// output in base-4 digit-reversed order; TwStep maps the first stage's twiddles onto the 512
// table; the values are shifted right by nAfterFirst after the first stage. The caller
// guarantees the headroom; returns the OR of the output magnitudes.
template <int N, int TwStep>
[[gnu::always_inline]] inline std::uint32_t radix4(std::int32_t* x, int nAfterFirst = 0)
{
    radix4_stage<N, N, TwStep>(x);
    if (nAfterFirst > 0)
        for (int i = 0; i < 2 * N; ++i)
            x[i] >>= nAfterFirst;
    radix4_stage<N, N / 4, TwStep * 4>(x);
    if constexpr (N / 16 > 4)
        radix4_stage<N, N / 16, TwStep * 16>(x);
    for (int j = 0; j < N; j += 4) {
        std::int32_t* a = x + 2 * j;
        std::int32_t y[8];
        butterfly(a, a + 2, a + 4, a + 6, y);
        for (int i = 0; i < 8; ++i)
            a[i] = y[i];
    }
    return or_magnitudes(x, 2 * N);
}

// Output index r of the stages above sits at the base-4 digit reversal of r.
template <std::size_t N>
void digit_reverse(std::int32_t* x, const std::array<std::uint8_t, N>& pairs)
{
    for (std::size_t i = 0; i < N; i += 2) {
        std::int32_t* a = x + 2 * pairs[i];
        std::int32_t* b = x + 2 * pairs[i + 1];
        std::swap(a[0], b[0]);
        std::swap(a[1], b[1]);
    }
}

}  // namespace

// 256 points, no scaling, output in base-4 digit-reversed order; OR of the output magnitudes in
// nMag.
AACDEC_HOT_CLONES void aacdec_fft256(std::int32_t* x, std::uint32_t& nMag)
{
    nMag = radix4<256, 2>(x);
}

// The two halves of the 512-point transform as aacdec_fft256 leaves them (the even frequencies,
// the odd ones) into frequency order: 0..255 over the first half, 256..511 over the second.
AACDEC_HOT_CLONES void aacdec_fft256_reorder(std::int32_t* pEven, std::int32_t* pOdd)
{
    digit_reverse(pEven, kAacdecDigitRev256);
    digit_reverse(pOdd, kAacdecDigitRev256);
    std::array<std::int32_t, 1024> t;
    for (int m = 0; m < 256; ++m) {
        t[std::size_t(4 * m)] = pEven[2 * m];
        t[std::size_t(4 * m + 1)] = pEven[2 * m + 1];
        t[std::size_t(4 * m + 2)] = pOdd[2 * m];
        t[std::size_t(4 * m + 3)] = pOdd[2 * m + 1];
    }
    std::memcpy(pEven, t.data(), 512 * sizeof(std::int32_t));
    std::memcpy(pOdd, t.data() + 512, 512 * sizeof(std::int32_t));
}

// 512 points: one radix-2 split into two 256-point halves (even and odd outputs), scaled by the
// returned shift so that no stage can overflow, each half transformed, then put in order.
AACDEC_HOT_CLONES std::int32_t aacdec_fft512(std::int32_t* x, std::uint32_t& nMag)
{
    const int a = aacdec_fx_norm_u(nMag);
    const int s = a < 10 ? 10 - a : 0;
    for (int k = 0; k < 256; ++k) {
        std::int32_t* p = x + 2 * k;
        std::int32_t* q = p + 512;
        const std::int64_t ar = p[0], ai = p[1], br = q[0], bi = q[1];
        // Logical shifts: only the low 32 bits are kept (vector units lack the 64-bit
        // arithmetic one).
        p[0] = std::int32_t(std::uint64_t(ar + br) >> s);
        p[1] = std::int32_t(std::uint64_t(ai + bi) >> s);
        std::int32_t dr = std::int32_t(std::uint64_t(ar - br) >> s);
        std::int32_t di = std::int32_t(std::uint64_t(ai - bi) >> s);
        twiddle(dr, di, k);
        q[0] = dr;
        q[1] = di;
    }
    std::uint32_t nEven = 0, nOdd = 0;
    aacdec_fft256(x, nEven);
    aacdec_fft256(x + 512, nOdd);
    aacdec_fft256_reorder(x, x + 512);
    nMag = nEven | nOdd;
    return s;
}

// 64 points on normalised input: 8 - a bits of scaling in all, the first two before the first
// stage and the rest after it.
AACDEC_HOT_CLONES std::int32_t aacdec_fft64(std::int32_t* x, std::uint32_t& nMag)
{
    const int a = aacdec_fx_norm_u(nMag);
    const int s = a < 8 ? 8 - a : 0;
    const int nFirst = s < 2 ? s : 2;
    if (nFirst)
        for (int i = 0; i < 128; ++i)
            x[i] >>= nFirst;
    nMag = radix4<64, 8>(x, s - nFirst);
    digit_reverse(x, kAacdecDigitRev64);
    return s;
}

namespace {

// Cosine (upper half) and sine (lower half) of a rotation word; on little-endian hosts read as
// two 16-bit halves, which saves the unpacking.
inline void rotation(const std::uint32_t* pRot, int n, std::int64_t& c, std::int64_t& s)
{
    if constexpr (std::endian::native == std::endian::little) {
        using Half [[gnu::may_alias]] = std::int16_t;
        const Half* h = reinterpret_cast<const Half*>(pRot + n);
        c = h[1];
        s = h[0];
    } else {
        c = std::int16_t(pRot[n] >> 16);
        s = std::int16_t(pRot[n] & 0xffffu);
    }
}

inline std::int16_t to16(std::int32_t v)
{
    return std::int16_t(v > 32767 ? 32767 : (v < -32767 ? -32767 : v));
}

}  // namespace

namespace {

// Post-rotation of the inverse transform into N 16-bit values with one block exponent; returns
// the shift g of that exponent.
template <int N>
[[gnu::always_inline]] inline int imdct_post(std::int32_t* pWork, std::int16_t* pOut, std::uint32_t nMag)
{
    constexpr int n2 = N / 2, n4 = N / 4, n8 = N / 8;
    const std::uint32_t* pRot = N == 2048 ? kAacdecRotLong.data() : kAacdecRotShort.data();
    const int nBits = nMag ? 32 - std::countl_zero(nMag) : 0;
    const int g = nBits - 15;
    const int nShift = 15 + g;
    const std::int64_t nRound = nShift > 0 ? (std::int64_t(1) << (nShift - 1)) : 0;
    // Each value is rotated once and gives four outputs: value j below n8 at pairs j and
    // n8 - 1 - j, value j from n8 on at pairs j - n8 and n4 - 1 - j.
    auto zz = [&](int m, std::int32_t& re, std::int32_t& im) {
        const std::int64_t zr = pWork[2 * m];
        const std::int64_t zi = pWork[2 * m + 1];
        std::int64_t c, sn;
        rotation(pRot, m, c, sn);
        re = std::int32_t(std::uint64_t(zr * c + zi * sn + nRound) >> nShift);
        im = std::int32_t(std::uint64_t(zi * c - zr * sn + nRound) >> nShift);
    };
    // First every value rotated into 16 bits (the clamp is symmetric, so a negated output is
    // the negated clamp), behind the transform's data in the work area; then the outputs in
    // order, two neighbours at a time, which vectorises.
    auto* pRe = reinterpret_cast<std::int16_t*>(pWork + n2);
    std::int16_t* pIm = pRe + n4;
    for (int m = 0; m < n4; ++m) {
        std::int32_t re, im;
        zz(m, re, im);
        pRe[m] = to16(re);
        pIm[m] = to16(im);
    }
    for (int i = 0; i < n8; ++i) {
        pOut[2 * i] = pRe[n8 + i];
        pOut[2 * i + 1] = std::int16_t(-pIm[n8 - 1 - i]);
        pOut[n4 + 2 * i] = pIm[i];
        pOut[n4 + 2 * i + 1] = std::int16_t(-pRe[n4 - 1 - i]);
        pOut[n2 + 2 * i] = pIm[n8 + i];
        pOut[n2 + 2 * i + 1] = std::int16_t(-pRe[n8 - 1 - i]);
        pOut[3 * n4 + 2 * i] = std::int16_t(-pRe[i]);
        pOut[3 * n4 + 2 * i + 1] = pIm[n4 - 1 - i];
    }
    return g;
}

}  // namespace

[[gnu::always_inline]] inline int aacdec_imdct_post_long(std::int32_t* pWork, std::int16_t* pOut, std::uint32_t nMag) { return imdct_post<2048>(pWork, pOut, nMag); }
[[gnu::always_inline]] inline int aacdec_imdct_post_short(std::int32_t* pWork, std::int16_t* pOut, std::uint32_t nMag) { return imdct_post<256>(pWork, pOut, nMag); }

namespace {

template <int N>
[[gnu::always_inline]] inline std::int32_t imdct_n(std::int32_t* pData, std::int16_t* pOut, std::int32_t nQ, std::uint32_t nMagnitude, std::int32_t* pWork)
{
    constexpr int n2 = N / 2, n4 = N / 4;
    const std::uint32_t* pRot = N == 2048 ? kAacdecRotLong.data() : kAacdecRotShort.data();
    const int d = aacdec_fx_norm_u(nMagnitude) - 1;

    // Pre-rotation: fold into N/4 complex values times e^(-i theta); the inputs first brought
    // to just below 2^30.
    std::uint32_t nMag = 0;
    auto pre = [&](auto load) {
        for (int k = 0; k < n4; ++k) {
            const std::int64_t xr = load(pData[2 * k]);
            const std::int64_t xi = load(pData[n2 - 1 - 2 * k]);
            std::int64_t c, sn;
            rotation(pRot, k, c, sn);
            // Low 32 bits of the shifted sums: a logical shift gives them (and vectorises).
            const std::int32_t re = std::int32_t(std::uint64_t(xr * c + xi * sn) >> 16);
            const std::int32_t im = std::int32_t(std::uint64_t(xi * c - xr * sn) >> 16);
            pWork[2 * k] = re;
            pWork[2 * k + 1] = im;
        }
    };
    if (d >= 0)
        pre([d](std::int32_t x) { return std::int32_t(std::uint32_t(x) << d); });
    else
        pre([](std::int32_t x) { return x >> 1; });
    nMag = or_magnitudes(pWork, n2);
    const std::int32_t f = N == 2048 ? aacdec_fft512(pWork, nMag) : aacdec_fft64(pWork, nMag);

    const int g = N == 2048 ? aacdec_imdct_post_long(pWork, pOut, nMag) : aacdec_imdct_post_short(pWork, pOut, nMag);
    constexpr int K = N == 2048 ? 24 : 21;
    return K + nQ + d - f - g - 16;
}

}  // namespace

AACDEC_HOT_CLONES std::int32_t aacdec_imdct(std::int32_t* pData, std::int16_t* pOut, int n, std::int32_t nQ, std::uint32_t nMagnitude, std::int32_t* pWork)
{
    if (n != 2048 && n != 256)
        return 10;
    if (nMagnitude == 0)
        return 31;
    return n == 2048 ? imdct_n<2048>(pData, pOut, nQ, nMagnitude, pWork) : imdct_n<256>(pData, pOut, nQ, nMagnitude, pWork);
}

namespace {

// Post-rotation of the forward transform: coefficient 2m from the real part, N/2 - 1 - 2m from
// minus the imaginary part; pairs m and N/4 - 1 - m share their slots, so the output may overlay
// the input. The transform's 32-bit outputs need no pre-shift: the shift is 0.
template <int N>
std::int32_t mdct_post(const std::int32_t* pWork, std::int32_t* pOut)
{
    constexpr int n2 = N / 2, n4 = N / 4;
    const std::uint32_t* pRot = N == 2048 ? kAacdecRotLong.data() : kAacdecRotShort.data();
    auto post = [&](int m, std::int64_t& re, std::int64_t& im) {
        const std::int64_t zr = pWork[2 * m];
        const std::int64_t zi = pWork[2 * m + 1];
        std::int64_t c, s;
        rotation(pRot, m, c, s);
        re = (zr * c + zi * s) >> 16;
        im = (zi * c - zr * s) >> 16;
    };
    for (int m = 0; m < n4 / 2; ++m) {
        std::int64_t aRe, aIm, bRe, bIm;
        post(m, aRe, aIm);
        post(n4 - 1 - m, bRe, bIm);
        pOut[2 * m] = std::int32_t(aRe);
        pOut[n2 - 1 - 2 * m] = std::int32_t(-aIm);
        pOut[2 * (n4 - 1 - m)] = std::int32_t(bRe);
        pOut[n2 - 1 - 2 * (n4 - 1 - m)] = std::int32_t(-bIm);
    }
    return 0;
}

}  // namespace

std::int32_t aacdec_mdct_post_long(const std::int32_t* pWork, std::int32_t* pOut) { return mdct_post<2048>(pWork, pOut); }
std::int32_t aacdec_mdct_post_short(const std::int32_t* pWork, std::int32_t* pOut) { return mdct_post<256>(pWork, pOut); }

std::int32_t aacdec_mdct(const std::int16_t* z, std::int32_t* pOut, int n, std::int32_t* pWork)
{
    if (n != 2048 && n != 256)
        return 10;
    const int n2 = n / 2, n4 = n / 4;
    const int h3 = 3 * n4;      // 3 M / 2 with M = n / 2
    const std::uint32_t* pRot = n == 2048 ? kAacdecRotLong.data() : kAacdecRotShort.data();
    // The fold's halving is carried in the exponent (d - 4 below instead of d - 5): halving
    // each 16-bit term would drop its last bit, which the prediction feeds back frame by frame.
    auto u = [&](int m) -> std::int32_t {
        if (m < n4)
            return -std::int32_t(z[h3 - 1 - m]) - z[h3 + m];
        return std::int32_t(z[m - n4]) - z[h3 - 1 - m];
    };
    std::uint32_t nMag = 0;
    for (int j = 0; j < n4; ++j) {
        pWork[2 * j] = u(2 * j);
        pWork[2 * j + 1] = u(n2 - 1 - 2 * j);
        nMag |= mag(pWork[2 * j]) | mag(pWork[2 * j + 1]);
    }
    if (nMag == 0)
        return 43;
    const int d = aacdec_fx_norm_u(nMag) - 1;
    nMag = 0;
    for (int j = 0; j < n4; ++j) {
        std::int64_t c, s;
        rotation(pRot, j, c, s);
        const std::int64_t xr = std::int64_t(pWork[2 * j]) << d;
        const std::int64_t xi = std::int64_t(pWork[2 * j + 1]) << d;
        pWork[2 * j] = std::int32_t((xr * c + xi * s) >> 16);
        pWork[2 * j + 1] = std::int32_t((xi * c - xr * s) >> 16);
        nMag |= mag(pWork[2 * j]) | mag(pWork[2 * j + 1]);
    }
    const std::int32_t f = n == 2048 ? aacdec_fft512(pWork, nMag) : aacdec_fft64(pWork, nMag);
    const std::int32_t g = n == 2048 ? aacdec_mdct_post_long(pWork, pOut) : aacdec_mdct_post_short(pWork, pOut);
    return d - 4 - f - g;
}

const std::int16_t* aacdec_window(int nShape, bool bLong)
{
    if (bLong)
        return nShape ? kAacdecKbdLong.data() : kAacdecSineLong.data();
    return nShape ? kAacdecKbdShort.data() : kAacdecSineShort.data();
}

namespace {

// (window Q15 x time value) landing in Q10 for a block exponent e.
struct Scaler {
    int s;
    std::int32_t apply(std::int32_t w, std::int32_t t) const
    {
        const std::int32_t p = w * t;
        if (s >= 0) [[likely]]
            return p >> s;
        return aacdec_shift_sat(p, s);
    }
    std::int32_t plain(std::int32_t t) const { return apply(32768, t); }
};

// 1024 samples into every second slot of pOut (channel ch of a pair, pOut one slot past the
// pair's start for ch 1). On little-endian hosts the pairs are read and written as words,
// which the compiler turns into vector code; the other channel's slots keep their values.
void interleave(const std::int16_t* pPcm, std::int16_t* pOut, int ch)
{
    if constexpr (std::endian::native == std::endian::little) {
        using Pair [[gnu::may_alias, gnu::aligned(2)]] = std::uint32_t;
        Pair* p = reinterpret_cast<Pair*>(pOut - ch);
        const int nShift = 16 * ch;
        const std::uint32_t nKeep = ~(0xFFFFu << nShift);
        for (int i = 0; i < 1024; ++i)
            p[i] = (p[i] & nKeep) | (std::uint32_t(std::uint16_t(pPcm[i])) << nShift);
    } else {
        for (int i = 0; i < 1024; ++i)
            pOut[2 * i] = pPcm[i];
    }
}

inline std::int16_t to_pcm(std::int64_t v)
{
    const std::int64_t x = (v + 512) >> 10;
    return std::int16_t(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

}  // namespace

void aacdec_filterbank_pcm(AacdecCore& d, int ch, std::int32_t nQ, std::int16_t* pPcm) { aacdec_filterbank(d, ch, nQ, pPcm + ch, 2); }
void aacdec_filterbank_sbr(AacdecCore& d, int ch, std::int32_t nQ, std::int16_t* pHistory) { aacdec_filterbank(d, ch, nQ, pHistory, 1); }

AACDEC_HOT_CLONES void aacdec_filterbank(AacdecCore& d, int ch, std::int32_t nQ, std::int16_t* pOut, int nStride)
{
    AacdecChannel& c = d.asChannel[std::size_t(ch)];
    std::int32_t* pCoefs = aacdec_coefs(d, ch);
    std::int32_t* pOverlap = c.anOverlap.data();
    std::int32_t* pWork = d.anScratch.data();
    const int nSeq = c.nWindowSequence;

    if (nSeq == AACDEC_EIGHT_SHORT) {
        std::array<std::int32_t, 8> anExp{};
        for (int w = 0; w < 8; ++w) {
            auto* pTime = reinterpret_cast<std::int16_t*>(pCoefs + 128 * w);
            anExp[std::size_t(w)] = aacdec_imdct(pCoefs + 128 * w, pTime, 256, nQ, c.anWinMagnitude[std::size_t(w)], pWork);
        }
        std::int32_t* pSpan = pWork;    // Q10 samples 448 .. 1599 of the 2048-sample block
        std::memset(pSpan, 0, 1152 * sizeof(std::int32_t));
        const std::int16_t* pPrev = aacdec_window(c.nPrevShape, false);
        const std::int16_t* pCur = aacdec_window(c.nShape, false);
        for (int w = 0; w < 8; ++w) {
            const int e = anExp[std::size_t(w)];
            if (e > 15)
                continue;
            const Scaler sc{e + 5 < 31 ? e + 5 : 31};
            const auto* t = reinterpret_cast<const std::int16_t*>(pCoefs + 128 * w);
            const std::int16_t* pRise = w == 0 ? pPrev : pCur;
            std::int32_t* o = pSpan + 128 * w;
            for (int i = 0; i < 128; ++i)
                o[i] = aacdec_sat32(std::int64_t(o[i]) + sc.apply(pRise[i], t[i]));
            for (int i = 0; i < 128; ++i)
                o[128 + i] = aacdec_sat32(std::int64_t(o[128 + i]) + sc.apply(pCur[127 - i], t[128 + i]));
        }
        for (int i = 0; i < 448; ++i)
            pOut[i * nStride] = to_pcm(pOverlap[i]);
        for (int i = 448; i < 1024; ++i)
            pOut[i * nStride] = to_pcm(std::int64_t(pOverlap[i]) + pSpan[i - 448]);
        for (int i = 0; i < 576; ++i)
            pOverlap[i] = pSpan[576 + i];
        std::memset(pOverlap + 576, 0, 448 * sizeof(std::int32_t));
        return;
    }

    auto* pTime = reinterpret_cast<std::int16_t*>(pCoefs);
    const int e = aacdec_imdct(pCoefs, pTime, 2048, nQ, c.anWinMagnitude[0], pWork);
    if (e > 15) {
        for (int i = 0; i < 1024; ++i)
            pOut[i * nStride] = to_pcm(pOverlap[i]);
        std::memset(pOverlap, 0, 1024 * sizeof(std::int32_t));
        return;
    }
    const Scaler sc{e + 5 < 31 ? e + 5 : 31};
    const std::int16_t* pPrevLong = aacdec_window(c.nPrevShape, true);
    const std::int16_t* pCurLong = aacdec_window(c.nShape, true);
    const std::int16_t* pPrevShort = aacdec_window(c.nPrevShape, false);
    const std::int16_t* pCurShort = aacdec_window(c.nShape, false);

    if (nSeq == AACDEC_LONG_STOP) {
        for (int i = 0; i < 448; ++i)
            pOut[i * nStride] = to_pcm(pOverlap[i]);
        for (int i = 448; i < 576; ++i)
            pOut[i * nStride] = to_pcm(std::int64_t(pOverlap[i]) + sc.apply(pPrevShort[i - 448], pTime[i]));
        for (int i = 576; i < 1024; ++i)
            pOut[i * nStride] = to_pcm(std::int64_t(pOverlap[i]) + sc.plain(pTime[i]));
    } else if (sc.s >= 0) {
        // (a + b + 512) >> 10 from the halves, which cannot overflow 32 bits whatever the
        // overlap holds (a damaged stream can leave it saturated); the windowed term lies below
        // 2^30. PCM is formed in one contiguous run (vector code) and spread to the output's
        // stride afterwards.
        const int s = sc.s;
        std::int16_t* pPcm = nStride == 1 ? pOut : reinterpret_cast<std::int16_t*>(pWork);
        for (int i = 0; i < 1024; ++i) {
            const std::int32_t a = pOverlap[i];
            const std::int32_t b = (pPrevLong[i] * pTime[i]) >> s;
            const std::int32_t v = ((a >> 1) + (b >> 1) + (a & b & 1) + 256) >> 9;
            pPcm[i] = std::int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
        if (nStride != 1)
            interleave(pPcm, pOut, ch);
    } else {
        for (int i = 0; i < 1024; ++i)
            pOut[i * nStride] = to_pcm(std::int64_t(pOverlap[i]) + sc.apply(pPrevLong[i], pTime[i]));
    }
    const std::int16_t* t2 = pTime + 1024;
    if (nSeq == AACDEC_LONG_START) {
        for (int i = 0; i < 448; ++i)
            pOverlap[i] = sc.plain(t2[i]);
        for (int i = 448; i < 576; ++i)
            pOverlap[i] = sc.apply(pCurShort[575 - i], t2[i]);
        std::memset(pOverlap + 576, 0, 448 * sizeof(std::int32_t));
    } else if (sc.s >= 0) {
        const int s = sc.s;
        const std::int16_t* pFall = c.nShape ? kAacdecKbdLongFall.data() : kAacdecSineLongFall.data();
        for (int i = 0; i < 1024; ++i)
            pOverlap[i] = (pFall[i] * t2[i]) >> s;
    } else {
        for (int i = 0; i < 1024; ++i)
            pOverlap[i] = sc.apply(pCurLong[1023 - i], t2[i]);
    }
}
