// Spectral data: Huffman decoding of the quantised values, pulses, short-window reordering and
// inverse quantisation |q|^(4/3) * 2^((sf - 100) / 4) with one q-format per band.
#include "aacdec_int.h"
#include "aacdec_tables.h"

#include <bit>
#include <utility>

namespace {

constexpr int kMaxQuant = 8191;     // the largest magnitude the cube-root table covers
constexpr std::array<std::int32_t, 4> kFracQ14 = {0, 19485, 23171, 27555};

// Escape sequence: N starts at 4 and grows with each leading 1; at most 8 leading 1s. The
// result stays below 2^14, so it fits the 16-bit quantised value.
inline int read_escape(AacdecBits& b, bool& bBad)
{
    int n = 4;
    while (aacdec_bits_get1(b)) {
        if (++n > 12) {
            bBad = true;
            return 0;
        }
    }
    return (1 << n) + int(aacdec_bits_get32(b, n));
}

}  // namespace

void aacdec_deinterleave_short(const std::int16_t* pCoded, std::int16_t* pOut, const AacdecFrameInfo& fs)
{
    const int nBands = fs.anWinBands[0];
    const std::int16_t* pEnds = kAacdecShortBandEnds[std::size_t(fs.nBandTable)];
    int nWin = 0;
    for (int g = 0; g < fs.nGroups; ++g) {
        const int nLen = fs.anGroupLen[std::size_t(g)];
        for (int k = 0; k < nBands; ++k) {
            const int nStart = k ? pEnds[k - 1] : 0;
            const int nWidth = pEnds[k] - nStart;
            for (int w = 0; w < nLen; ++w) {
                std::memcpy(pOut + (nWin + w) * 128 + nStart, pCoded, std::size_t(nWidth) * 2);
                pCoded += nWidth;
            }
        }
        nWin += nLen;
    }
}

// |x|^(4/3) * 2^h into 32 bits, then the fractional scale of sf & 3 (which also halves). The
// headroom h keeps every product below 2^31.
[[gnu::always_inline]] inline void aacdec_dequantize_band(const std::int16_t* pIn, std::int32_t* pOut, int nWidth, int h, int nFrac, int nBandMax)
{
    const int nShift = 27 - h;
    const std::int64_t nScale = kFracQ14[std::size_t(nFrac)];
    auto root = [&](std::uint32_t a) -> std::uint32_t {
        if (a < 1024)
            return kAacdecCubeRoot[a];
        const std::size_t j = a >> 3;
        const std::uint32_t e0 = kAacdecCubeRoot[j];
        const std::uint32_t e1 = kAacdecCubeRoot[j + 1];
        return 2u * e0 + (((e1 - e0) * (a & 7u)) >> 2);
    };
    auto finish = [&](int x, std::int64_t y) {
        const std::int32_t v = std::int32_t(nFrac == 0 ? (y >> 1) : (((y * nScale) >> 16) << 1));
        return x < 0 ? -v : v;
    };
    if (nBandMax < 1024) {
        // The usual case, one loop per fractional scale; the product stays below 2^31.
        if (nFrac == 0) {
            for (int i = 0; i < nWidth; ++i) {
                const int x = pIn[i];
                const std::uint32_t a = std::uint32_t(x < 0 ? -x : x);
                const std::int32_t v = std::int32_t((a * (kAacdecCubeRoot[a] >> nShift)) >> 1);
                pOut[i] = x < 0 ? -v : v;
            }
        } else {
            for (int i = 0; i < nWidth; ++i) {
                const int x = pIn[i];
                const std::uint32_t a = std::uint32_t(x < 0 ? -x : x);
                // Unsigned 32 x 32 to 64 bits (the product is not negative): one vector
                // multiply per lane pair.
                const std::uint32_t y = a * (kAacdecCubeRoot[a] >> nShift);
                const std::int32_t v = std::int32_t(((std::uint64_t(y) * std::uint32_t(nScale)) >> 16) << 1);
                pOut[i] = x < 0 ? -v : v;
            }
        }
        return;
    }
    for (int i = 0; i < nWidth; ++i) {
        const int x = pIn[i];
        const std::uint32_t a = std::uint32_t(x < 0 ? -x : x);
        pOut[i] = finish(x, std::int64_t(a) * (root(a) >> nShift));
    }
}


