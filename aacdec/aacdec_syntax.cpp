// Raw data block syntax: the element loop, channel elements, ics_info, sections, scale factors,
// pulse, TNS and LTP data, data stream and fill elements.
#include "aacdec_int.h"
#include "aacdec_tables.h"

namespace {

// Returns one past the index of the first group end at or above nWindows. Ends 2, 5, 8 give 3
// groups, and a long frame's single end of 1 gives 1.
int group_count(const AacdecSideInfo& side, int nWindows)
{
    int g = 0;
    while (g < 8 && side.anGroupEnd[std::size_t(g)] < nWindows)
        ++g;
    return g + 1;
}

}  // namespace

// Each 0 among the 7 bits, read most significant first, ends a group before window k. 8 always
// closes the last group, and unused entries are set to 0. The bits 1011011 give ends 2, 5 and 8.
void aacdec_read_grouping(std::array<std::int32_t, 8>& anGroupEnd, AacdecBits& b)
{
    const std::uint32_t nBits = aacdec_bits_get32(b, 7);
    std::size_t n = 0;
    for (int k = 1; k < 8; ++k)
        if (((nBits >> (7 - k)) & 1u) == 0)
            anGroupEnd[n++] = k;
    anGroupEnd[n++] = 8;
    for (; n < 8; ++n)
        anGroupEnd[n] = 0;
}

void aacdec_read_ltp(int nSeq, AacdecBits& b, int nMaxSfb, AacdecSideInfo& side)
{
    side.nLtpLag = std::int32_t(aacdec_bits_get32(b, 11));
    side.nLtpCoef = std::int32_t(aacdec_bits_get32(b, 3));
    if (nSeq != AACDEC_EIGHT_SHORT) {
        // Long windows carry one flag for each of the first 40 bands at most; the flags above that
        // are cleared.
        const int nUsed = nMaxSfb < 40 ? nMaxSfb : 40;
        for (int k = 0; k < nUsed; ++k)
            side.abLtpLongUsed[std::size_t(k)] = std::int32_t(aacdec_bits_get1(b));
        for (int k = nUsed; k < nMaxSfb; ++k)
            side.abLtpLongUsed[std::size_t(k)] = 0;
        return;
    }
    // Short windows: read and kept, never applied.
    const int nUsed = nMaxSfb < 13 ? nMaxSfb : 13;
    bool bFirst = true;
    for (int w = 0; w < 8; ++w) {
        side.abLtpShortUsed[std::size_t(w)] = std::int32_t(aacdec_bits_get1(b));
        if (!side.abLtpShortUsed[std::size_t(w)])
            continue;
        // The first used window takes the main lag. A later window, when its bit is set, takes the
        // main lag plus 16 minus a 5-bit value (from 16 above to 15 below); otherwise it also
        // takes the main lag.
        if (bFirst) {
            side.anLtpShortLag[std::size_t(w)] = side.nLtpLag;
            bFirst = false;
        } else if (aacdec_bits_get1(b)) {
            side.anLtpShortLag[std::size_t(w)] = side.nLtpLag + 16 - std::int32_t(aacdec_bits_get32(b, 5));
        } else {
            side.anLtpShortLag[std::size_t(w)] = side.nLtpLag;
        }
        for (int k = 0; k < nMaxSfb && k < 128; ++k)
            side.abLtpLongUsed[std::size_t(k)] = k < nUsed ? 1 : 0;
    }
}

