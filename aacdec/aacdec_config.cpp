// Stream configuration: sync search, ADIF and ADTS headers, AudioSpecificConfig with
// GASpecificConfig, program configuration elements and the band layout of a sampling rate.
#include "aacdec_int.h"
#include "aacdec_tables.h"

namespace {

constexpr std::uint32_t kAdif = 0x41444946u;   // "ADIF"

// Marks SBR as implied by a high core rate: upsampling 2, and a program sampling index lowered by
// 3. The callers shown pass status 0 from an AudioSpecificConfig, 1 from ADIF and 2 from ADTS.
// aacdec_drop_implicit_sbr reverses these changes.
void assume_sbr(AacdecState& s, int nStatus)
{
    AacdecCore& d = s.sCore;
    d.sConfig.nUpsample = 2;
    d.sConfig.bSbrPresent = 1;
    d.sProgram.nSamplingIndex -= 3;
    s.sSbr.asBlock[0].nStatus = nStatus;
    s.sSbr.asBlock[1].nStatus = nStatus;
}

// For escape index 15 the explicit 24-bit rate is skipped, not used.
void skip_rate_escape(AacdecBits& b, std::uint32_t nIndex)
{
    if (nIndex == 15)
        aacdec_bits_skip(b, 24);
}

}  // namespace

// Reads an n-bit window, then shifts in one bit at a time until the masked window equals nPattern.
// On success nPattern receives the n-bit window and the reader sits just after it. With fewer than
// n bits left, nPattern becomes 0. When the input runs out mid-search, nPattern keeps its value.
bool aacdec_bits_find_sync(std::uint32_t& nPattern, AacdecBits& b, int n, std::uint32_t nMask)
{
    if (b.nPos > b.nValidBits || b.nValidBits - b.nPos < std::uint32_t(n)) {
        nPattern = 0;
        return false;
    }
    std::uint32_t v = aacdec_bits_get32(b, n);
    while ((v & nMask) != nPattern) {
        if (b.nPos >= b.nValidBits)
            return false;
        v = (v << 1) | aacdec_bits_get1(b);
    }
    // n of 32 is handled on its own because 1u << 32 is undefined.
    nPattern = n >= 32 ? v : (v & ((1u << n) - 1u));
    return true;
}

// Rejects an index outside 0..11 with -1 and changes nothing. The long layout has one window of
// 1024 coefficients and 5-bit section lengths. The short layout has eight ungrouped windows of 128
// with 3-bit section lengths. Short band ends are offset by 128 per window, so a band ending at 4
// ends at 260 in window 2.
std::int32_t aacdec_set_band_tables(AacdecCore& d, int nIndex)
{
    if (nIndex < 0 || nIndex > 11)
        return -1;
    const auto idx = std::size_t(nIndex);
    const int nLong = kAacdecLongBands[idx];
    const int nShort = kAacdecShortBands[idx];
    const std::int16_t* pLong = kAacdecLongBandEnds[idx];
    const std::int16_t* pShort = kAacdecShortBandEnds[idx];

    AacdecFrameInfo& fl = d.asFrameInfo[0];
    fl = AacdecFrameInfo{};
    fl.bLong = 1;
    fl.nWindows = 1;
    fl.nFrameCoefs = kAacdecFrame;
    fl.nSectionBits = 5;
    fl.nBandTable = nIndex;
    fl.nGroups = 1;
    fl.anGroupLen[0] = 1;
    fl.anWinCoefs[0] = kAacdecFrame;
    fl.anWinBands[0] = nLong;
    fl.nTotalBands = nLong;
    for (int k = 0; k < nLong; ++k)
        fl.anBandEnds[std::size_t(k)] = pLong[k];

    AacdecFrameInfo& fs = d.asFrameInfo[1];
    fs = AacdecFrameInfo{};
    fs.bLong = 0;
    fs.nWindows = 8;
    fs.nFrameCoefs = kAacdecFrame;
    fs.nSectionBits = 3;
    fs.nBandTable = nIndex;
    fs.nGroups = 8;
    fs.nTotalBands = 8 * nShort;
    for (int w = 0; w < 8; ++w) {
        fs.anGroupLen[std::size_t(w)] = 1;
        fs.anWinCoefs[std::size_t(w)] = 128;
        fs.anWinBands[std::size_t(w)] = nShort;
        for (int k = 0; k < nShort; ++k)
            fs.anBandEnds[std::size_t(w * nShort + k)] = std::int16_t(pShort[k] + 128 * w);
    }
    // The 16 entries hold the widths of the short bands, and entries past nShort are 0. Ends of 4
    // and 8 give widths 4 and 4.
    for (int k = 0; k < 16; ++k)
        d.anShortWidths[std::size_t(k)] = std::int16_t(k < nShort ? pShort[k] - (k ? pShort[k - 1] : 0) : 0);
    return 0;
}

