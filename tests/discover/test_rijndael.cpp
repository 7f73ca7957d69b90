// The block cipher against published known answers: FIPS-197 for 128-bit blocks, and the
// designers' vectors for every block and key length (key 2b7e1516..., plaintext 3243f6a8...).
#include "rijndael.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of hex digits becomes one byte; a trailing odd digit is ignored.
Bytes hex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes 0, 1, 2 and so on, which form the FIPS-197 appendix C keys.
Bytes counting(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

struct KnownAnswer {
    int nBlockBits;
    int nKeyBits;
    Bytes key;
    Bytes plain;
    std::string szCipher;
};

const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
const std::string kPlain = "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8";

KnownAnswer designers(int nBlockBits, int nKeyBits, const std::string& szCipher) {
    // Takes the leading nKeyBits/4 hex digits of the 256-bit key and nBlockBits/4 of the
    // plaintext. For example, a 128-bit key takes 32 digits, which is 16 bytes.
    return {nBlockBits, nKeyBits, hex(kKey.substr(0, static_cast<std::size_t>(nKeyBits / 4))),
            hex(kPlain.substr(0, static_cast<std::size_t>(nBlockBits / 4))), szCipher};
}

std::vector<KnownAnswer> known_answers() {
    const Bytes fipsPlain = hex("00112233445566778899aabbccddeeff");
    return {
        // FIPS-197 appendix C.
        {128, 128, counting(16), fipsPlain, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {128, 192, counting(24), fipsPlain, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {128, 256, counting(32), fipsPlain, "8ea2b7ca516745bfeafc49904b496089"},
        // The designers' table.
        designers(128, 128, "3925841d02dc09fbdc118597196a0b32"),
        designers(128, 192, "f9fb29aefc384a250340d833b87ebc00"),
        designers(128, 256, "1a6e6c2c662e7da6501ffb62bc9e93f3"),
        designers(192, 128, "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"),
        designers(192, 192, "725ae43b5f3161de806a7c93e0bca93c967ec1ae1b71e1cf"),
        designers(192, 256, "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"),
        designers(256, 128, "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"),
        designers(256, 192, "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"),
        designers(256, 256, "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"),
    };
}

TEST(Rijndael, KnownAnswersBothWays) {
    for (const auto& k : known_answers()) {
        SCOPED_TRACE("block " + std::to_string(k.nBlockBits) + " key " + std::to_string(k.nKeyBits));
        RijndaelKey rk{};
        ASSERT_EQ(0, rijndael_key_schedule(k.key, k.nKeyBits, k.nBlockBits, rk));
        // The round count is the larger of the block and key lengths in 32-bit words, plus 6. For
        // example, a 256-bit block with a 128-bit key gives 8 + 6 = 14 rounds.
        EXPECT_EQ(std::max(k.nBlockBits, k.nKeyBits) / 32 + 6, rk.nRounds);
        Bytes block = k.plain;
        rijndael_encrypt_block(block, rk);
        EXPECT_EQ(hex(k.szCipher), block);
        // Decrypting the known ciphertext must restore the plaintext, which checks the inverse
        // rounds too.
        rijndael_decrypt_block(block, rk);
        EXPECT_EQ(k.plain, block);
    }
}

TEST(Rijndael, ScheduleShapesAndRefusals) {
    RijndaelKey rk{};
    const Bytes key = counting(32);
    ASSERT_EQ(0, rijndael_key_schedule(key, 256, 256, rk));
    EXPECT_EQ(8, rk.nBlockWords);
    EXPECT_EQ(8, rk.nKeyWords);
    EXPECT_EQ(14, rk.nRounds);
    // anShift[0] holds the row shifts for a block of eight words. anShift[1] holds their inverses,
    // (8 - shift) mod 8, so 1, 3 and 4 become 7, 5 and 4.
    EXPECT_EQ((std::array<int, 4>{0, 1, 3, 4}), rk.anShift[0]);
    EXPECT_EQ((std::array<int, 4>{0, 7, 5, 4}), rk.anShift[1]);
    // The first round key is the key itself, first byte on top.
    EXPECT_EQ(0x00010203u, rk.anRoundKey[0][0]);
    EXPECT_EQ(0x1C1D1E1Fu, rk.anRoundKey[0][7]);

    ASSERT_EQ(0, rijndael_key_schedule(key, 128, 192, rk));
    // A 192-bit block has six words: max(6, 4) + 6 = 12 rounds. The inverse shifts of 1, 2 and 3
    // modulo 6 are 5, 4 and 3.
    EXPECT_EQ(12, rk.nRounds);
    EXPECT_EQ((std::array<int, 4>{0, 5, 4, 3}), rk.anShift[1]);

    const RijndaelKey before = rk;
    // A 160-bit key and a 64-bit block are refused, and so is a 16-byte key claimed to be 256
    // bits.
    EXPECT_EQ(RIJNDAEL_ERR_KEY_BITS, rijndael_key_schedule(key, 160, 128, rk));
    EXPECT_EQ(RIJNDAEL_ERR_KEY_BITS, rijndael_key_schedule(Bytes(16), 256, 128, rk)) << "key shorter than its length";
    EXPECT_EQ(RIJNDAEL_ERR_BLOCK_BITS, rijndael_key_schedule(key, 128, 64, rk));
    // nRounds is still the 12 of the last accepted schedule.
    EXPECT_EQ(before.nRounds, rk.nRounds) << "a refused schedule leaves the record alone";
}

TEST(Rijndael, ShortSpanIsLeftAlone) {
    RijndaelKey rk{};
    ASSERT_EQ(0, rijndael_key_schedule(counting(32), 256, 256, rk));
    Bytes block = counting(31);
    rijndael_encrypt_block(block, rk);
    // A 31-byte span is shorter than the 32-byte block, so it is left unchanged.
    EXPECT_EQ(counting(31), block);
    // A longer span: only its first block changes.
    const Bytes original = counting(40);
    Bytes longer = original;
    rijndael_encrypt_block(longer, rk);
    EXPECT_NE(Bytes(original.begin(), original.begin() + 32), Bytes(longer.begin(), longer.begin() + 32));
    // Only the first 32 bytes are encrypted; bytes 32 to 39 are left as they were.
    EXPECT_EQ(Bytes(original.begin() + 32, original.end()), Bytes(longer.begin() + 32, longer.end()));
}

}  // namespace
