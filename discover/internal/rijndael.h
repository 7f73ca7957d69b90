// The Rijndael block cipher with 128-, 192- and 256-bit blocks and keys: the key schedule and the
// transformation of one block in place. The pass-phrase container uses 256-bit blocks and keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr int RIJNDAEL_MAX_ROUNDS = 14;
inline constexpr int RIJNDAEL_MAX_BLOCK_WORDS = 8;
inline constexpr int RIJNDAEL_MAX_BLOCK_BYTES = 4 * RIJNDAEL_MAX_BLOCK_WORDS;

// Results of the key schedule.
inline constexpr int RIJNDAEL_ERR_KEY_BITS = -1;    // a key length other than 128, 192 or 256
inline constexpr int RIJNDAEL_ERR_BLOCK_BITS = -2;  // a block length other than 128, 192 or 256

// The round keys and the shape of the cipher they belong to. A word holds four key bytes, the
// first in its top byte.
struct RijndaelKey {
    int nBlockWords;
    int nKeyWords;
    int nRounds;
    // Row shifts of the state: [0] when encrypting, [1] when decrypting.
    std::array<std::array<int, 4>, 2> anShift;
    std::array<std::array<std::uint32_t, RIJNDAEL_MAX_BLOCK_WORDS>, RIJNDAEL_MAX_ROUNDS + 1> anRoundKey;
};

// Fills the record from nKeyBits / 8 bytes of key for blocks of nBlockBits. 0, or one of the
// errors above (the record is then left as it was).
int rijndael_key_schedule(std::span<const std::uint8_t> key, int nKeyBits, int nBlockBits, RijndaelKey& rk);

// Encrypt or decrypt the first block (nBlockWords * 4 bytes) of the span in place. A span shorter
// than one block is left untouched.
void rijndael_encrypt_block(std::span<std::uint8_t> block, const RijndaelKey& rk);
void rijndael_decrypt_block(std::span<std::uint8_t> block, const RijndaelKey& rk);