std::int32_t aacdec_read_ics_info(AacdecCore& d, AacdecBits& b, bool bCommon, int ch)
{
    AacdecChannel& c = d.asChannel[std::size_t(ch)];
    AacdecSideInfo& side = aacdec_side(d, ch);
    aacdec_bits_skip(b, 1);
    c.nWindowSequence = std::int32_t(aacdec_bits_get32(b, 2));
    c.nShape = std::int32_t(aacdec_bits_get1(b));
    side.bLtpPresent = 0;
    if (c.nWindowSequence == AACDEC_EIGHT_SHORT) {
        side.nMaxSfb = std::int32_t(aacdec_bits_get32(b, 4));
        aacdec_read_grouping(side.anGroupEnd, b);
        // Short windows: a 4-bit max_sfb and the grouping, with no predictor data. A nonzero
        // return means max_sfb exceeds the short band count.
        return side.nMaxSfb > d.asFrameInfo[1].anWinBands[0] ? 1 : 0;
    }
    // Long windows form a single group that ends after window 1.
    side.anGroupEnd.fill(0);
    side.anGroupEnd[0] = 1;
    side.nMaxSfb = std::int32_t(aacdec_bits_get32(b, 6));
    if (side.nMaxSfb > d.asFrameInfo[0].anWinBands[0])
        return 1;
    if (aacdec_bits_get1(b)) {      // predictor_data_present
        // Predictor data is accepted only with object type 4, where it holds LTP data; any other
        // object type fails the frame.
        if (d.sConfig.nObjectType != 4)
            return 1;
        side.bLtpPresent = std::int32_t(aacdec_bits_get1(b));
        if (side.bLtpPresent)
            aacdec_read_ltp(c.nWindowSequence, b, side.nMaxSfb, side);
        // With a common window, the second channel's LTP flag and data follow the first channel's,
        // read with channel 0's window sequence and max_sfb.
        if (bCommon) {
            AacdecSideInfo& other = aacdec_side(d, 1);
            other.bLtpPresent = std::int32_t(aacdec_bits_get1(b));
            if (other.bLtpPresent)
                aacdec_read_ltp(c.nWindowSequence, b, side.nMaxSfb, other);
        }
    } else if (bCommon) {
        aacdec_side(d, 1).bLtpPresent = 0;
    }
    return 0;
}

std::int32_t aacdec_read_ms_mask(AacdecCore& d, AacdecBits& b, const AacdecSideInfo& side, int nWindows, int nBands)
{
    // The 2-bit value means 0 for no M/S, 1 for a flag per band of each group up to max_sfb, and 2
    // for all bands on; 3 is returned for the caller to reject. Flags sit at g * nBands + k, and
    // with value 1 the bands past max_sfb stay 0.
    const std::int32_t nPresent = std::int32_t(aacdec_bits_get32(b, 2));
    const int nGroups = group_count(side, nWindows);
    d.abMsUsed.fill(nPresent == 2 ? 1 : 0);
    if (nPresent == 1)
        for (int g = 0; g < nGroups; ++g)
            for (int k = 0; k < side.nMaxSfb; ++k)
                d.abMsUsed[std::size_t(g * nBands + k)] = std::int32_t(aacdec_bits_get1(b));
    return nPresent;
}

// Returns the section count, or 0 on any error. Section ends are running band indices over all
// groups (g * nBands + band). Each length is summed from nSectionBits fields while a field equals
// the escape value: with 5 bits, fields of 31 then 4 give 35.
int aacdec_read_sections(AacdecCore& d, AacdecBits& b, const AacdecFrameInfo& fi, int nGroups, int nMaxSfb)
{
    const int nBits = fi.nSectionBits;
    const std::uint32_t nEscape = (1u << nBits) - 1u;
    const int nBands = fi.anWinBands[0];
    const int nTotal = nBands * nGroups;
    int n = 0;
    int k = 0;
    for (int g = 0; g < nGroups; ++g) {
        const int nFirst = g * nBands;
        k = nFirst;
        while (k < nFirst + nMaxSfb) {
            const int nCodebook = int(aacdec_bits_get32(b, 4));
            // A length that is a multiple of the escape value still ends with its 0 field, also
            // when the section reaches the last band.
            int nLen = 0;
            std::uint32_t nIncr;
            do {
                nIncr = aacdec_bits_get32(b, nBits);
                nLen += int(nIncr);
            } while (nIncr == nEscape && k + nLen <= nTotal);
            // A zero length, or more than 127 sections, fails the frame.
            if (nLen == 0 || n >= 127)
                return 0;
            k += nLen;
            d.anSection[std::size_t(n)] = {std::int16_t(nCodebook), std::int16_t(k < 32767 ? k : 32767)};
            ++n;
            // A section that runs past max_sfb is accepted only when it ends exactly at the last
            // band of the last group, and it ends the reading.
            if (k > nFirst + nMaxSfb)
                return k == nTotal ? n : 0;
        }
        // The bands from max_sfb to the end of the group get one codebook-0 section.
        if (nMaxSfb < nBands) {
            k = nFirst + nBands;
            d.anSection[std::size_t(n)] = {0, std::int16_t(k)};
            ++n;
        } else {
            k = nFirst + nBands;
        }
    }
    // The sections must have covered every band of every group.
    return k == nTotal ? n : 0;
}