// Band tables are rebuilt only when the index changes; a rejected index returns 1 and keeps the
// old one. nPair 0 or 1 gives 1 or 2 channels and the same expected element kind. bPair is set
// here but never cleared.
std::int32_t aacdec_set_channel_config(AacdecCore& d, int nObjectType, int nIndex, int nFrontTag, int nPair)
{
    AacdecStreamConfig& c = d.sConfig;
    c.nObjectType = nObjectType;
    if (nIndex != c.nSamplingIndex) {
        if (aacdec_set_band_tables(d, nIndex) != 0)
            return 1;
        c.nSamplingIndex = nIndex;
    }
    c.nFrontTag = nFrontTag;
    c.nChannels = nPair + 1;
    c.nExpectedKind = nPair;
    if (nPair == 1)
        c.bPair = 1;
    return 0;
}

// Each entry holds an optional 1-bit flag (0 when absent) followed by a 4-bit tag.
void aacdec_read_element_list(AacdecElementList& list, AacdecBits& b, bool bWithFlag)
{
    for (int i = 0; i < list.nCount; ++i) {
        list.abFlag[std::size_t(i)] = bWithFlag ? std::int32_t(aacdec_bits_get1(b)) : 0;
        list.anTag[std::size_t(i)] = std::int32_t(aacdec_bits_get32(b, 4));
    }
}

// Reads a whole program configuration. An element with a different tag is still read, so the
// position moves past it, but it returns 0 without effect. A matching tag configures the channels
// from the first front element: object type profile + 1, its tag, and its flag as the pair choice.
std::int32_t aacdec_read_pce(AacdecCore& d, AacdecBits& b, AacdecProgramConfig& pce)
{
    const std::int32_t nTag = std::int32_t(aacdec_bits_get32(b, 4));
    pce.nProfile = std::int32_t(aacdec_bits_get32(b, 2));
    pce.nSamplingIndex = std::int32_t(aacdec_bits_get32(b, 4));
    if (pce.nSamplingIndex != d.sConfig.nSamplingIndex && !d.bAnyRate) {
        // A rate mismatch moves the reader back over the 10 bits of tag, profile and index (4 + 2
        // + 4) and returns 1.
        b.nPos -= 10;
        return 1;
    }
    pce.sFront.nCount = std::int32_t(aacdec_bits_get32(b, 4));
    pce.sSide.nCount = std::int32_t(aacdec_bits_get32(b, 4));
    pce.sBack.nCount = std::int32_t(aacdec_bits_get32(b, 4));
    pce.sLfe.nCount = std::int32_t(aacdec_bits_get32(b, 2));
    pce.sAssoc.nCount = std::int32_t(aacdec_bits_get32(b, 3));
    pce.sCoupling.nCount = std::int32_t(aacdec_bits_get32(b, 4));
    pce.bMonoMixdown = std::int32_t(aacdec_bits_get1(b));
    pce.nMonoElement = pce.bMonoMixdown ? std::int32_t(aacdec_bits_get32(b, 4)) : 0;
    pce.bStereoMixdown = std::int32_t(aacdec_bits_get1(b));
    pce.nStereoElement = pce.bStereoMixdown ? std::int32_t(aacdec_bits_get32(b, 4)) : 0;
    pce.bMatrixMixdown = std::int32_t(aacdec_bits_get1(b));
    pce.nMatrixIndex = 0;
    pce.bPseudoSurround = 0;
    if (pce.bMatrixMixdown) {
        pce.nMatrixIndex = std::int32_t(aacdec_bits_get32(b, 2));
        pce.bPseudoSurround = std::int32_t(aacdec_bits_get1(b));
    }
    aacdec_read_element_list(pce.sFront, b, true);
    aacdec_read_element_list(pce.sSide, b, true);
    aacdec_read_element_list(pce.sBack, b, true);
    aacdec_read_element_list(pce.sLfe, b, false);
    aacdec_read_element_list(pce.sAssoc, b, false);
    aacdec_read_element_list(pce.sCoupling, b, true);
    aacdec_bits_byte_align(b);
    pce.nCommentBytes = std::int32_t(aacdec_bits_get32(b, 8));
    for (int i = pce.nCommentBytes; i >= 1; --i)
        pce.acComment[std::size_t(i)] = std::uint8_t(aacdec_bits_get32(b, 8));

    if (d.nProgramTag == -1)
        d.nProgramTag = nTag;
    if (nTag != d.nProgramTag)
        return 0;
    if (&pce != &d.sProgram)
        d.sProgram = pce;
    // A profile of 1 gives object type 2, for example.
    return aacdec_set_channel_config(d, pce.nProfile + 1, pce.nSamplingIndex, pce.sFront.anTag[0], pce.sFront.abFlag[0]);
}

