/*
 * Tests the oballoc arena allocator through its internal header, which exposes the header size,
 * the size classes and the header tag. Each block has a payload class (2048 is the smallest, 4096
 * the next) and is preceded by OBALLOC_HDR_SIZE header bytes. Freed blocks return to their own
 * class's list and are handed out last-in first-out. The Oballoc fixture gives each test a fresh
 * 40 MiB arena and tears it down afterwards; tests that need a small static arena or a flag call
 * init themselves. Refusals and bad frees print a statistics report to stdout, which the tests
 * capture.
 */
#include "oballoc_internal.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// bytes_in_use counts the header plus the whole class payload, so a 100-byte request shows up as
// block_of(2048).
constexpr std::size_t block_of(std::size_t payload) { return payload + OBALLOC_HDR_SIZE; }

class Oballoc : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(oballoc_init(nullptr, kArena, 0), 0); }
    void TearDown() override { oballoc_exit(); }
    // Large enough for a maximum-size payload, which SizeClassBoundaries requires to succeed.
    static constexpr std::size_t kArena = (std::size_t{40} << 20);
};

} // namespace

TEST_F(Oballoc, SizeClassBoundaries) {
    struct Case {
        std::size_t nRequest;
        std::size_t nPayload;  // 0: refused
    };
    // Requests round up to their class payload: 0 and 1 both take 2048, and 2049 takes 4096.
    // Anything above OBALLOC_MAX_PAYLOAD is refused.
    const Case cases[] = {
        {0, 2048}, {1, 2048}, {2048, 2048}, {2049, 4096}, {OBALLOC_MAX_PAYLOAD, OBALLOC_MAX_PAYLOAD},
        {OBALLOC_MAX_PAYLOAD + 1, 0}, {std::size_t{1} << 40, 0},
    };
    for (const auto& c : cases) {
        const std::size_t before = oballoc_bytes_in_use();
        testing::internal::CaptureStdout();
        void* p = oballoc_malloc(c.nRequest);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.nPayload == 0) {
            EXPECT_EQ(p, nullptr) << c.nRequest;
            // Only refused requests that fit in int32 are expected to print statistics; the 1 <<
            // 40 case is checked only for nullptr.
            if (c.nRequest <= INT32_MAX) {
                EXPECT_NE(out.find("Memory Stats"), std::string::npos) << "a refusal prints the statistics";
            }
            continue;
        }
        ASSERT_NE(p, nullptr) << c.nRequest;
        // The difference is the header plus the full class payload; for example, a request of 2049
        // adds block_of(4096).
        EXPECT_EQ(oballoc_bytes_in_use() - before, block_of(c.nPayload)) << c.nRequest;
        std::memset(p, 0xA5, c.nPayload);  // the whole class payload is usable
        oballoc_free(p);
        EXPECT_EQ(oballoc_bytes_in_use(), before);
    }
}

TEST_F(Oballoc, FreedBlockIsReusedLastInFirstOut) {
    void* a = oballoc_malloc(100);
    void* b = oballoc_malloc(100);
    void* big = oballoc_malloc(5000);
    oballoc_free(a);
    oballoc_free(b);
    // b was freed last, so it comes back first. A 10-byte request falls in the same 2048 class as
    // the freed 100-byte blocks.
    EXPECT_EQ(oballoc_malloc(10), b);
    EXPECT_EQ(oballoc_malloc(2000), a);
    // big is still held, so a new 5000-byte request cannot return the same address.
    EXPECT_NE(oballoc_malloc(5000), big) << "another class does not take the freed block";
}

TEST_F(Oballoc, ReallocKeepsWithinClassAndCopiesWhenGrowing) {
    auto* p = static_cast<unsigned char*>(oballoc_malloc(10));
    // Writing 2048 bytes after a 10-byte request is allowed, because the payload is the full class
    // size.
    for (int i = 0; i < 2048; ++i) p[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(oballoc_realloc(p, 2048), p);
    EXPECT_EQ(oballoc_realloc(p, 1), p) << "blocks never shrink";
    // 3000 needs the 4096 class, so realloc moves the data to a new block and frees p.
    auto* q = static_cast<unsigned char*>(oballoc_realloc(p, 3000));
    ASSERT_NE(q, p);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i));
    EXPECT_EQ(oballoc_malloc(1), p) << "the old block went back to its free list";
}