std::uint32_t aacdec_huff_scalefactor(AacdecBits& b)
{
    const std::uint32_t v = aacdec_bits_peek(b, 19);
    if (v < 0x40000u) {
        aacdec_bits_skip(b, 1);
        return 60;
    }
    std::uint32_t e;
    if (v < 0x78000u)
        e = kAacdecScfHuff[(v >> 13) - 32];
    else if (v < 0x7e800u)
        e = kAacdecScfHuff[(v >> 10) - 452];
    else if (v < 0x7fd00u)
        e = kAacdecScfHuff[(v >> 7) - 3994];
    else if (v < 0x7ff40u)
        e = kAacdecScfHuff[(v >> 5) - 16264];
    else if (v < 0x7ffb8u)
        e = kAacdecScfHuff[(v >> 3) - 65398];
    else if (v < 0x7ffd2u)
        e = kAacdecScfHuff[(v >> 1) - 261979];
    else
        e = kAacdecScfHuff[v - 524100];
    aacdec_bits_skip(b, e & 0xffffu);
    return e >> 16;
}

namespace {

// One peek, the codeword's range found by comparing with every bound (the range is random, a
// walk would mispredict; the codebook's bounds are constants here), one table entry.
template <int CB>
[[gnu::always_inline]] inline std::uint32_t huff_decode(AacdecBits& b)
{
    constexpr const AacdecHuffCodebook& cb = kAacdecHuffCodebooks[CB];
    const std::uint32_t v = aacdec_bits_peek(b, cb.nPeekBits);
    int i = 0;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((i += v >= cb.pRanges[J].nBound), ...);
    }(std::make_index_sequence<std::size_t(cb.nRanges - 1)>{});
    const AacdecHuffRange& r = cb.pRanges[i];
    const std::uint32_t e = cb.pEntries[std::int32_t(v >> r.nShift) - r.nOffset];
    aacdec_bits_skip(b, e & 0xffffu);
    return e >> 16;
}

// The four values of each index of a four-dimensional codebook (digits base 3 less the
// offset), as four 16-bit lanes of a 64-bit word in memory order; 128 entries so that a masked
// index stays inside (the codebooks' indexes end at 80).
template <int Offset>
constexpr std::array<std::uint64_t, 128> kQuads = [] {
    std::array<std::uint64_t, 128> t{};
    for (int i = 0; i < 81; ++i) {
        const std::array<int, 4> v = {i / 27, i / 9 % 3, i / 3 % 3, i % 3};
        std::array<std::uint16_t, 4> h{};
        for (int k = 0; k < 4; ++k)
            h[std::size_t(k)] = std::uint16_t(v[std::size_t(k)] - Offset);
        t[std::size_t(i)] = std::bit_cast<std::uint64_t>(h);
    }
    return t;
}();

}  // namespace

