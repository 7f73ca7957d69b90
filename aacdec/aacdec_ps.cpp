// Parametric stereo (20-band configuration): the PS data of the SBR extension, per-frame
// parameters, the hybrid split of the three lowest QMF bands, the decorrelator with transient
// attenuation, and the mixing of left and right from the signal and its decorrelated copy.
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"

namespace {

constexpr std::int32_t kOne30 = 0x40000000;
// Parameter bands per mode, indexed by mode modulo 3, so modes 0 and 3 give 10, 1 and 4 give 20,
// and 2 and 5 give 34.
constexpr std::array<int, 3> kBandsOfMode = {10, 20, 34};
// Envelope count of a fixed-border frame from its 2-bit index; index 0 gives no envelope, which
// later frame code treats as one envelope spanning the frame.
constexpr std::array<int, 4> kFixedEnv = {0, 1, 2, 4};
// Each link's gain is further scaled per QMF band by kPsDecaySlope before use in the decorrelator.
constexpr std::array<std::int32_t, 3> kAllpass = {699478528, 606362173, 525640704};   // 0.65144, 0.56472, 0.48954, Q30
// Ring lengths in slots of the three allpass links; the indices in anLinkAt cycle modulo these.
constexpr std::array<int, 3> kLinkDelay = {3, 4, 5};
// Start of each link's ring in a band's anLink row, in int32 entries: 3 complex values take 6
// entries, so link 1 starts at 6, and link 1's 4 values take 8 more, so link 2 starts at 14 and
// ends at 24.
constexpr std::array<int, 3> kLinkAt = {0, 6, 14};
// Applied once per slot to the held peak power of each parameter band.
constexpr std::int64_t kPeakDecay = 822409291;      // 0.765928, Q30

// Product of two Q30 values, kept in Q30 and saturated to 32 bits.
inline std::int32_t mul30(std::int64_t a, std::int64_t b) { return aacdec_sat32((a * b) >> 30); }

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// 34 parameter bands onto 20.
void map34to20(std::int8_t* p)
{
    // Results are collected apart from the input because p is overwritten in place after all
    // reads; e.g. p[0] = 4, p[1] = 1 gives o[0] = (8 + 1) / 3 = 3.
    std::array<int, 20> o{};
    o[0] = (2 * p[0] + p[1]) / 3;
    o[1] = (p[1] + 2 * p[2]) / 3;
    o[2] = (2 * p[3] + p[4]) / 3;
    o[3] = (p[4] + 2 * p[5]) / 3;
    o[4] = (p[6] + p[7]) >> 1;
    o[5] = (p[8] + p[9]) >> 1;
    o[6] = p[10];
    o[7] = p[11];
    o[8] = (p[12] + p[13]) >> 1;
    o[9] = (p[14] + p[15]) >> 1;
    o[10] = p[16];
    o[11] = p[17];
    o[12] = p[18];
    o[13] = p[19];
    o[14] = (p[20] + p[21]) >> 1;
    o[15] = (p[22] + p[23]) >> 1;
    o[16] = (p[24] + p[25]) >> 1;
    o[17] = (p[26] + p[27]) >> 1;
    // One output band averages four input bands here, so the four-band span 28..31 becomes band
    // 18.
    o[18] = (p[28] + p[29] + p[30] + p[31]) >> 2;
    o[19] = (p[32] + p[33]) >> 1;
    for (int i = 0; i < 20; ++i)
        p[i] = std::int8_t(o[std::size_t(i)]);
}

// Delta decoding of one parameter over the envelopes; the values replace the deltas.
void decode_param(std::array<std::array<std::int8_t, 34>, 5>& v, const std::array<std::int32_t, 5>& abDt, int nEnv, int nBands,
                  std::array<std::int8_t, 34>& prev, int& nPrevBands, int lo, int hi)
{
    // Each envelope is decoded in place, either against the previous envelope (time delta) or
    // against the band below (frequency delta), and then becomes the reference for the next
    // envelope or frame.
    for (int e = 0; e < nEnv; ++e) {
        auto& x = v[std::size_t(e)];
        for (int b = 0; b < nBands; ++b) {
            int t;
            if (abDt[std::size_t(e)]) {
                // Previous values kept at 20 or 34 bands; ten bands read every second one.
                const int j = nBands == 10 && nPrevBands != 10 ? 2 * b : b;
                // The index is capped at 33 to stay inside the 34-entry reference; e.g. ten bands
                // against a 20-band reference read band 3 from prev[6].
                t = x[std::size_t(b)] + prev[std::size_t(std::min(j, 33))];
            } else {
                // Bands are walked upwards, so x[b - 1] already holds an absolute value and the
                // deltas accumulate.
                t = x[std::size_t(b)] + (b ? x[std::size_t(b - 1)] : 0);
            }
            // Out-of-range sums are clamped before narrowing to int8, so the stored value is
            // always within [lo, hi].
            x[std::size_t(b)] = std::int8_t(clamp(t, lo, hi));
        }
        // A ten-band envelope is stored as 20 by copying each value into two neighbours, e.g. x[3]
        // into prev[6] and prev[7], so the reference is never kept at ten bands.
        if (nBands == 10) {
            for (int b = 0; b < 10; ++b)
                prev[std::size_t(2 * b)] = prev[std::size_t(2 * b + 1)] = x[std::size_t(b)];
            nPrevBands = 20;
        } else {
            for (int b = 0; b < nBands; ++b)
                prev[std::size_t(b)] = x[std::size_t(b)];
            nPrevBands = nBands;
        }
    }
}

// The 20 values of an envelope from its 10, 20 or 34.
void to20(const std::array<std::int8_t, 34>& x, int nBands, std::array<std::int8_t, 20>& out)
{
    // A copy is taken because map34to20 rewrites its buffer in place.
    std::array<std::int8_t, 34> t = x;
    if (nBands == 34)
        map34to20(t.data());
    // With ten bands each value covers two of the 20 outputs, b / 2.
    for (int b = 0; b < 20; ++b)
        out[std::size_t(b)] = nBands == 10 ? t[std::size_t(b / 2)] : t[std::size_t(b)];
}

// The IID index is clamped to ±15 for fine or ±7 for coarse tables and offset to start at 0; e.g.
// a coarse -9 clamps to -7 and reads entry 0.
std::int32_t iid_scale(int nIid, bool bFine)
{
    return bFine ? kPsIidScaleFine[std::size_t(clamp(nIid, -15, 15) + 15)] : kPsIidScale[std::size_t(clamp(nIid, -7, 7) + 7)];
}

}  // namespace