// Returns -1 without consuming anything when the first 32 bits are not the ADIF tag. Otherwise it
// reads the header, then the PCE count plus one program elements, stopping at the first failure.
// bAnyRate is set only around each aacdec_read_pce call, so any sampling rate is accepted there.
std::int32_t aacdec_read_adif_header(AacdecState& s, AacdecBits& b, AacdecProgramConfig& pce)
{
    AacdecCore& d = s.sCore;
    if (aacdec_bits_peek(b, 32) != kAdif)
        return -1;
    aacdec_bits_skip(b, 32);
    // The 72 skipped bits are present only when this flag is 1.
    if (aacdec_bits_get1(b))
        aacdec_bits_skip(b, 72);
    aacdec_bits_skip(b, 2);
    const std::uint32_t nType = aacdec_bits_get1(b);
    d.nAdifBitRate = std::int32_t(aacdec_bits_get32(b, 23));
    const int nPce = int(aacdec_bits_get32(b, 4)) + 1;
    std::int32_t r = 0;
    for (int i = 0; i < nPce && r == 0; ++i) {
        // A bitstream type of 0 puts 20 more bits before every program element.
        if (nType == 0)
            aacdec_bits_skip(b, 20);
        d.bAnyRate = 1;
        r = aacdec_read_pce(d, b, pce);
        d.bAnyRate = 0;
        // An LC program above index 5 with SBR allowed takes on SBR with status 1.
        if (d.sProgram.nSamplingIndex > 5 && d.bSbrAllowed && d.sConfig.nObjectType == 2)
            assume_sbr(s, 1);
    }
    return r;
}