TEST_F(Oballoc, BadReleaseOnlyPrintsStatistics) {
    void* p = oballoc_malloc(64);
    oballoc_free(p);
    const std::size_t inUse = oballoc_bytes_in_use();
    testing::internal::CaptureStdout();
    // A second free leaves bytes in use unchanged and prints the report, and the free list is not
    // disturbed.
    oballoc_free(p);  // twice
    alignas(16) unsigned char foreign[64] = {};
    // The array is 16-aligned and zeroed, so the bytes before foreign + 32 look like a header with
    // no valid tag.
    oballoc_free(foreign + 32);  // never ours: its "header" is zeros
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(oballoc_bytes_in_use(), inUse);
    std::size_t nPrints = 0;
    // Counts the report banners; each of the two bad releases prints one.
    for (auto pos = out.find("Memory Stats"); pos != std::string::npos; pos = out.find("Memory Stats", pos + 1)) ++nPrints;
    EXPECT_EQ(nPrints, 2u) << out;
    EXPECT_NE(out.find("Memory currently in use   " + std::to_string(inUse) + "\r\n"), std::string::npos) << out;
    // The free list is intact: the block comes back once, not twice.
    void* a = oballoc_malloc(64);
    // Had the double free pushed p twice, b would equal p as well.
    void* b = oballoc_malloc(64);
    EXPECT_EQ(a, p);
    EXPECT_NE(b, p);
    oballoc_free(nullptr);  // ignored, prints nothing
}

TEST_F(Oballoc, CallocZeroesAndRefusesOverflow) {
    auto* p = static_cast<unsigned char*>(oballoc_malloc(4000));
    std::memset(p, 0xFF, 4000);
    oballoc_free(p);
    // 40 * 100 = 4000 falls in the same class as the freed block, which comes back zeroed even
    // though it held 0xFF.
    auto* z = static_cast<unsigned char*>(oballoc_calloc(40, 100));
    ASSERT_EQ(z, p);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(z[i], 0);
    const std::size_t inUse = oballoc_bytes_in_use();
    // 2^33 * 2^33 overflows size_t, so the request must be refused rather than wrapped to a small
    // size.
    EXPECT_EQ(oballoc_calloc(std::size_t{1} << 33, std::size_t{1} << 33), nullptr);
    // (SIZE_MAX / 2 + 2) * 2 wraps to 2 in size_t arithmetic, so calloc has to detect the overflow
    // instead of using the product.
    EXPECT_EQ(oballoc_calloc(SIZE_MAX / 2 + 2, 2), nullptr);
    EXPECT_EQ(oballoc_bytes_in_use(), inUse);
}

TEST(OballocArena, BlockEqualToRemainderIsNotCarved) {
    // Exactly one class-0 block plus one byte: the first fits, the second (equal to what is left) does not.
    static unsigned char arena[2 * (2048 + OBALLOC_HDR_SIZE) + 16];
    ASSERT_EQ(oballoc_init(arena, 2 * (2048 + OBALLOC_HDR_SIZE), 0), 0);
    EXPECT_NE(oballoc_malloc(1), nullptr);
    // The captured report from the refusal is discarded so it does not clutter the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(oballoc_malloc(1), nullptr);
    testing::internal::GetCapturedStdout();
    oballoc_exit();
}