// The 2x2 mixing of every group at the start of envelope e, with per-slot steps from the end
// values of the last envelope.
void aacdec_ps_mixing_matrix(PsParams& p, int e)
{
    // Slot count of envelope e, over which the matrix moves from its old to its new value.
    const int nLen = p.anFrameBorder[std::size_t(e + 1)] - p.anFrameBorder[std::size_t(e)];
    // Every group is recomputed; the third entry of a group's kPsGroups triplet is its parameter
    // band.
    for (int g = 0; g < 22; ++g) {
        const int i = kPsGroups[std::size_t(3 * g + 2)];
        const int nIid = p.anIid20[std::size_t(e)][std::size_t(i)];
        const int nIcc = clamp(p.anIcc20[std::size_t(e)][std::size_t(i)], 0, 7);
        // The left scale is looked up with the negated IID and the right with the IID itself, so a
        // positive IID favours the right channel.
        const std::int64_t cl = iid_scale(-nIid, p.bFineIid);
        const std::int64_t cr = iid_scale(nIid, p.bFineIid);
        // The first two entries of an ICC triplet are combined below as cosine and sine by the
        // angle-sum identities; the third scales the IID scale difference into beta.
        const std::int64_t ca = kPsIcc[std::size_t(3 * nIcc)], sa = kPsIcc[std::size_t(3 * nIcc + 1)];
        const std::int32_t beta = mul30(cr - cl, kPsIcc[std::size_t(3 * nIcc + 2)]);
        const std::int64_t cb = aacdec_fx_cos(beta), sb = aacdec_fx_sin(beta);
        const std::int64_t cApB = (ca * cb - sa * sb) >> 30, sApB = (sa * cb + ca * sb) >> 30;     // alpha + beta
        const std::int64_t cBmA = (cb * ca + sb * sa) >> 30, sBmA = (sb * ca - cb * sa) >> 30;     // beta - alpha
        PsMix& m = p.asMix[std::size_t(g)];
        // Stored as h11, h12, h21, h22: left takes h11 of the signal plus h21 of the decorrelated
        // copy, right takes h12 and h22.
        const std::array<std::int32_t, 4> h = {mul30(cl, cApB), mul30(cr, cBmA), mul30(cl, sApB), mul30(cr, sBmA)};
        for (std::size_t j = 0; j < 4; ++j) {
            // The ramp starts from the previous envelope's target, and the step covers the
            // difference in nLen slots.
            m.anNow[j] = m.anEnd[j];
            const std::int64_t d = std::int64_t(h[j]) - m.anEnd[j];
            // Thirty-two slots divide by a shift; other lengths multiply by a Q30 reciprocal, e.g.
            // nLen 8 gives 2^27, so d·2^27 >> 30 is d / 8; max guards a zero length.
            m.anStep[j] = std::int32_t(nLen == 32 ? d >> 5 : (d * (kOne30 / std::max(nLen, 1))) >> 30);
            m.anEnd[j] = h[j];
        }
    }
}

