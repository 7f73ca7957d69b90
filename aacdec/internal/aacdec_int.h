// The decoder's state block and the routines its source files share.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aacdec.h"
#include "aacdec_fixed.h"

constexpr std::int32_t kAacdecStateBytes = 108348;
constexpr int kAacdecFrame = 1024;
constexpr int kAacdecSbrHistory = 288;          // analysis history ahead of the core samples
constexpr int kAacdecHistoryHalf = 1024 + 288;  // one half of a channel's output history

enum : std::int32_t { AACDEC_ONLY_LONG = 0, AACDEC_LONG_START = 1, AACDEC_EIGHT_SHORT = 2, AACDEC_LONG_STOP = 3 };

// ---------------------------------------------------------------------------------------------
// Bit reader. The state keeps its counters; the input pointer lives only in the working copy
// used during one call (the decoder never keeps a pointer into the caller's input).

struct AacdecBitReader {
    std::uint32_t nReserved;        // the board kept the input pointer here
    std::uint32_t nPos;
    std::uint32_t nValidBits;
    std::uint32_t nValidBytes;
    std::int32_t nSyncOffset;
};

struct AacdecBits {
    const std::uint8_t* p;
    std::uint32_t nPos;             // bit position from the first byte, most significant first
    std::uint32_t nValidBits;
    std::uint32_t nValidBytes;
};

// Bytes at or beyond the valid byte count read as zero.
inline std::uint64_t aacdec_bits_load(const AacdecBits& b, std::uint32_t nByte)
{
    if (std::uint64_t(nByte) + 8 <= b.nValidBytes) {
        std::uint64_t w;
        std::memcpy(&w, b.p + nByte, 8);
        return __builtin_bswap64(w);
    }
    std::uint64_t w = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint64_t nAt = std::uint64_t(nByte) + i;
        w = (w << 8) | (nAt < b.nValidBytes ? b.p[nAt] : 0u);
    }
    return w;
}

// The next n bits (0..32) without moving.
inline std::uint32_t aacdec_bits_peek(const AacdecBits& b, int n)
{
    if (n <= 0)
        return 0;
    const std::uint64_t w = aacdec_bits_load(b, b.nPos >> 3) << (b.nPos & 7);
    return std::uint32_t(w >> (64 - n));
}

inline void aacdec_bits_skip(AacdecBits& b, std::uint32_t n) { b.nPos += n; }

inline std::uint32_t aacdec_bits_get32(AacdecBits& b, int n)
{
    const std::uint32_t v = aacdec_bits_peek(b, n);
    b.nPos += std::uint32_t(n);
    return v;
}

inline std::uint32_t aacdec_bits_get16(AacdecBits& b, int n) { return aacdec_bits_get32(b, n); }
inline std::uint32_t aacdec_bits_get1(AacdecBits& b) { return aacdec_bits_get32(b, 1); }

inline void aacdec_bits_byte_align(AacdecBits& b) { b.nPos = (b.nPos + 7u) & ~7u; }

inline bool aacdec_bits_overrun(const AacdecBits& b) { return b.nPos > b.nValidBits; }

// ---------------------------------------------------------------------------------------------
// Configuration records.

struct AacdecElementList {
    std::int32_t nCount;
    std::array<std::int32_t, 16> abFlag;
    std::array<std::int32_t, 16> anTag;
};

struct AacdecProgramConfig {
    std::int32_t nProfile;
    std::int32_t nSamplingIndex;
    AacdecElementList sFront, sSide, sBack, sLfe, sAssoc, sCoupling;
    std::int32_t bMonoMixdown, nMonoElement;
    std::int32_t bStereoMixdown, nStereoElement;
    std::int32_t bMatrixMixdown, nMatrixIndex, bPseudoSurround;
    std::int32_t nCommentBytes;
    std::array<std::uint8_t, 256> acComment;    // reversed: first byte read at nCommentBytes
};

struct AacdecAdts {
    std::int32_t bAdts;
    std::int32_t nBlocksLeft;
    std::int32_t nFrameBytes;
    std::int32_t nBufferFullness;
    std::int32_t bProtectionAbsent;
    std::int32_t nCrc;
};