// Grouped band layout of an eight-short frame: group lengths and the cumulative band ends in
// coded (interleaved) order.
void aacdec_short_band_offsets(AacdecCore& d, AacdecFrameInfo& fs, const AacdecSideInfo& side)
{
    const int nBands = fs.anWinBands[0];
    const int nGroups = group_count(side, 8);
    int nPrev = 0;
    int nEnd = 0;
    for (int g = 0; g < nGroups; ++g) {
        const int nLen = side.anGroupEnd[std::size_t(g)] - nPrev;
        nPrev = side.anGroupEnd[std::size_t(g)];
        fs.anGroupLen[std::size_t(g)] = nLen;
        for (int k = 0; k < nBands; ++k) {
            // Each band end advances by the band's width times the group's window count, running
            // on across groups. A first group of 2 windows with widths 4, 4 gives ends 8 and 16.
            nEnd += nLen * d.anShortWidths[std::size_t(k)];
            fs.anBandEnds[std::size_t(g * nBands + k)] = std::int16_t(nEnd);
        }
    }
    fs.nGroups = nGroups;
}

std::int32_t aacdec_read_scalefactors(AacdecCore& d, AacdecBits& b, const AacdecFrameInfo& fi, int nGroups, int nGlobalGain,
                               AacdecSideInfo& side)
{
    const int nBands = fi.anWinBands[0];
    std::int32_t nSf = nGlobalGain;
    // Three values run through the loop. Scale factors start at the global gain, and noise
    // energies at the global gain - 90, where the first noise delta is a raw 9-bit value minus
    // 256. Intensity positions start at 0. The Huffman deltas are centred on 60.
    std::int32_t nNoise = nGlobalGain - 90;
    std::int32_t nIs = 0;
    bool bFirstNoise = true;
    int nWin = 0;
    for (int g = 0; g < nGroups; ++g) {
        const int nWinEnd = fi.bLong ? 1 : side.anGroupEnd[std::size_t(g)];
        for (int k = 0; k < nBands; ++k) {
            // Every band of the group is visited; codebook 0 reads nothing and stores 0.
            const int nCodebook = d.anBandCodebook[std::size_t(g * nBands + k)];
            std::int32_t v = 0;
            if (nCodebook >= 1 && nCodebook <= 11) {
                nSf += std::int32_t(aacdec_huff_scalefactor(b)) - 60;
                if (nSf >= 256)
                    return 1;
                v = nSf;
            } else if (nCodebook == 12) {
                // Codebook 12 fails the frame.
                return 1;
            } else if (nCodebook == 13) {
                if (bFirstNoise) {
                    nNoise += std::int32_t(aacdec_bits_get32(b, 9)) - 256;
                    bFirstNoise = false;
                } else {
                    nNoise += std::int32_t(aacdec_huff_scalefactor(b)) - 60;
                }
                v = nNoise;
            } else if (nCodebook == 14 || nCodebook == 15) {
                nIs += std::int32_t(aacdec_huff_scalefactor(b)) - 60;
                v = nIs;
            }
            // The value is copied to each window of the group, in rows of nBands per window; a
            // long frame has only window 0.
            for (int w = nWin; w < nWinEnd; ++w)
                side.anScf[std::size_t(w * nBands + k)] = v;
        }
        nWin = nWinEnd;
    }
    return 0;
}