// Parses one frame's PS data from the SBR extension and returns the bits it consumed; nBits is the
// extension's size, used only to skip reserved-mode data.
std::int32_t aacdec_ps_data(PsState& ps, SbrBitReader& r, std::int32_t nBits)
{
    PsParams& p = ps_params(ps);
    const std::uint32_t nStart = r.nUsed;
    auto used = [&] { return std::int32_t(r.nUsed - nStart); };
    // Without this flag the enables and modes of the previous frame stay in force.
    if (aacdec_sbr_get1bit(r)) {
        p.bEnableIid = std::int32_t(aacdec_sbr_get1bit(r));
        if (p.bEnableIid)
            p.nIidMode = std::int32_t(aacdec_sbr_getbits(r, 3));
        p.bEnableIcc = std::int32_t(aacdec_sbr_get1bit(r));
        if (p.bEnableIcc)
            p.nIccMode = std::int32_t(aacdec_sbr_getbits(r, 3));
        p.bEnableExt = std::int32_t(aacdec_sbr_get1bit(r));
    }
    p.nFrameClass = std::int32_t(aacdec_sbr_get1bit(r));
    const int nIdx = int(aacdec_sbr_getbits(r, 2));
    // Variable-border frames have the 2-bit index plus one envelopes; fixed ones take them from
    // kFixedEnv.
    p.nEnv = p.nFrameClass ? nIdx + 1 : kFixedEnv[std::size_t(nIdx)];
    p.anBorder[0] = 0;
    if (p.nFrameClass)
        for (int e = 1; e <= p.nEnv; ++e)
            p.anBorder[std::size_t(e)] = std::int32_t(aacdec_sbr_getbits(r, 5)) + 1;
    // Cleared until the frame is fully parsed; an invalid frame is decoded as zero envelopes,
    // repeating the last values.
    p.bValid = 0;
    if ((p.bEnableIid && p.nIidMode > 5) || (p.bEnableIcc && p.nIccMode > 5)) {
        // A reserved mode: the rest of the extension is skipped, the last parameters stay.
        for (std::int32_t n = nBits - used(); n > 0; n -= 16)
            aacdec_sbr_getbits(r, int(std::min<std::int32_t>(n, 16)));
        return used();
    }
    // Modes 3 to 5 use the fine IID scale with the ±15 range.
    p.bFineIid = p.nIidMode >= 3 ? 1 : 0;
    if (p.bEnableIid) {
        const int nBands = kBandsOfMode[std::size_t(p.nIidMode % 3)];
        for (int e = 0; e < p.nEnv; ++e) {
            p.abIidDt[std::size_t(e)] = std::int32_t(aacdec_sbr_get1bit(r));
            // Each envelope's flag picks between time and frequency delta code trees, for reading
            // here and decoding later.
            const bool bDt = p.abIidDt[std::size_t(e)];
            const auto* tree = p.bFineIid ? (bDt ? kPsTreeIidFineT.data() : kPsTreeIidFineF.data()) : (bDt ? kPsTreeIidT.data() : kPsTreeIidF.data());
            for (int b = 0; b < nBands; ++b)
                p.anIid[std::size_t(e)][std::size_t(b)] = std::int8_t(aacdec_sbr_huff_decode(tree, r));
        }
    }
    if (p.bEnableIcc) {
        const int nBands = kBandsOfMode[std::size_t(p.nIccMode % 3)];
        for (int e = 0; e < p.nEnv; ++e) {
            p.abIccDt[std::size_t(e)] = std::int32_t(aacdec_sbr_get1bit(r));
            const auto* tree = p.abIccDt[std::size_t(e)] ? kPsTreeIccT.data() : kPsTreeIccF.data();
            for (int b = 0; b < nBands; ++b)
                p.anIcc[std::size_t(e)][std::size_t(b)] = std::int8_t(aacdec_sbr_huff_decode(tree, r));
        }
    }
    if (p.bEnableExt) {
        // A 4-bit byte count with escape: 15 adds an 8-bit value, for up to 270 bytes, all
        // skipped.
        int nCount = int(aacdec_sbr_getbits(r, 4));
        if (nCount == 15)
            nCount += int(aacdec_sbr_getbits(r, 8));
        for (int n = 8 * nCount; n > 0; n -= 16)
            aacdec_sbr_getbits(r, std::min(n, 16));
    }
    // Set only after every field above has been read.
    p.bValid = 1;
    return used();
}

