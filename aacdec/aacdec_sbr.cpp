// The SBR stage's frame driver: start, payload parse, the PS decision, envelope decoding, and
// per channel the analysis, HF generation and adjustment, and synthesis at the output rate.
#include "aacdec_sbr_int.h"

// A channel without a valid header passes all 32 analysed bands through (aacdec_sbr_channel);
// its frame bookkeeping starts afresh, and the shared tables stay as the other channel may use
// them. Returns the channel's output length.
std::int32_t aacdec_sbr_default_config(SbrChannel& c)
{
    // Only a value of 0 lets the first envelope of the next frame count as transient in
    // aacdec_sbr_hf_adjust, so -1 means no transient carries over from this frame.
    c.nPrevTransient = -1;
    c.anPrevInvf.fill(0);
    // The length follows the header's ratio: a ratio of 2 gives 2048 samples and a ratio of 1
    // gives 1024.
    return 1024 * c.sHeader.nRatio;
}

namespace {

// The channel's band counts must be those of the shared tables (a header of the other element
// kind may have changed them), and the grid it keeps must still fit them.
bool consistent(const SbrChannel& c, const SbrTables& t)
{
    // nKx is capped at 32 because at most 32 analysed low bands are copied into synthesis. nM is
    // capped because the high-band rows hold only kSbrHighCols columns.
    return c.nHigh == t.nHigh && c.nLow == t.nLow && c.nNq == t.nNq && t.nKx <= 32 && t.nM >= 1 && t.nM <= kSbrHighCols &&
           aacdec_sbr_grid_fits(c, c.sGrid);
}

}  // namespace