void aacdec_read_tns(AacdecCore& d, AacdecBits& b, int nSeq, const AacdecFrameInfo& fi, AacdecSideInfo& side)
{
    const bool bShort = nSeq == AACDEC_EIGHT_SHORT;
    const int nWindows = bShort ? 8 : 1;
    const auto nIndex = std::size_t(d.sConfig.nSamplingIndex);
    const int nTnsMax = bShort ? kAacdecTnsMaxBandsShort[nIndex] : kAacdecTnsMaxBandsLong[nIndex];
    // Filter bands are limited by the rate's TNS band limit and by max_sfb.
    const int nMaxBand = nTnsMax < side.nMaxSfb ? nTnsMax : side.nMaxSfb;
    // The highest order is 7 for short windows; for long windows it is 12 at sampling indices 0 to
    // 4 and 20 above.
    const int nMaxOrder = bShort ? 7 : (nIndex <= 4 ? 12 : 20);
    const std::int16_t* pEnds = bShort ? kAacdecShortBandEnds[std::size_t(fi.nBandTable)] : kAacdecLongBandEnds[std::size_t(fi.nBandTable)];
    side.bTnsPresent = 1;
    int nFilter = 0;
    int nLpc = 0;
    for (int w = 0; w < nWindows; ++w) {
        const int nFilt = int(aacdec_bits_get32(b, bShort ? 1 : 2));
        side.anFilters[std::size_t(w)] = nFilt;
        int nCoefRes = 0;
        if (nFilt)
            nCoefRes = int(aacdec_bits_get1(b));
        int nTop = fi.anWinBands[0];
        // Filters are coded from the top band down; each one starts at the previous filter's
        // bottom, which is not limited by nMaxBand.
        for (int f = 0; f < nFilt; ++f) {
            AacdecTnsFilter& t = side.asFilter[std::size_t(nFilter++)];
            t.nTopBand = nTop < nMaxBand ? nTop : nMaxBand;
            const int nLen = int(aacdec_bits_get32(b, bShort ? 4 : 6));
            const int nBottom = nTop - nLen > 0 ? nTop - nLen : 0;
            t.nBottomBand = nBottom < nMaxBand ? nBottom : nMaxBand;
            // The coefficient range comes from the band end table: the start is the end of the
            // band below nBottomBand, or 0 for band 0.
            t.nStart = t.nBottomBand > 0 ? pEnds[t.nBottomBand - 1] : 0;
            t.nEnd = t.nTopBand > 0 ? pEnds[t.nTopBand - 1] : 0;
            // Every transmitted coefficient is read; the filter keeps the first nMaxOrder.
            const int nCoded = int(aacdec_bits_get32(b, bShort ? 3 : 5));
            t.nOrder = nCoded < nMaxOrder ? nCoded : nMaxOrder;
            t.nDirection = 1;
            t.nQ = 0;
            if (nCoded) {
                t.nDirection = aacdec_bits_get1(b) ? -1 : 1;
                const int nCompress = int(aacdec_bits_get1(b));
                const int nBits = nCoefRes + 3 - nCompress;
                std::array<std::int32_t, 32> anIndex{};
                for (int i = 0; i < nCoded; ++i) {
                    const std::int32_t v = std::int32_t(aacdec_bits_get32(b, nBits));
                    // Each index is sign-extended from nBits bits, then offset by 8 at 4-bit
                    // resolution or by 4 otherwise. With 4 bits, a value of 12 gives -4 and index
                    // 4.
                    const std::int32_t nSigned = v >= (1 << (nBits - 1)) ? v - (1 << nBits) : v;
                    anIndex[std::size_t(i)] = nSigned + (nCoefRes ? 8 : 4);
                }
                // An empty range, or coefficients that would not fit the 64-entry LPC store, leave
                // the filter at order 0 after its bits are read.
                if (t.nStart != t.nEnd && nLpc + t.nOrder <= 64) {
                    t.nQ = aacdec_tns_decode_coefs(t.nOrder, nCoefRes, anIndex.data(), side.anLpc.data() + nLpc);
                    nLpc += t.nOrder;
                } else {
                    t.nOrder = 0;
                }
            }
            nTop = nBottom;
        }
    }
}

