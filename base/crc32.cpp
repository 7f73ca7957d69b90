#include "crc32.h"

#include <array>
#include <bit>
#include <cstring>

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

} // namespace

std::uint32_t crc32(std::uint32_t nCrc, const void* pBuf, std::size_t nLen) {
    if (pBuf == nullptr) return 0;
    const auto* p = static_cast<const unsigned char*>(pBuf);
    std::uint32_t c = ~nCrc;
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
    return ~c;
}

std::uint32_t crc32_update(const void* pBuf, std::size_t nLen, std::uint32_t nCrc) { return crc32(nCrc, pBuf, nLen); }
