// SBR QMF banks: the 32-band complex analysis of the core's 16-bit samples and the 64-band (or,
// down-sampled, 32-band) complex synthesis. Subband samples are the standard's values times
// 2^8; the transforms are complex FFTs with Q31 rotations around them.
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"

namespace {

// Bit-reversed order of n points.
template <int N>
constexpr std::array<std::uint8_t, N> bit_reversed()
{
    std::array<std::uint8_t, N> r{};
    for (int i = 0; i < N; ++i) {
        int v = 0;
        for (int b = 1, m = N >> 1; b < N; b <<= 1, m >>= 1)
            if (i & b)
                v |= m;
        r[std::size_t(i)] = std::uint8_t(v);
    }
    return r;
}
constexpr std::array<std::uint8_t, 32> kRev32 = bit_reversed<32>();
constexpr std::array<std::uint8_t, 16> kRev16 = bit_reversed<16>();
constexpr std::array<std::uint8_t, 8> kRev8 = bit_reversed<8>();

// Sums and differences that wrap instead of overflowing: the callers' scaling keeps legal
// signals inside 32 bits, damaged input only gives wrong samples.
inline std::int32_t add(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }
inline std::int32_t sub(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) - std::uint32_t(b)); }

// In-place forward FFT of N (16 or 32) complex values (re, im interleaved) given in bit-reversed
// order.
template <int N>
void fft(std::int32_t* x)
{
    // Lengths 2 and 4: rotations by 1 and -i only.
    for (int i = 0; i < N; i += 4) {
        std::int32_t* a = x + 2 * i;
        const std::int32_t r0 = add(a[0], a[2]), i0 = add(a[1], a[3]), r1 = sub(a[0], a[2]), i1 = sub(a[1], a[3]);
        const std::int32_t r2 = add(a[4], a[6]), i2 = add(a[5], a[7]), r3 = sub(a[4], a[6]), i3 = sub(a[5], a[7]);
        a[0] = add(r0, r2);
        a[1] = add(i0, i2);
        a[4] = sub(r0, r2);
        a[5] = sub(i0, i2);
        a[2] = add(r1, i3);
        a[3] = sub(i1, r3);
        a[6] = sub(r1, i3);
        a[7] = add(i1, r3);
    }
    for (int len = 8; len <= N; len <<= 1) {
        const int half = len >> 1;
        const int tstep = 2 * (32 / len);
        for (int i = 0; i < N; i += len) {
            std::int32_t* a = x + 2 * i;
            std::int32_t* b = a + 2 * half;
            for (int k = 0; k < half; ++k) {
                const std::int64_t c = kSbrFft32[std::size_t(k * tstep)], s = kSbrFft32[std::size_t(k * tstep + 1)];
                const std::int32_t br = std::int32_t((b[2 * k] * c - b[2 * k + 1] * s) >> 31);
                const std::int32_t bi = std::int32_t((b[2 * k] * s + b[2 * k + 1] * c) >> 31);
                b[2 * k] = sub(a[2 * k], br);
                b[2 * k + 1] = sub(a[2 * k + 1], bi);
                a[2 * k] = add(a[2 * k], br);
                a[2 * k + 1] = add(a[2 * k + 1], bi);
            }
        }
    }
}

// DCT-IV of n (64, 32 or 16) values: y(k) = sum x(i) cos(pi / n (i + 1/2)(k + 1/2)).
void dct4(const std::int32_t* x, std::int32_t* y, std::int32_t* w, int n)
{
    const std::int32_t* pre = n == 64 ? kSbrDct4Pre64.data() : (n == 32 ? kSbrDct4Pre32.data() : kSbrDct4Pre16.data());
    const std::int32_t* post = n == 64 ? kSbrDct4Post64.data() : (n == 32 ? kSbrDct4Post32.data() : kSbrDct4Post16.data());
    const int h = n >> 1;
    const std::uint8_t* rev = n == 64 ? kRev32.data() : (n == 32 ? kRev16.data() : kRev8.data());
    for (int i = 0; i < h; ++i) {
        const std::int64_t re = x[2 * i], im = x[n - 1 - 2 * i];
        const std::int64_t c = pre[2 * i], s = pre[2 * i + 1];
        const int j = rev[i];
        w[2 * j] = std::int32_t((re * c - im * s) >> 31);
        w[2 * j + 1] = std::int32_t((re * s + im * c) >> 31);
    }
    if (n == 64)
        fft<32>(w);
    else if (n == 32)
        fft<16>(w);
    else
        fft<8>(w);
    for (int k = 0; k < h; ++k) {
        const std::int64_t re = w[2 * k], im = w[2 * k + 1];
        const std::int64_t c = post[2 * k], s = post[2 * k + 1];
        y[2 * k] = std::int32_t((re * c - im * s) >> 31);
        y[n - 1 - 2 * k] = std::int32_t(-((re * s + im * c) >> 31));
    }
}

}  // namespace

