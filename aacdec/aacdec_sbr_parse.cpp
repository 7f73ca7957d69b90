// SBR extension payload: CRC, header, channel elements (grid, directions, inverse filtering,
// envelopes, noise floors, sinusoids) and the extended data that carries parametric stereo.
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"

namespace {

struct Payload {
    const std::uint8_t* p;
    std::uint32_t nBytes;
};

// Builds a reader that starts at the first payload byte and may read nBytes times 8 bits, so a
// 20-byte payload gives 160 bits.
SbrBitReader reader_over(const SbrPayload& p)
{
    SbrBitReader r{};
    r.p = p.aBytes.data();
    r.nAvail = std::uint32_t(p.nBytes) * 8u;
    return r;
}

// Picks one of eight trees: the 15 tables when nAmpRes is 0 and the 30 tables otherwise, the Bal
// variants for balance data, and the T or F variant depending on whether values are coded across
// time or across frequency.
const std::array<std::int8_t, 2>* env_tree(int nAmpRes, bool bBalance, bool bTime)
{
    if (nAmpRes == 0) {
        if (bBalance)
            return bTime ? kSbrTreeEnvBal15T.data() : kSbrTreeEnvBal15F.data();
        return bTime ? kSbrTreeEnv15T.data() : kSbrTreeEnv15F.data();
    }
    if (bBalance)
        return bTime ? kSbrTreeEnvBal30T.data() : kSbrTreeEnvBal30F.data();
    return bTime ? kSbrTreeEnv30T.data() : kSbrTreeEnv30F.data();
}

// Header; returns 1 when a setting that shapes the band tables changed.
bool read_header(SbrBitReader& r, SbrChannel& c, bool bValid)
{
    // Starts from the stored header so that fields this reader never sets, such as nRatio, which
    // aacdec_sbr_parse passes on, keep their values.
    SbrHeader h = c.sHeader;
    h.nAmpRes = std::int32_t(aacdec_sbr_getbits(r, 1));
    h.nStartFreq = std::int32_t(aacdec_sbr_getbits(r, 4));
    h.nStopFreq = std::int32_t(aacdec_sbr_getbits(r, 4));
    h.nXoverBand = std::int32_t(aacdec_sbr_getbits(r, 3));
    aacdec_sbr_getbits(r, 2);
    const bool bExtra1 = aacdec_sbr_get1bit(r);
    const bool bExtra2 = aacdec_sbr_get1bit(r);
    // These defaults take part in the change test below. A header that omits the optional group
    // after one that sent other values therefore still reports a change.
    h.nFreqScale = 2;
    h.nAlterScale = 1;
    h.nNoiseBands = 2;
    if (bExtra1) {
        h.nFreqScale = std::int32_t(aacdec_sbr_getbits(r, 2));
        h.nAlterScale = std::int32_t(aacdec_sbr_getbits(r, 1));
        h.nNoiseBands = std::int32_t(aacdec_sbr_getbits(r, 2));
    }
    h.nLimiterBands = 2;
    h.nLimiterGains = 2;
    h.nInterpolFreq = 1;
    h.nSmoothingMode = 1;
    if (bExtra2) {
        h.nLimiterBands = std::int32_t(aacdec_sbr_getbits(r, 2));
        h.nLimiterGains = std::int32_t(aacdec_sbr_getbits(r, 2));
        h.nInterpolFreq = std::int32_t(aacdec_sbr_getbits(r, 1));
        h.nSmoothingMode = std::int32_t(aacdec_sbr_getbits(r, 1));
    }
    const SbrHeader& o = c.sHeader;
    // Only settings that shape the band tables count as a change; amplitude resolution, limiter,
    // interpolation and smoothing settings never force a reset. When bValid is false, a reset is
    // forced.
    const bool bChanged = !bValid || h.nStartFreq != o.nStartFreq || h.nStopFreq != o.nStopFreq ||
                          h.nXoverBand != o.nXoverBand || h.nFreqScale != o.nFreqScale ||
                          h.nAlterScale != o.nAlterScale || h.nNoiseBands != o.nNoiseBands;
    c.sHeader = h;
    return bChanged;
}

// Reads a grid into g; the caller keeps it only when it is good, so that a frame decoded later
// with the last frame's data never meets a grid that was refused halfway.
std::int32_t read_grid(SbrBitReader& r, SbrGrid& g)
{
    // Both tables are indexed by the envelope count. kFixStep gives the even spacing of fixed
    // borders, for example 4 envelopes at 0, 4, 8, 12 and 16. kPointerBits gives the width of the
    // pointer field.
    static constexpr std::array<int, 6> kFixStep = {0, 16, 8, 5, 4, 3};
    static constexpr std::array<int, 6> kPointerBits = {0, 1, 2, 2, 3, 3};
    g.nFrameClass = std::int32_t(aacdec_sbr_getbits(r, 2));
    int nPointer = 0;
    int nMiddle = 0;
    bool bBad = false;
    switch (g.nFrameClass) {
    case SBR_FIXFIX: {
        // The count read here is 1, 2, 4 or 8. A count above kSbrMaxEnv is refused before any
        // border or resolution is written.
        const int nEnv = 1 << aacdec_sbr_getbits(r, 2);
        const std::int32_t nRes = std::int32_t(aacdec_sbr_get1bit(r));
        if (nEnv > kSbrMaxEnv)
            return SBR_BAD_DATA;
        g.nEnv = nEnv;
        for (int l = 0; l < nEnv; ++l) {
            g.anFreqRes[std::size_t(l)] = nRes;
            g.anBorder[std::size_t(l)] = l * kFixStep[std::size_t(nEnv)];
        }
        g.anBorder[std::size_t(nEnv)] = 16;
        g.nTransient = -1;
        // With 2 envelopes, the middle noise border falls on border 1. With one envelope there is
        // a single noise envelope and nMiddle goes unused.
        nMiddle = nEnv / 2;
        break;
    }
    case SBR_FIXVAR: {
        // The start is fixed at 0 and the end is variable, at 16 + nVar1. Relative lengths are
        // listed from the end backwards.
        const int nVar1 = int(aacdec_sbr_getbits(r, 2));
        const int nRel1 = int(aacdec_sbr_getbits(r, 2));
        g.nEnv = nRel1 + 1;
        std::array<int, 4> anRel{};
        for (int i = 0; i < nRel1; ++i)
            anRel[std::size_t(i)] = 2 * int(aacdec_sbr_getbits(r, 2)) + 2;
        nPointer = int(aacdec_sbr_getbits(r, kPointerBits[std::size_t(g.nEnv)]));
        for (int l = 0; l < g.nEnv; ++l)
            g.anFreqRes[std::size_t(g.nEnv - 1 - l)] = std::int32_t(aacdec_sbr_get1bit(r));
        g.anBorder[0] = 0;
        g.anBorder[std::size_t(g.nEnv)] = nVar1 + 16;
        for (int l = 1; l <= nRel1; ++l)
            g.anBorder[std::size_t(g.nEnv - l)] = g.anBorder[std::size_t(g.nEnv - l + 1)] - anRel[std::size_t(l - 1)];
        g.nTransient = nPointer ? g.nEnv + 1 - nPointer : -1;
        // A pointer of 0 or 1 puts the middle noise border at the last interior border; otherwise
        // it takes the pointer's envelope. For nEnv = 3 and pointer 2, that is border 2.
        nMiddle = nPointer <= 1 ? g.nEnv - 1 : g.nEnv + 1 - nPointer;
        break;
    }
    case SBR_VARFIX: {
        // The start is variable and the end is fixed at 16; borders are built forwards from the
        // start.
        const int nVar0 = int(aacdec_sbr_getbits(r, 2));
        const int nRel0 = int(aacdec_sbr_getbits(r, 2));
        g.nEnv = nRel0 + 1;
        g.anBorder[0] = nVar0;
        for (int l = 1; l <= nRel0; ++l)
            g.anBorder[std::size_t(l)] = g.anBorder[std::size_t(l - 1)] + 2 * int(aacdec_sbr_getbits(r, 2)) + 2;
        g.anBorder[std::size_t(g.nEnv)] = 16;
        nPointer = int(aacdec_sbr_getbits(r, kPointerBits[std::size_t(g.nEnv)]));
        for (int l = 0; l < g.nEnv; ++l)
            g.anFreqRes[std::size_t(l)] = std::int32_t(aacdec_sbr_get1bit(r));
        g.nTransient = nPointer > 1 ? nPointer - 1 : -1;
        // Pointer 0 picks border 1, pointer 1 picks the last interior border, and pointer p above
        // 1 picks border p − 1.
        nMiddle = nPointer == 0 ? 1 : (nPointer == 1 ? g.nEnv - 1 : nPointer - 1);
        break;
    }
    // Frame class 3: both ends are variable, with up to nRel0 + nRel1 + 1 envelopes. Borders are
    // built forwards from the start and backwards from the end.
    default: {
        const int nVar0 = int(aacdec_sbr_getbits(r, 2));
        const int nVar1 = int(aacdec_sbr_getbits(r, 2));
        const int nRel0 = int(aacdec_sbr_getbits(r, 2));
        const int nRel1 = int(aacdec_sbr_getbits(r, 2));
        std::array<int, 4> anRel0{}, anRel1{};
        for (int i = 0; i < nRel0; ++i)
            anRel0[std::size_t(i)] = 2 * int(aacdec_sbr_getbits(r, 2)) + 2;
        for (int i = 0; i < nRel1; ++i)
            anRel1[std::size_t(i)] = 2 * int(aacdec_sbr_getbits(r, 2)) + 2;
        const int nEnv = nRel0 + nRel1 + 1;
        // Refused before the count is used to index kPointerBits or to write borders.
        if (nEnv > kSbrMaxEnv)
            return SBR_BAD_DATA;
        g.nEnv = nEnv;
        nPointer = int(aacdec_sbr_getbits(r, kPointerBits[std::size_t(nEnv)]));
        for (int l = 0; l < nEnv; ++l)
            g.anFreqRes[std::size_t(l)] = std::int32_t(aacdec_sbr_get1bit(r));
        g.anBorder[0] = nVar0;
        g.anBorder[std::size_t(nEnv)] = nVar1 + 16;
        // If the forward and backward chains cross, the strict-rise check below marks the grid
        // bad.
        for (int l = 1; l <= nRel0; ++l)
            g.anBorder[std::size_t(l)] = g.anBorder[std::size_t(l - 1)] + anRel0[std::size_t(l - 1)];
        for (int l = 1; l <= nRel1; ++l)
            g.anBorder[std::size_t(nEnv - l)] = g.anBorder[std::size_t(nEnv - l + 1)] - anRel1[std::size_t(l - 1)];
        g.nTransient = nPointer ? nEnv + 1 - nPointer : -1;
        nMiddle = nPointer <= 1 ? nEnv - 1 : nEnv + 1 - nPointer;
        break;
    }
    }
    // Borders must rise strictly (an envelope of no slots has no energy to measure), the
    // pointer must name an envelope, and the middle noise border must lie inside.
    for (int l = 0; l < g.nEnv; ++l)
        if (g.anBorder[std::size_t(l)] >= g.anBorder[std::size_t(l + 1)])
            bBad = true;
    if (g.anBorder[0] < 0 || nPointer > g.nEnv + 1)
        bBad = true;
    // Two noise envelopes exist only when the frame has more than one envelope.
    g.nNoiseEnv = g.nEnv > 1 ? 2 : 1;
    g.anNoiseBorder[0] = g.anBorder[0];
    if (g.nNoiseEnv == 2) {
        // nMiddle must name an interior border, so the split lies strictly between the frame's
        // ends.
        if (nMiddle < 1 || nMiddle >= g.nEnv)
            bBad = true;
        else
            g.anNoiseBorder[1] = g.anBorder[std::size_t(nMiddle)];
    }
    g.anNoiseBorder[std::size_t(g.nNoiseEnv)] = g.anBorder[std::size_t(g.nEnv)];
    // The result is nonzero only for a bad grid; callers treat any nonzero value as failure.
    // Fields may already be written either way.
    return bBad ? SBR_BAD_DATA : SBR_OK;
}

void read_dtdf(SbrBitReader& r, SbrChannel& c)
{
    // One direction bit per envelope and per noise envelope. A 0 selects a start value plus
    // frequency-direction deltas; a 1 selects time-direction values. The counts come from the grid
    // just accepted, so this must follow it.
    for (int l = 0; l < c.sGrid.nEnv; ++l)
        c.abDfEnv[std::size_t(l)] = std::int32_t(aacdec_sbr_get1bit(r));
    for (int l = 0; l < c.sGrid.nNoiseEnv; ++l)
        c.abDfNoise[std::size_t(l)] = std::int32_t(aacdec_sbr_get1bit(r));
}

void read_invf(SbrBitReader& r, SbrChannel& c)
{
    // Saves the previous modes before overwriting them; aacdec_sbr_chirp compares new and old
    // modes to choose each chirp target.
    c.anPrevInvf = c.anInvf;
    for (int k = 0; k < c.nNq; ++k)
        c.anInvf[std::size_t(k)] = std::int32_t(aacdec_sbr_getbits(r, 2));
}

void read_envelope(SbrBitReader& r, SbrChannel& c)
{
    const SbrGrid& g = c.sGrid;
    // A single FIXFIX envelope always uses nAmpRes 0, whatever the header says.
    c.nAmpRes = (g.nFrameClass == SBR_FIXFIX && g.nEnv == 1) ? 0 : c.sHeader.nAmpRes;
    // nCoupling is 2 only for the second channel of a coupled pair, whose values are read with the
    // balance trees.
    const bool bBalance = c.nCoupling == 2;
    const int nShift = bBalance ? 1 : 0;
    // The start value takes 7 bits at nAmpRes 0 and 6 at nAmpRes 1, with one bit fewer for balance
    // data. For example, nAmpRes 0 with balance gives 6 bits.
    int nStartBits = c.nAmpRes ? 6 : 7;
    if (bBalance)
        --nStartBits;
    const auto* pFreq = env_tree(c.nAmpRes, bBalance, false);
    const auto* pTime = env_tree(c.nAmpRes, bBalance, true);
    int n = 0;
    for (int l = 0; l < g.nEnv; ++l) {
        // Each envelope has nHigh or nLow values, depending on its frequency resolution.
        const int nBands = g.anFreqRes[std::size_t(l)] ? c.nHigh : c.nLow;
        if (!c.abDfEnv[std::size_t(l)]) {
            // Balance values are doubled, the start value included, so every value of a channel
            // shares one scale.
            c.anEnv[std::size_t(n++)] = std::int32_t(aacdec_sbr_getbits(r, nStartBits)) << nShift;
            for (int k = 1; k < nBands; ++k)
                c.anEnv[std::size_t(n++)] = aacdec_sbr_huff_decode(pFreq, r) * (1 << nShift);
        } else {
            for (int k = 0; k < nBands; ++k)
                c.anEnv[std::size_t(n++)] = aacdec_sbr_huff_decode(pTime, r) * (1 << nShift);
        }
    }
    // aacdec_sbr_grid_fits already bounded this total by kSbrEnvCapacity before any value was
    // written.
    c.nEnvValues = n;
}

void read_noise(SbrBitReader& r, SbrChannel& c)
{
    const bool bBalance = c.nCoupling == 2;
    const int nShift = bBalance ? 1 : 0;
    // Noise frequency deltas reuse the 30 envelope trees; only the time direction has noise trees
    // of its own.
    const auto* pFreq = bBalance ? kSbrTreeEnvBal30F.data() : kSbrTreeEnv30F.data();
    const auto* pTime = bBalance ? kSbrTreeNoiseBal30T.data() : kSbrTreeNoise30T.data();
    int n = 0;
    for (int l = 0; l < c.sGrid.nNoiseEnv; ++l) {
        if (!c.abDfNoise[std::size_t(l)]) {
            // The noise start value is always 5 bits, doubled for balance data.
            c.anNoise[std::size_t(n++)] = std::int32_t(aacdec_sbr_getbits(r, 5)) << nShift;
            for (int k = 1; k < c.nNq; ++k)
                c.anNoise[std::size_t(n++)] = aacdec_sbr_huff_decode(pFreq, r) * (1 << nShift);
        } else {
            for (int k = 0; k < c.nNq; ++k)
                c.anNoise[std::size_t(n++)] = aacdec_sbr_huff_decode(pTime, r) * (1 << nShift);
        }
    }
    c.nNoiseValues = n;
}

void read_sinusoids(SbrBitReader& r, SbrChannel& c)
{
    // Cleared every frame, so a frame whose flag is 0 carries no sinusoids. When the flag is set
    // there is one bit per high band.
    c.abAddHarmonic.fill(0);
    if (aacdec_sbr_get1bit(r))
        for (int k = 0; k < c.nHigh; ++k)
            c.abAddHarmonic[std::size_t(k)] = std::uint8_t(aacdec_sbr_get1bit(r));
}

void read_extended(SbrBitReader& r, PsState* pPs)
{
    if (!aacdec_sbr_get1bit(r))
        return;
    // A 4-bit size, where 15 adds an 8-bit escape, gives 0 to 270 bytes.
    std::int32_t nBytes = std::int32_t(aacdec_sbr_getbits(r, 4));
    if (nBytes == 15)
        nBytes += std::int32_t(aacdec_sbr_getbits(r, 8));
    std::int32_t nLeft = 8 * nBytes;
    // Each item starts with a 2-bit id. Id 2 goes to the PS reader when a PS state is given, and
    // nLeft drops by the bits it reports. Any other id is skipped in whole bytes. The loop ends
    // when fewer than 8 bits remain or the reader runs out.
    while (nLeft > 7 && aacdec_sbr_bits_left(r) > 0) {
        const std::uint32_t nId = aacdec_sbr_getbits(r, 2);
        nLeft -= 2;
        if (nId == 2 && pPs) {
            ps_params(*pPs).bSeen = 1;
            nLeft -= aacdec_ps_data(*pPs, r, nLeft);
        } else {
            for (; nLeft >= 8; nLeft -= 8)
                aacdec_sbr_getbits(r, 8);
        }
    }
    // Consumes the last 1 to 7 bits so that reading ends at the declared size.
    if (nLeft > 0 && nLeft < 8)
        aacdec_sbr_getbits(r, int(nLeft));
}

std::int32_t read_single(SbrBitReader& r, SbrChannel& c, PsState& ps)
{
    // A flagged 4-bit field is read and dropped.
    if (aacdec_sbr_get1bit(r))
        aacdec_sbr_getbits(r, 4);
    c.nCoupling = 0;
    SbrGrid g = c.sGrid;
    // The new grid is kept only if it both parses and fits this channel's counts.
    if (read_grid(r, g) || !aacdec_sbr_grid_fits(c, g))
        return SBR_BAD_DATA;
    c.sGrid = g;
    // The order follows the bitstream. Direction bits need the new grid's counts, and the envelope
    // and noise readers need the direction bits.
    read_dtdf(r, c);
    read_invf(r, c);
    read_envelope(r, c);
    read_noise(r, c);
    read_sinusoids(r, c);
    // Only a single-channel element hands PS data to the PS state; read_pair passes null, so there
    // it is skipped.
    read_extended(r, &ps);
    return SBR_OK;
}

std::int32_t read_pair(SbrBitReader& r, SbrChannel& c0, SbrChannel& c1)
{
    // A flagged 8-bit field is read and dropped.
    if (aacdec_sbr_get1bit(r))
        aacdec_sbr_getbits(r, 8);
    // Coupled channels share one grid and one set of inverse-filtering modes; the second channel's
    // data is read as balance values.
    const bool bCoupled = aacdec_sbr_get1bit(r);
    if (bCoupled) {
        c0.nCoupling = 1;
        c1.nCoupling = 2;
        SbrGrid g = c0.sGrid;
        // The shared grid must fit both channels' band counts.
        if (read_grid(r, g) || !aacdec_sbr_grid_fits(c0, g) || !aacdec_sbr_grid_fits(c1, g))
            return SBR_BAD_DATA;
        c0.sGrid = g;
        c1.sGrid = g;
        read_dtdf(r, c0);
        read_dtdf(r, c1);
        read_invf(r, c0);
        // c1 saves its own previous modes before taking c0's, so its chirp smoothing still follows
        // its own history.
        c1.anPrevInvf = c1.anInvf;
        c1.anInvf = c0.anInvf;
        // In coupled mode each channel's envelope is followed by its noise. Uncoupled mode below
        // reads both envelopes, then both noise floors.
        read_envelope(r, c0);
        read_noise(r, c0);
        read_envelope(r, c1);
        read_noise(r, c1);
    } else {
        c0.nCoupling = 0;
        c1.nCoupling = 0;
        SbrGrid g0 = c0.sGrid, g1 = c1.sGrid;
        // Neither channel keeps a new grid unless both parse and fit.
        if (read_grid(r, g0) || read_grid(r, g1) || !aacdec_sbr_grid_fits(c0, g0) || !aacdec_sbr_grid_fits(c1, g1))
            return SBR_BAD_DATA;
        c0.sGrid = g0;
        c1.sGrid = g1;
        read_dtdf(r, c0);
        read_dtdf(r, c1);
        read_invf(r, c0);
        read_invf(r, c1);
        read_envelope(r, c0);
        read_envelope(r, c1);
        read_noise(r, c0);
        read_noise(r, c1);
    }
    read_sinusoids(r, c0);
    read_sinusoids(r, c1);
    read_extended(r, nullptr);
    return SBR_OK;
}

}  // namespace

