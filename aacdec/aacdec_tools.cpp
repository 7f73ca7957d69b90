// Spectral tools on coefficients with one q-format per band: noise substitution, mid/side and
// intensity stereo, temporal noise shaping, and the alignment of a channel to one q-format.
#include "aacdec_int.h"
#include "aacdec_tables.h"

namespace {

// Fills, combines and re-scales the spectral coefficients of one or two channels, where each band
// of each window carries its own q-format in anBandQ. layout_of turns a channel's frame info and
// side area into the band and group bounds that every tool walks. Each tool updates anBandQ in
// step with the samples it changes. Noise bands draw from the shared seed d.nPnsSeed, so the order
// of channels, bands and windows fixes the noise produced. Mid/side, intensity and correlated
// noise read the left channel's bands and q-formats, and aacdec_align_exponents shifts a whole
// channel to its smallest q-format.
constexpr std::array<std::int32_t, 4> kPow2QuarterQ14 = {16384, 19484, 23170, 27554};
constexpr std::array<std::int32_t, 4> kPow2MinusQuarterQ15 = {32767, 27554, 23170, 19484};
constexpr std::array<std::uint32_t, 4> kPow2QuarterQ15 = {32768, 38968, 46341, 55109};

// Filter sums of damaged streams may leave 64 bits: they saturate.
inline std::int64_t add_sat64(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    // Overflow needs a and b of the same sign, so the sign of b picks the bound.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Band layout of one channel as the tools see it: windows in window order.
struct Layout {
    int nWindows;
    // Coefficients per window; window w starts at w * nWinLen.
    int nWinLen;
    int nBands;
    // Exclusive end of each band within one window.
    const std::int16_t* pEnds;
    int nGroups;
    // Exclusive end window of each group.
    const std::array<std::int32_t, 8>* pGroupEnd;

    // Band k starts where band k-1 ends; with ends {4, 8, 12}, start(2) is 8 and width(2) is 4.
    int start(int k) const { return k ? pEnds[k - 1] : 0; }
    int width(int k) const { return pEnds[k] - start(k); }
    int group_begin(int g) const { return g ? (*pGroupEnd)[std::size_t(g - 1)] : 0; }
    int group_end(int g) const { return (*pGroupEnd)[std::size_t(g)]; }
};

Layout layout_of(AacdecCore& d, int ch)
{
    const AacdecChannel& c = d.asChannel[std::size_t(ch)];
    const AacdecFrameInfo& fi = aacdec_frame_info(d, c.nWindowSequence);
    const AacdecSideInfo& side = aacdec_side(d, ch);
    Layout l{};
    l.nWindows = fi.nWindows;
    // Only the first window's coefficient and band counts are taken, and they are used for every
    // window.
    l.nWinLen = fi.anWinCoefs[0];
    l.nBands = fi.anWinBands[0];
    l.pEnds = fi.bLong ? fi.anBandEnds.data() : kAacdecShortBandEnds[std::size_t(fi.nBandTable)];
    // A long window is one group, whatever the side area holds (the SBR stage works in these
    // areas between frames).
    static constexpr std::array<std::int32_t, 8> kLongGroup = {1, 0, 0, 0, 0, 0, 0, 0};
    l.pGroupEnd = fi.bLong ? &kLongGroup : &side.anGroupEnd;
    l.nGroups = 1;
    // Counts groups until one ends at or past the last window, at most 8; ends {3, 5, 8} over 8
    // windows give 3 groups.
    while (!fi.bLong && l.nGroups < 8 && side.anGroupEnd[std::size_t(l.nGroups - 1)] < l.nWindows)
        ++l.nGroups;
    return l;
}

}  // namespace

void aacdec_ms_band(std::int32_t* l, std::int32_t* r, int nWidth, std::int32_t& qL, std::int32_t& qR)
{
    // A silent right band: both channels are the mid signal. (A coarse q-format alone does
    // not make a band silent; it still goes through the sum and difference below.)
    bool bSilent = true;
    // Stops at the first nonzero sample.
    for (int i = 0; i < nWidth && bSilent; ++i)
        bSilent = r[i] == 0;
    if (bSilent) {
        std::memcpy(r, l, std::size_t(nWidth) * 4);
        qR = qL;
        return;
    }
    // The coarser band is shifted to the other's q-format, and both are halved for the headroom of
    // the sum, so both end at the smaller q minus one; qL 20 and qR 22 give s = 3 and both 19.
    const std::int32_t e = qL - qR;
    if (e < 1) {
        // Shift counts are capped at 31 so that an int32 shift stays defined; at 31 only the sign
        // is kept.
        const int s = 1 - e > 31 ? 31 : 1 - e;
        for (int i = 0; i < nWidth; ++i) {
            const std::int32_t a = l[i] >> 1;
            const std::int32_t b = r[i] >> s;
            l[i] = a + b;
            r[i] = a - b;
        }
        qL = qR = qL - 1;
    } else {
        const int s = e + 1 > 31 ? 31 : e + 1;
        for (int i = 0; i < nWidth; ++i) {
            const std::int32_t a = r[i] >> 1;
            const std::int32_t b = l[i] >> s;
            l[i] = a + b;
            // In both branches l becomes l + r and r becomes l - r.
            r[i] = b - a;
        }
        qL = qR = qR - 1;
    }
}

// Intensity: the right band is the left one scaled by 2^(-position / 4), in or out of phase.
void aacdec_intensity_band(std::int32_t nPos, bool bInPhase, int nWidth, const std::int32_t* pL, std::int32_t* pR, std::int32_t qL, std::int32_t& qR)
{
    // Whole steps of the position go into the q-format without touching samples; only the quarter
    // step nPos & 3 scales them. Position 6 raises qR by 1 and uses entry 2.
    qR = qL + (nPos >> 2);
    const std::int64_t f = kPow2MinusQuarterQ15[std::size_t(nPos & 3)];
    for (int i = 0; i < nWidth; ++i) {
        std::int32_t v;
        // A whole-step position copies the samples exactly instead of scaling them by the table's
        // first entry.
        if ((nPos & 3) == 0)
            v = pL[i];
        else
            v = std::int32_t(((pL[i] * f * 65536) >> 32) << 1);
        // Saturated because negating INT32_MIN overflows.
        pR[i] = bInPhase ? v : aacdec_sat32(-std::int64_t(v));
    }
}

// Correlated noise: the left band's noise scaled by 2^(d / 4), d the energy difference.
void aacdec_pns_copy_band(std::int32_t nDiff, int nWidth, const std::int32_t* pL, std::int32_t* pR, std::int32_t qL, std::int32_t& qR)
{
    // The samples become pL * f / 2^16, which is half of pL times the Q15 factor; the extra -1
    // puts that lost factor of two back.
    qR = qL - (nDiff >> 2) - 1;
    const std::int64_t nFactor = kPow2QuarterQ15[std::size_t(nDiff & 3)];
    for (int i = 0; i < nWidth; ++i)
        pR[i] = std::int32_t(nFactor * (pL[i] >> 16));
}

std::int32_t aacdec_pns_band(std::int32_t* pOut, int nWidth, std::int32_t& nSeed, std::int32_t nEnergy)
{
    // Out-of-range widths write nothing and return 30.
    if (nWidth > 1024 || nWidth < 0)
        return 30;
    std::uint32_t s = std::uint32_t(nSeed);
    std::int64_t e = 0;
    for (int i = 0; i < nWidth; ++i) {
        // Linear congruential step; the seed is written back, so consecutive bands draw different
        // noise.
        s = s * 1664525u + 1013904223u;
        // The top 16 bits as a signed value keep each sample within 16 bits.
        const std::int32_t v = std::int32_t(s) >> 16;
        pOut[i] = v;
        // Squares are scaled down by 2^6. Even 1024 samples then stay far inside 64 bits.
        e += (std::int64_t(v) * v) >> 6;
    }
    nSeed = std::int32_t(s);
    // An all-zero draw only gets the q-format from the energy.
    if (e == 0)
        return 30 - (nEnergy >> 2);
    std::int64_t x;
    std::int32_t m;
    std::int32_t f;
    if (e < 0x8000) {
        x = e;
        m = (kPow2QuarterQ14[std::size_t(nEnergy & 3)] * 23170) >> 14;
        f = 24;
    } else {
        // Halves e until it is below 0x10000, leaving x in [0x4000, 0x8000) and i as the count of
        // halvings. For e = 0x20000, i is 3 and x is 0x4000, so f is 25 and m is unchanged because
        // i is odd.
        int i = 0;
        for (;;) {
            ++i;
            x = e >> 1;
            if (e < 0x10000)
                break;
            e = x;
        }
        m = kPow2QuarterQ14[std::size_t(nEnergy & 3)];
        if (i < 13) {
            f = 30 - ((13 - i) >> 1);
            if ((i & 1) == 0)
                m = (m * 23170) >> 14;
        } else {
            f = 30 + ((i - 13) >> 1);
            if ((i & 1) == 0)
                m = (m * 11585) >> 14;
        }
    }
    // Cubic in x evaluated by Horner's rule, each step rescaled by 2^15.
    std::int64_t p = ((4680 * x) >> 15) - 17935;
    p = ((p * x) >> 15) + 27697;
    p = ((p * x) >> 15) - 22326;
    p = ((p * x) >> 15) + 11980;
    const std::int64_t g = (std::int64_t(m) * p) >> 13;
    for (int i = 0; i < nWidth; ++i)
        pOut[i] = aacdec_sat32(pOut[i] * g);
    // Whole steps of the energy move into the returned q-format, while quarter steps enter through
    // m.
    return f - (nEnergy >> 2);
}

// Refills every window of each codebook 13 group band with noise, except bands marked for
// long-term prediction, and stores each window's q-format.
void aacdec_pns_channel(AacdecCore& d, int ch)
{
    const Layout l = layout_of(d, ch);
    AacdecSideInfo& side = aacdec_side(d, ch);
    std::int32_t* pCoefs = aacdec_coefs(d, ch);
    for (int g = 0; g < l.nGroups; ++g)
        for (int k = 0; k < l.nBands; ++k) {
            if (side.anCodebook[std::size_t(g * l.nBands + k)] != 13)
                continue;
            if (side.bLtpPresent && side.abLtpLongUsed[std::size_t(k)])
                continue;
            for (int w = l.group_begin(g); w < l.group_end(g); ++w)
                side.anBandQ[std::size_t(w * l.nBands + k)] = aacdec_pns_band(
                    pCoefs + w * l.nWinLen + l.start(k), l.width(k), d.nPnsSeed, side.anScf[std::size_t(w * l.nBands + k)]);
        }
}

void aacdec_ms_stereo(AacdecCore& d)
{
    // Both channels are walked with channel 0's layout.
    const Layout l = layout_of(d, 0);
    AacdecSideInfo& s0 = aacdec_side(d, 0);
    AacdecSideInfo& s1 = aacdec_side(d, 1);
    std::int32_t* pL = aacdec_coefs(d, 0);
    std::int32_t* pR = aacdec_coefs(d, 1);
    for (int g = 0; g < l.nGroups; ++g)
        for (int k = 0; k < l.nBands; ++k) {
            const std::size_t gk = std::size_t(g * l.nBands + k);
            // Codebooks above 12 in channel 0 are left out of mid/side.
            if (!d.abMsUsed[gk] || s0.anCodebook[gk] > 12)
                continue;
            for (int w = l.group_begin(g); w < l.group_end(g); ++w) {
                const std::size_t wk = std::size_t(w * l.nBands + k);
                const int o = w * l.nWinLen + l.start(k);
                aacdec_ms_band(pL + o, pR + o, l.width(k), s0.anBandQ[wk], s1.anBandQ[wk]);
            }
        }
}

void aacdec_right_channel_tools(AacdecCore& d)
{
    const Layout l = layout_of(d, 1);
    AacdecSideInfo& s0 = aacdec_side(d, 0);
    AacdecSideInfo& s1 = aacdec_side(d, 1);
    std::int32_t* pL = aacdec_coefs(d, 0);
    std::int32_t* pR = aacdec_coefs(d, 1);
    for (int g = 0; g < l.nGroups; ++g)
        for (int k = 0; k < l.nBands; ++k) {
            const std::size_t gk = std::size_t(g * l.nBands + k);
            const int nCodebook = s1.anCodebook[gk];
            // The per-band mid/side flag counts only when the mask-present field is exactly 1.
            const bool bMs = d.nMsMaskPresent == 1 && d.abMsUsed[gk];
            if (nCodebook == 13) {
                // Clears the stored flag when the channel has no prediction, so later readers of
                // the side area see it false.
                s1.abLtpLongUsed[std::size_t(k)] = s1.bLtpPresent && s1.abLtpLongUsed[std::size_t(k)];
                if (s1.abLtpLongUsed[std::size_t(k)])
                    continue;
                for (int w = l.group_begin(g); w < l.group_end(g); ++w) {
                    const std::size_t wk = std::size_t(w * l.nBands + k);
                    const int o = w * l.nWinLen + l.start(k);
                    // With mid/side on a noise band, the right band becomes the left band's noise
                    // scaled by the scale factor difference; otherwise it gets fresh noise from
                    // the shared seed.
                    if (bMs) {
                        aacdec_pns_copy_band(s1.anScf[wk] - s0.anScf[wk], l.width(k), pL + o, pR + o, s0.anBandQ[wk], s1.anBandQ[wk]);
                    } else {
                        s1.anBandQ[wk] = aacdec_pns_band(pR + o, l.width(k), d.nPnsSeed, s1.anScf[wk]);
                    }
                }
            } else if (nCodebook == 14 || nCodebook == 15) {
                // Codebook 15 is in phase and 14 out of phase, and the mid/side flag inverts
                // either one.
                const bool bInPhase = bMs != (nCodebook == 15);
                for (int w = l.group_begin(g); w < l.group_end(g); ++w) {
                    const std::size_t wk = std::size_t(w * l.nBands + k);
                    const int o = w * l.nWinLen + l.start(k);
                    aacdec_intensity_band(s1.anScf[wk], bInPhase, l.width(k), pL + o, pR + o, s0.anBandQ[wk], s1.anBandQ[wk]);
                }
            }
        }
}

std::int32_t aacdec_tns_decode_coefs(int nOrder, int nCoefRes, const std::int32_t* pIndex, std::int32_t* pLpc)
{
    std::array<std::int64_t, 33> a{};
    std::array<std::int64_t, 33> t{};
    // Coefficients are built in Q19 and lose a fractional bit at each halving below.
    std::int32_t q = 19;
    for (int m = 1; m <= nOrder; ++m) {
        const int nIdx = pIndex[m - 1];
        const std::int64_t k = nCoefRes ? kAacdecTnsCoef4[std::size_t(nIdx & 15)] : kAacdecTnsCoef3[std::size_t(nIdx & 7)];
        for (int i = 1; i < m; ++i)
            t[std::size_t(i)] = a[std::size_t(i)] + ((k * a[std::size_t(m - i)]) >> 31);
        for (int i = 1; i < m; ++i)
            a[std::size_t(i)] = t[std::size_t(i)];
        a[std::size_t(m)] = k >> (31 - q);
        std::int64_t nBig = 0;
        for (int i = 1; i <= m; ++i)
            nBig = std::max(nBig, a[std::size_t(i)] < 0 ? -a[std::size_t(i)] : a[std::size_t(i)]);
        // Magnitudes are kept below 2^30, so the next k * a product stays well inside 64 bits.
        while (nBig > (1 << 30) - 1) {
            for (int i = 1; i <= m; ++i)
                a[std::size_t(i)] >>= 1;
            nBig >>= 1;
            --q;
        }
    }
    std::int64_t nBig = 0;
    for (int i = 1; i <= nOrder; ++i)
        nBig = std::max(nBig, a[std::size_t(i)] < 0 ? -a[std::size_t(i)] : a[std::size_t(i)]);
    int s = 0;      // right shift that brings the largest magnitude into [0x3fff, 0x7fff]
    while ((nBig >> s) > 0x7fff)
        ++s;
    // The right shift may turn into a left shift, down to -30, for small coefficient sets.
    while (s > -30 && nBig != 0 && (s > 0 ? (nBig >> s) : (nBig << -s)) < 0x3fff)
        --s;
    q -= s;
    int nExtra = 0;
    // Fractional bits are capped at 15, and the excess becomes an extra right shift. nBig 0x20000
    // gives s = 3 and q = 16, then q = 15 and nDown = 4.
    if (q > 15) {
        nExtra = q - 15;
        q = 15;
    }
    // The 16-bit mantissa sits in the upper half; the lower half keeps the bits below it rather
    // than zeros (an all-pole filter of order 7 or more on a transient needs them).
    const int nDown = s + nExtra;
    for (int i = 1; i <= nOrder; ++i) {
        const std::int64_t v = a[std::size_t(i)] * 65536;
        pLpc[i - 1] = std::int32_t(nDown >= 63 ? (v < 0 ? -1 : 0) : nDown >= 0 ? (v >> nDown) : (v << -nDown));
    }
    return q;
}

// All-pole (synthesis) filter over nLen coefficients from x on in direction nDir; the input is
// shifted down first for the filter's gain, by the returned shift.
std::int32_t aacdec_tns_ar_filter(std::int32_t* x, int nLen, int nDir, const std::int32_t* pA, std::int32_t nQ, int nOrder)
{
    int n = 0;
    // n counts doublings of the order that stay at or below 15: order 4 gives 2, order 12 gives 1,
    // and order 16 or more gives 0.
    for (int o = nOrder; o <= 15; o <<= 1)
        ++n;
    // Lower orders get more input headroom.
    const int s = 20 - nQ - n;
    // Coefficients carry their q-format plus the 16 bits of their low half.
    const int nShiftA = 16 + nQ;
    const int nStep = nDir < 0 ? -1 : 1;
    // History of past outputs, newest at index 0; its 32 slots bound nOrder.
    std::array<std::int32_t, 32> y{};
    for (int i = 0; i < nLen; ++i) {
        std::int32_t* p = x + i * nStep;
        std::int64_t acc = 0;
        const int nTaps = i < nOrder ? i : nOrder;
        for (int k = 0; k < nTaps; ++k)
            acc = add_sat64(acc, std::int64_t(pA[k]) * y[std::size_t(k)]);
        // Input shifted by s, minus the feedback from past outputs.
        const std::int32_t v = aacdec_sat32(std::int64_t(aacdec_asr(*p, s)) - (acc >> nShiftA));
        for (int k = nOrder - 1; k > 0; --k)
            y[std::size_t(k)] = y[std::size_t(k - 1)];
        y[0] = v;
        *p = v;
    }
    return s;
}

// Moving-average (analysis) filter, the inverse of the one above, with pState holding the last
// nOrder inputs (zeroed by the caller).
void aacdec_tns_ma_filter(std::int32_t* x, int nLen, int nDir, const std::int32_t* pA, std::int32_t nQ, int nOrder, std::int32_t* pState)
{
    // No headroom shift is applied here, so the caller's q-formats stay valid.
    const int nShiftA = 16 + nQ;
    const int nStep = nDir < 0 ? -1 : 1;
    for (int i = 0; i < nLen; ++i) {
        std::int32_t* p = x + i * nStep;
        std::int64_t acc = 0;
        for (int k = 0; k < nOrder; ++k)
            acc = add_sat64(acc, std::int64_t(pA[k]) * pState[k]);
        const std::int32_t v = *p;
        for (int k = nOrder - 1; k > 0; --k)
            pState[k] = pState[k - 1];
        pState[0] = v;
        *p = aacdec_sat32(std::int64_t(v) + (acc >> nShiftA));
    }
}

void aacdec_tns_apply(AacdecCore& d, int ch, std::int32_t* pCoefs, std::int32_t* pBandQ, int nMode)
{
    const Layout l = layout_of(d, ch);
    const AacdecSideInfo& side = aacdec_side(d, ch);
    int nFilter = 0;
    int nLpc = 0;
    for (int w = 0; w < l.nWindows; ++w) {
        for (int f = 0; f < side.anFilters[std::size_t(w)]; ++f) {
            const AacdecTnsFilter& t = side.asFilter[std::size_t(nFilter++)];
            // Coefficients of successive filters lie back to back in anLpc.
            const std::int32_t* pA = side.anLpc.data() + nLpc;
            // nLpc and nFilter advance even for skipped filters, so later filters still find their
            // own coefficients.
            nLpc += t.nOrder;
            if (t.nOrder == 0 || t.nStart >= t.nEnd || t.nEnd > l.nWinLen)
                continue;
            std::int32_t* x = pCoefs + w * l.nWinLen;
            const int nLen = t.nEnd - t.nStart;
            // A backward filter starts at its last coefficient and walks down.
            std::int32_t* pFirst = x + (t.nDirection < 0 ? t.nEnd - 1 : t.nStart);
            if (nMode == 1) {
                // Analysis over the prediction; q-formats stay.
                std::array<std::int32_t, 32> anState{};
                aacdec_tns_ma_filter(pFirst, nLen, t.nDirection, pA, t.nQ, t.nOrder, anState.data());
                continue;
            }
            // Synthesis (all-pole): bring the bands to the smallest q-format, leave headroom
            // for the filter's gain, filter, and record the new q-format.
            std::int32_t h = 1 << 30;
            for (int k = t.nBottomBand; k < t.nTopBand; ++k)
                h = std::min(h, pBandQ[w * l.nBands + k]);
            for (int k = t.nBottomBand; k < t.nTopBand; ++k) {
                // s is never negative because h is the smallest q in range.
                const int s = pBandQ[w * l.nBands + k] - h;
                std::int32_t* pb = x + l.start(k);
                for (int i = 0; i < l.width(k); ++i)
                    pb[i] = aacdec_asr(pb[i], s);
            }
            const int s = aacdec_tns_ar_filter(pFirst, nLen, t.nDirection, pA, t.nQ, t.nOrder);
            for (int k = t.nBottomBand; k < t.nTopBand; ++k)
                pBandQ[w * l.nBands + k] = h - s;
        }
    }
}

// Shifts every band of the channel to the smallest q-format, records each window's magnitude bits,
// and returns that q-format; layouts of more than 128 band slots return 1000 and change nothing.
AACDEC_HOT_CLONES std::int32_t aacdec_align_exponents(AacdecCore& d, int ch)
{
    const Layout l = layout_of(d, ch);
    AacdecSideInfo& side = aacdec_side(d, ch);
    AacdecChannel& c = d.asChannel[std::size_t(ch)];
    std::int32_t* pCoefs = aacdec_coefs(d, ch);
    const int nTotal = l.nWindows * l.nBands;
    if (nTotal > 128)
        return 1000;
    std::int32_t m = 1000;
    for (int i = 0; i < nTotal; ++i)
        m = std::min(m, side.anBandQ[std::size_t(i)]);
    for (int w = 0; w < l.nWindows; ++w) {
        std::uint32_t nMag = 0;
        std::int32_t* x = pCoefs + w * l.nWinLen;
        for (int k = 0; k < l.nBands; ++k) {
            const int s = side.anBandQ[std::size_t(w * l.nBands + k)] - m;
            std::int32_t* pb = x + l.start(k);
            const int nWidth = l.width(k);
            // A gap of 31 or more would leave only the sign, so the band is cleared.
            if (s >= 31) {
                std::memset(pb, 0, std::size_t(nWidth) * 4);
                continue;
            }
            for (int i = 0; i < nWidth; ++i) {
                const std::int32_t v = pb[i] >> s;
                pb[i] = v;
                // v ^ (v >> 31) is v when v is not negative and -v - 1 otherwise, so -5 adds 4;
                // the OR shows the highest bit any sample uses.
                nMag |= std::uint32_t(v ^ (v >> 31));
            }
        }
        c.anWinMagnitude[std::size_t(w)] = nMag;
    }
    return m;
}