// Band layout of one window sequence kind.
struct AacdecFrameInfo {
    std::int32_t bLong;
    std::int32_t nWindows;
    std::int32_t nFrameCoefs;
    std::int32_t nTotalBands;
    std::array<std::int32_t, 8> anWinCoefs;
    std::array<std::int32_t, 8> anWinBands;
    std::int32_t nSectionBits;
    std::int32_t nBandTable;        // sampling index whose band-end table the windows use
    std::array<std::int16_t, 128> anBandEnds;   // cumulative over windows (over groups when short)
    std::int32_t nGroups;
    std::array<std::int32_t, 8> anGroupLen;
};

struct AacdecStreamConfig {
    std::int32_t nChannels;
    std::int32_t nObjectType;
    std::int32_t nSamplingIndex;
    std::int32_t bImplicitChannels;
    std::int32_t nUpsample;
    std::int32_t bSameRate;
    std::int32_t bSbrPresent;
    std::int32_t bPsPresent;
    std::int32_t nExtObjectType;
    std::int32_t nFrontTag;
    std::int32_t nExpectedKind;     // 0 single channel element, 1 channel pair element
    std::int32_t bPair;
};

struct AacdecChannel {
    std::array<std::int16_t, 2 * kAacdecHistoryHalf> anHistory;
    std::array<std::int32_t, kAacdecFrame> anOverlap;   // Q10 of the PCM scale
    std::int32_t nCoefArea;         // area index of the coefficients (the board kept pointers)
    std::int32_t nSideArea;         // area index of the side information
    std::array<std::uint32_t, 8> anWinMagnitude;
    std::int32_t nWindowSequence;
    std::int32_t nPrevShape;
    std::int32_t nShape;
};

struct AacdecTnsFilter {
    std::int32_t nBottomBand, nTopBand;
    std::int32_t nStart, nEnd;      // coefficient range inside the window
    std::int32_t nOrder;
    std::int32_t nDirection;        // +1 upwards, -1 downwards
    std::int32_t nQ;                // LPC q-format
};

struct AacdecSideInfo {
    std::int32_t bTnsPresent;
    std::array<std::int32_t, 8> anFilters;
    std::array<AacdecTnsFilter, 8> asFilter;
    std::array<std::int32_t, 64> anLpc;     // 16-bit mantissas in the upper half
    std::array<std::int32_t, 128> anScf;    // per window and band
    std::array<std::int32_t, 128> anCodebook;   // per group and band
    std::array<std::int32_t, 8> anGroupEnd;
    std::int32_t nMaxSfb;
    std::int32_t nLtpCoef;
    std::array<std::int32_t, 8> abLtpShortUsed;
    std::array<std::int32_t, 128> abLtpLongUsed;
    std::int32_t bLtpPresent;
    std::int32_t nLtpLag;
    std::array<std::int32_t, 8> anLtpShortLag;
    std::array<std::int32_t, 128> anBandQ;  // per window and band
};
static_assert(sizeof(AacdecSideInfo) <= 4096);

struct AacdecPulse {
    std::int32_t bPresent;
    std::int32_t nCount;
    std::int32_t nStartSfb;
    std::array<std::int32_t, 4> anOffset;
    std::array<std::int32_t, 4> anAmp;
};

// Hand-over of the SBR payload of one raw data block to the SBR stage.
struct SbrPayload {
    std::int32_t nPayloads;
    std::int32_t nElements;         // channel elements decoded in the block
    std::int32_t nKind;             // 0 single channel, 1 channel pair
    std::int32_t nExtType;
    std::int32_t nBytes;
    std::array<std::uint8_t, 1024 + 4> aBytes;  // room for the SBR reader's two-byte overread
};

// ---------------------------------------------------------------------------------------------
// The state of the AAC core. The SBR and PS state follow it in AacdecState.