// One channel's frame. pIn: the 288 + 1024 core samples; pOut: its first output sample.
void aacdec_sbr_channel(SbrChannel& c, SbrTables& t, SbrWork& w, const std::int16_t* pIn, std::int16_t* pOut, bool bValid,
                        PsState* pPs, SbrChannel* pRight)
{
    // A ratio of 1 selects downsampled output: synthesis then takes 64 history values and writes
    // 32 samples per slot instead of 128 and 64.
    const int nRatio = c.sHeader.nRatio;
    const bool bDown = nRatio == 1;
    auto& low = c.uLow.sLow;
    // The first kSbrTailRows high rows are the rows the previous frame left behind it; the last
    // loop of this function stores them. The generator continues from them.
    for (int r = 0; r < kSbrTailRows; ++r) {
        w.anHighRe[std::size_t(r)] = c.anTailRe[std::size_t(r)];
        w.anHighIm[std::size_t(r)] = c.anTailIm[std::size_t(r)];
    }
    // The remaining rows are cleared so that rows HF generation leaves unwritten contribute
    // nothing.
    for (int r = kSbrTailRows; r < kSbrHighRows; ++r) {
        w.anHighRe[std::size_t(r)].fill(0);
        w.anHighIm[std::size_t(r)].fill(0);
    }
    // Without a valid header, all 32 bands are analysed and later passed through unchanged.
    const int nBands = bValid ? t.nKx : 32;
    const bool bLp = t.bLowPower != 0;
    // Each slot consumes 32 new input samples and fills low row 8 + k. Rows 0..7 still hold the
    // last eight rows of the previous frame.
    for (int k = 0; k < kSbrSlots; ++k) {
        if (bLp)
            aacdec_sbr_qmf_analysis_lp(pIn + 32 * k, low.anRe[std::size_t(8 + k)].data(), w.anFft.data(), nBands);
        else
            aacdec_sbr_qmf_analysis_hq(pIn + 32 * k, low.anRe[std::size_t(8 + k)].data(), low.anIm[std::size_t(8 + k)].data(), w.anFft.data(), nBands);
    }
    // An invalid frame zeroes the whole high buffer, so only the copied low bands reach synthesis.
    if (bValid) {
        aacdec_sbr_hf_generate(c, t, w);
        aacdec_sbr_hf_adjust(c, t, w);
    } else {
        for (int r = 0; r < kSbrHighRows; ++r) {
            w.anHighRe[std::size_t(r)].fill(0);
            w.anHighIm[std::size_t(r)].fill(0);
        }
    }
    // Parametric stereo needs a valid frame together with both the PS state and the channel that
    // receives the right output.
    const bool bPs = bValid && pPs && pRight;
    if (bPs)
        aacdec_ps_frame_params(*pPs);
    const int kx = bValid ? t.nKx : 32;
    const int nUpper = bValid ? t.nUpper : 32 * nRatio;
    // Slots before the first envelope border still belong to the previous frame's grid. With
    // anBorder[0] = 2, slots 0..3 use nPrevKx and nPrevUpper.
    const int nFirst = bValid ? 2 * c.sGrid.anBorder[0] : 0;
    const int nNew = bDown ? 64 : 128;
    const int nHist = bDown ? 640 : kSbrSynthHistory;
    const int nOutSlot = bDown ? 32 : 64;
    for (int k = 0; k < kSbrSlots; ++k) {
        const bool bTail = k < nFirst;
        // At most 32 low bands are taken from analysis. Every band from nLimit up is taken from
        // the high buffer or set to zero.
        const int nLimit = std::min(bTail ? c.nPrevKx : kx, 32);
        const int nBase = bTail ? c.nPrevKx : kx;
        // Real subbands: the sinusoids' leak reaches one band above the upper band.
        const int nTop = std::min((bTail ? c.nPrevUpper : nUpper) + (bLp && bValid ? 1 : 0), 64);
        // Synthesis reads low row k + 2 while analysis writes row 8 + k, so the low bands lag by
        // six slots and line up with the high rows.
        const auto& lr = low.anRe[std::size_t(k + 2)];
        const auto& li = low.anIm[std::size_t(k + 2)];
        for (int b = 0; b < nLimit; ++b) {
            w.anInRe[std::size_t(b)] = lr[std::size_t(b)];
            w.anInIm[std::size_t(b)] = li[std::size_t(b)];
        }
        for (int b = nLimit; b < 64; ++b) {
            // A band reads high column b - nBase only below nTop and inside the buffer. With nBase
            // = 20, band 25 reads column 5, and bands at or above nTop are zero.
            const bool bHigh = b < nTop && b - nBase >= 0 && b - nBase < kSbrHighCols;
            w.anInRe[std::size_t(b)] = bHigh ? w.anHighRe[std::size_t(k)][std::size_t(b - nBase)] : 0;
            w.anInIm[std::size_t(b)] = bHigh ? w.anHighIm[std::size_t(k)][std::size_t(b - nBase)] : 0;
        }
        // History is filled backwards from the end of the block as nSynthAt counts up. After
        // kSbrSynthBlock slots, the first nHist values are moved to sit after the block, and
        // writing starts again at its end.
        const int nAt = (kSbrSynthBlock - 1 - c.nSynthAt) * nNew;
        // The right channel is derived from this slot's bands and goes through complex synthesis
        // into the odd output samples (pOut + 1). Its synthesis history advances the same way as
        // the left one's.
        if (bPs) {
            aacdec_ps_slot(*pPs, ps_buffers_of(*pRight), w, c, k, nUpper);
            const int nRightAt = (kSbrSynthBlock - 1 - pRight->nSynthAt) * nNew;
            aacdec_sbr_qmf_synthesis_hq(w.anRightRe.data(), w.anRightIm.data(), pOut + 1 + 2 * nOutSlot * k, pRight->anSynth.data() + nRightAt, w.anFft.data(), bDown);
            if (++pRight->nSynthAt == kSbrSynthBlock) {
                std::memmove(pRight->anSynth.data() + kSbrSynthBlock * nNew, pRight->anSynth.data(), std::size_t(nHist) * sizeof(std::int32_t));
                pRight->nSynthAt = 0;
            }
        }
        // Output is interleaved with stride 2, so each slot advances the pointer by 2 * nOutSlot.
        // Real subbands use the LP bank, complex ones the HQ bank.
        if (bLp)
            aacdec_sbr_qmf_synthesis_lp(w.anInRe.data(), pOut + 2 * nOutSlot * k, c.anSynth.data() + nAt, w.anFft.data(), bDown);
        else
            aacdec_sbr_qmf_synthesis_hq(w.anInRe.data(), w.anInIm.data(), pOut + 2 * nOutSlot * k, c.anSynth.data() + nAt, w.anFft.data(), bDown);
        if (++c.nSynthAt == kSbrSynthBlock) {
            std::memmove(c.anSynth.data() + kSbrSynthBlock * nNew, c.anSynth.data(), std::size_t(nHist) * sizeof(std::int32_t));
            c.nSynthAt = 0;
        }
    }
    // The last eight analysed rows become rows 0..7 of the next frame.
    for (int r = 0; r < 8; ++r) {
        low.anRe[std::size_t(r)] = low.anRe[std::size_t(32 + r)];
        low.anIm[std::size_t(r)] = low.anIm[std::size_t(32 + r)];
    }
    // High rows from 32 onward are kept as the next frame's leading tail.
    for (int r = 0; r < kSbrTailRows; ++r) {
        c.anTailRe[std::size_t(r)] = w.anHighRe[std::size_t(32 + r)];
        c.anTailIm[std::size_t(r)] = w.anHighIm[std::size_t(32 + r)];
    }
    // Storing kx and nUpper lets the next frame's leading slots (before its first border) be
    // composed with this frame's band split.
    c.bReset = 0;
    c.nPrevKx = kx;
    c.nPrevUpper = nUpper;
}