// Before locking, it looks for the 15-bit sync with bit 2 masked out, then reads 13 fixed bits and
// stores all 28 bits in nPattern. After more than nLockAfter good headers it looks for those same
// 28 bits, so the fixed fields are not parsed again. Returns: -1 no sync, 2 more input needed, 1
// header refused, 0 good.
std::int32_t aacdec_find_adts_frame(AacdecState& s, AacdecBits& b, std::int32_t& nPattern, std::int32_t& nGood, int nLockAfter)
{
    AacdecCore& d = s.sCore;
    const bool bLocked = nGood > nLockAfter;
    std::uint32_t v = bLocked ? std::uint32_t(nPattern) : 0x7ff8u;
    if (!aacdec_bits_find_sync(v, b, bLocked ? 28 : 15, bLocked ? 0x0FFFFFFFu : 0x7ffbu))
        return -1;
    // The header's first bit; its offset within a byte goes to the reader record.
    const std::uint32_t nStart = b.nPos - (bLocked ? 28u : 15u);
    std::int32_t nRefused = 0;
    d.sReader.nSyncOffset = std::int32_t(nStart & 7);
    // The header itself must be there before it is parsed.
    const std::uint32_t bNoCrc = bLocked ? (std::uint32_t(nPattern) >> 12) & 1u : aacdec_bits_peek(b, 1);
    if (b.nValidBits - nStart < (bNoCrc ? 56u : 72u)) {
        b.nPos = nStart;
        return 2;
    }
    if (!bLocked) {
        const std::uint32_t nFixed = aacdec_bits_get32(b, 13);
        // 15 sync bits shifted above the 13 fixed bits give the 28-bit pattern that the locked
        // search compares with mask 0x0FFFFFFF.
        nPattern = std::int32_t((v << 13) | nFixed);
        d.sAdts.bProtectionAbsent = std::int32_t((nFixed >> 12) & 1u);
        const int nProfile = int((nFixed >> 10) & 3u);
        const int nIndex = int((nFixed >> 6) & 15u);
        const int nChannelConfig = int((nFixed >> 2) & 7u);
        // Profile 3 is LTP in an MPEG-4 header (ID 0) and reserved in an MPEG-2 one.
        const bool bMpeg2 = (v & 4u) != 0;
        if ((nProfile == 3 && bMpeg2) || nChannelConfig > 2)
            nRefused = 1;
        // The program becomes one front element, marked as a pair for channel configuration 2.
        AacdecProgramConfig& p = d.sProgram;
        p.sFront.nCount = 1;
        p.sFront.anTag[0] = 0;
        p.sFront.abFlag[0] = nChannelConfig == 2 ? 1 : 0;
        p.sSide.nCount = p.sBack.nCount = p.sLfe.nCount = p.sAssoc.nCount = p.sCoupling.nCount = 0;
        p.bMonoMixdown = p.bStereoMixdown = p.bMatrixMixdown = 0;
        if (!nRefused) {
            p.nSamplingIndex = nIndex;
            if (aacdec_set_channel_config(d, nProfile + 1, nIndex, 0, p.sFront.abFlag[0]) != 0)
                nRefused = 1;
        }
        // A rate above index 5 with SBR allowed takes on SBR with status 2. This happens only on
        // unlocked headers.
        if (!nRefused && nIndex > 5 && d.bSbrAllowed)
            assume_sbr(s, 2);
    }
    aacdec_bits_skip(b, 2);
    // The 13-bit frame length is in bytes and includes the header.
    d.sAdts.nFrameBytes = std::int32_t(aacdec_bits_get32(b, 13));
    d.sAdts.nBufferFullness = std::int32_t(aacdec_bits_get32(b, 11));
    d.sAdts.nBlocksLeft = std::int32_t(aacdec_bits_get32(b, 2));
    // A locked header reuses bProtectionAbsent from the last unlocked one.
    if (d.sAdts.bProtectionAbsent == 0)
        d.sAdts.nCrc = std::int32_t(aacdec_bits_get32(b, 16));
    // A frame shorter than its own header cannot be; a frame longer than the input needs more.
    const std::uint32_t nHeaderBytes = d.sAdts.bProtectionAbsent ? 7u : 9u;
    // For example, a frame length of 5 with a 7-byte header is refused.
    if (!nRefused && std::uint32_t(d.sAdts.nFrameBytes) < nHeaderBytes)
        nRefused = 1;
    // The whole frame must lie in the input, and the sum is taken in 64 bits. A 400-byte frame
    // starting at bit 0 of a 300-byte input returns 2 and clears the remaining blocks.
    if (!nRefused && std::uint64_t(nStart) + 8u * std::uint64_t(d.sAdts.nFrameBytes) > b.nValidBits) {
        b.nPos = nStart;
        d.sAdts.nBlocksLeft = 0;
        return 2;
    }
    // Unlocked, a good header adds one and a refused one resets the count. Locked, only a refusal
    // resets it.
    if (!bLocked)
        nGood = nRefused ? 0 : nGood + 1;
    else if (nRefused)
        nGood = 0;
    return nRefused;
}

// The frame-length flag is ignored because every frame is 1024 samples. Dependence on a core coder
// is refused. Object types 6 and 20 are refused, and so are types 17 to 23 when the extension flag
// is set. A further set bit after the extension flag is refused as well. The channel setup happens
// before these checks.
std::int32_t aacdec_read_ga_config(AacdecState& s, AacdecBits& b, int nChannelConfig, int nObjectType)
{
    AacdecCore& d = s.sCore;
    aacdec_bits_skip(b, 1);                 // frameLengthFlag: every frame is 1024 samples
    if (aacdec_bits_get1(b))                // dependsOnCoreCoder
        return 1;
    const std::uint32_t bExtension = aacdec_bits_get1(b);
    // The flag is cleared again by aacdec_decode_frame on the first frames.
    d.sConfig.bImplicitChannels = 1;
    std::int32_t r = 0;
    if (nChannelConfig == 0) {
        // The program element is read into scratch space. If it is refused, the stream falls back
        // to one channel with front tag 0.
        if (aacdec_read_pce(d, b, d.sScratchProgram) != 0) {
            d.sConfig.nChannels = 1;
            d.sConfig.nFrontTag = 0;
            d.sConfig.nExpectedKind = 0;
            d.sProgram.sFront.nCount = 1;
            d.sProgram.sFront.abFlag[0] = 0;
            d.sProgram.sFront.anTag[0] = 0;
        }
    } else {
        d.sProgram.sFront.nCount = 1;
        d.sProgram.sFront.anTag[0] = 0;
        d.sProgram.sFront.abFlag[0] = nChannelConfig - 1;
        // Configuration 1 or 2 becomes pair flag 0 or 1.
        r = aacdec_set_channel_config(d, nObjectType, d.sProgram.nSamplingIndex, 0, nChannelConfig - 1);
    }
    if (nObjectType == 6 || nObjectType == 20)
        return 1;
    if (bExtension) {
        if (nObjectType >= 17 && nObjectType <= 23)
            return 1;
        if (aacdec_bits_get1(b))
            return 1;
    }
    return r;
}

