// The decoder's four entry functions and the order of work in one frame.
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"

namespace {

AacdecBits reader_of(const AacdecExternal& ext, std::uint64_t& nStart, bool& bBeyond)
{
    AacdecBits b{};
    b.p = ext.pInput;
    b.nValidBytes = (ext.pInput && ext.nInputBytes > 0) ? std::uint32_t(ext.nInputBytes) : 0u;
    if (b.nValidBytes > 0x0FFFFFFFu)
        b.nValidBytes = 0x0FFFFFFFu;
    b.nValidBits = b.nValidBytes * 8u;
    bBeyond = ext.nInputUsed < 0 || ext.nInputBitsLeft < 0 || ext.nInputBitsLeft > 7;
    nStart = bBeyond ? 0 : std::uint64_t(ext.nInputUsed) * 8u + std::uint64_t(ext.nInputBitsLeft);
    if (nStart > b.nValidBits)
        bBeyond = true;
    b.nPos = bBeyond ? b.nValidBits : std::uint32_t(nStart);
    return b;
}

// The position goes back to the caller, never beyond the input.
void write_position(AacdecExternal& ext, AacdecCore& d, const AacdecBits& b)
{
    const std::uint32_t nPos = b.nPos > b.nValidBits ? b.nValidBits : b.nPos;
    ext.nInputUsed = std::int32_t(nPos >> 3);
    ext.nInputBitsLeft = std::int32_t(nPos & 7u);
    d.sReader.nPos = nPos;
    d.sReader.nValidBits = b.nValidBits;
    d.sReader.nValidBytes = b.nValidBytes;
}

}  // namespace

// Undoes an SBR stage that was only assumed from the sampling rate. It runs only while both the
// core flag and the caller's flag are 1, so a second call does nothing. Adding 3 to the program's
// sampling index reverses the minus 3 of assume_sbr: an index of 6 lowered to 3 goes back to 6.
// The output rate is then that core rate again.
void aacdec_drop_implicit_sbr(AacdecState& s, AacdecExternal& ext)
{
    AacdecCore& d = s.sCore;
    if (!(d.bSbrAllowed == 1 && ext.bSbrEnabled == 1))
        return;
    d.bSbrAllowed = 0;
    ext.bSbrEnabled = 0;
    // Both SBR blocks leave the status that assume_sbr gave them.
    s.sSbr.asBlock[0].nStatus = 0;
    s.sSbr.asBlock[1].nStatus = 0;
    d.sConfig.nUpsample = 1;
    d.sConfig.bPsPresent = 0;
    d.sConfig.bSbrPresent = 0;
    d.sProgram.nSamplingIndex += 3;
    ext.nUpsampleFactor = 1;
    const int nIndex = d.sProgram.nSamplingIndex;
    // An index outside the 12-entry rate table reports 0 Hz rather than reading past the table.
    ext.nSampleRate = nIndex >= 0 && nIndex <= 11 ? kAacdecSampleRates[std::size_t(nIndex)] : 0;
}

std::int32_t aacdec_get_mem_size() { return kAacdecStateBytes; }