// The fast kernels: the 32-point DCT-IV and its sine counterpart, the 8-point DCT-II, the 16-
// and 32-point DCT-II split stages (mirrored sums to the half-size DCT-II, differences to a
// DCT-IV) and the 64-value kernel of the 64-band complex synthesis (a 64-point DCT-IV).
void aacdec_dct4_32(const std::int32_t* x, std::int32_t* y, std::int32_t* w) { dct4(x, y, w, 32); }

// DST-IV: the DCT-IV of the reversed input with alternating signs. w: 64 words (32 of them for
// the reversed input).
void aacdec_dst4_32(const std::int32_t* x, std::int32_t* y, std::int32_t* w)
{
    std::int32_t* r = w + 32;
    for (int m = 0; m < 32; ++m)
        r[m] = x[31 - m];
    dct4(r, y, w, 32);
    for (int k = 1; k < 32; k += 2)
        y[k] = aacdec_sat32(-std::int64_t(y[k]));
}

void aacdec_qmf64_kernel(const std::int32_t* x, std::int32_t* y, std::int32_t* w) { dct4(x, y, w, 64); }

namespace {

inline std::int16_t pcm_of(std::int64_t s, int nShift)
{
    const std::int64_t v = (s + (std::int64_t(1) << (nShift - 1))) >> nShift;
    return std::int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// 8-point kernels straight from their tables; the larger DCT-IIs split into the DCT-II of the
// mirrored sums (even outputs) and the DCT-IV of the differences (odd outputs). Outputs go to
// y[nStride * r].
void kernel8(const std::array<std::int32_t, 64>& tab, const std::int32_t* x, std::int32_t* y, int nStride)
{
    for (int r = 0; r < 8; ++r) {
        std::int64_t s = 0;
        for (int k = 0; k < 8; ++k)
            s += std::int64_t(x[k]) * tab[std::size_t(8 * r + k)];
        y[nStride * r] = std::int32_t(std::uint32_t(std::uint64_t(s >> 31)));
    }
}

}  // namespace

void aacdec_dct2_8(const std::int32_t* x, std::int32_t* y, int nStride) { kernel8(kSbrDct2x8, x, y, nStride); }

// w: 16 words.
void aacdec_dct2_16_stage(const std::int32_t* x, std::int32_t* y, int nStride, std::int32_t* w)
{
    for (int k = 0; k < 8; ++k) {
        w[k] = add(x[k], x[15 - k]);
        w[8 + k] = sub(x[k], x[15 - k]);
    }
    aacdec_dct2_8(w, y, 2 * nStride);
    kernel8(kSbrDct4x8, w + 8, y + nStride, 2 * nStride);
}

// w: 64 words.
void aacdec_dct2_32_stage(const std::int32_t* x, std::int32_t* y, int nStride, std::int32_t* w)
{
    std::int32_t* s = w;
    std::int32_t* d = w + 16;
    std::int32_t* o = w + 32;
    std::int32_t* f = w + 48;
    for (int k = 0; k < 16; ++k) {
        s[k] = add(x[k], x[31 - k]);
        d[k] = sub(x[k], x[31 - k]);
    }
    dct4(d, o, f, 16);
    for (int r = 0; r < 16; ++r)
        y[nStride * (2 * r + 1)] = o[r];
    aacdec_dct2_16_stage(s, y, 2 * nStride, f);
}

namespace {

// w: 128 words.
void dct2_64(const std::int32_t* x, std::int32_t* y, std::int32_t* w)
{
    std::int32_t* s = w;
    std::int32_t* d = w + 32;
    std::int32_t* o = w + 64;
    std::int32_t* f = w + 96;
    for (int k = 0; k < 32; ++k) {
        s[k] = add(x[k], x[63 - k]);
        d[k] = sub(x[k], x[63 - k]);
    }
    dct4(d, o, f, 32);
    for (int r = 0; r < 32; ++r)
        y[2 * r + 1] = o[r];
    aacdec_dct2_32_stage(s, y, 2, w + 64);
}

// u(n) of one analysis slot from the 320 samples, newest first, with every second window
// coefficient.
void analysis_window(const std::int16_t* pIn, std::int32_t* u)
{
    const std::int32_t* c = kSbrQmfWindow.data();
    const std::int16_t* x = pIn + 319;
    for (int n = 0; n < 64; ++n) {
        std::int64_t s = 0;
        for (int j = 0; j < 5; ++j) {
            const int m = n + 64 * j;
            s += std::int64_t(x[-m]) * c[2 * m];
        }
        u[n] = std::int32_t((s + (1 << 22)) >> 23);
    }
}

// Windowing of the synthesis delay line into one slot's output samples (stride two).
void synthesis_window(const std::int32_t* pLine, std::int16_t* pOut, bool bDown)
{
    const std::int32_t* c = kSbrQmfWindow.data();
    if (!bDown) {
        for (int k = 0; k < 64; ++k) {
            std::int64_t s = 0;
            for (int i = 0; i < 5; ++i) {
                s += std::int64_t(pLine[256 * i + k]) * c[128 * i + k];
                s += std::int64_t(pLine[256 * i + 192 + k]) * c[128 * i + 64 + k];
            }
            pOut[2 * k] = pcm_of(s, 37);
        }
    } else {
        for (int k = 0; k < 32; ++k) {
            std::int64_t s = 0;
            for (int i = 0; i < 5; ++i) {
                s += std::int64_t(pLine[128 * i + k]) * c[2 * (64 * i + k)];
                s += std::int64_t(pLine[128 * i + 96 + k]) * c[2 * (64 * i + 32 + k)];
            }
            pOut[2 * k] = pcm_of(s, 37);
        }
    }
}

}  // namespace

void aacdec_sbr_qmf_analysis_hq(const std::int16_t* pIn, std::int32_t* pRe, std::int32_t* pIm, std::int32_t* pWork, int nBands)
{
    std::int32_t* u = pWork;
    analysis_window(pIn, u);
    // Even and odd samples as one complex sequence, rotated, through one 32-point FFT.
    std::int32_t* z = pWork + 64;
    for (int m = 0; m < 32; ++m) {
        const std::int64_t re = u[2 * m], im = u[2 * m + 1];
        const std::int64_t cr = kSbrAnaPre[std::size_t(2 * m)], ci = kSbrAnaPre[std::size_t(2 * m + 1)];
        const int j = kRev32[std::size_t(m)];
        z[2 * j] = std::int32_t((re * cr - im * ci) >> 31);
        z[2 * j + 1] = std::int32_t(-((re * ci + im * cr) >> 31));
    }
    fft<32>(z);
    for (int k = 0; k < nBands; ++k) {
        const std::int64_t ar = z[2 * k], ai = -std::int64_t(z[2 * k + 1]);
        const std::int64_t br = z[2 * (31 - k)], bi = -std::int64_t(z[2 * (31 - k) + 1]);
        const std::int64_t Ar = (ar >> 1) + (br >> 1), Ai = (ai >> 1) - (bi >> 1);
        const std::int64_t Br = (ai >> 1) + (bi >> 1), Bi = (br >> 1) - (ar >> 1);
        const std::int32_t c1 = kSbrAnaPost1[std::size_t(2 * k)], s1 = kSbrAnaPost1[std::size_t(2 * k + 1)];
        const std::int32_t c2 = kSbrAnaPost2[std::size_t(2 * k)], s2 = kSbrAnaPost2[std::size_t(2 * k + 1)];
        const std::int64_t re = (Ar * c1 - Ai * s1 + Br * c2 - Bi * s2) >> 31;
        const std::int64_t im = (Ar * s1 + Ai * c1 + Br * s2 + Bi * c2) >> 31;
        // The standard's analysis carries a factor 2.
        pRe[k] = aacdec_sat32(re * 2);
        pIm[k] = aacdec_sat32(im * 2);
    }
    for (int k = nBands; k < 32; ++k) {
        pRe[k] = 0;
        pIm[k] = 0;
    }
}

void aacdec_sbr_qmf_synthesis_hq(const std::int32_t* pRe, const std::int32_t* pIm, std::int16_t* pOut, std::int32_t* pLine, std::int32_t* pWork, bool bDown)
{
    const int n = bDown ? 32 : 64;
    std::int32_t* a = pWork;           // inputs scaled, then DCT-IV of the real parts
    std::int32_t* b = pWork + 64;      // DCT-IV of the reversed imaginary parts
    std::int32_t* t = pWork + 128;     // input copy
    std::int32_t* w = pWork + 192;     // FFT work
    // Four bits of headroom keep the transforms' sums inside 32 bits.
    for (int k = 0; k < n; ++k)
        t[k] = pRe[k] >> 4;
    if (bDown)
        aacdec_dct4_32(t, a, w);
    else
        aacdec_qmf64_kernel(t, a, w);
    for (int k = 0; k < n; ++k)
        t[k] = pIm[n - 1 - k] >> 4;
    if (bDown)
        aacdec_dct4_32(t, b, w);
    else
        aacdec_qmf64_kernel(t, b, w);
    // v in the delay line: (S - C) / 64 below n, (C + S) mirrored above, S(j) = (-1)^j b(j) (the
    // analysis carries the factor 2 that the down-sampled bank would otherwise need).
    const int nShift = 4;
    for (int j = 0; j < n; ++j) {
        const std::int64_t s = (j & 1) ? -std::int64_t(b[j]) : b[j];
        pLine[j] = std::int32_t((s - a[j]) >> nShift);
        pLine[2 * n - 1 - j] = std::int32_t((a[j] + s) >> nShift);
    }
    synthesis_window(pLine, pOut, bDown);
}

void aacdec_sbr_qmf_analysis_lp(const std::int16_t* pIn, std::int32_t* pRe, std::int32_t* pWork, int nBands)
{
    // X(k) = 2 sum u(n) cos(pi (k + 1/2)(2n - 96) / 64): cosine modulation whose phases make
    // the aliasing of neighbouring bands cancel in the real synthesis. With
    // B = pi (k + 1/2)(n + 1/2) / 32 and c = 97 pi (k + 1/2) / 64 the phase is B - c: the mirrored
    // halves of u fold into one DCT-IV (cos B) and one DST-IV (sin B, the DCT-IV of the reversed
    // input with alternating signs), combined with cos c and sin c.
    std::int32_t* u = pWork;
    std::int32_t* d = pWork + 64;       // differences, then the DCT-IV
    std::int32_t* e = pWork + 96;       // reversed sums
    std::int32_t* w = pWork + 128;      // transform work
    std::int32_t* y = pWork + 192;
    analysis_window(pIn, u);
    for (int m = 0; m < 32; ++m) {
        d[m] = sub(u[m], u[63 - m]);
        e[m] = add(u[m], u[63 - m]);
    }
    aacdec_dct4_32(d, y, w);
    std::copy(y, y + 32, d);
    aacdec_dst4_32(e, y, w);
    for (int k = 0; k < nBands; ++k) {
        const std::int64_t cs = kSbrAnaLp[std::size_t(2 * k)], sn = kSbrAnaLp[std::size_t(2 * k + 1)];
        pRe[k] = aacdec_sat32(((d[k] * cs + std::int64_t(y[k]) * sn) >> 31) * 2);
    }
    for (int k = nBands; k < 32; ++k)
        pRe[k] = 0;
}

void aacdec_sbr_qmf_synthesis_lp(const std::int32_t* pRe, std::int16_t* pOut, std::int32_t* pLine, std::int32_t* pWork, bool bDown)
{
    // v(n) = 2 sum X(k) cos(pi (k + 1/2)(2n - n / 2) / n) for n bands: the DCT-II Y of the
    // inputs, read around its symmetries (Y(-m) = Y(m), Y(2n - m) = -Y(m), Y(n) = 0). The factor
    // 2 makes up for the half of the complex signal that the real analysis does not keep.
    const int n = bDown ? 32 : 64;
    std::int32_t* t = pWork;
    std::int32_t* y = pWork + 64;
    std::int32_t* w = pWork + 128;
    for (int k = 0; k < n; ++k)
        t[k] = pRe[k] >> 4;
    if (bDown)
        aacdec_dct2_32_stage(t, y, 1, w);
    else
        dct2_64(t, y, w);
    const int q = n / 2;
    for (int i = 0; i < 2 * n; ++i) {
        const int m = i - q;
        std::int32_t v;
        if (m < 0)
            v = y[-m];
        else if (m < n)
            v = y[m];
        else if (m == n)
            v = 0;
        else
            v = std::int32_t(-std::int64_t(y[2 * n - m]));
        pLine[i] = v >> 3;
    }
    synthesis_window(pLine, pOut, bDown);
}