// The hybrid analysis bank of the three lowest QMF bands: only splits into 2, 4 or 8 are
// built (1 otherwise); its filter buffers start at zero.
std::int32_t aacdec_ps_hybrid_init(PsBuffers& buf, const std::array<int, 3>& anResolution)
{
    // All resolutions are checked before any buffer is touched, so a rejected set leaves the
    // buffers as they were.
    for (int r : anResolution)
        if (r != 2 && r != 4 && r != 8)
            return 1;
    for (auto& row : buf.anHybridIn)
        row.fill(0);
    return 0;
}

void aacdec_ps_init(SbrDecoder& sbr, PsState& ps)
{
    // The frame's PS data, read just before, stays; the filter and mixing state start afresh.
    PsParams& p = ps_params(ps);
    // Zero references with band count 0 mean no previous envelope; band count 0 also skips the
    // band-count check of the first slot.
    p.anPrevIid.fill(0);
    p.anPrevIcc.fill(0);
    p.nPrevIidBands = 0;
    p.nPrevIccBands = 0;
    p.nBands = 0;
    p.nPrevBands = 0;
    for (PsMix& m : p.asMix) {
        // The identity matrix h11 = h12 = 1, h21 = h22 = 0 copies the input to both channels with
        // no decorrelated part until the first envelope's matrix.
        m.anEnd = {kOne30, kOne30, 0, 0};
        m.anNow = m.anEnd;
        m.anStep = {};
    }
    SbrChannel& c1 = sbr_channel(sbr, 1);
    // Channel 1's uLow storage, which holds the PS buffers in sPs, is zeroed whole, clearing
    // delays, peaks and ring indices.
    std::memset(static_cast<void*>(&c1.uLow), 0, sizeof(c1.uLow));
    // These resolutions always pass the check, so the result is not needed.
    aacdec_ps_hybrid_init(c1.uLow.sPs, {8, 2, 2});
    p.bInitialised = 1;
}