// One codeword of each spectrum codebook.
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb1(AacdecBits& b) { return huff_decode<1>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb2(AacdecBits& b) { return huff_decode<2>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb3(AacdecBits& b) { return huff_decode<3>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb4(AacdecBits& b) { return huff_decode<4>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb5(AacdecBits& b) { return huff_decode<5>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb6(AacdecBits& b) { return huff_decode<6>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb7(AacdecBits& b) { return huff_decode<7>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb8(AacdecBits& b) { return huff_decode<8>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb9(AacdecBits& b) { return huff_decode<9>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb10(AacdecBits& b) { return huff_decode<10>(b); }
[[gnu::always_inline]] inline std::uint32_t aacdec_huff_cb11(AacdecBits& b) { return huff_decode<11>(b); }

namespace {

template <int CB>
[[gnu::always_inline]] inline std::uint32_t huff_cb(AacdecBits& b)
{
    if constexpr (CB == 1) return aacdec_huff_cb1(b);
    else if constexpr (CB == 2) return aacdec_huff_cb2(b);
    else if constexpr (CB == 3) return aacdec_huff_cb3(b);
    else if constexpr (CB == 4) return aacdec_huff_cb4(b);
    else if constexpr (CB == 5) return aacdec_huff_cb5(b);
    else if constexpr (CB == 6) return aacdec_huff_cb6(b);
    else if constexpr (CB == 7) return aacdec_huff_cb7(b);
    else if constexpr (CB == 8) return aacdec_huff_cb8(b);
    else if constexpr (CB == 9) return aacdec_huff_cb9(b);
    else if constexpr (CB == 10) return aacdec_huff_cb10(b);
    else return aacdec_huff_cb11(b);
}

}  // namespace

// The values of codeword index idx of codebook CB at q (digits of the index less the offset).
// Signed codebooks carry the signs in the values.
template <int CB>
[[gnu::always_inline]] inline void aacdec_unpack_signed(std::int16_t* q, std::uint32_t idx)
{
    constexpr const AacdecHuffCodebook& cb = kAacdecHuffCodebooks[CB];
    if constexpr (cb.nDimension == 4) {
        const std::uint64_t nQuad = kQuads<cb.nOffset>[idx & 127u];
        std::memcpy(q, &nQuad, sizeof nQuad);
    } else {
        constexpr std::uint32_t nRecip = cb.nModulus == 8 ? 1025u : cb.nModulus == 9 ? 911u : cb.nModulus == 13 ? 631u : 482u;
        const int y = int((idx * nRecip) >> 13);
        q[0] = std::int16_t(y - cb.nOffset);
        q[1] = std::int16_t(int(idx) - cb.nModulus * y - cb.nOffset);
    }
}

// Unsigned codebooks: one sign bit per non-zero value follows the codeword, in value order.
template <int CB>
[[gnu::always_inline]] inline void aacdec_unpack_unsigned(std::int16_t* q, std::uint32_t idx, AacdecBits& b)
{
    constexpr const AacdecHuffCodebook& cb = kAacdecHuffCodebooks[CB];
    aacdec_unpack_signed<CB>(q, idx);
    if constexpr (cb.nDimension == 4) {
        const int nSigns = (q[0] != 0) + (q[1] != 0) + (q[2] != 0) + (q[3] != 0);
        if (nSigns) {
            // Without branches: which values are zero is as random as the bits.
            std::uint32_t nBits = aacdec_bits_get32(b, nSigns) << (32 - nSigns);
            for (int k = 0; k < 4; ++k) {
                const int nNeg = -int(nBits >> 31);
                q[k] = std::int16_t((q[k] ^ nNeg) - nNeg);
                nBits <<= (q[k] != 0);
            }
        }
    } else {
        // One sign bit per non-zero value, without branches.
        int v0 = q[0];
        int v1 = q[1];
        std::uint32_t nBits = aacdec_bits_peek(b, 2) << 30;
        const int nNeg0 = -int(nBits >> 31);
        v0 = (v0 ^ nNeg0) - nNeg0;
        nBits <<= (v0 != 0);
        const int nNeg1 = -int(nBits >> 31);
        v1 = (v1 ^ nNeg1) - nNeg1;
        aacdec_bits_skip(b, std::uint32_t((v0 != 0) + (v1 != 0)));
        q[0] = std::int16_t(v0);
        q[1] = std::int16_t(v1);
    }
}

// Codebook 11: the unsigned pair, then the escape of a magnitude 16 (the first value's before
// the second's); false on a bad escape.
[[gnu::always_inline]] inline bool aacdec_unpack_escape(std::int16_t* q, std::uint32_t idx, AacdecBits& b)
{
    aacdec_unpack_unsigned<11>(q, idx, b);
    bool bBad = false;
    for (int k = 0; k < 2; ++k)
        if (q[k] == 16 || q[k] == -16)
            q[k] = std::int16_t(q[k] < 0 ? -read_escape(b, bBad) : read_escape(b, bBad));
    return !bBad;
}

namespace {

// The quantised values of one band coded with codebook CB; false on a bad escape.
template <int CB>
bool decode_band(AacdecBits& b, std::int16_t* q, int nWidth)
{
    constexpr const AacdecHuffCodebook& cb = kAacdecHuffCodebooks[CB];
    constexpr int nDim = cb.nDimension;
    const int nWords = nWidth / nDim;
    for (int w = 0; w < nWords; ++w, q += nDim) {
        const std::uint32_t idx = huff_cb<CB>(b);
        if constexpr (CB == 11) {
            if (!aacdec_unpack_escape(q, idx, b))
                return false;
        } else if constexpr (cb.bSigned) {
            aacdec_unpack_signed<CB>(q, idx);
        } else {
            aacdec_unpack_unsigned<CB>(q, idx, b);
        }
    }
    return true;
}

using BandDecoder = bool (*)(AacdecBits&, std::int16_t*, int);
constexpr std::array<BandDecoder, 12> kBandDecoders = {nullptr, decode_band<1>, decode_band<2>, decode_band<3>, decode_band<4>, decode_band<5>,
                                                       decode_band<6>, decode_band<7>, decode_band<8>, decode_band<9>, decode_band<10>, decode_band<11>};

}  // namespace

std::uint32_t aacdec_huff_spectrum(int nCodebook, AacdecBits& b)
{
    const AacdecHuffCodebook& cb = kAacdecHuffCodebooks[std::size_t(nCodebook)];
    const std::uint32_t v = aacdec_bits_peek(b, cb.nPeekBits);
    const AacdecHuffRange* r = cb.pRanges;
    while (v >= r->nBound)
        ++r;
    const std::uint32_t e = cb.pEntries[std::int32_t(v >> r->nShift) - r->nOffset];
    aacdec_bits_skip(b, e & 0xffffu);
    return e >> 16;
}

// Each pulse moves its value away from zero by its amplitude; -1 for a position outside the
// frame's bands.
std::int32_t aacdec_apply_pulses(std::int16_t* pQuant, const AacdecPulse& p, const AacdecFrameInfo& fi)
{
    const int nLongBands = fi.anWinBands[0];
    if (p.nStartSfb >= nLongBands)
        return -1;
    int nPos = p.nStartSfb ? fi.anBandEnds[std::size_t(p.nStartSfb - 1)] : 0;
    for (int i = 0; i < p.nCount; ++i) {
        nPos += p.anOffset[std::size_t(i)];
        if (nPos >= fi.anBandEnds[std::size_t(nLongBands - 1)])
            return -1;
        const int nAmp = p.anAmp[std::size_t(i)];
        const int v = pQuant[nPos];
        if (v > kMaxQuant || v < -kMaxQuant)
            return -1;
        pQuant[nPos] = std::int16_t(v <= 0 ? v - nAmp : v + nAmp);
    }
    return 0;
}

AACDEC_HOT_CLONES std::int32_t aacdec_read_spectrum(AacdecCore& d, AacdecBits& b, int ch, int nSections)
{
    AacdecChannel& c = d.asChannel[std::size_t(ch)];
    AacdecSideInfo& side = aacdec_side(d, ch);
    const AacdecFrameInfo& fi = aacdec_frame_info(d, c.nWindowSequence);
    auto* pQuant = reinterpret_cast<std::int16_t*>(d.anScratch.data());
    std::int16_t* pOrdered = pQuant + 1024;
    std::memset(pQuant, 0, 1024 * sizeof(std::int16_t));

    int nBand = 0;
    for (int i = 0; i < nSections; ++i) {
        const int nCodebook = d.anSection[std::size_t(i)][0];
        const int nEndBand = d.anSection[std::size_t(i)][1];
        if (nCodebook > 15 || nEndBand < 0 || nEndBand > fi.nTotalBands)
            return -1;
        if (nCodebook == 12)
            return -1;
        if (nCodebook == 0 || nCodebook >= 13) {
            nBand = nEndBand;
            continue;
        }
        const BandDecoder decode = kBandDecoders[std::size_t(nCodebook)];
        for (; nBand < nEndBand; ++nBand) {
            const int nStart = nBand ? fi.anBandEnds[std::size_t(nBand - 1)] : 0;
            const int nWidth = fi.anBandEnds[std::size_t(nBand)] - nStart;
            if (nWidth < 1 || nWidth > 1023 || nStart + nWidth > 1024)
                continue;
            if (!decode(b, pQuant + nStart, nWidth))
                return -1;
        }
    }

    const std::int16_t* pValues = pQuant;
    if (fi.bLong && d.sPulse.bPresent && aacdec_apply_pulses(pQuant, d.sPulse, fi) != 0)
        return -1;
    // The largest magnitude, in one pass (vector code) rather than per decoded value.
    // (16-bit lanes: no value reaches -32768, escapes stay below 2^14.)
    std::int16_t nLargest16 = 0;
    for (int i = 0; i < 1024; ++i) {
        const std::int16_t a = pQuant[i] < 0 ? std::int16_t(-pQuant[i]) : pQuant[i];
        nLargest16 = a > nLargest16 ? a : nLargest16;
    }
    const int nLargest = nLargest16;
    if (nLargest > kMaxQuant)
        return -1;
    if (!fi.bLong) {
        aacdec_deinterleave_short(pQuant, pOrdered, fi);
        pValues = pOrdered;
    }

    // Headroom per band: h = leading zeros of an upper estimate of the band's max^(4/3). (One
    // headroom for the frame, set by its largest value, would leave a loud band coded with a
    // large scale factor and small values 16 bits or fewer, and the channel's common q-format
    // is that band's.)
    auto headroom = [](std::uint32_t nMax) {
        const std::uint64_t nEst = (std::uint64_t(nMax) * (std::uint64_t(kAacdecCubeRoot[nMax >> 3]) + (1u << 27) - 1u)) >> 26;
        const std::int32_t nNorm = aacdec_fx_norm(std::int32_t(nEst > 0x7fffffffu ? 0x7fffffffu : nEst));
        return nNorm < 27 ? nNorm : 27;
    };

    std::int32_t* pCoefs = aacdec_coefs(d, ch);
    const int nWindows = fi.nWindows;
    const int nBands = fi.anWinBands[0];
    const std::int16_t* pEnds = fi.bLong ? fi.anBandEnds.data() : kAacdecShortBandEnds[std::size_t(fi.nBandTable)];
    const int nWinLen = fi.anWinCoefs[0];
    int nGroup = 0;
    for (int w = 0; w < nWindows; ++w) {
        if (!fi.bLong && w >= side.anGroupEnd[std::size_t(nGroup)])
            ++nGroup;
        int nStart = 0;
        for (int k = 0; k < nBands; ++k) {
            const int nEnd = pEnds[k];
            const int nWidth = nEnd - nStart;
            if (nWidth > 1024 || nWidth < 0)
                return -1;
            const std::int32_t sf = side.anScf[std::size_t(w * nBands + k)];
            const int nCodebook = d.anBandCodebook[std::size_t(nGroup * nBands + k)];
            const std::int16_t* pBand = pValues + w * nWinLen + nStart;
            std::int16_t nBandMax = 0;
            if (nCodebook != 0 && nCodebook < 13)
                for (int i = 0; i < nWidth; ++i) {
                    const std::int16_t a = pBand[i] < 0 ? std::int16_t(-pBand[i]) : pBand[i];
                    nBandMax = a > nBandMax ? a : nBandMax;
                }
            const int h = headroom(std::uint32_t(nBandMax));
            side.anBandQ[std::size_t(w * nBands + k)] = h - ((sf - 100) >> 2) - 1;
            if (nCodebook == 0 || nCodebook >= 13)      // nothing coded: zeros
                std::memset(pCoefs + w * nWinLen + nStart, 0, std::size_t(nWidth) * 4);
            else
                aacdec_dequantize_band(pBand, pCoefs + w * nWinLen + nStart, nWidth, h, sf & 3, nBandMax);
            nStart = nEnd;
        }
        for (int i = nStart; i < nWinLen; ++i)
            pCoefs[w * nWinLen + i] = 0;
    }
    return 0;
}
