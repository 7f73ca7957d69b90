// The SBR and parametric-stereo stage: its channel records, the shared band tables, the working
// area it borrows from the core, and the routines its source files share.
#pragma once

#include "aacdec_int.h"

constexpr int kSbrSlots = 32;           // QMF slots per frame
constexpr int kSbrLowRows = 40;         // X_low: 8 rows of history, then the frame's 32
constexpr int kSbrHighRows = 38;        // X_high: the frame's 32 slots and 6 beyond it
constexpr int kSbrHighCols = 48;        // column c is QMF band k_x + c
constexpr int kSbrTailRows = 6;
constexpr int kSbrMaxEnv = 5;
constexpr int kSbrEnvCapacity = 290;
constexpr int kSbrNoiseCapacity = 10;
constexpr int kSbrMaxNoiseBands = 5;
constexpr int kSbrMaxPatches = 5;
constexpr int kSbrSynthHistory = 1152;  // 64-band synthesis delay line (640 for 32 bands)
constexpr int kSbrSynthBlock = 2;       // slots written in front of the history between two saves
constexpr std::int32_t kSbrZeroExp = -100;

enum : std::int32_t { SBR_FIXFIX = 0, SBR_FIXVAR = 1, SBR_VARFIX = 2, SBR_VARVAR = 3 };
enum : std::int32_t { SBR_OK = 0, SBR_BAD_TABLES = 6, SBR_BAD_ELEMENT = 10, SBR_BAD_DATA = 14 };

struct SbrHeader {
    std::int32_t nAmpRes;
    std::int32_t nStartFreq;
    std::int32_t nStopFreq;
    std::int32_t nXoverBand;
    std::int32_t nFreqScale;
    std::int32_t nAlterScale;
    std::int32_t nNoiseBands;
    std::int32_t nLimiterBands;
    std::int32_t nLimiterGains;
    std::int32_t nInterpolFreq;
    std::int32_t nSmoothingMode;
    std::int32_t nRatio;            // 2 dual rate, 1 down-sampled
    std::int32_t nNq;
};

// Time/frequency grid of one frame; borders in units of two QMF slots.
struct SbrGrid {
    std::int32_t nFrameClass;
    std::int32_t nEnv;
    std::array<std::int32_t, kSbrMaxEnv + 1> anBorder;
    std::array<std::int32_t, kSbrMaxEnv> anFreqRes;
    std::int32_t nTransient;        // l_A, -1 when none
    std::int32_t nNoiseEnv;
    std::array<std::int32_t, 3> anNoiseBorder;
};

struct SbrLowBand {
    std::array<std::array<std::int32_t, 32>, kSbrLowRows> anRe;
    std::array<std::array<std::int32_t, 32>, kSbrLowRows> anIm;
};

// Parametric stereo buffers kept in the second channel's record, which a PS stream has no use
// for (except its synthesis delay line, which carries the right channel).
constexpr int kPsAllpassBands = 30;     // 10 hybrid bands and QMF bands 3..22
struct PsBuffers {
    std::array<std::array<std::int32_t, 24>, 3> anHybridIn;    // 12 past samples, (re, im)
    std::array<std::array<std::int32_t, 4>, kPsAllpassBands> anDelay2;      // 2 slots (re, im)
    std::array<std::array<std::int32_t, 24>, kPsAllpassBands> anLink;       // 3 + 4 + 5 slots (re, im)
    std::array<std::array<std::int32_t, 28>, 12> anDelay14;                 // QMF 23..34
    std::array<std::array<std::int32_t, 2>, 29> anDelay1;                   // QMF 35..63
    std::array<std::int64_t, 20> anPeakDecay;
    std::array<std::int64_t, 20> anSmoothEnergy;
    std::array<std::int64_t, 20> anSmoothDiff;
    std::int32_t nDelay2At;
    std::array<std::int32_t, 3> anLinkAt;
    std::int32_t nDelay14At;
};
static_assert(sizeof(PsBuffers) <= sizeof(SbrLowBand));

