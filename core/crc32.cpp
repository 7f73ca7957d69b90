/*
 * Computes the standard reflected CRC-32 using eight lookup tables built at compile time, so the
 * main loop folds eight bytes per pass. crc32 inverts the running value on entry and on exit, so
 * the result of one call can be passed back in to continue over the next piece of a buffer.
 * crc32_update does the same work with its arguments in a different order.
 */
#include "crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr std::uint32_t kPoly = 0xEDB88320u;

// Eight tables: table 0 is the standard byte table; table k advances a byte by k more zero
// bytes, so eight bytes are folded per pass with one look-up per byte.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Eight shift-and-xor steps build each byte value's entry, one step per bit, starting with
        // the low bit.
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (kPoly ^ (c >> 1)) : (c >> 1);
        t[0][n] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFFu];
    return t;
}

constexpr auto kTables = make_tables();
// Pins one known entry, so a wrongly built table stops the build.
static_assert(kTables[0][1] == 0x77073096u);

} // namespace

std::uint32_t crc32(std::uint32_t nCrc, const void* pBuf, std::size_t nLen) {
    // A null buffer returns 0 whatever nCrc was, even when nLen is 0.
    if (pBuf == nullptr) return 0;
    const auto* p = static_cast<const unsigned char*>(pBuf);
    std::uint32_t c = ~nCrc;
    while (nLen >= 8) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The words are read as little-endian, so byte 0 lands in the low bits on any host.
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= c;
        c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
            kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += 8;
        nLen -= 8;
    }
    while (nLen-- > 0) c = kTables[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
    return ~c;
}

std::uint32_t crc32_update(const void* pBuf, std::size_t nLen, std::uint32_t nCrc) { return crc32(nCrc, pBuf, nLen); }
