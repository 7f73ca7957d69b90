/*
 * Implements Rijndael on a state of 4 rows by nb columns, where nb is 4, 6 or 8. The S-box and its
 * inverse are built at compile time from field arithmetic. rijndael_key_schedule fills a
 * RijndaelKey with round keys and row shifts, and the block functions read only that record.
 * Encryption adds round key 0, runs nRounds-1 full rounds and ends with a round that has no column
 * mixing; decryption runs the same rounds backwards with inverse steps.
 */
#include "rijndael.h"

#include <cstddef>

namespace {

using Byte = std::uint8_t;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr Byte xtime(Byte a) { return static_cast<Byte>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00)); }

// For each set bit of b, from low to high, p takes the current a by XOR, and a is doubled between
// bits. Example: 0x57 times 0x13 (bits 0, 1, 4) is 0x57 ^ 0xAE ^ 0x07 = 0xFE.
constexpr Byte gmul(Byte a, Byte b) {
    Byte p = 0;
    while (b != 0) {
        if ((b & 1) != 0) p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

constexpr Byte rotl8(Byte x, int n) { return static_cast<Byte>((x << n) | (x >> (8 - n))); }

// The substitution table: the multiplicative inverse (a^254; 0 maps to 0) through the affine map.
constexpr std::array<Byte, 256> make_sbox() {
    std::array<Byte, 256> s{};
    for (int x = 0; x < 256; ++x) {
        Byte inv = 0;
        if (x != 0) {
            Byte r = 1;
            Byte base = static_cast<Byte>(x);
            // Square-and-multiply over the bits of 254 gives x^254, which is the inverse of x in
            // the 255-element multiplicative group.
            for (int e = 254; e != 0; e >>= 1) {
                if ((e & 1) != 0) r = gmul(r, base);
                base = gmul(base, base);
            }
            inv = r;
        }
        // The affine map XORs the inverse with four left rotations of it and 0x63; for x = 0 the
        // result is 0x63.
        s[static_cast<std::size_t>(x)] =
            static_cast<Byte>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

// Every entry is written exactly once because the S-box is a bijection.
constexpr std::array<Byte, 256> make_inverse(const std::array<Byte, 256>& s) {
    std::array<Byte, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[s[static_cast<std::size_t>(x)]] = static_cast<Byte>(x);
    return inv;
}

constexpr std::array<Byte, 256> kSbox = make_sbox();
constexpr std::array<Byte, 256> kInvSbox = make_inverse(kSbox);
// The generated tables are checked at compile time, so any change to the field or affine
// arithmetic fails the build.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0x16] == 0xFF);

// The state: four rows of up to eight columns; input byte 4c + r is row r of column c.
using State = std::array<std::array<Byte, RIJNDAEL_MAX_BLOCK_WORDS>, 4>;

// Column-major order: for nb = 8, bytes 0..3 fill column 0 and byte 31 is row 3 of column 7.
// Columns from nb on stay zero.
State load_state(std::span<const Byte> in, int nb) {
    State s{};
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r) s[r][static_cast<std::size_t>(c)] = in[static_cast<std::size_t>(4 * c + r)];
    return s;
}

void store_state(const State& s, std::span<Byte> out, int nb) {
    for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r) out[static_cast<std::size_t>(4 * c + r)] = s[r][static_cast<std::size_t>(c)];
}

void add_round_key(State& s, const RijndaelKey& rk, int nRound) {
    const auto& w = rk.anRoundKey[static_cast<std::size_t>(nRound)];
    for (int c = 0; c < rk.nBlockWords; ++c) {
        const std::uint32_t k = w[static_cast<std::size_t>(c)];
        // Row 0 takes the word's top byte and row 3 its low byte, matching how the schedule packs
        // key bytes.
        for (int r = 0; r < 4; ++r) s[r][static_cast<std::size_t>(c)] ^= static_cast<Byte>(k >> (24 - 8 * r));
    }
}

void substitute(State& s, int nb, const std::array<Byte, 256>& box) {
    for (auto& row : s)
        for (int c = 0; c < nb; ++c) row[static_cast<std::size_t>(c)] = box[row[static_cast<std::size_t>(c)]];
}

void shift_rows(State& s, int nb, const std::array<int, 4>& shifts) {
    for (int r = 1; r < 4; ++r) {
        std::array<Byte, RIJNDAEL_MAX_BLOCK_WORDS> t{};
        // Rotates left: new column c is old column (c + shift) mod nb. For nb = 8 and shift 3,
        // column 0 comes from column 3 and column 5 from column 0.
        for (int c = 0; c < nb; ++c) t[static_cast<std::size_t>(c)] = s[r][static_cast<std::size_t>((c + shifts[r]) % nb)];
        s[r] = t;
    }
}

void mix_columns(State& s, int nb) {
    for (int c = 0; c < nb; ++c) {
        const auto i = static_cast<std::size_t>(c);
        const Byte a0 = s[0][i], a1 = s[1][i], a2 = s[2][i], a3 = s[3][i];
        // All four old bytes were read first, because every new byte depends on all of them.
        s[0][i] = static_cast<Byte>(gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3);
        s[1][i] = static_cast<Byte>(a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3);
        s[2][i] = static_cast<Byte>(a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3));
        s[3][i] = static_cast<Byte>(gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2));
    }
}

void inv_mix_columns(State& s, int nb) {
    for (int c = 0; c < nb; ++c) {
        const auto i = static_cast<std::size_t>(c);
        const Byte a0 = s[0][i], a1 = s[1][i], a2 = s[2][i], a3 = s[3][i];
        // The coefficients 14, 11, 13 and 9 form the inverse of the mix_columns matrix.
        s[0][i] = static_cast<Byte>(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9));
        s[1][i] = static_cast<Byte>(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13));
        s[2][i] = static_cast<Byte>(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11));
        s[3][i] = static_cast<Byte>(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
    }
}