// Each node is a pair of entries selected by one bit. A nonnegative entry is the next node; a
// negative entry is a leaf whose value is entry + 64, so −61 gives 3.
std::int32_t aacdec_sbr_huff_decode(const std::array<std::int8_t, 2>* pTree, SbrBitReader& r)
{
    int nNode = 0;
    for (;;) {
        const int v = pTree[nNode][aacdec_sbr_get1bit(r)];
        if (v < 0)
            return v + 64;
        nNode = v;
    }
}

// Bit-serial CRC over nBits bits, taken most significant bit first from bit nFirstBit, in a 10-bit
// register starting at 0. For example, nAt = 14 reads byte 1 shifted right by 1.
std::uint32_t aacdec_sbr_crc10(const std::uint8_t* pBytes, std::uint32_t nFirstBit, std::uint32_t nBits)
{
    std::uint32_t nReg = 0;
    for (std::uint32_t i = 0; i < nBits; ++i) {
        const std::uint32_t nAt = nFirstBit + i;
        const std::uint32_t b = (pBytes[nAt >> 3] >> (7 - (nAt & 7))) & 1u;
        // The outgoing top bit XOR the input bit decides whether the polynomial is applied.
        const std::uint32_t nTop = (nReg >> 9) & 1u;
        nReg = (nReg << 1) & 0x3FFu;
        if (nTop ^ b)
            nReg ^= 0x233u;     // x^10 + x^9 + x^5 + x^4 + x + 1 without its top term
    }
    return nReg;
}