void aacdec_read_dse(AacdecCore& d, AacdecBits& b)
{
    // Skips the instance tag. The 8-bit byte count adds a second byte when it is 255, and the
    // bytes overwrite the start of anScratch.
    aacdec_bits_skip(b, 4);
    const std::uint32_t bAlign = aacdec_bits_get1(b);
    std::uint32_t nCount = aacdec_bits_get32(b, 8);
    if (nCount == 255)
        nCount += aacdec_bits_get32(b, 8);
    if (bAlign)
        aacdec_bits_byte_align(b);
    auto* pBytes = reinterpret_cast<std::uint8_t*>(d.anScratch.data());
    for (std::uint32_t i = 0; i < nCount; ++i)
        pBytes[i] = std::uint8_t(aacdec_bits_get32(b, 8));
}

void aacdec_read_fill(SbrPayload& p, AacdecBits& b)
{
    std::uint32_t nCount = aacdec_bits_get32(b, 4);
    // A count of 15 adds an 8-bit escape minus 1: escape 10 gives 24 bytes.
    if (nCount == 15)
        nCount += aacdec_bits_get32(b, 8) - 1;
    const std::uint32_t nAfterCount = b.nPos;
    const std::uint32_t nType = aacdec_bits_peek(b, 4);
    // Only the first payload of type 13 or 14 in a frame is kept. Its type nibble is part of the
    // first counted byte, so that byte keeps only 4 bits.
    if ((nType == 13 || nType == 14) && nCount > 0 && p.nPayloads == 0) {
        aacdec_bits_skip(b, 4);
        p.nExtType = std::int32_t(nType);
        p.nBytes = std::int32_t(nCount);
        p.aBytes[0] = std::uint8_t(aacdec_bits_get32(b, 4));
        for (std::uint32_t i = 1; i < nCount; ++i)
            p.aBytes[i] = std::uint8_t(aacdec_bits_get32(b, 8));
        ++p.nPayloads;
    }
    // The position always moves to the end of the counted bytes, whatever was read.
    b.nPos = nAfterCount + 8u * nCount;
}

std::int32_t aacdec_read_pulse(AacdecPulse& p, AacdecBits& b)
{
    // There are 1 to 4 pulses, each with a 5-bit offset and a 4-bit amplitude.
    p.nCount = std::int32_t(aacdec_bits_get32(b, 2)) + 1;
    p.nStartSfb = std::int32_t(aacdec_bits_get32(b, 6));
    for (int i = 0; i < p.nCount; ++i) {
        p.anOffset[std::size_t(i)] = std::int32_t(aacdec_bits_get32(b, 5));
        p.anAmp[std::size_t(i)] = std::int32_t(aacdec_bits_get32(b, 4));
    }
    return 0;
}

// Reads, in order: the global gain, ics_info unless it is shared, the band layout, the sections,
// the scale factors, the pulse data (failing for short windows), TNS, gain control (always
// failing) and the spectrum. A nonzero return fails the frame.
std::int32_t aacdec_read_ics(AacdecCore& d, AacdecBits& b, bool bCommon, int ch)
{
    AacdecChannel& c = d.asChannel[std::size_t(ch)];
    AacdecSideInfo& side = aacdec_side(d, ch);
    const int nGlobalGain = int(aacdec_bits_get32(b, 8));
    if (!bCommon) {
        const std::int32_t r = aacdec_read_ics_info(d, b, false, ch);
        if (r)
            return r;
    }
    AacdecFrameInfo& fi = aacdec_frame_info(d, c.nWindowSequence);
    const int nGroups = fi.bLong ? 1 : group_count(side, 8);
    if (!fi.bLong)
        aacdec_short_band_offsets(d, fi, side);
    const int nBands = fi.anWinBands[0];
    int nSections = 0;
    // Bands that no section reaches keep codebook 0, and at most 128 bands are filled.
    d.anBandCodebook.fill(0);
    if (side.nMaxSfb > 0) {
        nSections = aacdec_read_sections(d, b, fi, nGroups, side.nMaxSfb);
        if (nSections == 0)
            return 1;
        int k = 0;
        for (int i = 0; i < nSections; ++i) {
            const int nEnd = d.anSection[std::size_t(i)][1];
            for (; k < nEnd && k < 128; ++k)
                d.anBandCodebook[std::size_t(k)] = d.anSection[std::size_t(i)][0];
        }
    }
    (void)nBands;
    side.anCodebook = d.anBandCodebook;
    const std::int32_t r = aacdec_read_scalefactors(d, b, fi, nGroups, nGlobalGain, side);
    if (r)
        return r;
    d.sPulse.bPresent = std::int32_t(aacdec_bits_get1(b));
    if (d.sPulse.bPresent) {
        if (!fi.bLong)
            return 1;
        aacdec_read_pulse(d.sPulse, b);
    }
    side.bTnsPresent = 0;
    side.anFilters.fill(0);
    if (aacdec_bits_get1(b))
        aacdec_read_tns(d, b, c.nWindowSequence, fi, side);
    if (aacdec_bits_get1(b))        // gain_control_data_present
        return 1;
    return aacdec_read_spectrum(d, b, ch, nSections);
}