// The whole state is zeroed before any default is set, so every field not named below starts at 0.
// Both SBR-enable flags are normalised to 0 or 1 here; aacdec_drop_implicit_sbr compares them with
// 1.
std::int32_t aacdec_init(AacdecExternal* pExt, AacdecState* pDec)
{
    if (!pExt || !pDec)
        return AACDEC_INVALID_FRAME;
    std::memset(static_cast<void*>(pDec), 0, sizeof(AacdecState));
    AacdecCore& d = pDec->sCore;
    // Each channel gets its own coefficient area and side-information area: areas 0 and 1 for the
    // left channel, 2 and 3 for the right.
    d.asChannel[0].nCoefArea = 0;
    d.asChannel[0].nSideArea = 1;
    d.asChannel[1].nCoefArea = 2;
    d.asChannel[1].nSideArea = 3;
    d.anFrameInfoOfSequence = {0, 0, 1, 0};
    // -1 means no program tag has been seen yet; aacdec_read_pce adopts the first tag it reads.
    d.nProgramTag = -1;
    d.nFrameLength = kAacdecFrame;
    d.sConfig.nSamplingIndex = 4;
    d.sConfig.nChannels = 1;
    d.sConfig.nObjectType = 2;
    d.sConfig.nExtObjectType = 2;
    d.sConfig.nUpsample = 1;
    d.sProgram.nSamplingIndex = 4;
    // The long and short band layouts are built for index 4 at once, so that frame information is
    // valid before any header has been read.
    aacdec_set_band_tables(d, 4);
    pDec->sSbr.bPsPending = 1;
    d.nHistoryHalf = kAacdecFrame;
    d.bSbrAllowed = pExt->bSbrEnabled ? 1 : 0;
    pExt->bSbrEnabled = d.bSbrAllowed;
    pExt->nBitRate = 0;
    pExt->nChannels = 0;
    pExt->nSampleRate = 0;
    pExt->nUpsampleFactor = 1;
    pExt->nInputUsed = 0;
    return AACDEC_OK;
}

// Reads the configuration at the caller's position. On success it counts one frame, so
// aacdec_decode_frame skips its ADIF probe, which runs only at frame count 0. The result is kept
// in nLastConfigResult, and the reader's position is written back on every path.
std::int32_t aacdec_config(AacdecExternal* pExt, AacdecState* pDec)
{
    if (!pExt || !pDec)
        return AACDEC_INVALID_FRAME;
    AacdecExternal& ext = *pExt;
    AacdecCore& d = pDec->sCore;
    std::uint64_t nStart;
    bool bBeyond;
    AacdecBits b = reader_of(ext, nStart, bBeyond);
    // With multichannel cleared, aacdec_read_asc refuses any channel configuration above 2.
    d.bMultichannel = 0;
    // An invalid start position gives AACDEC_INCOMPLETE_FRAME here, while aacdec_decode_frame
    // gives AACDEC_INVALID_FRAME for the same case.
    std::int32_t r = bBeyond ? AACDEC_INCOMPLETE_FRAME : aacdec_read_asc(*pDec, b);
    // A configuration that parsed but read beyond the input was cut short, so the caller must
    // supply more bytes.
    if (r == 0 && aacdec_bits_overrun(b))
        r = AACDEC_INCOMPLETE_FRAME;
    if (r == 0) {
        ++d.nFrameCount;
        const int nIndex = d.sProgram.nSamplingIndex;
        ext.nSampleRate = nIndex >= 0 && nIndex <= 11 ? kAacdecSampleRates[std::size_t(nIndex)] : 0;
        // Two channels are reported until the first decoded frame replaces this with the coded
        // count.
        ext.nChannels = 2;
        ext.bSbrEnabled = d.bSbrAllowed;
        ext.nFrameLength = kAacdecFrame;
        ext.nUpsampleFactor = d.sConfig.nUpsample;
    } else if (r != AACDEC_INCOMPLETE_FRAME) {
        // A failure that ran past the end of the input may only be truncation, so it is reported
        // as incomplete rather than invalid.
        r = aacdec_bits_overrun(b) ? AACDEC_INCOMPLETE_FRAME : AACDEC_INVALID_FRAME;
    }
    d.nLastConfigResult = r;
    write_position(ext, d, b);
    return r;
}