bool aacdec_sbr_grid_fits(const SbrChannel& c, const SbrGrid& g)
{
    // A channel that has read no grid yet holds an empty one, which adjusts nothing.
    if (g.nEnv < 0 || g.nEnv > kSbrMaxEnv || g.nNoiseEnv < 0 || g.nNoiseEnv > 2)
        return false;
    // The envelopes lie inside the slots X_high holds, in order.
    if (g.anBorder[0] < 0 || 2 * g.anBorder[std::size_t(g.nEnv)] > kSbrHighRows)
        return false;
    // Sums the values the envelopes will carry, for example nHigh + nLow for a high envelope
    // followed by a low one.
    int n = 0;
    for (int l = 0; l < g.nEnv; ++l) {
        if (g.anBorder[std::size_t(l)] >= g.anBorder[std::size_t(l + 1)])
            return false;
        n += g.anFreqRes[std::size_t(l)] ? c.nHigh : c.nLow;
    }
    // Every count the grid implies fits the record's arrays.
    return n <= kSbrEnvCapacity && g.nNoiseEnv * c.nNq <= kSbrNoiseCapacity;
}

// Decodes one payload into the channels' state. It checks the CRC if present, reads the optional
// header, resets the band tables when that header changes them, then reads one or two channel
// elements.
std::int32_t aacdec_sbr_parse(SbrDecoder& sbr, SbrConfig& cfg, const SbrPayload& p, PsState& ps)
{
    SbrTables& t = sbr_tables(cfg);
    // Requires a positive size that leaves 4 spare bytes in the buffer.
    if (p.nBytes <= 0 || p.nBytes > std::int32_t(p.aBytes.size()) - 4)
        return SBR_BAD_DATA;
    SbrBitReader r = reader_over(p);
    aacdec_sbr_getbits(r, 4);
    if (p.nExtType == 14) {
        if (p.nBytes * 8 < 14)
            return SBR_BAD_DATA;
        const std::uint32_t nCrc = aacdec_sbr_getbits(r, 10);
        // The CRC covers everything after the first 14 bits (4 + 10). A 20-byte payload gives 146
        // bits.
        const std::uint32_t nBits = std::uint32_t(p.nBytes) * 8u - 14u;
        if (aacdec_sbr_crc10(p.aBytes.data(), 14, nBits) != nCrc)
            return SBR_BAD_DATA;
    }
    SbrChannel& c0 = sbr_channel(sbr, 0);
    SbrChannel& c1 = sbr_channel(sbr, 1);
    bool bChanged = false;
    if (aacdec_sbr_get1bit(r))
        bChanged = read_header(r, c0, sbr.asBlock[0].nStatus == 2);
    std::int32_t e = SBR_OK;
    if (p.nKind == 0) {
        if (bChanged) {
            // Status stays 1 while a reset runs. If the reset fails, it remains 1, so the next
            // header again reports a change and retries the reset.
            sbr.asBlock[0].nStatus = 1;
            e = aacdec_sbr_reset_tables(c0, t, c0.sHeader.nRatio);
            if (e)
                return e;
            sbr.asBlock[0].nStatus = 2;
        } else if (sbr.asBlock[0].nStatus != 2) {
            return SBR_OK;
        }
        e = read_single(r, c0, ps);
    } else if (p.nKind == 1) {
        // The second channel copies the header held by the first channel.
        c1.sHeader = c0.sHeader;
        if (bChanged) {
            sbr.asBlock[0].nStatus = 1;
            sbr.asBlock[1].nStatus = 1;
            e = aacdec_sbr_reset_tables(c0, t, c0.sHeader.nRatio);
            if (e)
                return e;
            sbr.asBlock[0].nStatus = 2;
            e = aacdec_sbr_reset_tables(c1, t, c1.sHeader.nRatio);
            if (e)
                return e;
            sbr.asBlock[1].nStatus = 2;
        } else if (sbr.asBlock[0].nStatus != 2) {
            return SBR_OK;
        }
        e = read_pair(r, c0, c1);
    } else {
        return SBR_BAD_ELEMENT;
    }
    if (e)
        return e;
    // Rounds the bits used up to whole bytes and refuses a read past the data. For example, 157
    // bits round to 160, which is allowed for 20 bytes, while 161 round to 168 and fail.
    if (((r.nUsed + 7u) & ~7u) > r.nAvail)
        return SBR_BAD_DATA;
    return SBR_OK;
}