union SbrLowOrPs {
    SbrLowBand sLow;
    PsBuffers sPs;
};

struct SbrChannel {
    std::int32_t nEnvValues;
    std::int32_t nNoiseValues;
    SbrGrid sGrid;
    std::int32_t nLow;
    std::int32_t nHigh;
    std::int32_t nNq;
    std::int32_t nShift;            // 2 * N_low - N_high
    std::int32_t nAmpRes;           // in force for this frame
    std::int32_t nPrevTransient;    // 0 when the last frame's transient reaches this frame, else -1
    std::int32_t bReset;
    SbrHeader sHeader;
    std::array<std::int32_t, kSbrMaxNoiseBands> anInvf;
    std::array<std::int32_t, kSbrMaxNoiseBands> anPrevInvf;
    std::int32_t nCoupling;         // 0 none, 1 level channel, 2 balance channel
    std::array<std::int32_t, kSbrMaxEnv> abDfEnv;
    std::array<std::int32_t, 2> abDfNoise;
    std::array<std::uint8_t, 64> abAddHarmonic;
    std::array<std::int32_t, kSbrEnvCapacity> anEnv;
    std::array<std::int16_t, kSbrEnvCapacity> anEnvExp;
    std::array<std::int32_t, 64> anPrevEnv;
    std::array<std::int32_t, kSbrNoiseCapacity> anNoise;
    std::array<std::int32_t, kSbrNoiseCapacity> anNoiseExp;
    std::array<std::int32_t, kSbrMaxNoiseBands> anPrevNoise;
    SbrLowOrPs uLow;
    std::array<std::array<std::int32_t, kSbrHighCols>, kSbrTailRows> anTailRe;
    std::array<std::array<std::int32_t, kSbrHighCols>, kSbrTailRows> anTailIm;
    std::array<std::int32_t, kSbrMaxNoiseBands> anChirp;
    std::array<std::int32_t, kSbrMaxNoiseBands> anPrevChirp;
    // Gain and noise smoothing: five rows each, row nRing the newest.
    std::array<std::array<std::int32_t, kSbrHighCols>, 5> anRingG;
    std::array<std::array<std::int32_t, kSbrHighCols>, 5> anRingGe;
    std::array<std::array<std::int32_t, kSbrHighCols>, 5> anRingQ;
    std::array<std::array<std::int32_t, kSbrHighCols>, 5> anRingQe;
    std::int32_t nRing;
    std::int32_t bRefill;
    std::int32_t nNoiseIndex;
    std::int32_t nPhase;
    std::array<std::uint8_t, 64> abPrevSine;    // by QMF band
    std::array<std::int32_t, 64> anDegAlias;    // real subbands: degree of aliasing by QMF band, Q30
    std::int32_t nPrevKx;           // column base of the tail rows
    std::int32_t nPrevUpper;
    std::array<std::int32_t, kSbrSynthHistory + 128 * kSbrSynthBlock> anSynth;
    std::int32_t nSynthAt;          // slots written in front of the history since the last save
};

constexpr int kSbrChannelPad = kSbrChannelBytes - int(sizeof(SbrChannel));
static_assert(kSbrChannelPad >= 0, "the channel record fits its block");

struct SbrPair {
    std::int32_t m;                 // Q30 mantissa; value m / 2^30 * 2^e
    std::int32_t e;
};