struct AacdecCore {
    std::int32_t nFrameCount;
    std::int32_t nLastConfigResult;
    std::int32_t bSbrAllowed;
    std::int32_t bMultichannel;
    std::int32_t nProgramTag;
    std::int32_t nFrameLength;
    std::int32_t bAnyRate;
    AacdecBitReader sReader;
    AacdecProgramConfig sProgram;
    AacdecAdts sAdts;
    std::array<AacdecFrameInfo, 2> asFrameInfo;         // 0 long, 1 eight-short
    std::array<std::int32_t, 4> anFrameInfoOfSequence;  // per window sequence: index above
    std::array<std::int16_t, 16> anShortWidths;
    std::int32_t nPnsSeed;
    AacdecStreamConfig sConfig;
    std::int32_t nHistoryToggle;
    std::array<AacdecChannel, 2> asChannel;
    std::array<std::array<std::int32_t, 1024>, 4> anArea;   // coefs 0, side 0, coefs 1, side 1
    std::array<std::int32_t, 2048> anScratch;       // quantised values, DSE bytes, LTP, transforms
    SbrPayload sSbrPayload;
    std::int32_t nAdtsPattern;
    std::int32_t nAdtsGoodHeaders;
    std::array<std::int32_t, 128> abMsUsed;
    std::int32_t nMsMaskPresent;
    AacdecProgramConfig sScratchProgram;
    std::int32_t nAdifBitRate;
    // Working areas of one channel while it is read.
    std::array<std::array<std::int16_t, 2>, 128> anSection;     // codebook, end band
    AacdecPulse sPulse;
    std::array<std::int32_t, 128> anBandCodebook;
    std::int32_t nHistoryHalf;      // 1024, or 1312 while SBR runs (288 samples of history ahead)
};

// The coefficient and scratch areas are the SBR stage's working area once the core's
// filterbank has run (aacdec_sbr_work).

// Space of the SBR stage (its channel blocks keep status and output length up front).
constexpr int kSbrChannelBytes = 25800;
constexpr int kPsStateBytes = 3520;

struct SbrChannelBlock {
    std::int32_t nOutLength;
    std::int32_t nStatus;           // 0 idle, 1 started without a valid header, 2 header in force
    std::array<std::uint8_t, kSbrChannelBytes> aChannel;
};

struct SbrDecoder {
    std::array<SbrChannelBlock, 2> asBlock;
    std::int32_t bPsPending;
    std::uint32_t nPsState;         // the board kept a pointer to the PS state here
};

struct PsState {
    std::array<std::uint8_t, kPsStateBytes> aState;
};

constexpr std::size_t kSbrConfigBytes =
    std::size_t(kAacdecStateBytes) - sizeof(AacdecCore) - sizeof(SbrDecoder) - sizeof(PsState);

struct SbrConfig {
    std::int32_t nOutRate;          // 0 until the SBR stage starts
    std::array<std::uint8_t, kSbrConfigBytes - 4> aConfig;
};

struct AacdecState {
    AacdecCore sCore;
    SbrDecoder sSbr;
    PsState sPs;
    SbrConfig sSbrConfig;
};
static_assert(sizeof(AacdecState) == kAacdecStateBytes, "the state block has its documented size");
static_assert(alignof(AacdecState) == 4, "a word-aligned block is enough");

// ---------------------------------------------------------------------------------------------
// Routines shared between the source files.

inline std::int32_t* aacdec_coefs(AacdecCore& d, int ch) { return d.anArea[std::size_t(d.asChannel[std::size_t(ch)].nCoefArea)].data(); }
inline AacdecSideInfo& aacdec_side(AacdecCore& d, int ch)
{
    static_assert(sizeof(AacdecSideInfo) <= sizeof(d.anArea[0]));
    return *reinterpret_cast<AacdecSideInfo*>(d.anArea[std::size_t(d.asChannel[std::size_t(ch)].nSideArea)].data());
}
inline AacdecFrameInfo& aacdec_frame_info(AacdecCore& d, int nSeq) { return d.asFrameInfo[std::size_t(d.anFrameInfoOfSequence[std::size_t(nSeq & 3)])]; }

