/*
 * Writes a frame number into a luma plane as a row of flat white and black blocks, and reads it
 * back. frame_mark_draw masks the number to its bits, gets each block's symbol from symbols and
 * fills that block's rows, then sets the chroma under the mark. frame_mark_read sets its threshold
 * from the two guard blocks' means, rebuilds the number and its check bit by bit, and accepts the
 * number only when the recomputed CRC matches.
 */
#include "frame_mark_internal.h"

#include <array>
#include <cstring>

namespace {

constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;
// Guards closer than this are rejected: a white guard of 200 and a black one of 160 differ by 40,
// so the read returns -1.
constexpr int kMinContrast = 48;  // between the guards, on the reader's scale

// CRC-8, polynomial x^8 + x^2 + x + 1, over the number's three bytes.
constexpr std::uint8_t check_of(std::uint32_t n) {
    std::uint8_t c = 0;
    for (int i = 2; i >= 0; --i) {
        c ^= static_cast<std::uint8_t>(n >> (8 * i));
        for (int b = 0; b < 8; ++b) c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

// The symbol of each block: guards, number, check.
std::array<bool, FRAME_MARK_BLOCKS> symbols(std::uint32_t n) {
    std::array<bool, FRAME_MARK_BLOCKS> s{};
    s[0] = true;
    s[1] = false;
    for (int i = 0; i < FRAME_MARK_BITS; ++i)
        s[static_cast<std::size_t>(2 + i)] = ((n >> (FRAME_MARK_BITS - 1 - i)) & 1u) != 0;
    const std::uint8_t c = check_of(n);
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(2 + FRAME_MARK_BITS + i)] = ((c >> (7 - i)) & 1u) != 0;
    return s;
}

// Mean of the block's middle half, away from its edges where codecs ring.
int block_mean(const std::uint8_t* pY, int nStride, int nBlock) {
    // q is 4 for 16-pixel blocks, so pixels 4 to 11 in each direction are averaged, 64 pixels in
    // all.
    constexpr int q = FRAME_MARK_BLOCK / 4;
    int sum = 0;
    for (int y = q; y < FRAME_MARK_BLOCK - q; ++y)
        for (int x = q; x < FRAME_MARK_BLOCK - q; ++x) sum += pY[y * nStride + nBlock * FRAME_MARK_BLOCK + x];
    return sum / ((FRAME_MARK_BLOCK - 2 * q) * (FRAME_MARK_BLOCK - 2 * q));
}

} // namespace

void frame_mark_draw(std::uint8_t* pY, int nStrideY, std::uint8_t* pU, std::uint8_t* pV, int nStrideC, int nWidth,
                     int nHeight, std::uint32_t nFrame) {
    if (pY == nullptr || nWidth < FRAME_MARK_WIDTH || nHeight < FRAME_MARK_HEIGHT) return;
    const auto s = symbols(nFrame & FRAME_MARK_MASK);
    for (int b = 0; b < FRAME_MARK_BLOCKS; ++b)
        for (int y = 0; y < FRAME_MARK_BLOCK; ++y)
            std::memset(pY + y * nStrideY + b * FRAME_MARK_BLOCK, s[static_cast<std::size_t>(b)] ? kWhite : kBlack,
                        FRAME_MARK_BLOCK);
    // The chroma planes are taken at half the luma's width and height; 128 leaves the mark without
    // colour.
    if (pU == nullptr || pV == nullptr) return;
    for (int y = 0; y < FRAME_MARK_HEIGHT / 2; ++y) {
        std::memset(pU + y * nStrideC, 128, FRAME_MARK_WIDTH / 2);
        std::memset(pV + y * nStrideC, 128, FRAME_MARK_WIDTH / 2);
    }
}

long frame_mark_read(const std::uint8_t* pY, int nStride, int nWidth, int nHeight) {
    if (pY == nullptr || nWidth < FRAME_MARK_WIDTH || nHeight < FRAME_MARK_HEIGHT) return -1;
    const int nWhite = block_mean(pY, nStride, 0);
    const int nBlack = block_mean(pY, nStride, 1);
    if (nWhite - nBlack < kMinContrast) return -1;
    // The threshold lies halfway between the guards: white 235 and black 16 give 125, so a block
    // mean of 126 or more reads as 1.
    const int nMid = (nWhite + nBlack) / 2;
    std::uint32_t n = 0;
    for (int i = 0; i < FRAME_MARK_BITS; ++i) n = (n << 1) | (block_mean(pY, nStride, 2 + i) > nMid ? 1u : 0u);
    std::uint32_t c = 0;
    for (int i = 0; i < 8; ++i) c = (c << 1) | (block_mean(pY, nStride, 2 + FRAME_MARK_BITS + i) > nMid ? 1u : 0u);
    return c == check_of(n) ? static_cast<long>(n) : -1;
}
