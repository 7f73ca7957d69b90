// Long-term prediction: the delayed output history, windowed and transformed like the current
// frame, added to the bands the encoder marked.
#include "aacdec_int.h"
#include "aacdec_tables.h"

namespace {

constexpr std::array<std::int32_t, 8> kLtpCoefQ15 = {18705, 22827, 26641, 29862, 32273, 34993, 39145, 44877};

// Sample k of: frame before last, last frame, the pending overlap, then silence. While SBR runs
// each half holds 288 samples of analysis history ahead of its frame.
inline std::int32_t history_sample(const AacdecChannel& c, int nToggle, int nHalf, int k)
{
    const int nAhead = nHalf - 1024;
    if (k < 1024)
        return c.anHistory[std::size_t(nToggle + nAhead + k)];
    if (k < 2048)
        return c.anHistory[std::size_t((nToggle ^ nHalf) + nAhead + k - 1024)];
    if (k < 3072)
        return c.anOverlap[std::size_t(k - 2048)] >> 10;
    return 0;
}

// Window weight of estimate sample i (Q15, 32768 = taken as it is).
inline std::int32_t window_weight(int nSeq, int i, const std::int16_t* pPrevLong, const std::int16_t* pCurLong,
                                  const std::int16_t* pPrevShort, const std::int16_t* pCurShort)
{
    if (i < 1024) {
        if (nSeq != AACDEC_LONG_STOP)
            return pPrevLong[i];
        if (i < 448)
            return 0;
        return i < 576 ? pPrevShort[i - 448] : 32768;
    }
    const int j = i - 1024;
    if (nSeq != AACDEC_LONG_START)
        return pCurLong[1023 - j];
    if (j < 448)
        return 32768;
    return j < 576 ? pCurShort[575 - j] : 0;
}

}  // namespace

std::int32_t aacdec_ltp_predict(const AacdecChannel& c, int nToggle, int nHalf, std::int32_t nCoefIndex, std::int32_t nLag, std::int32_t* pEstimate)
{
    const std::int64_t nCoef = kLtpCoefQ15[std::size_t(nCoefIndex & 7)];
    const int nStart = 2048 - nLag;
    std::uint32_t nOr = 0;
    for (int i = 0; i < 2048; ++i) {
        const std::int32_t v = aacdec_sat32(nCoef * history_sample(c, nToggle, nHalf, nStart + i));
        pEstimate[i] = v;
        nOr |= std::uint32_t(v ^ (v >> 31));
    }
    const int n = aacdec_fx_norm_u(nOr);
    return n < 16 ? 16 - n : 0;
}

bool aacdec_ltp_window_mdct(std::int32_t* pEstimate, int nSeq, int nPrevShape, int nShape, std::int32_t& nQ, std::int32_t* pSpectrum, std::int32_t* pWork)
{
    const int b = nQ;
    const std::int16_t* pPrevLong = aacdec_window(nPrevShape, true);
    const std::int16_t* pCurLong = aacdec_window(nShape, true);
    const std::int16_t* pPrevShort = aacdec_window(nPrevShape, false);
    const std::int16_t* pCurShort = aacdec_window(nShape, false);
    // The 16-bit windowed estimate takes the place of the 32-bit one as it goes.
    using Half [[gnu::may_alias]] = std::int16_t;
    auto* z = reinterpret_cast<Half*>(pEstimate);
    for (int i = 0; i < 2048; ++i) {
        const std::int64_t x = pEstimate[i];
        const std::int64_t w = window_weight(nSeq, i, pPrevLong, pCurLong, pPrevShort, pCurShort);
        // (w x) >> 16 >> (b - 1); b = 0 leaves the sign alone (the shift count wraps to 255).
        z[i] = b ? aacdec_sat16(std::int32_t((w * x) >> (15 + b))) : std::int16_t(w * x < 0 ? -1 : 0);
    }
    const std::int32_t nExp = aacdec_mdct(z, pSpectrum, 2048, pWork);
    if (nExp == 43)
        return false;
    nQ = 15 - b + nExp;
    return true;
}

void aacdec_ltp_add(AacdecSideInfo& side, const AacdecFrameInfo& fi, std::int32_t* pCoefs, const std::int32_t* pPred, std::int32_t a)
{
    const int nBands = side.nMaxSfb < 40 ? side.nMaxSfb : 40;
    for (int k = 0; k < nBands; ++k) {
        if (!side.abLtpLongUsed[std::size_t(k)])
            continue;
        const int s0 = k ? fi.anBandEnds[std::size_t(k - 1)] : 0;
        const int s1 = fi.anBandEnds[std::size_t(k)];
        std::uint32_t nMag = 0;
        for (int i = s0; i < s1; ++i)
            nMag |= std::uint32_t(pPred[i] ^ (pPred[i] >> 31));
        if (nMag == 0)
            continue;
        const int kk = aacdec_fx_norm_u(nMag);
        std::int32_t& h = side.anBandQ[std::size_t(k)];
        const int t = h - a - kk;
        if (t > 30) {
            for (int i = s0; i < s1; ++i)
                pCoefs[i] = pPred[i] << kk;
            h = a + kk;
        } else if (t >= 0) {
            for (int i = s0; i < s1; ++i) {
                const std::int32_t p = kk ? (pPred[i] << (kk - 1)) : (pPred[i] >> 1);
                pCoefs[i] = p + (pCoefs[i] >> (t + 1));
            }
            h = a + kk - 1;
        } else if (t >= -30) {
            const int u = h - a - 1;
            for (int i = s0; i < s1; ++i) {
                const std::int32_t p = u < 0 ? aacdec_asr(pPred[i], -u) : (pPred[i] << u);
                pCoefs[i] = (pCoefs[i] >> 1) + p;
            }
            h = h - 1;
        }
    }
}

void aacdec_ltp_channel(AacdecCore& d, int ch)
{
    AacdecChannel& c = d.asChannel[std::size_t(ch)];
    AacdecSideInfo& side = aacdec_side(d, ch);
    const int nSeq = c.nWindowSequence;
    // Eight-short frames get no prediction, whatever their data say.
    if (!side.bLtpPresent || nSeq == AACDEC_EIGHT_SHORT)
        return;
    // Estimate, windowed estimate and prediction share the scratch area: the estimate takes
    // all of it, the 16-bit windowed one its first half, where the transform leaves the
    // prediction; the transform works in the second half.
    std::int32_t* pEstimate = d.anScratch.data();
    std::int32_t* pPred = d.anScratch.data();
    std::int32_t nQ = aacdec_ltp_predict(c, d.nHistoryToggle, d.nHistoryHalf, side.nLtpCoef, side.nLtpLag, pEstimate);
    if (!aacdec_ltp_window_mdct(pEstimate, nSeq, c.nPrevShape, c.nShape, nQ, pPred, d.anScratch.data() + 1024))
        return;
    if (side.bTnsPresent) {
        std::array<std::int32_t, 128> anUnused{};
        aacdec_tns_apply(d, ch, pPred, anUnused.data(), 1);
    }
    aacdec_ltp_add(side, d.asFrameInfo[0], aacdec_coefs(d, ch), pPred, nQ);
}