// SbrWork overlays the core's coefficient area and the scratch area that directly follows it, as
// the asserts check. Their contents do not survive an SBR frame.
SbrWork& aacdec_sbr_work(AacdecCore& d)
{
    static_assert(offsetof(AacdecCore, anScratch) == offsetof(AacdecCore, anArea) + sizeof(AacdecCore::anArea),
                  "the coefficient and scratch areas are one block");
    static_assert(sizeof(SbrWork) <= sizeof(AacdecCore::anArea) + sizeof(AacdecCore::anScratch));
    return *reinterpret_cast<SbrWork*>(d.anArea.data());
}

std::int32_t aacdec_sbr_start(std::int32_t nCoreRate, SbrConfig& cfg, SbrDecoder& sbr, std::int32_t bSameRate)
{
    // The ratio is 2 only for core rates up to 24000 without same-rate output. For example, 22050
    // gives 2 and 48000 gives 1.
    const int nRatio = (nCoreRate <= 24000 && !bSameRate) ? 2 : 1;
    SbrTables& t = sbr_tables(cfg);
    // All shared tables are cleared here. Band tables exist again only after a header has been
    // parsed.
    std::memset(static_cast<void*>(&t), 0, sizeof(SbrTables));
    t.nOutRate = 2 * nCoreRate;
    t.nFs = 2 * nCoreRate;
    t.nRateIndex = aacdec_sbr_rate_index(t.nFs);
    for (int ch = 0; ch < 2; ++ch) {
        SbrChannelBlock& blk = sbr.asBlock[std::size_t(ch)];
        std::memset(static_cast<void*>(blk.aChannel.data()), 0, blk.aChannel.size());
        SbrChannel& c = sbr_channel(sbr, ch);
        // The default header stores nRatio; aacdec_sbr_channel and aacdec_sbr_default_config read
        // the ratio back from it.
        c.sHeader = {1, 5, 0, 0, 2, 1, 2, 2, 2, 1, 1, nRatio, 0};
        blk.nOutLength = 1024 * nRatio;
        // Status 1 marks a channel without a usable header; aacdec_sbr_decode treats only status 2
        // as valid.
        blk.nStatus = 1;
        c.bReset = 1;
        // bRefill makes the first smoothed envelope fill the whole gain ring with its own values.
        c.bRefill = 1;
        // These match the pass-through values aacdec_sbr_channel uses without a header, so the
        // first frame's leading slots use the 32-band split.
        c.nPrevKx = 32;
        c.nPrevUpper = 32 * nRatio;
        aacdec_sbr_default_config(c);
    }
    return 1024 * nRatio;
}

