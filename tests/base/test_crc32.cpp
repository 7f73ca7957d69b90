/*
 * Checks the project's CRC-32 routines against zlib's crc32, which serves as the reference. Two
 * helpers put zlib and the project's seeded entry point behind the same seed, pointer and length
 * arguments. The tests cover known values and degenerate inputs, and chaining over a split buffer
 * through both entry points, crc32 and crc32_update, whose argument order differs. They also cover
 * every small length and offset for the table, carry-less multiply and dispatching
 * implementations.
 */
#include "crc32.h"
#include "crc32_paths.h"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

// Hands zlib the slice of b that starts at off. The casts narrow to zlib's uLong and uInt, so len
// must fit in uInt, which every length used here does.
std::uint32_t zlib_crc(std::uint32_t seed, const std::vector<unsigned char>& b, std::size_t off, std::size_t len) {
    return static_cast<std::uint32_t>(::crc32(static_cast<uLong>(seed), reinterpret_cast<const Bytef*>(b.data() + off),
                                              static_cast<uInt>(len)));
}

// Gives the project's function the same seed-first signature as zlib_crc, so each comparison reads
// alike.
std::uint32_t ours(std::uint32_t seed, const void* p, std::size_t n) { return crc32(seed, p, n); }

} // namespace

TEST(Crc32, KnownValuesAndDegenerateInputs) {
    EXPECT_EQ(ours(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(ours(0, "123456789", 9), 0xCBF43926u);
    // A null pointer with a nonzero length yields 0, not the seed, unlike the zero-length case
    // below.
    EXPECT_EQ(ours(0x12345678u, nullptr, 10), 0u);
    // Zero length returns the seed unchanged, which is what makes an empty piece harmless in a
    // chain.
    EXPECT_EQ(ours(0xA55A5AA5u, "x", 0), 0xA55A5AA5u);
}

TEST(Crc32, EqualsZlibOnRandomBuffersWholeAndChained) {
    std::mt19937 rng(7);
    // The lengths straddle 8 and run up to an odd size above 100000, so the chained runs below
    // cross many piece boundaries.
    for (std::size_t len : {1u, 7u, 8u, 9u, 63u, 4096u, 100003u}) {
        std::vector<unsigned char> buf(len);
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
        for (std::uint32_t seed : {0u, 0xA55A5AA5u, 0xFFFFFFFFu}) {
            const std::uint32_t whole = ours(seed, buf.data(), len);
            ASSERT_EQ(whole, zlib_crc(seed, buf, 0, len)) << "len " << len << " seed " << seed;
            // Chained over random split points, alternating the two entry points.
            std::uint32_t c = seed;
            std::size_t pos = 0;
            bool flip = false;
            while (pos < len) {
                // Pieces are 1 to 37 bytes, clipped at the end. For example, with 5 bytes left and
                // rng() % 37 giving 20, n is 5.
                const std::size_t n = std::min<std::size_t>(len - pos, 1 + rng() % 37);
                // crc32_update takes pointer and length before the seed. Alternating the two entry
                // points checks that both feed the running value identically.
                c = flip ? crc32_update(buf.data() + pos, n, c) : ours(c, buf.data() + pos, n);
                flip = !flip;
                pos += n;
            }
            EXPECT_EQ(c, whole) << "chained, len " << len;
        }
    }
}

// Both ways of computing against zlib: every length up to 256 (the folding path's block edges
// and its table tail), every start offset within 16 bytes, seeds that matter, and long buffers
// whose folded part carries over into a table tail. The table path is the reference.
TEST(Crc32, TablePathAndFoldingPathAgreeWithZlib) {
    struct Path {
        const char* szName;
        std::uint32_t (*pFn)(std::uint32_t, const void*, std::size_t);
    };
    // crc32 itself is listed too, so whichever path it dispatches to is held to the same results.
    const std::array<Path, 3> paths{{{"table", crc32_table}, {"clmul", crc32_clmul}, {"crc32", crc32}}};
    if (!crc32_clmul_available()) std::printf("no carry-less multiply here: the folding path is the table path\n");
    std::mt19937 rng(19);
    // The first 256 + 16 bytes cover every length up to 256 at every offset below 16; the rest
    // backs the long cases.
    std::vector<unsigned char> buf(256 + 16 + 70000);
    for (auto& c : buf) c = static_cast<unsigned char>(rng());
    for (const Path& path : paths) {
        for (std::size_t off = 0; off < 16; ++off)
            for (std::size_t len = 0; len <= 256; ++len)
                for (std::uint32_t seed : {0u, 0xA55A5AA5u}) {
                    ASSERT_EQ(path.pFn(seed, buf.data() + off, len), zlib_crc(seed, buf, off, len))
                        << path.szName << " off " << off << " len " << len << " seed " << seed;
                }
        // These lengths include non-multiples of the block sizes, so whatever the folding leaves
        // over must be finished by the table tail.
        for (std::size_t len : {1000u, 4095u, 8192u, 8192u * 4 + 13u, 70000u - 3u}) {
            const std::size_t off = rng() % 16;
            EXPECT_EQ(path.pFn(0xFFFFFFFFu, buf.data() + off, len), zlib_crc(0xFFFFFFFFu, buf, off, len))
                << path.szName << " len " << len;
        }
        // Every path, not just the dispatcher, must return 0 for a null pointer.
        EXPECT_EQ(path.pFn(0x12345678u, nullptr, 100), 0u) << path.szName;
    }
}
