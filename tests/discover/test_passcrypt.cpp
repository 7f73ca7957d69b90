// The pass-phrase container: round trips through the buffer driver and through the incremental
// interface in windows of several sizes, a container made by hand, the header's magic test, the
// error numbers and texts, and the key derivation across its 32-character passes.
#include "passcrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Forty-seven characters long, so by the key derivation checked in KeyDerivationPasses its hash
// takes two passes of up to 32 characters each.
constexpr const char* kPhrase = "02:00:00:00:00:01@127.0.0.1@255.0.0.0@127.0.0.1";
// The sizes sit on both sides of block and chunk edges: 31, 32 and 33 around one 32-byte block,
// and 991, 992 and 993 around 992, which is 31 blocks. Zero gives a container that is the header
// alone, and 1367 ends part-way through a block.
const std::vector<int> kSizes = {0, 1, 31, 32, 33, 991, 992, 993, 1024, 1367};

// Seeding with the size gives each size its own plaintext that is the same on every run. Each byte
// is the low 8 bits of one draw.
Bytes random_bytes(std::size_t n, unsigned nSeed) {
    std::mt19937 rng(nSeed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The output is sized to exactly the plaintext plus the header. The driver must report that whole
// length; nLen starts at -1 so that an unset length fails the check.
Bytes encrypt(const Bytes& plain, const std::string& szPhrase = kPhrase) {
    Bytes out(plain.size() + PASSCRYPT_HEADER_SIZE);
    int nLen = -1;
    EXPECT_EQ(PASSCRYPT_OK, passcrypt_encrypt_buffer(plain, out, nLen, szPhrase));
    EXPECT_EQ(static_cast<int>(out.size()), nLen);
    return out;
}

// Decrypts a container; the result code, the plaintext on success.
int decrypt(const Bytes& container, Bytes& plain, const std::string& szPhrase = kPhrase) {
    // Sizing the output to the container is always enough, because the plaintext is the container
    // less its header.
    Bytes out(container.size());
    int nLen = -1;
    const int r = passcrypt_decrypt_buffer(container, out, nLen, szPhrase);
    // The length is stored only on success, so on failure the caller gets the unresized buffer.
    if (r == PASSCRYPT_OK) out.resize(static_cast<std::size_t>(nLen));
    plain = out;
    return r;
}

// Runs a stream by hand, handing it input and output in windows of the given sizes.
Bytes run_stream(bool bEncrypt, const Bytes& in, std::size_t nInWindow, std::size_t nOutWindow, int& nResult) {
    // The stream record is zero-initialised before init fills it.
    PasscryptStream s{};
    // Decryption uses flags 0, so the magic test stays on.
    nResult = bEncrypt ? passcrypt_encrypt_init(&s, kPhrase) : passcrypt_decrypt_init(&s, kPhrase, 0);
    if (nResult != PASSCRYPT_OK) return {};
    // Both step functions take the same argument, so one pointer serves both directions.
    const auto step = bEncrypt ? passcrypt_encrypt_step : passcrypt_decrypt_step;
    Bytes out;
    std::vector<std::uint8_t> window(nOutWindow);
    std::size_t nFed = 0;
    // The guard ends a stream that stops making progress after 100000 steps instead of hanging the
    // test.
    for (int nGuard = 0; nGuard < 100000; ++nGuard) {
        // Once all input is fed, nIn is 0, and steps keep being called with no input so that
        // held-back output is drained.
        const std::size_t nIn = std::min(nInWindow, in.size() - nFed);
        s.pNextIn = in.data() + nFed;
        s.nAvailIn = static_cast<int>(nIn);
        s.pNextOut = window.data();
        s.nAvailOut = static_cast<int>(window.size());
        nResult = step(&s);
        if (nResult != PASSCRYPT_OK) {
            (bEncrypt ? passcrypt_encrypt_end : passcrypt_decrypt_end)(&s);
            return {};
        }
        // The bytes taken are what the step did not leave in nAvailIn. For example, a window of 7
        // with 3 left unused means 4 were taken.
        const auto nUsed = nIn - static_cast<std::size_t>(s.nAvailIn);
        const auto nMade = window.size() - static_cast<std::size_t>(s.nAvailOut);
        nFed += nUsed;
        out.insert(out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(nMade));
        // The loop stops only when all input has been taken and a step produced nothing. Stopping
        // at the end of the input alone could lose output the stream still holds.
        if (nFed == in.size() && nMade == 0) break;
    }
    // The caller's result is the end call's result, after a run in which every step succeeded.
    nResult = (bEncrypt ? passcrypt_encrypt_end : passcrypt_decrypt_end)(&s);
    return out;
}

TEST(Passcrypt, BufferRoundTripsAtBlockAndChunkEdges) {
    for (const int n : kSizes) {
        SCOPED_TRACE("plaintext bytes " + std::to_string(n));
        const Bytes plain = random_bytes(static_cast<std::size_t>(n), static_cast<unsigned>(n));
        const Bytes container = encrypt(plain);
        // Every container is the plaintext plus the 32-byte header, including at size 0.
        ASSERT_EQ(plain.size() + 32, container.size());
        Bytes back;
        ASSERT_EQ(PASSCRYPT_OK, decrypt(container, back));
        EXPECT_EQ(plain, back);
    }
}

TEST(Passcrypt, StreamsInWindowsMeetTheBufferDriver) {
    const std::vector<std::pair<std::size_t, std::size_t>> windows = {{1, 1}, {7, 5}, {32, 32}, {33, 31}, {100, 1056}, {992, 64}};
    for (const int n : kSizes) {
        const Bytes plain = random_bytes(static_cast<std::size_t>(n), 1000u + static_cast<unsigned>(n));
        for (const auto& [nIn, nOut] : windows) {
            SCOPED_TRACE("bytes " + std::to_string(n) + " windows " + std::to_string(nIn) + "/" + std::to_string(nOut));
            int r = -9;
            const Bytes container = run_stream(true, plain, nIn, nOut, r);
            ASSERT_EQ(PASSCRYPT_OK, r);
            ASSERT_EQ(plain.size() + 32, container.size());
            Bytes back;
            ASSERT_EQ(PASSCRYPT_OK, decrypt(container, back)) << "the buffer driver reads a streamed container";
            EXPECT_EQ(plain, back);
            const Bytes streamed = run_stream(false, encrypt(plain), nOut, nIn, r);
            ASSERT_EQ(PASSCRYPT_OK, r);
            EXPECT_EQ(plain, streamed) << "a stream reads the buffer driver's container";
        }
    }
}

// The format built by hand from the cipher alone: header = E(nonce with "c051"), then each block
// of ciphertext = plaintext XOR E(previous ciphertext block), the header being the first.
TEST(Passcrypt, HandMadeContainerDecrypts) {
    const auto key = passcrypt_hash_keystring(kPhrase);
    RijndaelKey rk{};
    // A 256-bit key with a 256-bit block makes one cipher block 32 bytes, the size of the header.
    ASSERT_EQ(0, rijndael_key_schedule(key, 256, 256, rk));
    Bytes header = random_bytes(32, 7);
    // The magic is written over the start of a random nonce before the whole block is encrypted.
    std::copy(PASSCRYPT_MAGIC.begin(), PASSCRYPT_MAGIC.end(), header.begin());
    rijndael_encrypt_block(header, rk);
    const std::string szPlain = "<text>Auth</text> and a tail that runs past one block.";
    Bytes container = header;
    // Feedback starts as the encrypted header, which acts as the first previous ciphertext block.
    Bytes feedback = header;
    for (std::size_t i = 0; i < szPlain.size(); ++i) {
        // At each 32-byte boundary the previous ciphertext block is encrypted in place to give
        // that block's keystream.
        if (i % 32 == 0) rijndael_encrypt_block(feedback, rk);
        // XOR-ing in place turns the keystream byte into the ciphertext byte. Once a block is
        // full, feedback therefore holds it for the next block's encryption. The 54-byte text
        // gives one full block and 22 bytes of a second, with no padding.
        feedback[i % 32] = static_cast<std::uint8_t>(feedback[i % 32] ^ static_cast<std::uint8_t>(szPlain[i]));
        container.push_back(feedback[i % 32]);
    }
    Bytes back;
    ASSERT_EQ(PASSCRYPT_OK, decrypt(container, back));
    EXPECT_EQ(szPlain, std::string(back.begin(), back.end()));

    // And the library's own header carries the magic under the key.
    Bytes made = encrypt(Bytes{});
    // With an empty plaintext the container is just the 32-byte header, so decrypting it once
    // recovers the nonce with the magic in front.
    rijndael_decrypt_block(made, rk);
    EXPECT_EQ(0, std::memcmp(made.data(), "c051", 4));
}

TEST(Passcrypt, HeaderAndKeyErrors) {
    const Bytes container = encrypt(random_bytes(100, 3));
    struct Case {
        const char* szName;
        Bytes input;
        std::string szPhrase;
        int nResult;
        int nError;
        const char* szText;
        std::size_t nPlain;
    };
    const std::vector<Case> cases = {
        {"empty", {}, kPhrase, PASSCRYPT_DATA_ERROR, PASSCRYPT_ERR_FORMAT, "bad file format", 0},
        {"31 bytes", Bytes(container.begin(), container.begin() + 31), kPhrase, PASSCRYPT_DATA_ERROR, PASSCRYPT_ERR_FORMAT,
         "bad file format", 0},
        {"header only", Bytes(container.begin(), container.begin() + 32), kPhrase, PASSCRYPT_OK, PASSCRYPT_ERR_NONE, "success", 0},
        {"wrong phrase", container, "02:00:00:00:00:01@127.0.0.2@255.0.0.0@127.0.0.1", PASSCRYPT_DATA_ERROR,
         PASSCRYPT_ERR_KEY_MISMATCH, "key does not match", 0},
        {"whole", container, kPhrase, PASSCRYPT_OK, PASSCRYPT_ERR_NONE, "success", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The stored error is reset before each case, so a code left by the previous case cannot
        // pass.
        passcrypt_set_error(PASSCRYPT_ERR_NONE);
        // 200 bytes holds the 100-byte plaintext. The 0xEE fill and the -7 sentinel show what the
        // call leaves alone.
        Bytes out(200, 0xEE);
        int nLen = -7;
        const int r = passcrypt_decrypt_buffer(c.input, out, nLen, c.szPhrase);
        EXPECT_EQ(c.nResult, r);
        EXPECT_EQ(c.nError, passcrypt_get_error());
        // Given PASSCRYPT_DATA_ERROR, the text describes the stored error number. Successful cases
        // ask that way so that they read the text for PASSCRYPT_ERR_NONE.
        EXPECT_STREQ(c.szText, passcrypt_error_text(r == PASSCRYPT_OK ? PASSCRYPT_DATA_ERROR : r));
        EXPECT_EQ(r == PASSCRYPT_OK ? static_cast<int>(c.nPlain) : -7, nLen) << "the length is stored only on success";
    }
}

TEST(Passcrypt, OutputTooSmallIsRefused) {
    const Bytes container = encrypt(random_bytes(64, 4));
    // One byte short of the 64-byte plaintext, so the decrypt is refused as an overflow and the
    // length is left unset.
    Bytes out(63);
    int nLen = -7;
    EXPECT_EQ(PASSCRYPT_DATA_ERROR, passcrypt_decrypt_buffer(container, out, nLen, kPhrase));
    EXPECT_EQ(PASSCRYPT_ERR_OVERFLOW, passcrypt_get_error());
    EXPECT_STREQ("buffer overflow", passcrypt_error_text(PASSCRYPT_DATA_ERROR));
    EXPECT_EQ(-7, nLen);
    // 95 bytes is one short of 64 plus the 32-byte header.
    Bytes enc(95);
    EXPECT_EQ(PASSCRYPT_DATA_ERROR, passcrypt_encrypt_buffer(random_bytes(64, 4), enc, nLen, kPhrase));
}

TEST(Passcrypt, MagicTestCanBeSwitchedOff) {
    const Bytes plain = random_bytes(40, 5);
    const Bytes container = encrypt(plain);
    PasscryptStream s{};
    // With the magic test off, a wrong phrase is not detected and the data decrypts to garbage.
    ASSERT_EQ(PASSCRYPT_OK, passcrypt_decrypt_init(&s, "another phrase", PASSCRYPT_FLAG_NO_MAGIC_TEST));
    Bytes out(40);
    s.pNextIn = container.data();
    s.nAvailIn = static_cast<int>(container.size());
    s.pNextOut = out.data();
    s.nAvailOut = static_cast<int>(out.size());
    EXPECT_EQ(PASSCRYPT_OK, passcrypt_decrypt_step(&s));
    // The whole 72-byte container is taken in one step, and its 40 plaintext bytes exactly fill
    // the output.
    EXPECT_EQ(0, s.nAvailIn);
    EXPECT_NE(plain, out) << "garbage, and no error";
    EXPECT_EQ(PASSCRYPT_OK, passcrypt_decrypt_end(&s));
    // Ending the stream releases its state and clears the pointer.
    EXPECT_EQ(nullptr, s.pState);
}

TEST(Passcrypt, EveryContainerHasItsOwnNonce) {
    const Bytes plain(50, 'x');
    const Bytes a = encrypt(plain);
    const Bytes b = encrypt(plain);
    // The random nonce in each header makes two containers of the same plaintext differ.
    EXPECT_NE(a, b);
    Bytes back;
    ASSERT_EQ(PASSCRYPT_OK, decrypt(a, back));
    EXPECT_EQ(plain, back);
    ASSERT_EQ(PASSCRYPT_OK, decrypt(b, back));
    EXPECT_EQ(plain, back);
}

// The key: each pass XORs up to 32 characters into the key block, schedules it and encrypts the
// running hash; the 33rd character starts a second pass at byte 0 of the same key block.
TEST(Passcrypt, KeyDerivationPasses) {
    // This models the derivation: a running hash starts at zero, and each pass's key block
    // schedules a cipher that encrypts the hash once.
    const auto expect_hash = [](const std::vector<std::array<std::uint8_t, 32>>& keys) {
        std::array<std::uint8_t, 32> h{};
        for (const auto& k : keys) {
            RijndaelKey rk{};
            rijndael_key_schedule(k, 256, 256, rk);
            rijndael_encrypt_block(h, rk);
        }
        return h;
    };
    std::array<std::uint8_t, 32> k32{};
    const std::string sz32 = "abcdefghijklmnopqrstuvwxyz012345";
    ASSERT_EQ(32u, sz32.size());
    std::copy(sz32.begin(), sz32.end(), k32.begin());
    std::array<std::uint8_t, 32> k33 = k32;
    // The 33rd character, '6', is XOR-ed into byte 0 of the same key block that already holds the
    // first 32 characters.
    k33[0] ^= '6';

    // An empty phrase still makes one pass, over the untouched key block.
    EXPECT_EQ(expect_hash({std::array<std::uint8_t, 32>{}}), passcrypt_hash_keystring(""));
    EXPECT_EQ(expect_hash({k32}), passcrypt_hash_keystring(sz32));
    EXPECT_EQ(expect_hash({k32, k33}), passcrypt_hash_keystring(sz32 + "6"));
    EXPECT_NE(passcrypt_hash_keystring(sz32), passcrypt_hash_keystring(sz32 + "6"));

    // A container made under the 33-character phrase does not open with its first 32.
    Bytes back;
    // Only the first pass's key matches, so the magic test reports a key mismatch.
    EXPECT_EQ(PASSCRYPT_DATA_ERROR, decrypt(encrypt(Bytes(10, 1), sz32 + "6"), back, sz32));
    EXPECT_EQ(PASSCRYPT_ERR_KEY_MISMATCH, passcrypt_get_error());
}

TEST(Passcrypt, ErrorTexts) {
    errno = ENOMEM;
    // The system-error text comes from strerror of the current errno.
    EXPECT_STREQ(std::strerror(ENOMEM), passcrypt_error_text(PASSCRYPT_SYSTEM_ERROR));
    // 5 is none of the result codes, and 42 is not a known error number.
    EXPECT_STREQ("unknown error", passcrypt_error_text(5));
    passcrypt_set_error(42);
    EXPECT_STREQ("unknown error", passcrypt_error_text(PASSCRYPT_DATA_ERROR));
}

}  // namespace