std::int32_t aacdec_sbr_decode(SbrDecoder& sbr, SbrPayload& p, SbrConfig& cfg, AacdecState& s, int nChannels, std::int16_t* pOut)
{
    AacdecCore& d = s.sCore;
    SbrTables& t = sbr_tables(cfg);
    PsState& ps = s.sPs;
    SbrChannel& c0 = sbr_channel(sbr, 0);
    SbrChannel& c1 = sbr_channel(sbr, 1);
    bool bParsed = false;
    // Payload work happens only when the frame carries SBR data. A failed parse drops both
    // channels back to pass-through.
    if (p.nPayloads) {
        if (aacdec_sbr_parse(sbr, cfg, p, ps) != SBR_OK) {
            sbr.asBlock[0].nStatus = 1;
            sbr.asBlock[1].nStatus = 1;
        } else {
            bParsed = true;
        }
        AacdecStreamConfig& sc = d.sConfig;
        // The PS decision is made once, after the first good parse with a valid header while
        // bPsPending is set. PS is chosen only for mono streams that signalled it or already have
        // type 29.
        if (bParsed && sbr.asBlock[0].nStatus == 2 && sbr.bPsPending) {
            sbr.bPsPending = 0;
            const bool bPs = ps_params(ps).bSeen || sc.nExtObjectType == 29;
            if (bPs && nChannels == 1) {
                sc.bPsPresent = 1;
                sc.nExtObjectType = 29;
                aacdec_ps_init(sbr, ps);
            } else {
                sc.nExtObjectType = 5;
            }
        } else if (sc.nExtObjectType == 2) {
            sc.nExtObjectType = 5;
        }
        // Two channels run on real subbands; mono and parametric stereo keep complex ones.
        t.bLowPower = nChannels == 2 && !sc.bPsPresent ? 1 : 0;
    }
    // A channel whose band counts no longer match the shared tables loses its valid status for
    // this frame.
    for (int ch = 0; ch < 2; ++ch)
        if (sbr.asBlock[std::size_t(ch)].nStatus == 2 && !consistent(sbr_channel(sbr, ch), t))
            sbr.asBlock[std::size_t(ch)].nStatus = 1;
    const bool bValid0 = sbr.asBlock[0].nStatus == 2;
    const bool bValid1 = nChannels == 2 && sbr.asBlock[1].nStatus == 2;
    // Envelopes are decoded only on frames that parsed. The stored deltas are turned into absolute
    // values in place, so each set must be decoded once.
    if (bValid0 && bParsed) {
        if (c0.nCoupling == 0) {
            aacdec_sbr_env_decode(c0);
            aacdec_sbr_noise_decode(c0);
            aacdec_sbr_dequant(c0);
        }
        // For a channel pair, both channels' deltas must be decoded before
        // aacdec_sbr_dequant_coupled. It reads channel 0 as level and channel 1 as balance and
        // overwrites both.
        if (p.nKind == 1 && nChannels == 2) {
            if (c0.nCoupling) {
                aacdec_sbr_env_decode(c0);
                aacdec_sbr_noise_decode(c0);
            }
            aacdec_sbr_env_decode(c1);
            aacdec_sbr_noise_decode(c1);
            if (c0.nCoupling)
                aacdec_sbr_dequant_coupled(c0, c1);
            else
                aacdec_sbr_dequant(c1);
        }
    }
    // Invalid channels restart their transient bookkeeping; their output length is not needed
    // here.
    if (!bValid0)
        aacdec_sbr_default_config(c0);
    if (nChannels == 2 && !bValid1)
        aacdec_sbr_default_config(c1);
    // A second channel takes back the record that the PS buffers borrow.
    if (nChannels == 2)
        ps_params(ps).bInitialised = 0;
    SbrWork& w = aacdec_sbr_work(d);
    const int nHalf = kAacdecHistoryHalf;
    // pIn starts at the history half that nHistoryToggle selects. The frame's 1024 new samples
    // follow the carried-over history there.
    for (int ch = 0; ch < nChannels; ++ch) {
        AacdecChannel& core = d.asChannel[std::size_t(ch)];
        const std::int16_t* pIn = core.anHistory.data() + d.nHistoryToggle;
        const bool bValid = ch == 0 ? bValid0 : bValid1;
        const bool bPs = ch == 0 && nChannels == 1 && d.sConfig.bPsPresent && ps_params(ps).bInitialised;
        aacdec_sbr_channel(sbr_channel(sbr, ch), t, w, pIn, pOut + ch, bValid, bPs ? &ps : nullptr, bPs ? &c1 : nullptr);
        // The frame's last 288 samples head the other half, as the next frame's history.
        std::int16_t* pOther = core.anHistory.data() + (d.nHistoryToggle ^ nHalf);
        std::memcpy(pOther, pIn + 1024, kAacdecSbrHistory * sizeof(std::int16_t));
    }
    // The result is always 0, and output lengths are not reported here.
    return 0;
}