// Shared tables of the element's header; the limiter tables hold borders relative to k_x.
struct SbrTables {
    std::int32_t nOutRate;
    std::int32_t bLowPower;
    std::int32_t nRateIndex;        // index into the rate tables
    std::int32_t nFs;               // SBR rate: twice the core rate
    std::int32_t nAnalysisBands;
    std::int32_t nKx;
    std::int32_t nUpper;            // k_x + M
    std::int32_t nM;
    std::int32_t nK0;
    std::int32_t nK2;
    std::int32_t nMaster;
    std::array<std::int32_t, 65> anMaster;
    std::array<std::int32_t, 65> anHigh;
    std::array<std::int32_t, 33> anLow;
    std::array<std::int32_t, 6> anNoise;
    std::int32_t nHigh, nLow, nNq;
    std::int32_t nPatches;
    std::array<std::int32_t, kSbrMaxPatches> anPatchSource;     // first source band
    std::array<std::int32_t, kSbrMaxPatches> anPatchBands;
    std::array<std::int32_t, kSbrMaxPatches> anPatchTarget;     // first target band
    std::array<std::array<std::int32_t, 16>, 4> anLimiter;
    std::array<std::int32_t, 4> anLimiterCount;
    std::array<SbrSqrtMemo, 8> asMemo;
};

// Mixing state of one of the 22 parameter groups: h11, h12, h21, h22.
struct PsMix {
    std::array<std::int32_t, 4> anEnd;
    std::array<std::int32_t, 4> anNow;
    std::array<std::int32_t, 4> anStep;
};

struct PsParams {
    std::int32_t bSeen;
    std::int32_t bValid;
    std::int32_t bEnableIid;
    std::int32_t bEnableIcc;
    std::int32_t bEnableExt;
    std::int32_t bFineIid;
    std::int32_t nIidMode;          // 0, 1, 2: 10, 20, 34 bands
    std::int32_t nIccMode;
    std::int32_t nFrameClass;
    std::int32_t nEnv;
    std::array<std::int32_t, 6> anBorder;
    std::array<std::int32_t, 5> abIidDt;
    std::array<std::int32_t, 5> abIccDt;
    std::array<std::array<std::int8_t, 34>, 5> anIid;   // deltas as read, then the values
    std::array<std::array<std::int8_t, 34>, 5> anIcc;
    std::array<std::int8_t, 34> anPrevIid;
    std::array<std::int8_t, 34> anPrevIcc;
    std::int32_t nPrevIidBands;
    std::int32_t nPrevIccBands;
    std::array<std::array<std::int8_t, 20>, 6> anIid20;  // per envelope, 20-band values
    std::array<std::array<std::int8_t, 20>, 6> anIcc20;
    std::int32_t nFrameEnv;         // envelopes of the prepared frame
    std::array<std::int32_t, 7> anFrameBorder;
    std::array<PsMix, 22> asMix;
    std::int32_t nBands;            // QMF bands in use this frame
    std::int32_t nPrevBands;
    std::int32_t bInitialised;
};

struct PsStateBody {
    PsParams sParams;
};
static_assert(sizeof(PsStateBody) <= kPsStateBytes);

// Working area of one channel's frame, laid over the core's coefficient and scratch areas,
// which are free once the core's filterbank has run.
struct SbrWork {
    std::array<std::array<std::int32_t, kSbrHighCols>, kSbrHighRows> anHighRe;
    std::array<std::array<std::int32_t, kSbrHighCols>, kSbrHighRows> anHighIm;
    std::array<std::int32_t, 32> anAlpha0Re, anAlpha0Im, anAlpha1Re, anAlpha1Im;
    std::array<SbrPair, kSbrHighCols> asCurr, asOrig, asGain, asNoise, asSine;
    std::array<std::uint8_t, 64> abSineMap;
    std::array<std::int32_t, 64> anInRe, anInIm;        // one slot's synthesis input
    std::array<std::int32_t, 256> anFft;        // transform work of the banks
    std::array<std::int32_t, 64> anRightRe, anRightIm;  // PS: one slot of the right channel
    std::array<std::int32_t, 20> anHybRe, anHybIm;      // PS: ten hybrid bands (left), then right
};

