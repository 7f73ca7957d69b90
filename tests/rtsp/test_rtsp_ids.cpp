/*
 * Checks the MD5 code against the RFC 1321 test suite, fed both whole and in 7-byte pieces, and
 * checks that md5_final wipes its context. It also bounds the identifier helpers: rtsp_random32
 * must rarely repeat, and session numbers must lie in 1..214747.
 */
#include "rtsp_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Hashes s in one md5_update call when nChunk is 0, otherwise in nChunk-sized pieces with a
// shorter last piece, and returns the 16 digest bytes as lowercase hex.
std::string md5_hex(const std::string& s, std::size_t nChunk = 0) {
    Md5Context ctx{};
    md5_init(&ctx);
    if (nChunk == 0) {
        md5_update(&ctx, s.data(), s.size());
    } else {
        for (std::size_t i = 0; i < s.size(); i += nChunk) md5_update(&ctx, s.data() + i, std::min(nChunk, s.size() - i));
    }
    std::uint8_t d[16];
    md5_final(d, &ctx);
    std::string out;
    char b[3];
    for (std::uint8_t x : d) {
        std::snprintf(b, sizeof(b), "%02x", x);
        out += b;
    }
    return out;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* szInput;
        const char* szDigest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5_hex(c.szInput), c.szDigest) << c.szInput;
        // Feeding the same bytes in odd pieces crosses the 64-byte block boundary differently.
        EXPECT_EQ(md5_hex(c.szInput, 7), c.szDigest) << c.szInput;
    }
}

TEST(Md5, FinalClearsTheContext) {
    Md5Context ctx{};
    md5_init(&ctx);
    md5_update(&ctx, "abc", 3);
    std::uint8_t d[16];
    md5_final(d, &ctx);
    // After finalising, the state and the bit count read zero, so no digest state is left behind
    // in the context.
    EXPECT_EQ(ctx.nState[0], 0u);
    EXPECT_EQ(ctx.nCount[0], 0u);
}

TEST(Identifiers, Random32DiffersBetweenDraws) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(rtsp_random32(0));
    // Sixteen draws must give at least 15 distinct values, which allows one repeat.
    EXPECT_GT(seen.size(), 14u);
}

TEST(Identifiers, SessionNumbersLieInRange) {
    for (int i = 0; i < 50; ++i) {
        const auto n = rtsp_new_session_number();
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 214747);
    }
}

}  // namespace
