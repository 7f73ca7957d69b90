/*
 * Fixed-point maths helpers built from integer shifts, 64-bit products and, except in division, a
 * polynomial evaluated over a normalised argument. Division and square root return a mantissa with
 * an exponent; log2, pow2, sine and cosine take and return plain fixed-point integers. The square
 * root keeps its last input and output in a caller-owned SbrSqrtMemo.
 */
#include "aacdec_fixed.h"

#include <array>

AacdecFxPair aacdec_fx_div(std::int32_t a, std::int32_t b)
{
    if (a == 0 || b == 0)
        return {0, 0};
    const bool bNegative = (a < 0) != (b < 0);
    // Negating in unsigned arithmetic turns INT32_MIN into 2^31 without signed overflow.
    const std::uint32_t ua = a < 0 ? 0u - std::uint32_t(a) : std::uint32_t(a);
    const std::uint32_t ub = b < 0 ? 0u - std::uint32_t(b) : std::uint32_t(b);
    const int c = aacdec_fx_norm_u(ua);
    const int d = aacdec_fx_norm_u(ub);
    const std::uint32_t bn = ub << d;
    // r0 is a first reciprocal estimate from the divisor's top bits; t and r1 refine it from the
    // error of r0 * bn.
    const std::uint32_t r0 = 0x40000000u / (bn >> 15);
    const std::uint32_t t = 0x7FFFFFFFu - std::uint32_t((std::uint64_t(r0) * bn) >> 15);
    const std::uint32_t r1 = std::uint32_t((std::uint64_t(t) * r0) >> 14);
    const std::uint32_t an = ua << c;
    std::int64_t m = std::int64_t((std::uint64_t(an) * r1) >> 32) << 1;
    if (bNegative)
        m = -m;
    // The exponent c - d undoes the normalising shifts of numerator and divisor.
    return {aacdec_sat32(m), c - d};
}

AacdecFxPair aacdec_fx_sqrt(std::int32_t m, std::int32_t n, SbrSqrtMemo& memo)
{
    // A repeated argument returns the memoised result; a non-positive m stores and returns {0, 0}.
    if (m == memo.nInM && n == memo.nInE)
        return {memo.nOutM, memo.nOutE};
    memo.nInM = m;
    memo.nInE = n;
    AacdecFxPair r{0, 0};
    if (m > 0) {
        // Normalise m into [2^27, 2^28] while n absorbs the shifts; for example m = 2^29 shifts
        // once to 2^28 and n grows by 1.
        if (m < (1 << 27)) {
            while (m < (1 << 27)) {
                m <<= 1;
                --n;
            }
        } else if (m >= (1 << 28)) {
            m >>= 1;
            ++n;
            while (m > (1 << 28)) {
                m >>= 1;
                ++n;
            }
        }
        static constexpr std::array<std::int32_t, 9> kCoef = {
            -37123928, 256042864, -785937664, 1415806976, -1665031168, 1354840576, -814333312, 499769952, 44401260};
        std::int64_t p = kCoef[0];
        for (std::size_t i = 1; i < kCoef.size(); ++i)
            p = ((std::int64_t(m) * p) >> 28) + kCoef[i];
        std::int32_t t;
        // An even n halves directly; an odd n scales p by a constant so the remaining exponent
        // halves evenly.
        if ((n & 1) == 0) {
            t = n / 2 - 29;
        } else if (n > 0) {
            t = (n >> 1) - 28;
            p = (p * 379625056) >> 29;
        } else {
            t = -((-n) >> 1) - 29;
            p = (p * 189812528) >> 28;
        }
        r = {std::int32_t(p), t};
    }
    memo.nOutM = r.m;
    memo.nOutE = std::int16_t(r.e);
    return r;
}

std::int32_t aacdec_fx_log2(std::int32_t x)
{
    if (x <= 0)
        return 0;
    std::int32_t k = 0;
    std::int64_t v = x;
    // k counts the shifts that bring v into [2^20, 2^21], and the result is k * 2^20 plus a
    // polynomial; x = 2^20 gives 0.
    while (v > (1 << 21)) {
        v >>= 1;
        ++k;
    }
    while (v < (1 << 20)) {
        v <<= 1;
        --k;
    }
    std::int64_t p = 0;
    if (v != (1 << 20)) {
        static constexpr std::array<std::int32_t, 9> kCoef = {
            -9226, 126070, -764244, 2704381, -6187031, 9594716, -10387368, 8506352, -3583650};
        p = kCoef[0];
        for (std::size_t i = 1; i < kCoef.size(); ++i)
            p = ((v * p) >> 20) + kCoef[i];
    }
    return std::int32_t(p + std::int64_t(k) * (1 << 20));
}

std::int32_t aacdec_fx_pow2(std::int32_t x)
{
    std::int32_t i = 0;
    std::int32_t f = x;
    // Above 2^27, x splits into an integer part i and a 27-bit fraction; the final shift by 4 - i
    // applies i.
    if (x > (1 << 27)) {
        i = x >> 27;
        f = x & ((1 << 27) - 1);
    }
    bool bHalf = false;
    if (f <= (1 << 26) - 1) {
        f += 1 << 26;
        bHalf = true;
    }
    const std::int64_t v = std::int64_t(f) << 2;
    static constexpr std::array<std::int32_t, 6> kCoef = {1205334, 4176552, 30805272, 128408880, 372294496, 536851296};
    std::int64_t p = kCoef[0];
    for (std::size_t k = 1; k < kCoef.size(); ++k)
        p = ((v * p) >> 29) + kCoef[k];
    if (bHalf)
        p = (p * 379625056) >> 29;
    const int s = 4 - i;
    return std::int32_t(s >= 0 ? (p >> s) : (p << -s));
}

std::int32_t aacdec_fx_sin(std::int32_t x)
{
    const std::int64_t b = x < 0 ? -std::int64_t(x) : std::int64_t(x);
    // Magnitudes up to 1610613 return unchanged; larger ones take b times a polynomial in b, with
    // the sign restored.
    if (b <= 1610613)
        return x;
    static constexpr std::array<std::int32_t, 8> kCoef = {18519, -264208, 78354, 8876694, 38495, -178968845, 1870, 1073741707};
    std::int64_t p = kCoef[0];
    for (std::size_t i = 1; i < kCoef.size(); ++i)
        p = ((b * p) >> 30) + kCoef[i];
    p = (b * p) >> 30;
    return std::int32_t(x < 0 ? -p : p);
}

std::int32_t aacdec_fx_cos(std::int32_t x)
{
    const std::int64_t b = x < 0 ? -std::int64_t(x) : std::int64_t(x);
    if (b <= 1610613)
        return std::int32_t(0x3FFFFFFF - ((b * b) >> 30) / 2);
    // Beyond the small-angle form, cosine is the sine of the distance from 1686629713, negated
    // past it.
    const std::int64_t d = 1686629713 - b;
    if (d >= 0)
        return aacdec_fx_sin(std::int32_t(d));
    return -aacdec_fx_sin(std::int32_t(b - 1686629713));
}