inline SbrChannel& sbr_channel(SbrDecoder& s, int ch)
{
    static_assert(sizeof(SbrChannel) <= sizeof(s.asBlock[0].aChannel));
    return *reinterpret_cast<SbrChannel*>(s.asBlock[std::size_t(ch)].aChannel.data());
}
inline SbrTables& sbr_tables(SbrConfig& c)
{
    static_assert(sizeof(SbrTables) <= sizeof(SbrConfig));
    return *reinterpret_cast<SbrTables*>(&c);
}
inline PsParams& ps_params(PsState& p) { return reinterpret_cast<PsStateBody*>(p.aState.data())->sParams; }
inline PsBuffers& ps_buffers_of(SbrChannel& c) { return c.uLow.sPs; }
SbrWork& aacdec_sbr_work(AacdecCore& d);
// 1 while the stage runs on real subbands (two channels), 0 on complex ones.
inline std::int32_t aacdec_sbr_low_power(AacdecState& s) { return sbr_tables(s.sSbrConfig).bLowPower; }

// Bit reader over one payload.
struct SbrBitReader {
    const std::uint8_t* p;
    std::uint32_t nCacheBits;
    std::uint32_t nCache;
    std::uint32_t nUsed;
    std::uint32_t nAvail;
    std::uint32_t nLoaded;          // bytes loaded so far (never beyond the payload and two more)
};

// The reader may run two bytes past the payload; those and any further read as zero.
inline std::uint32_t aacdec_sbr_load_byte(const SbrBitReader& r, std::uint32_t nAt)
{
    return nAt < (r.nAvail >> 3) ? r.p[nAt] : 0u;
}

inline std::uint32_t aacdec_sbr_getbits(SbrBitReader& r, int n)
{
    if (r.nCacheBits <= 16) {
        r.nCache = (r.nCache << 16) | (aacdec_sbr_load_byte(r, r.nLoaded) << 8) | aacdec_sbr_load_byte(r, r.nLoaded + 1);
        r.nLoaded += 2;
        r.nCacheBits += 16;
    }
    r.nCacheBits -= std::uint32_t(n);
    r.nUsed += std::uint32_t(n);
    return (r.nCache >> r.nCacheBits) & ((1u << n) - 1u);
}
inline std::uint32_t aacdec_sbr_get1bit(SbrBitReader& r) { return aacdec_sbr_getbits(r, 1); }
inline std::int32_t aacdec_sbr_bits_left(const SbrBitReader& r) { return std::int32_t(r.nAvail) - std::int32_t(r.nUsed); }
std::int32_t aacdec_sbr_huff_decode(const std::array<std::int8_t, 2>* pTree, SbrBitReader& r);

// Frame driver (aacdec_sbr.cpp).
std::int32_t aacdec_sbr_start(std::int32_t nCoreRate, SbrConfig& cfg, SbrDecoder& sbr, std::int32_t bSameRate);
std::int32_t aacdec_sbr_decode(SbrDecoder& sbr, SbrPayload& p, SbrConfig& cfg, AacdecState& s, int nChannels, std::int16_t* pOut);
std::int32_t aacdec_sbr_default_config(SbrChannel& c);
void aacdec_sbr_channel(SbrChannel& c, SbrTables& t, SbrWork& w, const std::int16_t* pIn, std::int16_t* pOut, bool bValid, PsState* pPs, SbrChannel* pRight);

// Parse (aacdec_sbr_parse.cpp).
std::int32_t aacdec_sbr_parse(SbrDecoder& sbr, SbrConfig& cfg, const SbrPayload& p, PsState& ps);
// The grid lies inside the frame and its envelopes and noise floors fit the channel's record.
bool aacdec_sbr_grid_fits(const SbrChannel& c, const SbrGrid& g);
std::uint32_t aacdec_sbr_crc10(const std::uint8_t* pBytes, std::uint32_t nFirstBit, std::uint32_t nBits);