std::int32_t aacdec_read_channel_element(int nId, AacdecBits& b, AacdecCore& d)
{
    aacdec_bits_skip(b, 4);         // element_instance_tag: tags are not compared
    // Only kind 1, a channel pair, carries the common-window bit.
    const bool bCommon = nId == 1 && aacdec_bits_get1(b);
    // An element of another kind than expected fails the frame, unless channels are implicit; then
    // the kind and channel count are taken from it.
    if (nId != d.sConfig.nExpectedKind) {
        if (!d.sConfig.bImplicitChannels)
            return 1;
        d.sConfig.nExpectedKind = nId;
        d.sConfig.nChannels = nId + 1;
    }
    d.nMsMaskPresent = 0;
    if (bCommon) {
        const std::int32_t r = aacdec_read_ics_info(d, b, true, 0);
        if (r)
            return r;
        AacdecChannel& c0 = d.asChannel[0];
        AacdecChannel& c1 = d.asChannel[1];
        AacdecSideInfo& s0 = aacdec_side(d, 0);
        AacdecSideInfo& s1 = aacdec_side(d, 1);
        // The second channel takes the first channel's window sequence, shape, grouping and
        // max_sfb.
        c1.nWindowSequence = c0.nWindowSequence;
        c1.nShape = c0.nShape;
        s1.anGroupEnd = s0.anGroupEnd;
        s1.nMaxSfb = s0.nMaxSfb;
        const AacdecFrameInfo& fi = aacdec_frame_info(d, c0.nWindowSequence);
        d.nMsMaskPresent = aacdec_read_ms_mask(d, b, s0, fi.nWindows, fi.anWinBands[0]);
        if (d.nMsMaskPresent == 3)
            return 1;
    }
    for (int ch = 0; ch <= nId; ++ch) {
        const std::int32_t r = aacdec_read_ics(d, b, bCommon, ch);
        if (r)
            return r;
    }
    return 0;
}

std::int32_t aacdec_read_raw_block(AacdecState& s, AacdecBits& b)
{
    AacdecCore& d = s.sCore;
    SbrPayload& p = d.sSbrPayload;
    for (;;) {
        // Fewer than 3 bits left before an element id gives an incomplete frame.
        if (b.nPos > b.nValidBits || b.nValidBits - b.nPos < 3)
            return AACDEC_INCOMPLETE_FRAME;
        const int nId = int(aacdec_bits_get32(b, 3));
        std::int32_t r = 0;
        switch (nId) {
        case 0:
        case 1:
            r = aacdec_read_channel_element(nId, b, d);
            // The SBR payload's kind is that of the last channel element read before the first
            // kept payload.
            if (p.nPayloads == 0)
                p.nKind = nId;
            ++p.nElements;
            break;
        case 2:
        case 3:
            // Kinds 2 and 3 stop the frame with -1.
            return -1;
        case 4:
            aacdec_read_dse(d, b);
            break;
        case 5:
            // A program config element is read only within the first two frames; in later frames
            // it makes the frame invalid.
            r = d.nFrameCount <= 1 ? aacdec_read_pce(d, b, d.sScratchProgram) : AACDEC_INVALID_FRAME;
            break;
        case 6:
            aacdec_read_fill(p, b);
            break;
        default:
            // Id 7 ends the block with 0.
            return 0;
        }
        if (r)
            return r;
    }
}