// The steps of one call run in this order: build the reader; probe for ADIF on the first call;
// skip a lone 3-bit marker; find the ADTS header; read the raw block; check its elements and
// payloads; start SBR; run the per-channel tools and the filterbank; run SBR; lay out the
// channels. It then reports stream values and the bit rate. Every path writes the bit position
// back into the caller's record.
std::int32_t aacdec_decode_frame(AacdecExternal* pExt, AacdecState* pDec)
{
    if (!pExt || !pDec)
        return AACDEC_INVALID_FRAME;
    AacdecExternal& ext = *pExt;
    AacdecState& s = *pDec;
    AacdecCore& d = s.sCore;
    std::uint64_t nStart;
    bool bBeyond;
    AacdecBits b = reader_of(ext, nStart, bBeyond);
    // The start position is kept for the bit rate computed at the end.
    const std::uint32_t nBegin = b.nPos;
    std::int32_t r = bBeyond ? AACDEC_INVALID_FRAME : AACDEC_OK;

    // On a call before any configuration or frame, the stream is probed for an ADIF header. A
    // return of -1 (no ADIF tag, nothing consumed) marks the stream as ADTS. Any other non-zero
    // return rejects the frame.
    if (r == 0 && d.nFrameCount == 0) {
        const std::int32_t nAdif = aacdec_read_adif_header(s, b, d.sScratchProgram);
        if (nAdif == -1)
            d.sAdts.bAdts = 1;
        else if (nAdif != 0)
            r = AACDEC_INVALID_FRAME;
    }
    // At frame count 1 in a non-ADTS stream, a block whose first 3 bits hold 7 is skipped up to
    // the next byte boundary. The call reports no output and counts a frame. At least 3 bits must
    // remain for the peek.
    if (r == 0 && d.nFrameCount == 1 && !d.sAdts.bAdts && b.nValidBits - b.nPos >= 3 && aacdec_bits_peek(b, 3) == 7) {
        aacdec_bits_skip(b, 3);
        aacdec_bits_byte_align(b);
        ++d.nFrameCount;
        write_position(ext, d, b);
        return AACDEC_NO_OUTPUT;
    }
    if (d.sAdts.bAdts) {
        // Further raw blocks of the same ADTS frame are read with no new header until nBlocksLeft
        // reaches 0.
        if (d.sAdts.nBlocksLeft > 0) {
            --d.sAdts.nBlocksLeft;
        } else {
            // The search locks onto the full fixed header after more than 3 good headers. A return
            // of 2 means the header or its frame is not wholly in the input; the position has
            // already been moved back to the header's start.
            const std::int32_t nFound = aacdec_find_adts_frame(s, b, d.nAdtsPattern, d.nAdtsGoodHeaders, 3);
            if (nFound == 2) {
                write_position(ext, d, b);
                return AACDEC_INCOMPLETE_FRAME;
            }
            // No sync (-1) or a refused header (1) gives lost sync, and no raw block is read.
            if (nFound != 0)
                r = AACDEC_LOST_SYNC;
        }
    }

    SbrPayload& p = d.sSbrPayload;
    // Both counts are reset first, so the checks below see 0 payloads and 0 elements even when the
    // raw block is never read.
    p.nPayloads = 0;
    p.nElements = 0;
    if (r == 0) {
        r = aacdec_read_raw_block(s, b);
        aacdec_bits_byte_align(b);
    }
    // On the first frames of a stream whose extended type is 2, a block without SBR payloads takes
    // back an SBR stage that was only assumed from the rate. This step runs even when the block
    // failed.
    if (d.nFrameCount <= 1 && d.sConfig.nExtObjectType == 2 && p.nPayloads == 0)
        aacdec_drop_implicit_sbr(s, ext);
    // A block that decoded without error but held no channel element consumes input and counts a
    // frame, yet writes no PCM.
    if (p.nElements == 0 && r == 0) {
        ++d.nFrameCount;
        write_position(ext, d, b);
        return AACDEC_NO_OUTPUT;
    }
    bool bSbrFrame = false;
    if (r == 0) {
        // A block without a payload while SBR is in force is decoded with the last frame's
        // SBR data (below), not dropped.
        if (ext.bSbrEnabled) {
            // Either no payload, so the last frame's SBR data is reused, or exactly one per
            // element; any other count is refused.
            if (p.nPayloads != 0 && p.nPayloads != p.nElements)
                r = AACDEC_INVALID_FRAME;
        } else {
            p.nPayloads = 0;
        }
        if (!ext.pPcmOut)
            r = AACDEC_INVALID_FRAME;
        // A program configuration element after the channel element may have changed the
        // expected kind: the channels the tools would run on were not read in this block.
        if (p.nKind != d.sConfig.nExpectedKind)
            r = AACDEC_INVALID_FRAME;
    }
    SbrTables& t = sbr_tables(s.sSbrConfig);
    // The SBR path is taken when SBR is enabled and there are payloads, a doubled rate was
    // assumed, or the SBR stage has already started (nOutRate is non-zero).
    if (r == 0 && ext.bSbrEnabled && (p.nPayloads != 0 || d.sConfig.nUpsample == 2 || t.nOutRate != 0)) {
        // SBR can start only on the first frames. Starting it switches the history to the SBR
        // layout, with toggle 0 and the half set to kAacdecHistoryHalf, and clears every channel's
        // history.
        if (t.nOutRate == 0 && d.nFrameCount <= 1) {
            const int nIndex = d.sConfig.nSamplingIndex;
            const std::int32_t nCore = nIndex >= 0 && nIndex <= 11 ? kAacdecSampleRates[std::size_t(nIndex)] : 0;
            aacdec_sbr_start(nCore, s.sSbrConfig, s.sSbr, d.sConfig.bSameRate);
            d.nHistoryToggle = 0;
            d.nHistoryHalf = kAacdecHistoryHalf;
            for (auto& c : d.asChannel)
                c.anHistory.fill(0);
        }
        // Payloads of a stream whose SBR stage never started are left unread.
        bSbrFrame = t.nOutRate != 0;
        if (!bSbrFrame)
            p.nPayloads = 0;
    }

    if (r == 0) {
        // Expected kind 0 means one channel and 1 means a pair. PNS runs on the left channel
        // first, stereo processing and the right channel's tools follow, and LTP comes last.
        const int nChannels = d.sConfig.nExpectedKind + 1;
        aacdec_pns_channel(d, 0);
        if (nChannels == 2) {
            if (d.nMsMaskPresent)
                aacdec_ms_stereo(d);
            aacdec_right_channel_tools(d);
        }
        if (d.sConfig.nObjectType == 4)
            for (int ch = 0; ch < nChannels; ++ch)
                aacdec_ltp_channel(d, ch);
        for (int ch = 0; ch < nChannels; ++ch) {
            AacdecChannel& c = d.asChannel[std::size_t(ch)];
            AacdecSideInfo& side = aacdec_side(d, ch);
            // TNS runs on the coefficients before their exponents are aligned for the filterbank.
            if (side.bTnsPresent)
                aacdec_tns_apply(d, ch, aacdec_coefs(d, ch), side.anBandQ.data(), 0);
            const std::int32_t q = aacdec_align_exponents(d, ch);
            // In an SBR frame, the core output goes into the channel's history at the current half
            // with stride 1, and SBR forms the PCM later. Otherwise PCM is interleaved into
            // pPcmOut, and LTP streams copy this channel's samples into the history for the
            // predictor.
            if (bSbrFrame) {
                aacdec_filterbank_sbr(d, ch, q, c.anHistory.data() + d.nHistoryToggle + kAacdecSbrHistory);
            } else {
                aacdec_filterbank_pcm(d, ch, q, ext.pPcmOut);
                if (d.sConfig.nObjectType == 4)
                    for (int i = 0; i < kAacdecFrame; ++i)
                        c.anHistory[std::size_t(d.nHistoryToggle + i)] = ext.pPcmOut[2 * i + ch];
            }
            // The shape is kept because the next frame's rising window half uses it.
            c.nPrevShape = c.nShape;
        }

        int nOut = kAacdecFrame;
        if (bSbrFrame) {
            const SbrChannel& c0 = sbr_channel(s.sSbr, 0);
            // The SBR header's ratio sets the output length: a ratio of 2 gives 2048 sample pairs.
            d.sConfig.nUpsample = c0.sHeader.nRatio;
            nOut = kAacdecFrame * c0.sHeader.nRatio;
            aacdec_sbr_decode(s.sSbr, p, s.sSbrConfig, s, nChannels, ext.pPcmOut);
        }

        const bool bPs = nChannels == 1 && d.sConfig.bPsPresent;
        const bool bMono = nChannels == 1 && !bPs;
        const bool bUpper = d.sConfig.nUpsample == 2 && bSbrFrame;
        if (bPs) {
            // Until parametric stereo produces the right channel, it repeats the left one.
            const int nPairs = !bSbrFrame ? kAacdecFrame : (s.sSbr.asBlock[0].nStatus == 2 && ps_params(s.sPs).bInitialised ? 0 : nOut);
            for (int i = 0; i < nPairs; ++i)
                ext.pPcmOut[2 * i + 1] = ext.pPcmOut[2 * i];
        } else if (bMono && ext.nWantChannels == 2) {
            for (int i = 0; i < nOut; ++i)
                ext.pPcmOut[2 * i + 1] = ext.pPcmOut[2 * i];
        } else if (bMono) {
            // Packing in place works in ascending order because sample i comes from slot 2i, which
            // is at or after i and so not yet overwritten. Slot 0 is already in place.
            for (int i = 1; i < kAacdecFrame; ++i)
                ext.pPcmOut[i] = ext.pPcmOut[2 * i];
            if (bUpper && ext.pPcmOutUpper) {
                // The second half comes from sample pair 1024 on and is packed at pPcmOutUpper.
                std::int16_t* pHigh = ext.pPcmOut + 2 * kAacdecFrame;
                for (int i = 0; i < kAacdecFrame; ++i)
                    ext.pPcmOutUpper[i] = pHigh[2 * i];
            }
        }
        // Starting from 0, the XOR alternates the history offset between 0 and the current half
        // size, kAacdecHistoryHalf for SBR or 1024 otherwise.
        d.nHistoryToggle ^= bSbrFrame ? kAacdecHistoryHalf : kAacdecFrame;

        // Stream values are reported on the first frames only. At a doubled rate the reported
        // sample rate is twice the core table rate.
        if (d.nFrameCount <= 1) {
            const int nIndex = d.sConfig.nSamplingIndex;
            const std::int32_t nRate = nIndex >= 0 && nIndex <= 11 ? kAacdecSampleRates[std::size_t(nIndex)] : 0;
            ext.nSampleRate = d.sConfig.nUpsample == 2 ? 2 * nRate : nRate;
            if (d.sConfig.nUpsample == 2)
                ext.nUpsampleFactor = 2;
            d.sConfig.bImplicitChannels = 0;
            ext.nExtObjectType = d.sConfig.nExtObjectType;
            ext.nObjectType = d.sConfig.nObjectType;
            ext.nChannels = d.sConfig.nChannels;
            ext.nFrameLength = kAacdecFrame;
        }
        ++d.nFrameCount;
        // The bit rate is the bits read in this frame times the rate over 1024 samples. For
        // example, 3000 bits at 44100 Hz give 132300000 >> 10 = 129199 bit/s. With upsampling 2
        // the shift halves the doubled rate back to the core rate. The result is capped at the
        // int32 maximum.
        const std::uint64_t nBits = std::uint64_t(std::min(b.nPos, b.nValidBits) - nBegin);
        const std::uint64_t nRate = (std::uint64_t(std::uint32_t(ext.nSampleRate)) * nBits) >> 10;
        ext.nBitRate = std::int32_t(std::min<std::uint64_t>(nRate >> (d.sConfig.nUpsample - 1), 0x7fffffffu));
        write_position(ext, d, b);
        return AACDEC_OK;
    }

    // After a failure in ADTS, the remaining blocks are dropped and lost sync is reported, so the
    // next call searches for a new header. Otherwise an overrun becomes incomplete, and any other
    // code passes through unchanged.
    if (d.sAdts.bAdts) {
        d.sAdts.nBlocksLeft = 0;
        r = AACDEC_LOST_SYNC;
    } else if (aacdec_bits_overrun(b)) {
        r = AACDEC_INCOMPLETE_FRAME;
    }
    write_position(ext, d, b);
    return r;
}