void aacdec_ps_frame_params(PsState& ps)
{
    PsParams& p = ps_params(ps);
    // Without valid data for this frame, no envelope is decoded and the last values are repeated.
    const int nEnv = p.bValid ? p.nEnv : 0;
    const int nIidBands = kBandsOfMode[std::size_t(p.nIidMode % 3)];
    const int nIccBands = kBandsOfMode[std::size_t(p.nIccMode % 3)];
    const int nIidLimit = p.bFineIid ? 15 : 7;
    if (nEnv > 0) {
        if (p.bEnableIid)
            decode_param(p.anIid, p.abIidDt, nEnv, nIidBands, p.anPrevIid, p.nPrevIidBands, -nIidLimit, nIidLimit);
        if (p.bEnableIcc)
            decode_param(p.anIcc, p.abIccDt, nEnv, nIccBands, p.anPrevIcc, p.nPrevIccBands, 0, 7);
    }
    // At least one output envelope is produced, so a frame always has a matrix update at slot 0.
    const int nOut = std::max(nEnv, 1);
    for (int e = 0; e < nOut; ++e) {
        std::array<std::int8_t, 34> iid{}, icc{};
        if (nEnv > 0) {
            iid = p.anIid[std::size_t(e)];
            icc = p.anIcc[std::size_t(e)];
        } else {
            iid = p.anPrevIid;
            icc = p.anPrevIcc;
        }
        p.anIid20[std::size_t(e)].fill(0);
        p.anIcc20[std::size_t(e)].fill(0);
        if (p.bEnableIid)
            to20(iid, nEnv > 0 ? nIidBands : (p.nPrevIidBands ? p.nPrevIidBands : 20), p.anIid20[std::size_t(e)]);
        if (p.bEnableIcc)
            to20(icc, nEnv > 0 ? nIccBands : (p.nPrevIccBands ? p.nPrevIccBands : 20), p.anIcc20[std::size_t(e)]);
    }
    // Borders in slots: envelope e covers [border e, border e + 1).
    p.anFrameBorder[0] = 0;
    int n = nOut;
    // Borders are clamped to rise strictly and leave room for the rest; e.g. two envelopes read as
    // 20 and 40 become 20 and 32.
    if (nEnv > 0 && p.nFrameClass) {
        for (int e = 1; e <= nEnv; ++e)
            p.anFrameBorder[std::size_t(e)] = clamp(p.anBorder[std::size_t(e)], p.anFrameBorder[std::size_t(e - 1)] + 1, 32 + e - nEnv);
        // A last border before slot 32 adds an envelope holding the last parameters up to slot 32.
        if (p.anFrameBorder[std::size_t(nEnv)] < 32) {
            p.anIid20[std::size_t(nEnv)] = p.anIid20[std::size_t(nEnv - 1)];
            p.anIcc20[std::size_t(nEnv)] = p.anIcc20[std::size_t(nEnv - 1)];
            n = nEnv + 1;
            p.anFrameBorder[std::size_t(n)] = 32;
        }
    } else {
        // Reached only with n of 1, 2 or 4, giving evenly spaced borders: n = 4 shifts by 2, so 8,
        // 16, 24, 32.
        for (int e = 1; e <= n; ++e)
            p.anFrameBorder[std::size_t(e)] = (32 * e) >> (n >> 1);
    }
    p.nFrameEnv = n;
    // Cleared so the next frame repeats these values unless new data are parsed.
    p.bValid = 0;
}