// Envelopes and noise floors (aacdec_sbr_env.cpp).
void aacdec_sbr_env_decode(SbrChannel& c);
void aacdec_sbr_noise_decode(SbrChannel& c);
void aacdec_sbr_dequant(SbrChannel& c);
void aacdec_sbr_dequant_coupled(SbrChannel& l, SbrChannel& r);

// Band tables (aacdec_sbr_tables.cpp).
std::int32_t aacdec_sbr_reset_tables(SbrChannel& c, SbrTables& t, int nRatio);
std::int32_t aacdec_sbr_k0_k2(std::int32_t nFs, int nStart, int nStop, std::int32_t& k0, std::int32_t& k2);
std::int32_t aacdec_sbr_master_table(std::int32_t* pMaster, std::int32_t& nMaster, int k0, int k2, int nFreqScale, int nAlterScale);
void aacdec_sbr_noise_table(std::int32_t* pNoise, int nNq, const std::int32_t* pLow, int nLow);
void aacdec_sbr_limiter_table(SbrTables& t);
void aacdec_sbr_sort(std::int32_t* p, int n);
int aacdec_sbr_rate_index(std::int32_t nFs);

// QMF banks (aacdec_sbr_qmf.cpp).
void aacdec_sbr_qmf_analysis_hq(const std::int16_t* pIn, std::int32_t* pRe, std::int32_t* pIm, std::int32_t* pWork, int nBands);
void aacdec_sbr_qmf_synthesis_hq(const std::int32_t* pRe, const std::int32_t* pIm, std::int16_t* pOut, std::int32_t* pLine, std::int32_t* pWork, bool bDown);
// Real banks (low-power mode): cosine modulation only, the same subband scale as the complex
// banks' real parts.
void aacdec_sbr_qmf_analysis_lp(const std::int16_t* pIn, std::int32_t* pRe, std::int32_t* pWork, int nBands);
void aacdec_sbr_qmf_synthesis_lp(const std::int32_t* pRe, std::int16_t* pOut, std::int32_t* pLine, std::int32_t* pWork, bool bDown);
// Their fast kernels.
void aacdec_dct4_32(const std::int32_t* x, std::int32_t* y, std::int32_t* w);
void aacdec_dst4_32(const std::int32_t* x, std::int32_t* y, std::int32_t* w);
void aacdec_qmf64_kernel(const std::int32_t* x, std::int32_t* y, std::int32_t* w);
void aacdec_dct2_8(const std::int32_t* x, std::int32_t* y, int nStride);
void aacdec_dct2_16_stage(const std::int32_t* x, std::int32_t* y, int nStride, std::int32_t* w);
void aacdec_dct2_32_stage(const std::int32_t* x, std::int32_t* y, int nStride, std::int32_t* w);

// HF generation and adjustment (aacdec_sbr_hfgen.cpp, aacdec_sbr_hfadj.cpp).
struct SbrCovariance {
    std::int64_t r01, i01, r02, i02, r11, r12, i12, r22;     // phi[i][j] as (re, im)
};
SbrCovariance aacdec_sbr_autocorr_hq(const SbrChannel& c, int k);
SbrCovariance aacdec_sbr_autocorr_lp(const SbrChannel& c, int k);
void aacdec_sbr_lpc_hq(const SbrChannel& c, int k, SbrWork& w);
std::int32_t aacdec_sbr_lpc_lp(const SbrChannel& c, int k, SbrWork& w);
void aacdec_sbr_hf_patch_hq(const SbrChannel& c, const SbrTables& t, SbrWork& w, int p, int l0, int l1);
void aacdec_sbr_hf_patch_lp(SbrChannel& c, const SbrTables& t, SbrWork& w, int p, int l0, int l1, const std::int32_t* pDegSource);
void aacdec_sbr_chirp(SbrChannel& c, int nNq);
void aacdec_sbr_hf_generate(SbrChannel& c, SbrTables& t, SbrWork& w);
void aacdec_sbr_hf_adjust(SbrChannel& c, SbrTables& t, SbrWork& w);
std::uint64_t aacdec_sbr_estimate_energy(const SbrWork& w, std::size_t col, int i0, int i1, bool bLp);
void aacdec_sbr_gain_grouping(const SbrChannel& c, SbrTables& t, SbrWork& w, int kx, int nM);
void aacdec_sbr_apply_gains_hq(SbrChannel& c, SbrWork& w, int kx, int nM, int i0, int i1, bool bTransient);
void aacdec_sbr_apply_gains_lp(SbrChannel& c, SbrWork& w, int kx, int nM, int i0, int i1, bool bTransient);