// Configuration (aacdec_config.cpp).
bool aacdec_bits_find_sync(std::uint32_t& nPattern, AacdecBits& b, int n, std::uint32_t nMask);
std::int32_t aacdec_read_adif_header(AacdecState& s, AacdecBits& b, AacdecProgramConfig& pce);
std::int32_t aacdec_find_adts_frame(AacdecState& s, AacdecBits& b, std::int32_t& nPattern, std::int32_t& nGood, int nLockAfter);
std::int32_t aacdec_read_asc(AacdecState& s, AacdecBits& b);
std::int32_t aacdec_read_ga_config(AacdecState& s, AacdecBits& b, int nChannelConfig, int nObjectType);
std::int32_t aacdec_read_pce(AacdecCore& d, AacdecBits& b, AacdecProgramConfig& pce);
void aacdec_read_element_list(AacdecElementList& list, AacdecBits& b, bool bWithFlag);
std::int32_t aacdec_set_channel_config(AacdecCore& d, int nObjectType, int nSamplingIndex, int nFrontTag, int nPairFlag);
std::int32_t aacdec_set_band_tables(AacdecCore& d, int nSamplingIndex);

// The stages whose loops vector code shortens most are built twice on x86-64, plain and for
// AVX2, and the loader picks one for the host; elsewhere they are built once. GCC only: clang
// would want the attribute on every declaration too, and names the clones differently.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define AACDEC_HOT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AACDEC_HOT_CLONES
#endif

// An assumed (implicit) SBR that the first frames did not confirm is dropped (aacdec.cpp).
void aacdec_drop_implicit_sbr(AacdecState& s, AacdecExternal& ext);

// Raw data block (aacdec_syntax.cpp).
std::int32_t aacdec_read_raw_block(AacdecState& s, AacdecBits& b);
std::int32_t aacdec_read_channel_element(int nId, AacdecBits& b, AacdecCore& d);
std::int32_t aacdec_read_ics(AacdecCore& d, AacdecBits& b, bool bCommon, int ch);
std::int32_t aacdec_read_ics_info(AacdecCore& d, AacdecBits& b, bool bCommon, int ch);
void aacdec_read_grouping(std::array<std::int32_t, 8>& anGroupEnd, AacdecBits& b);
std::int32_t aacdec_read_ms_mask(AacdecCore& d, AacdecBits& b, const AacdecSideInfo& side, int nWindows, int nBands);
// Sections as (codebook, end band over all groups); 0 when they do not cover every band.
int aacdec_read_sections(AacdecCore& d, AacdecBits& b, const AacdecFrameInfo& fi, int nGroups, int nMaxSfb);
void aacdec_short_band_offsets(AacdecCore& d, AacdecFrameInfo& fs, const AacdecSideInfo& side);
std::int32_t aacdec_read_scalefactors(AacdecCore& d, AacdecBits& b, const AacdecFrameInfo& fi, int nGroups, int nGlobalGain, AacdecSideInfo& side);
std::int32_t aacdec_read_pulse(AacdecPulse& p, AacdecBits& b);
void aacdec_read_tns(AacdecCore& d, AacdecBits& b, int nSeq, const AacdecFrameInfo& fi, AacdecSideInfo& side);
void aacdec_read_ltp(int nSeq, AacdecBits& b, int nMaxSfb, AacdecSideInfo& side);
void aacdec_read_dse(AacdecCore& d, AacdecBits& b);
void aacdec_read_fill(SbrPayload& p, AacdecBits& b);

// Spectrum (aacdec_huffman_dequant.cpp).
std::int32_t aacdec_read_spectrum(AacdecCore& d, AacdecBits& b, int ch, int nSections);
std::uint32_t aacdec_huff_scalefactor(AacdecBits& b);
std::uint32_t aacdec_huff_spectrum(int nCodebook, AacdecBits& b);
std::int32_t aacdec_apply_pulses(std::int16_t* pQuant, const AacdecPulse& p, const AacdecFrameInfo& fi);
void aacdec_deinterleave_short(const std::int16_t* pCoded, std::int16_t* pOut, const AacdecFrameInfo& fs);

