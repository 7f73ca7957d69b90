#include "crc32.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

std::uint32_t zlib_crc(std::uint32_t seed, const std::vector<unsigned char>& b, std::size_t off, std::size_t len) {
    return static_cast<std::uint32_t>(::crc32(static_cast<uLong>(seed), reinterpret_cast<const Bytef*>(b.data() + off),
                                              static_cast<uInt>(len)));
}

std::uint32_t ours(std::uint32_t seed, const void* p, std::size_t n) { return crc32(seed, p, n); }

} // namespace

TEST(Crc32, KnownValuesAndDegenerateInputs) {
    EXPECT_EQ(ours(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(ours(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ours(0x12345678u, nullptr, 10), 0u);
    EXPECT_EQ(ours(0xA55A5AA5u, "x", 0), 0xA55A5AA5u);
}

TEST(Crc32, EqualsZlibOnRandomBuffersWholeAndChained) {
    std::mt19937 rng(7);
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
                const std::size_t n = std::min<std::size_t>(len - pos, 1 + rng() % 37);
                c = flip ? crc32_update(buf.data() + pos, n, c) : ours(c, buf.data() + pos, n);
                flip = !flip;
                pos += n;
            }
            EXPECT_EQ(c, whole) << "chained, len " << len;
        }
    }
}