// Parametric stereo (aacdec_ps.cpp).
std::int32_t aacdec_ps_data(PsState& ps, SbrBitReader& r, std::int32_t nBits);
void aacdec_ps_init(SbrDecoder& sbr, PsState& ps);
std::int32_t aacdec_ps_hybrid_init(PsBuffers& buf, const std::array<int, 3>& anResolution);
void aacdec_ps_mixing_matrix(PsParams& p, int e);
void aacdec_ps_frame_params(PsState& ps);
void aacdec_ps_slot(PsState& ps, PsBuffers& buf, SbrWork& w, const SbrChannel& c, int nSlot, int nBands);

// Mantissa/exponent arithmetic (value m / 2^30 * 2^e, m in [2^30, 2^31) or 0).
inline SbrPair sbr_pair_norm64(std::uint64_t x, int e)
{
    if (x == 0)
        return {0, kSbrZeroExp};
    const int nLead = std::countl_zero(x);      // bring the top bit to position 30
    const int s = 33 - nLead;
    if (s > 0)
        return {std::int32_t(x >> s), e + s};
    return {std::int32_t(x << -s), e + s};
}
inline SbrPair sbr_pair_mul(SbrPair a, SbrPair b)
{
    if (a.m == 0 || b.m == 0)
        return {0, kSbrZeroExp};
    return sbr_pair_norm64(std::uint64_t(std::int64_t(a.m) * b.m) >> 30, a.e + b.e);
}
inline SbrPair sbr_pair_div(SbrPair a, SbrPair b)
{
    if (a.m == 0 || b.m == 0)
        return {0, kSbrZeroExp};
    const AacdecFxPair q = aacdec_fx_div(a.m, b.m);
    return sbr_pair_norm64(std::uint64_t(q.m), a.e - b.e - q.e);
}
inline SbrPair sbr_pair_add(SbrPair a, SbrPair b)
{
    if (a.m == 0)
        return b;
    if (b.m == 0)
        return a;
    if (a.e < b.e)
        std::swap(a, b);
    const int d = a.e - b.e;
    const std::uint64_t s = std::uint64_t(a.m) + (d >= 31 ? 0u : std::uint64_t(b.m) >> d);
    return sbr_pair_norm64(s, a.e);
}
inline SbrPair sbr_pair_sqrt(SbrPair a, SbrSqrtMemo& memo)
{
    if (a.m <= 0)
        return {0, kSbrZeroExp};
    const AacdecFxPair r = aacdec_fx_sqrt(a.m, a.e, memo);
    return sbr_pair_norm64(std::uint64_t(r.m), r.e + 30);
}
// Value of a pair times 2^s as a 64-bit integer, saturated.
inline std::int64_t sbr_pair_scale(SbrPair a, int s)
{
    if (a.m == 0)
        return 0;
    const int k = a.e - 30 + s;
    if (k >= 32)
        return INT64_MAX / 2;
    if (k >= 0)
        return std::int64_t(a.m) << k;
    return k <= -63 ? 0 : (std::int64_t(a.m) >> -k);
}
inline bool sbr_pair_less(SbrPair a, SbrPair b)
{
    if (a.m == 0)
        return b.m > 0;
    if (b.m == 0)
        return false;
    return a.e != b.e ? a.e < b.e : a.m < b.m;
}