// Reads the object type, the sampling index and the channel configuration. Explicit SBR types 5
// and 29 carry an extension rate, which is skipped, and then the core type. After the GA
// configuration, an optional 11-bit 0x2b7 extension may signal SBR and its output rate, followed
// by an optional 0x548 flag for parametric stereo. Without the extension, SBR is assumed only for
// LC at index above 5.
std::int32_t aacdec_read_asc(AacdecState& s, AacdecBits& b)
{
    AacdecCore& d = s.sCore;
    AacdecStreamConfig& c = d.sConfig;
    c.nUpsample = 1;
    int nObjectType = int(aacdec_bits_get32(b, 5));
    c.nExtObjectType = nObjectType;
    const std::uint32_t nIndex = aacdec_bits_get32(b, 4);
    skip_rate_escape(b, nIndex);
    // Indices above 11, the escape included, are refused after the escape's 24 bits have been
    // skipped.
    if (nIndex > 11)
        return 1;
    const int nChannelConfig = int(aacdec_bits_get32(b, 4));
    if (nChannelConfig > 2 && !d.bMultichannel)
        return 1;
    d.sProgram.nSamplingIndex = std::int32_t(nIndex);
    if (nObjectType == 5 || nObjectType == 29) {
        c.nExtObjectType = nObjectType;
        c.bPsPresent = nObjectType == 29 ? 1 : 0;
        c.bSbrPresent = 1;
        skip_rate_escape(b, aacdec_bits_get32(b, 4));
        nObjectType = int(aacdec_bits_get32(b, 5));
    }
    if (nObjectType != 2 && nObjectType != 4)
        return 1;
    const std::int32_t r = aacdec_read_ga_config(s, b, nChannelConfig, nObjectType);
    // A program element may have replaced the object type with profile + 1, so the type is checked
    // again.
    if (c.nObjectType != 2 && c.nObjectType != 4)
        return 1;
    if (r != 0)
        return r;
    if (aacdec_bits_peek(b, 11) == 0x2b7u) {
        aacdec_bits_skip(b, 11);
        if (aacdec_bits_get32(b, 5) != 5)
            return 0;
        c.bSbrPresent = std::int32_t(aacdec_bits_get1(b));
        if (!c.bSbrPresent)
            return 0;
        const std::uint32_t nExt = aacdec_bits_get32(b, 4);
        if (d.bSbrAllowed) {
            // The upsample factor is 2 only when the extension rate is exactly twice the core
            // rate. An extension index above 11 never counts as twice.
            const bool bHalf = nExt <= 11 && kAacdecSampleRates[std::size_t(c.nSamplingIndex)] * 2 == kAacdecSampleRates[nExt];
            c.nUpsample = bHalf ? 2 : 1;
            // Same rates set bSameRate, and at an index below 6 they also switch SBR off.
            if (std::int32_t(nExt) == c.nSamplingIndex) {
                c.bSameRate = 1;
                if (nExt < 6)
                    d.bSbrAllowed = 0;
            }
            // The program's index becomes the extension rate's index, which sets the output rate.
            d.sProgram.nSamplingIndex = std::int32_t(nExt);
        }
        skip_rate_escape(b, nExt);
        if (aacdec_bits_peek(b, 11) == 0x548u) {
            aacdec_bits_skip(b, 11);
            c.bPsPresent = std::int32_t(aacdec_bits_get1(b));
            c.nExtObjectType = c.bPsPresent ? 29 : 5;
        } else {
            c.nExtObjectType = 5;
        }
        return 0;
    }
    // SBR implied by the rate gets status 0 when it comes from a configuration.
    if (d.sProgram.nSamplingIndex > 5 && d.bSbrAllowed && nObjectType == 2)
        assume_sbr(s, 0);
    return 0;
}
