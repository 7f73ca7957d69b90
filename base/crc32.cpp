#include "crc32.h"
#include "crc32_paths.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace {

constexpr std::uint32_t kPoly = 0xEDB88320u;
using Table = std::array<std::uint32_t, 256>;

// Eight tables: table 0 is the standard byte table; table k advances a byte by k more zero
// bytes, so eight bytes are folded per step with one look-up per byte.
constexpr std::array<Table, 8> make_tables() {
    std::array<Table, 8> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (kPoly ^ (c >> 1)) : (c >> 1);
        t[0][n] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFFu];
    return t;
}

constexpr auto kTables = make_tables();
static_assert(kTables[0][1] == 0x77073096u);

// Long buffers run four independent lanes side by side (the table look-ups of one lane wait on
// the previous step; four lanes keep the core busy) and join them by advancing a lane's state
// over the bytes of the lanes behind it. The CRC state is linear, so that advance is a table.
constexpr std::size_t kLane = 2048;

using ShiftTable = std::array<Table, 4>;

constexpr std::uint32_t shift(const ShiftTable& t, std::uint32_t c) {
    return t[0][c & 0xFFu] ^ t[1][(c >> 8) & 0xFFu] ^ t[2][(c >> 16) & 0xFFu] ^ t[3][c >> 24];
}

// The operator table of a linear map given by its images of the 32 one-bit states.
constexpr ShiftTable table_of(const std::array<std::uint32_t, 32>& basis) {
    ShiftTable t{};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t v = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (b & (1u << bit)) v ^= basis[k * 8 + static_cast<std::size_t>(bit)];
            t[k][b] = v;
        }
    return t;
}

// Table of the operator "advance the state over one lane of zero bytes", one table per state byte.
constexpr ShiftTable make_lane_shift() {
    std::array<std::uint32_t, 32> basis{};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t c = 1u << bit;
        for (std::size_t i = 0; i < kLane; ++i) c = kTables[0][c & 0xFFu] ^ (c >> 8);
        basis[static_cast<std::size_t>(bit)] = c;
    }
    return table_of(basis);
}

// The operator of a further lane after t: one lane, then t (the compiler's constant evaluation
// would take too many steps to walk two or three lanes byte by byte).
constexpr ShiftTable after_lane(const ShiftTable& lane, const ShiftTable& t) {
    std::array<std::uint32_t, 32> basis{};
    for (int bit = 0; bit < 32; ++bit) basis[static_cast<std::size_t>(bit)] = shift(t, shift(lane, 1u << bit));
    return table_of(basis);
}

constexpr ShiftTable kShift1 = make_lane_shift();
constexpr ShiftTable kShift2 = after_lane(kShift1, kShift1);
constexpr ShiftTable kShift3 = after_lane(kShift1, kShift2);

inline std::uint64_t load64(const unsigned char* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// One eight-byte step of the slicing loop on raw state c.
inline std::uint32_t step8(std::uint32_t c, std::uint64_t w) {
    w ^= c;
    const auto lo = static_cast<std::uint32_t>(w);
    const auto hi = static_cast<std::uint32_t>(w >> 32);
    const auto& t = kTables;
    return t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
           t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
}

// ---- Carry-less multiply folding ----------------------------------------------------------------
//
// The data is a polynomial over GF(2) whose first bit (bit 0 of byte 0) has the highest degree.
// A 16-byte block loaded little-endian holds x^127 (bit 0) down to x^0 (bit 127); its low half
// carries the high-degree coefficients. Four such accumulators run 64 bytes apart; each step
// replaces one by a smaller polynomial congruent modulo P at a position 64 bytes further on:
//   A * x^512 = A_hi * x^576 + A_lo * x^512 == A_hi * (x^576 mod P) + A_lo * (x^512 mod P).
// Products of two 64-bit reflected operands come out one place low (bit k stands for x^(126-k)),
// so the constants are x^(n-1) mod P. The last accumulator is congruent to everything before the
// tail, so the table path finishes on its 16 bytes.

// x^n mod P, P = x^32 + 0x04C11DB7 (the unreflected form), by repeated multiplication by x.
constexpr std::uint32_t xpow_mod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) r ^= 0x104C11DB7ull;
    }
    return static_cast<std::uint32_t>(r);
}