// Processes one QMF slot: updates the matrices at envelope borders, splits the low bands, detects
// transients, decorrelates, mixes into left (in anIn) and right (in anRight), and merges the low
// bands back.
void aacdec_ps_slot(PsState& ps, PsBuffers& buf, SbrWork& w, const SbrChannel& c, int nSlot, int nBands)
{
    PsParams& p = ps_params(ps);
    nBands = std::min(nBands, 64);
    // An envelope's matrix is computed in the slot equal to its start border.
    for (int e = 0; e < p.nFrameEnv; ++e) {
        if (nSlot != p.anFrameBorder[std::size_t(e)])
            continue;
        if (e == 0) {
            // A frame whose QMF band count differs from the last one keeps the matrix it has
            // for its first envelope, held still.
            p.nPrevBands = p.nBands;
            p.nBands = nBands;
            if (p.nPrevBands != 0 && p.nPrevBands != p.nBands) {
                for (PsMix& m : p.asMix) {
                    m.anNow = m.anEnd;
                    m.anStep = {};
                }
                continue;
            }
        }
        aacdec_ps_mixing_matrix(p, e);
    }
    const auto& low = c.uLow.sLow;
    // Ring indices are brought within their ring lengths (2; 3, 4 and 5; 14) before use as
    // offsets.
    buf.nDelay2At &= 1;
    for (int l = 0; l < 3; ++l)
        buf.anLinkAt[std::size_t(l)] = int(unsigned(buf.anLinkAt[std::size_t(l)]) % unsigned(kLinkDelay[std::size_t(l)]));
    buf.nDelay14At = int(unsigned(buf.nDelay14At) % 14u);

    // Hybrid analysis of QMF bands 0..2, centred on this slot (six slots of look-ahead).
    std::array<std::int32_t, 20> hyb{};     // ten bands, (re, im)
    for (int q = 0; q < 3; ++q) {
        auto& h = buf.anHybridIn[std::size_t(q)];
        // Thirteen taps: twelve past complex samples of this band plus the new one.
        std::array<std::int32_t, 26> x{};
        for (int i = 0; i < 24; ++i)
            x[std::size_t(i)] = h[std::size_t(i)];
        x[24] = low.anRe[std::size_t(nSlot + 8)][std::size_t(q)];
        x[25] = low.anIm[std::size_t(nSlot + 8)][std::size_t(q)];
        // The history moves by one complex sample, keeping the newest twelve.
        for (int i = 0; i < 24; ++i)
            h[std::size_t(i)] = x[std::size_t(i + 2)];
        // x[2j], x[2j + 1]: the sample of slot nSlot - 6 + j.
        if (q == 0) {
            std::array<std::int64_t, 16> o{};
            for (int k = 0; k < 8; ++k) {
                std::int64_t re = 0, im = 0;
                for (int i = 0; i < 13; ++i) {
                    // kPsHybrid8 holds thirteen complex taps per output band, applied newest
                    // sample first.
                    const std::int64_t gr = kPsHybrid8[std::size_t(2 * (13 * k + i))], gi = kPsHybrid8[std::size_t(2 * (13 * k + i) + 1)];
                    const std::int64_t xr = x[std::size_t(2 * (12 - i))], xi = x[std::size_t(2 * (12 - i) + 1)];
                    re += gr * xr - gi * xi;
                    im += gr * xi + gi * xr;
                }
                // Shifted by 31 to scale the tap products back to the sample scale.
                o[std::size_t(2 * k)] = re >> 31;
                o[std::size_t(2 * k + 1)] = im >> 31;
            }
            // The eight outputs fold into six hybrid bands: kPsHybrid8Order names each band's
            // first source, and in its second half a partner source or 255 for none.
            for (int b = 0; b < 6; ++b) {
                const int a = kPsHybrid8Order[std::size_t(b)], z = kPsHybrid8Order[std::size_t(6 + b)];
                std::int64_t re = o[std::size_t(2 * a)], im = o[std::size_t(2 * a + 1)];
                if (z != 255) {
                    re += o[std::size_t(2 * z)];
                    im += o[std::size_t(2 * z + 1)];
                }
                hyb[std::size_t(2 * b)] = aacdec_sat32(re);
                hyb[std::size_t(2 * b + 1)] = aacdec_sat32(im);
            }
        } else {
            // A two-band split: the real low-pass taps give one half, and the centre tap minus it
            // the other.
            std::int64_t lr = 0, li = 0, cr = 0, ci = 0;
            for (int i = 0; i < 13; ++i) {
                const std::int64_t g = kPsHybrid2[std::size_t(i)];
                const std::int64_t xr = x[std::size_t(2 * (12 - i))], xi = x[std::size_t(2 * (12 - i) + 1)];
                lr += g * xr;
                li += g * xi;
                if (i == 6) {
                    cr = xr;
                    ci = xi;
                }
            }
            lr >>= 31;
            li >>= 31;
            // The two halves add up to the centre sample. An odd QMF band's samples carry its
            // spectrum mirrored, so there the low-pass half is the band's upper hybrid band.
            const int b = 6 + 2 * (q - 1);
            // Example: QMF band 1 (b = 6) writes its low-pass half to hybrid band 7 and the rest
            // to band 6; band 2 (b = 8) writes low-pass to band 8.
            const int nLow = q == 1 ? 2 : 0;
            hyb[std::size_t(2 * b + nLow)] = aacdec_sat32(lr);
            hyb[std::size_t(2 * b + 1 + nLow)] = aacdec_sat32(li);
            hyb[std::size_t(2 * b + 2 - nLow)] = aacdec_sat32(cr - lr);
            hyb[std::size_t(2 * b + 3 - nLow)] = aacdec_sat32(ci - li);
        }
    }

    // Signal of combined band k: hybrid bands 0..9, then QMF bands 3.. as k = qmf + 7.
    auto sig = [&](int k, int part) -> std::int32_t {
        if (k < 10)
            return hyb[std::size_t(2 * k + part)];
        const int q = k - 7;
        return part ? w.anInIm[std::size_t(q)] : w.anInRe[std::size_t(q)];
    };
    // QMF bands 3 and up add seven to their index; e.g. 32 QMF bands give 39 combined bands, and
    // fewer than 3 still give 10.
    const int nCombined = std::max(nBands, 3) + 7;

    // Transient attenuation per parameter band.
    std::array<std::int64_t, 20> pow{};
    for (int k = 0; k < nCombined; ++k) {
        // Hybrid groups map one-to-one onto the first ten combined bands; higher bands search
        // groups 10..21 by QMF range.
        const int i = k < 10 ? kPsGroups[std::size_t(3 * k + 2)] : 0;
        int nPar = i;
        if (k >= 10)
            for (int g = 10; g < 22; ++g)
                if (k - 7 >= kPsGroups[std::size_t(3 * g)] && k - 7 < kPsGroups[std::size_t(3 * g + 1)])
                    nPar = kPsGroups[std::size_t(3 * g + 2)];
        // Shifted by 8 before squaring so the power sums stay within 64 bits.
        const std::int64_t re = sig(k, 0) >> 8, im = sig(k, 1) >> 8;
        pow[std::size_t(nPar)] += re * re + im * im;
    }
    std::array<std::int32_t, 20> gain{};
    for (int i = 0; i < 20; ++i) {
        const auto u = std::size_t(i);
        const std::int64_t e = pow[u];
        const std::int64_t pk = buf.anPeakDecay[u];
        // The held peak decays by kPeakDecay, multiplied in high and low 30-bit parts to keep the
        // product in 64 bits, and never falls below the current power.
        buf.anPeakDecay[u] = std::max(e, (pk >> 30) * kPeakDecay + (((pk & 0x3FFFFFFF) * kPeakDecay) >> 30));
        // Both the energy and the peak-minus-energy difference are smoothed with weight 1/4 on the
        // new value.
        buf.anSmoothEnergy[u] += (e - buf.anSmoothEnergy[u]) >> 2;
        buf.anSmoothDiff[u] += ((buf.anPeakDecay[u] - e) - buf.anSmoothDiff[u]) >> 2;
        const std::int64_t d15 = buf.anSmoothDiff[u] + (buf.anSmoothDiff[u] >> 1);
        // When 1.5 times the smoothed difference exceeds the smoothed energy, the gain is their
        // ratio, below one; otherwise 0x7FFFFFFF marks no attenuation.
        if (d15 > buf.anSmoothEnergy[u]) {
            // Both operands shift by the same amount so the divisor fits 31 bits, leaving the
            // ratio unchanged.
            const AacdecFxPair q = aacdec_fx_div(std::int32_t(buf.anSmoothEnergy[u] >> std::max(0, 33 - std::countl_zero(std::uint64_t(d15)))),
                                                 std::int32_t(d15 >> std::max(0, 33 - std::countl_zero(std::uint64_t(d15)))));
            gain[u] = q.e >= 0 ? (q.m >> q.e) : kOne30;
        } else {
            gain[u] = 0x7FFFFFFF;
        }
    }

    // Decorrelation, mixing, and the right channel's row.
    std::array<std::int32_t, 20> hybR{};
    for (int g = 0; g < 22; ++g) {
        PsMix& m = p.asMix[std::size_t(g)];
        for (std::size_t j = 0; j < 4; ++j)
            m.anNow[j] += m.anStep[j];
        const int k0 = g < 10 ? g : kPsGroups[std::size_t(3 * g)] + 7;
        const int k1 = g < 10 ? g + 1 : kPsGroups[std::size_t(3 * g + 1)] + 7;
        const std::int32_t nGain = gain[kPsGroups[std::size_t(3 * g + 2)]];
        const std::int64_t h11 = m.anNow[0], h12 = m.anNow[1], h21 = m.anNow[2], h22 = m.anNow[3];
        for (int k = k0; k < k1 && k < nCombined; ++k) {
            const std::int64_t sr = sig(k, 0), si = sig(k, 1);
            std::int64_t dr, di;
            // Low bands get a fractional delay and three chained allpass links; bands up to 41 a
            // plain 14-slot delay; the rest a 1-slot delay.
            if (k < kPsAllpassBands) {
                // Two-slot delay: the old sample is read before the new one replaces it.
                auto& d2 = buf.anDelay2[std::size_t(k)];
                const auto at = std::size_t(2 * buf.nDelay2At);
                std::int64_t xr = d2[at], xi = d2[at + 1];
                d2[at] = std::int32_t(sr);
                d2[at + 1] = std::int32_t(si);
                // Eight entries per band: a rotation for the delayed sample, then one rotation per
                // link.
                const std::int32_t* f = kPsFracDelay.data() + 8 * k;
                std::int64_t yr = (xr * f[0] - xi * f[1]) >> 31, yi = (xr * f[1] + xi * f[0]) >> 31;
                // Hybrid bands use unit decay, QMF bands the slope from kPsDecaySlope.
                const std::int64_t nDecay = k < 10 ? kOne30 : kPsDecaySlope[std::size_t(k - 10)];
                for (int l = 0; l < 3; ++l) {
                    const std::int64_t a = (kAllpass[std::size_t(l)] * nDecay) >> 30;
                    auto& ln = buf.anLink[std::size_t(k)];
                    const auto li = std::size_t(kLinkAt[std::size_t(l)] + 2 * buf.anLinkAt[std::size_t(l)]);
                    const std::int64_t qr = f[2 + 2 * l], qi = f[3 + 2 * l];
                    // w(n - d) rotated by Q.
                    const std::int64_t wr = ln[li], wi = ln[li + 1];
                    const std::int64_t rr = (wr * qr - wi * qi) >> 31, ri = (wr * qi + wi * qr) >> 31;
                    // Lattice allpass: the sum nr goes into the link's ring and the output is the
                    // rotated delayed value minus a·nr.
                    const std::int64_t nr = yr + ((a * rr) >> 30), ni = yi + ((a * ri) >> 30);
                    ln[li] = aacdec_sat32(nr);
                    ln[li + 1] = aacdec_sat32(ni);
                    yr = rr - ((a * nr) >> 30);
                    yi = ri - ((a * ni) >> 30);
                }
                dr = yr;
                di = yi;
            } else if (k < 42) {
                auto& d14 = buf.anDelay14[std::size_t(k - kPsAllpassBands)];
                const auto at = std::size_t(2 * buf.nDelay14At);
                dr = d14[at];
                di = d14[at + 1];
                d14[at] = std::int32_t(sr);
                d14[at + 1] = std::int32_t(si);
            } else {
                auto& d1 = buf.anDelay1[std::size_t(k - 42)];
                dr = d1[0];
                di = d1[1];
                d1[0] = std::int32_t(sr);
                d1[1] = std::int32_t(si);
            }
            // Only a flagged transient scales the decorrelated copy.
            if (nGain != 0x7FFFFFFF) {
                dr = (dr * nGain) >> 30;
                di = (di * nGain) >> 30;
            }
            const std::int32_t lr = aacdec_sat32((h11 * sr + h21 * dr) >> 30), li = aacdec_sat32((h11 * si + h21 * di) >> 30);
            const std::int32_t rr = aacdec_sat32((h12 * sr + h22 * dr) >> 30), ri = aacdec_sat32((h12 * si + h22 * di) >> 30);
            // Hybrid bands keep their results for the synthesis below; QMF bands write left and
            // right directly.
            if (k < 10) {
                hyb[std::size_t(2 * k)] = lr;
                hyb[std::size_t(2 * k + 1)] = li;
                hybR[std::size_t(2 * k)] = rr;
                hybR[std::size_t(2 * k + 1)] = ri;
            } else {
                w.anInRe[std::size_t(k - 7)] = lr;
                w.anInIm[std::size_t(k - 7)] = li;
                w.anRightRe[std::size_t(k - 7)] = rr;
                w.anRightIm[std::size_t(k - 7)] = ri;
            }
        }
    }
    // Right-channel bands above the combined range are cleared, so stale values are not
    // synthesised.
    for (int q = nCombined - 7; q < 64; ++q) {
        w.anRightRe[std::size_t(q)] = 0;
        w.anRightIm[std::size_t(q)] = 0;
    }
    // Ring indices advance once per slot, after every band has used them.
    buf.nDelay2At ^= 1;
    for (int l = 0; l < 3; ++l)
        buf.anLinkAt[std::size_t(l)] = (buf.anLinkAt[std::size_t(l)] + 1) % kLinkDelay[std::size_t(l)];
    buf.nDelay14At = (buf.nDelay14At + 1) % 14;

    // Hybrid synthesis: each of QMF bands 0..2 is the sum of its hybrid bands.
    static constexpr std::array<int, 4> kFirst = {0, 6, 8, 10};
    // Band 0 sums hybrid bands 0..5, band 1 bands 6..7, band 2 bands 8..9.
    for (int q = 0; q < 3; ++q) {
        std::int64_t lr = 0, li = 0, rr = 0, ri = 0;
        for (int b = kFirst[std::size_t(q)]; b < kFirst[std::size_t(q + 1)]; ++b) {
            lr += hyb[std::size_t(2 * b)];
            li += hyb[std::size_t(2 * b + 1)];
            rr += hybR[std::size_t(2 * b)];
            ri += hybR[std::size_t(2 * b + 1)];
        }
        w.anInRe[std::size_t(q)] = aacdec_sat32(lr);
        w.anInIm[std::size_t(q)] = aacdec_sat32(li);
        w.anRightRe[std::size_t(q)] = aacdec_sat32(rr);
        w.anRightIm[std::size_t(q)] = aacdec_sat32(ri);
    }
}
