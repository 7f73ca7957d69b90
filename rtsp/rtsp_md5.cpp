/*
 * Computes MD5 over a streaming context and uses it to derive random numbers. md5_init sets the
 * state, and md5_update buffers input and hands each full 64-byte block to md5_transform.
 * md5_final pads the input, appends the bit length, writes the 16-byte digest and wipes the
 * context, so a context must be set up with md5_init again before reuse. rtsp_random32 hashes a
 * record of process and host values and folds the digest to 32 bits, while rtsp_new_session_number
 * reseeds rand() from the wall clock instead.
 */
#include "rtsp_md5.h"

#include <sys/random.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Four rotation amounts for each round of 16 steps; step i uses entry (i/16)*4 + i%4, so step 21
// uses kShift[5] = 9.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Callers pass only kShift values, 4 to 23, so both shifts stay below 32.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void md5_init(Md5Context* pCtx) {
    pCtx->nState = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    pCtx->nCount = {0, 0};
    pCtx->aBuffer.fill(0);
}

void md5_transform(Md5Context* pCtx, const std::uint8_t aBlock[64]) {
    std::array<std::uint32_t, 16> x{};
    for (int i = 0; i < 16; ++i) {
        // Block bytes are read as little-endian words, so the bytes 01 02 03 04 give 0x04030201.
        x[i] = std::uint32_t{aBlock[i * 4]} | (std::uint32_t{aBlock[i * 4 + 1]} << 8) |
               (std::uint32_t{aBlock[i * 4 + 2]} << 16) | (std::uint32_t{aBlock[i * 4 + 3]} << 24);
    }
    std::uint32_t a = pCtx->nState[0], b = pCtx->nState[1], c = pCtx->nState[2], d = pCtx->nState[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        int g = 0;
        // Each 16-step round has its own mixing function and message-word order; in the second
        // round, step 17 reads x[(85 + 1) % 16], which is x[6].
        switch (i / 16) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // The four registers rotate so that the new value lands in b and the old d moves to a.
        const std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[(i / 16) * 4 + i % 4]);
        a = t;
    }
    // Adding the block result onto the previous state chains each block to the ones before it.
    pCtx->nState[0] += a;
    pCtx->nState[1] += b;
    pCtx->nState[2] += c;
    pCtx->nState[3] += d;
}

void md5_update(Md5Context* pCtx, const void* pData, std::size_t nLen) {
    const auto* p = static_cast<const std::uint8_t*>(pData);
    // Bytes already buffered, taken from the bit count before it grows: after 70 bytes the count
    // is 560 bits, 560 >> 3 is 70, and 70 & 0x3F is 6.
    std::size_t nIndex = (pCtx->nCount[0] >> 3) & 0x3F;
    // The two words hold one 64-bit bit length, which wraps modulo 2^64.
    const std::uint64_t nBits = (std::uint64_t{pCtx->nCount[1]} << 32 | pCtx->nCount[0]) + (std::uint64_t{nLen} << 3);
    pCtx->nCount[0] = static_cast<std::uint32_t>(nBits);
    pCtx->nCount[1] = static_cast<std::uint32_t>(nBits >> 32);
    while (nLen > 0) {
        const std::size_t nTake = std::min<std::size_t>(64 - nIndex, nLen);
        std::memcpy(pCtx->aBuffer.data() + nIndex, p, nTake);
        nIndex += nTake;
        p += nTake;
        nLen -= nTake;
        // Only full blocks are transformed; a partial tail stays buffered for the next call or for
        // md5_final.
        if (nIndex == 64) {
            md5_transform(pCtx, pCtx->aBuffer.data());
            nIndex = 0;
        }
    }
}

void md5_final(std::uint8_t aDigest[16], Md5Context* pCtx) {
    // The length is captured before padding, so it counts only the message bits, least significant
    // byte first.
    std::array<std::uint8_t, 8> aBits{};
    for (int i = 0; i < 4; ++i) {
        aBits[i] = static_cast<std::uint8_t>(pCtx->nCount[0] >> (8 * i));
        aBits[4 + i] = static_cast<std::uint8_t>(pCtx->nCount[1] >> (8 * i));
    }
    const std::size_t nIndex = (pCtx->nCount[0] >> 3) & 0x3F;
    // Padding brings the buffer to 56 mod 64 so that the 8 length bytes end a block: index 50 pads
    // 6 bytes, while index 60 pads 60 bytes and spills into a second block.
    const std::size_t nPad = nIndex < 56 ? 56 - nIndex : 120 - nIndex;
    std::array<std::uint8_t, 64> aPad{};
    aPad[0] = 0x80;
    md5_update(pCtx, aPad.data(), nPad);
    md5_update(pCtx, aBits.data(), aBits.size());
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) aDigest[i * 4 + k] = static_cast<std::uint8_t>(pCtx->nState[i] >> (8 * k));
    }
    // Wiping the whole context means the next use must start with md5_init.
    std::memset(pCtx, 0, sizeof(*pCtx));
}

std::uint32_t rtsp_random32(int nType) {
    // The record of RFC 3550 A.6; the host id is replaced by bits from the kernel's generator,
    // since gethostid() may block on name resolution.
    struct {
        int nType;
        timeval tv;
        clock_t nCpu;
        pid_t nPid;
        std::uint32_t nRandom;
        uid_t nUid;
        gid_t nGid;
        utsname name;
    } s{};
    s.nType = nType;
    gettimeofday(&s.tv, nullptr);
    s.nCpu = clock();
    s.nPid = getpid();
    // A short or failed read leaves this field 0, and the other fields still vary the hash.
    if (getrandom(&s.nRandom, sizeof(s.nRandom), 0) != static_cast<ssize_t>(sizeof(s.nRandom))) s.nRandom = 0;
    s.nUid = getuid();
    s.nGid = getgid();
    uname(&s.name);

    Md5Context ctx{};
    md5_init(&ctx);
    md5_update(&ctx, &s, sizeof(s));
    std::array<std::uint8_t, 16> d{};
    md5_final(d.data(), &ctx);
    std::uint32_t r = 0;
    // The first three 32-bit digest words are XORed together to form the result.
    for (int w = 0; w < 3; ++w) {
        std::uint32_t v = 0;
        std::memcpy(&v, d.data() + 4 * w, 4);
        r ^= v;
    }
    return r;
}

std::int32_t rtsp_new_session_number() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Milliseconds since the epoch, allowed to wrap at 32 bits.
    const auto nMs = static_cast<std::uint32_t>(static_cast<std::uint32_t>(tv.tv_sec) * 1000u +
                                                static_cast<std::uint32_t>(tv.tv_usec / 1000));
    srand(nMs);
    // Reseeding on every call ties the result to the current millisecond; rand() returning 100001
    // gives 10 + 1 = 11, and the +1 makes the smallest result 1.
    return static_cast<std::int32_t>(static_cast<double>(rand()) * 10.0 / 100001.0) + 1;
}