// Tools (aacdec_tools.cpp).
void aacdec_pns_channel(AacdecCore& d, int ch);
void aacdec_ms_stereo(AacdecCore& d);
void aacdec_right_channel_tools(AacdecCore& d);
std::int32_t aacdec_tns_decode_coefs(int nOrder, int nCoefRes, const std::int32_t* pIndex, std::int32_t* pLpc);
void aacdec_tns_apply(AacdecCore& d, int ch, std::int32_t* pCoefs, std::int32_t* pBandQ, int nMode);
std::int32_t aacdec_tns_ar_filter(std::int32_t* x, int nLen, int nDir, const std::int32_t* pA, std::int32_t nQ, int nOrder);
void aacdec_tns_ma_filter(std::int32_t* x, int nLen, int nDir, const std::int32_t* pA, std::int32_t nQ, int nOrder, std::int32_t* pState);
void aacdec_ms_band(std::int32_t* l, std::int32_t* r, int nWidth, std::int32_t& qL, std::int32_t& qR);
void aacdec_intensity_band(std::int32_t nPos, bool bInPhase, int nWidth, const std::int32_t* pL, std::int32_t* pR, std::int32_t qL, std::int32_t& qR);
void aacdec_pns_copy_band(std::int32_t nDiff, int nWidth, const std::int32_t* pL, std::int32_t* pR, std::int32_t qL, std::int32_t& qR);
std::int32_t aacdec_align_exponents(AacdecCore& d, int ch);
std::int32_t aacdec_pns_band(std::int32_t* pOut, int nWidth, std::int32_t& nSeed, std::int32_t nEnergy);

// Filterbank (aacdec_filterbank.cpp).
// pWork holds n values.
std::int32_t aacdec_imdct(std::int32_t* pData, std::int16_t* pOut, int n, std::int32_t nQ, std::uint32_t nMagnitude, std::int32_t* pWork);
// The channel's frame into every second sample of the PCM output (pPcm: pPcmOut, the channel's
// slot is added), or into 1024 consecutive samples of its history half (behind its first 288);
// both through aacdec_filterbank with the output's stride.
void aacdec_filterbank_pcm(AacdecCore& d, int ch, std::int32_t nQ, std::int16_t* pPcm);
void aacdec_filterbank_sbr(AacdecCore& d, int ch, std::int32_t nQ, std::int16_t* pHistory);
void aacdec_filterbank(AacdecCore& d, int ch, std::int32_t nQ, std::int16_t* pOut, int nStride);
std::int32_t aacdec_mdct(const std::int16_t* pData, std::int32_t* pOut, int n, std::int32_t* pWork);
std::int32_t aacdec_mdct_post_long(const std::int32_t* pWork, std::int32_t* pOut);
std::int32_t aacdec_mdct_post_short(const std::int32_t* pWork, std::int32_t* pOut);
std::int32_t aacdec_fft512(std::int32_t* x, std::uint32_t& nMag);
std::int32_t aacdec_fft64(std::int32_t* x, std::uint32_t& nMag);
void aacdec_fft256(std::int32_t* x, std::uint32_t& nMag);
void aacdec_fft256_reorder(std::int32_t* pEven, std::int32_t* pOdd);
const std::int16_t* aacdec_window(int nShape, bool bLong);

// Long-term prediction (aacdec_ltp.cpp): the estimate from the output history (returns its
// headroom b), windowed and transformed (nQ: b in, the prediction's q-format out; false for an
// all-zero estimate), added to the marked bands; the channel's whole step.
std::int32_t aacdec_ltp_predict(const AacdecChannel& c, int nToggle, int nHalf, std::int32_t nCoefIndex, std::int32_t nLag, std::int32_t* pEstimate);
bool aacdec_ltp_window_mdct(std::int32_t* pEstimate, int nSeq, int nPrevShape, int nShape, std::int32_t& nQ, std::int32_t* pSpectrum, std::int32_t* pWork);
void aacdec_ltp_add(AacdecSideInfo& side, const AacdecFrameInfo& fi, std::int32_t* pCoefs, const std::int32_t* pPred, std::int32_t a);
void aacdec_ltp_channel(AacdecCore& d, int ch);