std::uint32_t sub_word(std::uint32_t w) {
    return static_cast<std::uint32_t>(kSbox[(w >> 24) & 0xFF]) << 24 | static_cast<std::uint32_t>(kSbox[(w >> 16) & 0xFF]) << 16 |
           static_cast<std::uint32_t>(kSbox[(w >> 8) & 0xFF]) << 8 | kSbox[w & 0xFF];
}

bool valid_bits(int nBits) { return nBits == 128 || nBits == 192 || nBits == 256; }

}  // namespace

int rijndael_key_schedule(std::span<const std::uint8_t> key, int nKeyBits, int nBlockBits, RijndaelKey& rk) {
    // The checks run before rk is written, so a rejected call leaves it as it was.
    if (!valid_bits(nKeyBits) || key.size() < static_cast<std::size_t>(nKeyBits / 8)) return RIJNDAEL_ERR_KEY_BITS;
    if (!valid_bits(nBlockBits)) return RIJNDAEL_ERR_BLOCK_BITS;
    const int nk = nKeyBits / 32;
    const int nb = nBlockBits / 32;
    rk = RijndaelKey{};
    rk.nKeyWords = nk;
    rk.nBlockWords = nb;
    // The round count follows the larger of key and block: a 256-bit key and block give 8 + 6 = 14
    // rounds, and 128-bit ones give 10.
    rk.nRounds = (nk > nb ? nk : nb) + 6;
    // Rows 1..3 move left by these many columns; decryption moves them back.
    rk.anShift[0] = nb == 8 ? std::array<int, 4>{0, 1, 3, 4} : std::array<int, 4>{0, 1, 2, 3};
    // Decryption rotates right by the same amount: for nb = 8, {0,1,3,4} becomes {0,7,5,4}, and
    // row 0 gives (8 - 0) % 8 = 0.
    for (int r = 0; r < 4; ++r) rk.anShift[1][r] = (nb - rk.anShift[0][r]) % nb;

    std::array<std::uint32_t, RIJNDAEL_MAX_BLOCK_WORDS * (RIJNDAEL_MAX_ROUNDS + 1)> w{};
    // For nb = 8 and 14 rounds this is 8 * 15 = 120 words, which fills w.
    const int nWords = nb * (rk.nRounds + 1);
    for (int i = 0; i < nk; ++i) {
        const auto k = static_cast<std::size_t>(4 * i);
        w[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(key[k]) << 24 | static_cast<std::uint32_t>(key[k + 1]) << 16 |
                                         static_cast<std::uint32_t>(key[k + 2]) << 8 | key[k + 3];
    }
    Byte rcon = 1;
    // Each word is the word nk places back XORed with the previous word. At each multiple of nk,
    // the previous word is rotated a byte, substituted and XORed with rcon, which doubles each
    // time: 1, 2, 4, ..., 0x80, then 0x1B. With nk = 8, the word at position 4 of each group is
    // also substituted.
    for (int i = nk; i < nWords; ++i) {
        std::uint32_t t = w[static_cast<std::size_t>(i - 1)];
        if (i % nk == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (static_cast<std::uint32_t>(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(i - nk)] ^ t;
    }
    // Word i goes to round i / nb, column i % nb, so round r uses words r*nb to r*nb + nb - 1
    // whatever nk is.
    for (int i = 0; i < nWords; ++i)
        rk.anRoundKey[static_cast<std::size_t>(i / nb)][static_cast<std::size_t>(i % nb)] = w[static_cast<std::size_t>(i)];
    return 0;
}

void rijndael_encrypt_block(std::span<std::uint8_t> block, const RijndaelKey& rk) {
    const int nb = rk.nBlockWords;
    // Returns untouched when rk holds no valid block width, as in a zeroed record, or when the
    // span is too short.
    if (nb < 4 || nb > RIJNDAEL_MAX_BLOCK_WORDS || block.size() < static_cast<std::size_t>(4 * nb)) return;
    State s = load_state(block, nb);
    add_round_key(s, rk, 0);
    for (int round = 1; round < rk.nRounds; ++round) {
        substitute(s, nb, kSbox);
        shift_rows(s, nb, rk.anShift[0]);
        mix_columns(s, nb);
        add_round_key(s, rk, round);
    }
    substitute(s, nb, kSbox);
    shift_rows(s, nb, rk.anShift[0]);
    add_round_key(s, rk, rk.nRounds);
    store_state(s, block, nb);
}

void rijndael_decrypt_block(std::span<std::uint8_t> block, const RijndaelKey& rk) {
    const int nb = rk.nBlockWords;
    if (nb < 4 || nb > RIJNDAEL_MAX_BLOCK_WORDS || block.size() < static_cast<std::size_t>(4 * nb)) return;
    State s = load_state(block, nb);
    // Inverse shift and inverse substitution touch each byte separately, so their order does not
    // matter. inv_mix_columns comes after add_round_key because mixing preceded that key's
    // addition during encryption.
    add_round_key(s, rk, rk.nRounds);
    for (int round = rk.nRounds - 1; round > 0; --round) {
        shift_rows(s, nb, rk.anShift[1]);
        substitute(s, nb, kInvSbox);
        add_round_key(s, rk, round);
        inv_mix_columns(s, nb);
    }
    shift_rows(s, nb, rk.anShift[1]);
    substitute(s, nb, kInvSbox);
    add_round_key(s, rk, 0);
    store_state(s, block, nb);
}
