// Fixed-point arithmetic of the decoder: normalisation, division, square root, base-2 logarithm
// and power, sine and cosine, and the shift helpers that give every shift count a defined result.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

// Arithmetic right shift whose count may reach or pass 32: the sign alone is left, as the
// board's shifter does.
constexpr std::int32_t aacdec_asr(std::int32_t x, int s)
{
    if (s <= 0)
        return x;
    return s >= 31 ? (x >> 31) : (x >> s);
}

constexpr std::int64_t aacdec_asr64(std::int64_t x, int s)
{
    if (s <= 0)
        return x;
    return s >= 63 ? (x >> 63) : (x >> s);
}

constexpr std::int32_t aacdec_sat32(std::int64_t x)
{
    if (x > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (x < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(x);
}

// Shift by s (right when positive, left when negative), saturated to 32 bits.
constexpr std::int32_t aacdec_shift_sat(std::int64_t x, int s)
{
    if (s >= 0)
        return aacdec_sat32(aacdec_asr64(x, s));
    if (s < -32)
        s = -32;
    const std::int64_t lim = std::int64_t(1) << (62 + s);
    if (x >= lim)
        return std::numeric_limits<std::int32_t>::max();
    if (x <= -lim)
        return std::numeric_limits<std::int32_t>::min();
    return aacdec_sat32(x * (std::int64_t(1) << -s));
}

constexpr std::int16_t aacdec_sat16(std::int32_t x)
{
    return std::int16_t(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

// Left shifts that bring a positive a into [2^30, 2^31): leading zero bits minus one; 27 for 0.
constexpr std::int32_t aacdec_fx_norm(std::int32_t a)
{
    if (a == 0)
        return 27;
    if (a < 0)
        return 0;
    return std::countl_zero(std::uint32_t(a)) - 1;
}

// Same for an unsigned magnitude word (0 gives 27, values of 2^31 and above give 0).
constexpr std::int32_t aacdec_fx_norm_u(std::uint32_t a)
{
    if (a == 0)
        return 27;
    const int z = std::countl_zero(a);
    return z == 0 ? 0 : z - 1;
}

struct AacdecFxPair {
    std::int32_t m;
    std::int32_t e;
};

// Last input and output of the square root, one per call site.
struct SbrSqrtMemo {
    std::int32_t nInM;
    std::int32_t nInE;
    std::int32_t nOutM;
    std::int16_t nOutE;
};

// a / b = m * 2^(-30 - s); 0 for a or b of 0.
AacdecFxPair aacdec_fx_div(std::int32_t a, std::int32_t b);
// Square root of m * 2^n as r * 2^t; (0, 0) for m <= 0.
AacdecFxPair aacdec_fx_sqrt(std::int32_t m, std::int32_t n, SbrSqrtMemo& memo);
// log2(x / 2^20) in Q20 for x > 0.
std::int32_t aacdec_fx_log2(std::int32_t x);
// 2^(x / 2^27) in Q25 for 0 <= x < 5 * 2^27.
std::int32_t aacdec_fx_pow2(std::int32_t x);
// x in radians, Q30; result Q30.
std::int32_t aacdec_fx_sin(std::int32_t x);
std::int32_t aacdec_fx_cos(std::int32_t x);