// A polynomial of degree < 32 as a 64-bit reflected operand: x^d at bit 63 - d.
constexpr std::uint64_t reflect64(std::uint32_t p) {
    std::uint64_t r = 0;
    for (unsigned d = 0; d < 32; ++d)
        if (p & (1u << d)) r |= std::uint64_t{1} << (63 - d);
    return r;
}

// The multipliers of the low (high-degree) and high half of a block moved on by nBits.
struct FoldPair {
    std::uint64_t nLo;
    std::uint64_t nHi;
};
constexpr FoldPair fold_by(unsigned nBits) {
    return {reflect64(xpow_mod(nBits + 64 - 1)), reflect64(xpow_mod(nBits - 1))};
}

constexpr FoldPair kFold512 = fold_by(512);
constexpr FoldPair kFold128 = fold_by(128);
static_assert(xpow_mod(32) == 0x04C11DB7u);
static_assert(reflect64(1u) == (std::uint64_t{1} << 63));

constexpr std::size_t kClmulMin = 64;  // shorter buffers stay on the tables

// Raw state c over the 16 folded bytes, which stand for everything before them.
inline std::uint32_t finish16(const std::array<unsigned char, 16>& b) {
    return step8(step8(0, load64(b.data())), load64(b.data() + 8));
}

#if defined(__x86_64__)

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Raw state in, raw state out; nLen >= kClmulMin.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_clmul(std::uint32_t c, const unsigned char*& p,
                                                                   std::size_t& nLen) {
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512.nHi), static_cast<long long>(kFold512.nLo));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.nHi), static_cast<long long>(kFold128.nLo));
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    nLen -= 64;
    while (nLen >= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load128(p));
        x1 = _mm_xor_si128(fold(x1, k512), load128(p + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load128(p + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load128(p + 48));
        p += 64;
        nLen -= 64;
    }
    x1 = _mm_xor_si128(fold(x0, k128), x1);
    x2 = _mm_xor_si128(fold(x1, k128), x2);
    x3 = _mm_xor_si128(fold(x2, k128), x3);
    while (nLen >= 16) {
        x3 = _mm_xor_si128(fold(x3, k128), load128(p));
        p += 16;
        nLen -= 16;
    }
    std::array<unsigned char, 16> b{};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b.data()), x3);
    return finish16(b);
}

bool clmul_supported() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

#elif defined(__aarch64__)

__attribute__((target("+crypto"))) inline uint64x2_t fold(uint64x2_t a, poly64_t kLo, poly64_t kHi) {
    const poly128_t lo = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 0)), kLo);
    const poly128_t hi = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 1)), kHi);
    return veorq_u64(vreinterpretq_u64_p128(lo), vreinterpretq_u64_p128(hi));
}

inline uint64x2_t load128(const unsigned char* p) { return vreinterpretq_u64_u8(vld1q_u8(p)); }