TEST(OballocArena, FallbackServesFromTheSystemWhenAsked) {
    static unsigned char arena[4096];
    // With OBALLOC_FLAG_FALLBACK, requests the arena cannot hold are served from system memory
    // instead of being refused.
    ASSERT_EQ(oballoc_init(arena, sizeof arena, OBALLOC_FLAG_FALLBACK), 0);
    void* big = oballoc_malloc(OBALLOC_MAX_PAYLOAD + 1);
    void* small = oballoc_malloc(3000);  // does not fit the arena
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    // The header just before the payload carries OBALLOC_SYS_TAG, marking the block as system
    // memory rather than arena memory.
    EXPECT_EQ(static_cast<const OballocHdr*>(small)[-1].nTag, OBALLOC_SYS_TAG);
    oballoc_free(big);
    oballoc_free(small);
    // After both frees, bytes in use is back at zero.
    EXPECT_EQ(oballoc_bytes_in_use(), 0u);
    oballoc_exit();
}

TEST_F(Oballoc, HBufOwnershipAndAccessors) {
    HBuf* owned = hbuf_create(100, 0);
    ASSERT_NE(owned, nullptr);
    EXPECT_NE(hbuf_get_data(owned), nullptr);
    EXPECT_EQ(hbuf_get_size(owned), 100);
    EXPECT_EQ(hbuf_get_used(owned), 0);
    EXPECT_EQ(hbuf_get_time(owned), 0u);
    // An owned buffer refuses a new data pointer with -5.
    EXPECT_EQ(hbuf_set_data(owned, nullptr), -5);

    const std::size_t inUse = oballoc_bytes_in_use();
    // The second argument 1 marks external data: only the record is allocated, taking one class-0
    // block.
    HBuf* ext = hbuf_create(100, 1);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(hbuf_get_data(ext), nullptr);
    EXPECT_EQ(oballoc_bytes_in_use() - inUse, block_of(2048)) << "no data block for an external buffer";
    char data[8];
    EXPECT_EQ(hbuf_set_data(ext, data), 0);
    EXPECT_EQ(hbuf_get_data(ext), data);
    hbuf_set_time(ext, 0x123456789ULL);
    EXPECT_EQ(hbuf_get_time(ext), 0x123456789ULL);
    // The caller's data array is left untouched.
    hbuf_delete(ext);  // frees only the record
    EXPECT_EQ(oballoc_bytes_in_use(), inUse);

    // The accessors and delete all accept nullptr.
    EXPECT_EQ(hbuf_get_time(nullptr), 0u);
    hbuf_set_time(nullptr, 1);
    hbuf_delete(nullptr);
    hbuf_delete(owned);
    // Deleting the owned buffer frees both its record and its data block, bringing use back to
    // zero.
    EXPECT_EQ(oballoc_bytes_in_use(), 0u);
}

TEST(OballocHBuf, FailuresSetTheErrorWord) {
    // The arena holds two class-0 blocks: enough for a record, but not for a 5000-byte data block.
    static unsigned char arena[2 * (2048 + OBALLOC_HDR_SIZE) + 1];
    ASSERT_EQ(oballoc_init(arena, sizeof arena, 0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hbuf_create(5000, 0), nullptr);  // record fits, data block does not
    EXPECT_EQ(membuf_get_error(), HBUF_ERR_NO_DATA);
    // The record allocated before the data failure has been freed again.
    EXPECT_EQ(oballoc_bytes_in_use(), 0u) << "nothing is left allocated";
    void* hog1 = oballoc_malloc(1);
    void* hog2 = oballoc_malloc(1);
    // With both blocks held there is no room even for the record, so this fails one step earlier
    // than the case above.
    EXPECT_EQ(hbuf_create(10, 1), nullptr);
    EXPECT_EQ(membuf_get_error(), HBUF_ERR_NO_RECORD);
    testing::internal::GetCapturedStdout();
    oballoc_free(hog1);
    oballoc_free(hog2);
    oballoc_exit();
}

TEST(OballocArena, NothingIsServedBeforeInit) {
    // Before oballoc_init nothing is served, and free returns without reading the pointer.
    EXPECT_EQ(oballoc_malloc(10), nullptr);
    oballoc_free(reinterpret_cast<void*>(0x1000));  // not even looked at
}