__attribute__((target("+crypto"))) std::uint32_t fold_clmul(std::uint32_t c, const unsigned char*& p,
                                                             std::size_t& nLen) {
    const auto k512lo = static_cast<poly64_t>(kFold512.nLo);
    const auto k512hi = static_cast<poly64_t>(kFold512.nHi);
    const auto k128lo = static_cast<poly64_t>(kFold128.nLo);
    const auto k128hi = static_cast<poly64_t>(kFold128.nHi);
    uint64x2_t x0 = veorq_u64(load128(p), vcombine_u64(vcreate_u64(c), vcreate_u64(0)));
    uint64x2_t x1 = load128(p + 16);
    uint64x2_t x2 = load128(p + 32);
    uint64x2_t x3 = load128(p + 48);
    p += 64;
    nLen -= 64;
    while (nLen >= 64) {
        x0 = veorq_u64(fold(x0, k512lo, k512hi), load128(p));
        x1 = veorq_u64(fold(x1, k512lo, k512hi), load128(p + 16));
        x2 = veorq_u64(fold(x2, k512lo, k512hi), load128(p + 32));
        x3 = veorq_u64(fold(x3, k512lo, k512hi), load128(p + 48));
        p += 64;
        nLen -= 64;
    }
    x1 = veorq_u64(fold(x0, k128lo, k128hi), x1);
    x2 = veorq_u64(fold(x1, k128lo, k128hi), x2);
    x3 = veorq_u64(fold(x2, k128lo, k128hi), x3);
    while (nLen >= 16) {
        x3 = veorq_u64(fold(x3, k128lo, k128hi), load128(p));
        p += 16;
        nLen -= 16;
    }
    std::array<unsigned char, 16> b{};
    vst1q_u8(b.data(), vreinterpretq_u8_u64(x3));
    return finish16(b);
}

bool clmul_supported() { return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0; }

#endif

// The table path on raw state c.
std::uint32_t table_raw(std::uint32_t c, const unsigned char* p, std::size_t nLen) {
    while (nLen >= 4 * kLane) {
        std::uint32_t a = c;
        std::uint32_t b = 0;
        std::uint32_t d = 0;
        std::uint32_t e = 0;
        for (std::size_t i = 0; i < kLane; i += 8) {
            a = step8(a, load64(p + i));
            b = step8(b, load64(p + kLane + i));
            d = step8(d, load64(p + 2 * kLane + i));
            e = step8(e, load64(p + 3 * kLane + i));
        }
        c = shift(kShift3, a) ^ shift(kShift2, b) ^ shift(kShift1, d) ^ e;
        p += 4 * kLane;
        nLen -= 4 * kLane;
    }
    while (nLen >= 8) {
        c = step8(c, load64(p));
        p += 8;
        nLen -= 8;
    }
    while (nLen-- > 0) c = kTables[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
    return c;
}

using Crc32Fn = std::uint32_t (*)(std::uint32_t, const void*, std::size_t);

Crc32Fn choose() { return crc32_clmul_available() ? crc32_clmul : crc32_table; }

const Crc32Fn g_pCrc32 = choose();

} // namespace

std::uint32_t crc32_table(std::uint32_t nCrc, const void* pBuf, std::size_t nLen) {
    if (pBuf == nullptr) return 0;
    return ~table_raw(~nCrc, static_cast<const unsigned char*>(pBuf), nLen);
}

bool crc32_clmul_available() {
#if defined(__x86_64__) || defined(__aarch64__)
    static const bool bOk = clmul_supported();
    return bOk;
#else
    return false;
#endif
}

std::uint32_t crc32_clmul(std::uint32_t nCrc, const void* pBuf, std::size_t nLen) {
    if (pBuf == nullptr) return 0;
    const auto* p = static_cast<const unsigned char*>(pBuf);
    std::uint32_t c = ~nCrc;
#if defined(__x86_64__) || defined(__aarch64__)
    if (nLen >= kClmulMin && crc32_clmul_available()) c = fold_clmul(c, p, nLen);
#endif
    return ~table_raw(c, p, nLen);
}

std::uint32_t crc32(std::uint32_t nCrc, const void* pBuf, std::size_t nLen) {
    // Static initialisation order: a call before this file's own set-up takes the tables.
    const Crc32Fn pFn = g_pCrc32 != nullptr ? g_pCrc32 : crc32_table;
    return pFn(nCrc, pBuf, nLen);
}

std::uint32_t crc32_update(const void* pBuf, std::size_t nLen, std::uint32_t nCrc) { return crc32(nCrc, pBuf, nLen); }
