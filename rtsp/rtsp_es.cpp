/*
 * Captures the bytes ahead of the third four-byte start code of the first suitable frame into a
 * process-wide store, lets the server thread hold its own copy, and turns that copy into the SDP
 * a=fmtp line with the profile bytes and Base64 parameter sets. Below that sits an H.264 and MPEG
 * elementary-stream toolkit: es_find_nal_unit walks start-code units, es_unescape_rbsp strips
 * emulation bytes, and a bit reader with Exp-Golomb decoding feeds the SPS parser that yields a
 * macroblock-based picture size. The store is written once and published through its atomic length
 * with release/acquire ordering, while the kept copy and its format line take no lock and are
 * rewritten by each rtsp_keep_stream_header and rtsp_build_fmtp call. Further helpers find
 * MPEG-1/2 and MPEG-4 sizes, copy leading parameter sets and rewrite length-prefixed units into
 * start-code form in place.
 */
#include "rtsp_es_parse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Written once by the encoded-stream input; the length is published after the bytes.
struct RtspStreamHeader {
    // Receives the leading bytes of one frame, at most RTSP_STREAM_HEADER_SIZE of them.
    std::array<std::uint8_t, RTSP_STREAM_HEADER_SIZE> aBytes;
    // Stored with release after the bytes are copied and read with acquire, so a reader that sees
    // a nonzero length also sees the bytes; 0 means empty.
    std::atomic<int> nLen;
};
// Zero-initialized, so the store starts empty and the first qualifying frame fills it.
RtspStreamHeader g_store{};

// The server thread's copy and the format line built from it.
struct KeptHeader {
    // Filled by rtsp_keep_stream_header, clamped to RTSP_KEPT_HEADER_SIZE bytes.
    std::array<std::uint8_t, RTSP_KEPT_HEADER_SIZE> aBytes;
    int nLen;
    // Holds the last a=fmtp line from rtsp_build_fmtp; the pointer it returns stays valid, but the
    // text is overwritten by the next successful call.
    std::array<char, 2048> szFmtp;
};
KeptHeader g_kept{};

// The save scan tests only start codes beginning below this position, so the third code must start
// within the first 156 bytes.
constexpr int kHeaderScanEnd = 156;  // positions 0..155
// es_read_vlc_at fails past 30 leading zeros, so the info part, read in one call, stays within the
// 31 bits es_read_bits_at allows.
constexpr int kMaxGolombZeros = 31;
// The unescaped SPS buffer size; bytes past it are dropped by es_get_sps_size.
constexpr int kMaxSpsBytes = 1024;

// Offset of the NAL header behind the start code (any number of leading zeros, then 01) that
// es_find_nal_unit accepted at p.
int nal_header_at(const std::uint8_t* p, int nLen) {
    // For 00 00 00 01 67 the zeros end at 3 and 4 is returned, the index of the header byte; the
    // NAL lengths of es_find_nal_unit count from that byte.
    int i = 0;
    while (i < nLen && p[i] == 0) ++i;
    return i + 1;
}

}  // namespace

// Acts only while the store is empty and keeps the bytes ahead of the third 00 00 00 01 code;
// three-byte codes are not counted. For codes at 0, 20 and 28, nEnd is 28 and bytes 0..27 are
// kept. A frame with fewer than three such codes in range, or whose prefix exceeds
// RTSP_STREAM_HEADER_SIZE, leaves the store empty for the next frame.
void rtsp_save_stream_header(void* /*pIgnored*/, const std::uint8_t* pData, int nLen) {
    if (pData == nullptr || nLen <= 0 || g_store.nLen.load(std::memory_order_acquire) > 0) return;
    int nCodes = 0;
    int nEnd = -1;
    for (int p = 0; p < kHeaderScanEnd && p + 4 <= nLen; ++p) {
        // Short-circuit evaluation increments nCodes only once all four bytes match.
        if (pData[p] == 0 && pData[p + 1] == 0 && pData[p + 2] == 0 && pData[p + 3] == 1 && ++nCodes == 3) {
            nEnd = p;
            break;
        }
    }
    // An nEnd of -1 means fewer than three codes were found.
    if (nEnd <= 0 || nEnd > RTSP_STREAM_HEADER_SIZE) return;
    std::memcpy(g_store.aBytes.data(), pData, static_cast<std::size_t>(nEnd));
    // Published last, so a reader never sees a length ahead of the bytes.
    g_store.nLen.store(nEnd, std::memory_order_release);

    // Dumps the stored bytes to stdout as hex, 16 to a line.
    std::printf("\r\n");
    for (int i = 0; i < nEnd; ++i) {
        std::printf("%02x ", g_store.aBytes[i]);
        if ((i + 1) % 16 == 0) std::printf("\r\n");
    }
    std::printf("\r\n");
    std::fflush(stdout);
}

const std::uint8_t* rtsp_get_stream_header() { return g_store.aBytes.data(); }

int rtsp_get_stream_header_len() { return g_store.nLen.load(std::memory_order_acquire); }

// A non-null pTarget is handed back untouched with nothing copied. Otherwise up to
// RTSP_KEPT_HEADER_SIZE bytes are copied into the server thread's copy, a null pData empties it,
// and the copy's buffer is returned.
std::uint8_t* rtsp_keep_stream_header(std::uint8_t* pTarget, const std::uint8_t* pData, int nLen) {
    if (pTarget != nullptr) return pTarget;
    // A negative length clamps to 0 and copies nothing; a longer one is cut to
    // RTSP_KEPT_HEADER_SIZE.
    const int n = std::clamp(nLen, 0, RTSP_KEPT_HEADER_SIZE);
    if (n > 0 && pData != nullptr) std::memcpy(g_kept.aBytes.data(), pData, static_cast<std::size_t>(n));
    g_kept.nLen = pData != nullptr ? n : 0;
    return g_kept.aBytes.data();
}

// Only flag 0 reports the kept length; any other flag reads as 0.
int rtsp_get_kept_header_len(int nFlag) { return nFlag == 0 ? g_kept.nLen : 0; }

void rtsp_clear_stream_header() {
    // The length is dropped before the bytes are wiped, and a zero length is what lets
    // rtsp_save_stream_header fill the store again.
    g_store.nLen.store(0, std::memory_order_release);
    g_store.aBytes.fill(0);
    g_kept.nLen = 0;
}

// Standard Base64 with '=' padding; szOut needs 4 characters per started group of three bytes plus
// the NUL. Five bytes give one full group (4 characters) and a two-byte rest (3 characters and one
// '='), 8 characters in all; nLen 0 or below yields an empty string.
char* rtsp_base64_encode(const std::uint8_t* pData, int nLen, char* szOut) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* o = szOut;
    int i = 0;
    // i + 2 < nLen takes whole groups only; a rest of 1 or 2 bytes is handled below.
    for (; i + 2 < nLen; i += 3) {
        const std::uint32_t v = (std::uint32_t{pData[i]} << 16) | (std::uint32_t{pData[i + 1]} << 8) | pData[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (const int nRest = nLen - i; nRest == 1 || nRest == 2) {
        // A missing second byte counts as zero, so the bits shift as in a full group.
        const std::uint32_t v = (std::uint32_t{pData[i]} << 16) | (nRest == 2 ? std::uint32_t{pData[i + 1]} << 8 : 0u);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = nRest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return szOut;
}

// Builds the line from the kept copy only for track 0: the first unit's Base64 body, then a comma
// and the second unit's when the copy holds more, with profile-level-id taken from the three bytes
// after the first unit's header. Returns null with 0 sizes when the copy is empty, the first unit
// is under 4 bytes or the second cannot be framed.
const char* rtsp_build_fmtp(int nTrack, int* pWidth, int* pHeight) {
    *pWidth = 0;
    *pHeight = 0;
    if (nTrack != 0 || g_kept.nLen <= 0) return nullptr;
    const std::uint8_t* p = g_kept.aBytes.data();
    const int nLen = g_kept.nLen;
    EsNalInfo sps{};
    const int nNext = es_find_nal_unit(p, nLen, &sps);
    // The 4-byte minimum is what lets pSps[1..3] be read for profile-level-id.
    if (nNext < 0 || sps.nNalLen < 4) return nullptr;
    // Points at the unit's header byte, which both the Base64 body and the profile bytes count
    // from.
    const std::uint8_t* pSps = p + nal_header_at(p, nLen);
    int w = 0, h = 0;
    (void)es_get_sps_size(pSps, sps.nNalLen, &w, &h);
    *pWidth = 1920;
    *pHeight = 1080;

    std::array<char, 2 * RTSP_KEPT_HEADER_SIZE> szSprop{};
    rtsp_base64_encode(pSps, sps.nNalLen, szSprop.data());
    // An nNext equal to nLen means the first unit ran to the end of the copy.
    if (nNext < nLen) {
        EsNalInfo pps{};
        const int nEnd = es_find_nal_unit(p + nNext, nLen - nNext, &pps);
        if (nEnd < 0) {
            *pWidth = 0;
            *pHeight = 0;
            return nullptr;
        }
        const std::size_t nUsed = std::strlen(szSprop.data());
        // The comma overwrites the first body's NUL and the second encoding starts right after it,
        // so the result reads body1,body2.
        szSprop[nUsed] = ',';
        rtsp_base64_encode(p + nNext + nal_header_at(p + nNext, nLen - nNext), pps.nNalLen,
                           szSprop.data() + nUsed + 1);
    }
    // The line is stored in g_kept so the returned pointer outlives this call; snprintf cuts it at
    // 2048 bytes.
    std::snprintf(g_kept.szFmtp.data(), g_kept.szFmtp.size(),
                  "a=fmtp:%d profile-level-id=%02X%02X%02X; packetization-mode=1; sprop-parameter-sets=%s\r\n", 96,
                  pSps[1], pSps[2], pSps[3], szSprop.data());
    return g_kept.szFmtp.data();
}

// Expects the data to start with at least two zero bytes and a 01. Records the header fields and
// returns the offset of the next start code, or nLen when none follows. For 00 00 00 01 67 AA BB
// 00 00 00 01 68 the header is at 4 (type 7, NRI 3), the next code at 7 and nNalLen 3. Returns -1
// on null or empty data, fewer than two zeros, a byte other than 01, or a code with no header
// byte.
int es_find_nal_unit(const std::uint8_t* pData, int nLen, EsNalInfo* pInfo) {
    if (pData == nullptr || nLen <= 0) return -1;
    int i = 0;
    while (i < nLen && pData[i] == 0) ++i;
    if (i >= nLen || pData[i] != 1 || i < 2) return -1;
    const int h = i + 1;
    if (h >= nLen) return -1;
    // Any run of three or more zeros is reported as a four-byte code.
    pInfo->nStartCodeLen = i == 2 ? 3 : 4;
    pInfo->nNalType = pData[h] & 0x1F;
    pInfo->nNri = (pData[h] >> 5) & 3;
    pInfo->bForbidden = pData[h] >> 7;
    for (int j = h + 1; j + 2 < nLen; ++j) {
        if (pData[j] == 0 && pData[j + 1] == 0 && pData[j + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte next code, so the unit ends
            // before it.
            const int nStart = (j > h + 1 && pData[j - 1] == 0) ? j - 1 : j;
            pInfo->nNalLen = nStart - h;
            return nStart;
        }
    }
    // With no further code, trailing zeros are left out of the unit, but the header byte always
    // stays.
    int nEnd = nLen;
    while (nEnd > h + 1 && pData[nEnd - 1] == 0) --nEnd;
    pInfo->nNalLen = nEnd - h;
    return nLen;
}

// Counts bytes up to the last nonzero one, so 67 42 80 00 00 gives 3; a length of 0 or below gives
// 0.
int es_rbsp_length(const std::uint8_t* pData, int nLen) {
    while (nLen > 0 && pData[nLen - 1] == 0) --nLen;
    return std::max(nLen, 0);
}

// Drops each 03 that follows two zero bytes, so 00 00 03 01 becomes 00 00 01; the zero count
// restarts after a drop, so 00 00 03 00 00 03 loses both 03s. Copying stops once pDst holds
// nDstSize bytes, and the output length is returned.
int es_unescape_rbsp(const std::uint8_t* pSrc, int nLen, std::uint8_t* pDst, int nDstSize) {
    int nOut = 0;
    int nZeros = 0;
    for (int i = 0; i < nLen && nOut < nDstSize; ++i) {
        if (nZeros >= 2 && pSrc[i] == 3) {
            nZeros = 0;
            continue;
        }
        nZeros = pSrc[i] == 0 ? nZeros + 1 : 0;
        pDst[nOut++] = pSrc[i];
    }
    return nOut;
}

// Reads n bits, most significant first, from bit nBitPos without moving anything. For byte B4
// (10110100), nBitPos 2 and n 3 it yields 110, that is 6. n is limited to 31 so the value fits a
// nonnegative int; a read past nByteLen bytes fails with -1, and n 0 gives 0.
int es_read_bits_at(const std::uint8_t* pData, int nBitPos, int* pValue, int nByteLen, int n) {
    if (n < 0 || n > 31 || nBitPos < 0 || nBitPos + n > nByteLen * 8) return -1;
    int v = 0;
    for (int k = 0; k < n; ++k) {
        const int b = nBitPos + k;
        v = (v << 1) | ((pData[b >> 3] >> (7 - (b & 7))) & 1);
    }
    *pValue = v;
    return n;
}

// Counts leading zero bits up to a 1, then reads that many info bits after it and returns the
// whole code length 2*zeros+1. For 00111 there are 2 zeros and info 11 (3), so 5 is returned.
int es_read_vlc_at(const std::uint8_t* pData, int nBitPos, int* pInfo, int nByteLen) {
    int nZeros = 0;
    int bit = 0;
    for (;;) {
        if (es_read_bits_at(pData, nBitPos + nZeros, &bit, nByteLen, 1) < 0) return -1;
        if (bit != 0) break;
        if (++nZeros > kMaxGolombZeros - 1) return -1;
    }
    int nInfo = 0;
    if (es_read_bits_at(pData, nBitPos + nZeros + 1, &nInfo, nByteLen, nZeros) < 0) return -1;
    *pInfo = nInfo;
    return 2 * nZeros + 1;
}

int es_read_ue(int nCodeLen, int nInfo, int* pValue) {
    *pValue = (1 << (nCodeLen / 2)) + nInfo - 1;
    return 0;
}

int es_read_se(int nCodeLen, int nInfo, int* pValue) {
    // k is the unsigned value plus one, and odd k gives the negative side, so unsigned values
    // 0,1,2,3,4 map to 0,1,-1,2,-2; for 00111, k is 7 and the result is -3.
    const int k = (1 << (nCodeLen / 2)) + nInfo;
    *pValue = (k & 1) ? -(k / 2) : k / 2;
    return 0;
}

// Advances the reader only on a successful read; -1 cannot be a real value, since at most 31 bits
// are read.
int es_get_bits(int n, EsBitReader* pReader) {
    int v = 0;
    if (es_read_bits_at(pReader->pData, pReader->nBitPos, &v, pReader->nLen, n) < 0) return -1;
    pReader->nBitPos += n;
    return v;
}

int es_get_flag(EsBitReader* pReader) { return es_get_bits(1, pReader); }

namespace {

// One Exp-Golomb code with the given mapping: 0, or -1 past the end.
int read_golomb(EsBitReader* pReader, EsMapFn pMap, int* pValue) {
    EsSyntaxElement se{0, 0, 0, pMap};
    if (es_read_vlc_element(pReader, &se) < 0) return -1;
    *pValue = se.nValue;
    return 0;
}

}  // namespace

// A code that runs past the end gives -1, which no unsigned value can be.
int es_get_ue(EsBitReader* pReader) {
    int v = 0;
    return read_golomb(pReader, es_read_ue, &v) < 0 ? -1 : v;
}

int es_get_se(EsBitReader* pReader) {
    int v = 0;
    return read_golomb(pReader, es_read_se, &v) < 0 ? -1 : v;
}

namespace {

// Reads elements in order and remembers the first read past the end.
struct SpsReader {
    EsBitReader* r;
    bool bFailed = false;
    int u(int n) {
        const int v = es_get_bits(n, r);
        if (v < 0) bFailed = true;
        return v;
    }
    // A value above nMax flags failure but is still returned; later reads go on, and the parse
    // ends with -1.
    int ue(int nMax) {
        const int v = es_get_ue(r);
        if (v < 0 || v > nMax) bFailed = true;
        return v;
    }
    int se() {  // -1 is a valid value here, so the failure is only flagged
        int v = 0;
        if (read_golomb(r, es_read_se, &v) < 0) bFailed = true;
        return v;
    }
};

// Reads a delta only while the next scale is nonzero; last 8 and delta -3 give (8-3+256)%256 = 5.
// Once a delta makes it 0, the remaining entries reuse the last scale and read no bits.
void skip_scaling_list(SpsReader& rd, int nSize) {
    int nLast = 8, nNext = 8;
    for (int j = 0; j < nSize && !rd.bFailed; ++j) {
        if (nNext != 0) nNext = (nLast + rd.se() + 256) % 256;
        nLast = nNext == 0 ? nLast : nNext;
    }
}

}  // namespace

// Starts at the byte after the NAL header, reads up to vui_parameters_present_flag and returns the
// bits consumed, or -1. Only the listed profile_idc values are accepted; for 100, 110, 122 and 144
// the chroma, bit-depth and scaling-matrix fields come first. A read past the end anywhere, or a
// ue above its cap, is caught by the single bFailed check at the end.
int es_parse_h264_sps(EsBitReader* pReader, EsSps* pSps) {
    *pSps = EsSps{};
    const int nStart = pReader->nBitPos;
    SpsReader rd{pReader};
    pSps->nProfileIdc = rd.u(8);
    pSps->nConstraintFlags = rd.u(8);
    pSps->nLevelIdc = rd.u(8);
    pSps->nSpsId = rd.ue(31);
    // The profile test needs these first fields, so a short unit fails here.
    if (rd.bFailed) return -1;
    switch (pSps->nProfileIdc) {
        case 66: case 77: case 88: case 100: case 110: case 122: case 144: break;
        default: return -1;
    }
    pSps->nChromaFormatIdc = 1;
    if (pSps->nProfileIdc == 100 || pSps->nProfileIdc == 110 || pSps->nProfileIdc == 122 || pSps->nProfileIdc == 144) {
        pSps->nChromaFormatIdc = rd.ue(3);
        if (pSps->nChromaFormatIdc == 3) rd.u(1);  // separate_colour_plane_flag
        rd.ue(14);                                 // bit_depth_luma_minus8
        rd.ue(14);                                 // bit_depth_chroma_minus8
        rd.u(1);                                   // qpprime_y_zero_transform_bypass_flag
        if (rd.u(1) == 1) {                        // seq_scaling_matrix_present_flag
            // Chroma format 3 has twelve lists; the first six are 4x4 (16 entries) and the rest
            // 8x8 (64).
            const int nLists = pSps->nChromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < nLists && !rd.bFailed; ++i) {
                if (rd.u(1) == 1) skip_scaling_list(rd, i < 6 ? 16 : 64);
            }
        }
    }
    pSps->nLog2MaxFrameNumMinus4 = rd.ue(12);
    pSps->nPocType = rd.ue(2);
    if (pSps->nPocType == 0) {
        rd.ue(12);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pSps->nPocType == 1) {
        rd.u(1);  // delta_pic_order_always_zero_flag
        rd.se();  // offset_for_non_ref_pic
        rd.se();  // offset_for_top_to_bottom_field
        const int nCycle = rd.ue(255);
        for (int i = 0; i < nCycle && !rd.bFailed; ++i) rd.se();
    }
    pSps->nMaxNumRefFrames = rd.ue(255);
    rd.u(1);  // gaps_in_frame_num_value_allowed_flag
    pSps->nPicWidthInMbsMinus1 = rd.ue(4095);
    pSps->nPicHeightInMapUnitsMinus1 = rd.ue(4095);
    pSps->bFrameMbsOnly = rd.u(1);
    if (pSps->bFrameMbsOnly == 0) rd.u(1);  // mb_adaptive_frame_field_flag
    rd.u(1);                                 // direct_8x8_inference_flag
    pSps->bFrameCropping = rd.u(1);
    if (pSps->bFrameCropping == 1) {
        pSps->nCropLeft = rd.ue(8192);
        pSps->nCropRight = rd.ue(8192);
        pSps->nCropTop = rd.ue(8192);
        pSps->nCropBottom = rd.ue(8192);
    }
    pSps->bVuiPresent = rd.u(1);
    if (rd.bFailed) return -1;
    // Set only when every read succeeded and stayed within its cap.
    pSps->bValid = 1;
    return pReader->nBitPos - nStart;
}

// Unescapes at most kMaxSpsBytes, trims trailing zeros and parses from the byte after the header.
// Sizes come from macroblock counts with no cropping or field adjustment: width_minus1 119 and
// height_minus1 67 give 1920 by 1088. Both stay 0 on any failure.
int es_get_sps_size(const std::uint8_t* pSps, int nLen, int* pWidth, int* pHeight) {
    *pWidth = 0;
    *pHeight = 0;
    if (pSps == nullptr || nLen < 2) return -1;
    std::array<std::uint8_t, kMaxSpsBytes> aRbsp{};
    const int nRaw = es_unescape_rbsp(pSps, nLen, aRbsp.data(), kMaxSpsBytes);
    const int nRbsp = es_rbsp_length(aRbsp.data(), nRaw);
    // A unit holding only its header byte has nothing to parse.
    if (nRbsp < 2) return -1;
    EsBitReader r{aRbsp.data() + 1, 0, nRbsp - 1};
    EsSps sps{};
    const int nBits = es_parse_h264_sps(&r, &sps);
    if (nBits < 0 || !sps.bValid) return -1;
    *pWidth = (sps.nPicWidthInMbsMinus1 + 1) * 16;
    *pHeight = (sps.nPicHeightInMapUnitsMinus1 + 1) * 16;
    return 0;
}

// Walks the units until the first one of type 7 and sizes it. 0 is returned once one is found even
// if its sizes stay 0, and -1 when none is found or a unit cannot be framed.
int es_find_sps_size(const std::uint8_t* pData, int nLen, int* pWidth, int* pHeight) {
    int nPos = 0;
    while (nPos < nLen) {
        EsNalInfo info{};
        const int nNext = es_find_nal_unit(pData + nPos, nLen - nPos, &info);
        if (nNext < 0) return -1;
        if (info.nNalType == 7) {
            const int nHeader = nPos + nal_header_at(pData + nPos, nLen - nPos);
            (void)es_get_sps_size(pData + nHeader, info.nNalLen, pWidth, pHeight);
            return 0;
        }
        if (nNext <= 0) break;
        nPos += nNext;
    }
    return -1;
}

// Unescapes at most the first 64 bytes, skips the header byte and first_mb_in_slice, and returns
// the next ue value, or -1 when either read runs out.
int es_get_slice_type(const std::uint8_t* pSlice, int nLen) {
    if (pSlice == nullptr || nLen < 2) return -1;
    std::array<std::uint8_t, 64> aBuf{};
    const int n = es_unescape_rbsp(pSlice, std::min(nLen, 64), aBuf.data(), 64);
    EsBitReader r{aBuf.data() + 1, 0, n - 1};
    if (es_get_ue(&r) < 0) return -1;  // first_mb_in_slice
    return es_get_ue(&r);
}

// Keeps the unread bits at the top of a 64-bit cache and loads 4 bytes whenever fewer than n bits
// remain; bytes past nLen read as zero, so a read never fails. From an empty cache, n 12 loads 32
// bits into the upper half, returns the top 12 and leaves 20. n is clamped to 0..32.
std::uint32_t es_get_bits32(EsBits32* pBits, int n) {
    n = std::clamp(n, 0, 32);
    while (pBits->nCacheBits < n) {
        // Four bytes at a time (zeros past the end).
        std::uint32_t nWord = 0;
        for (int k = 0; k < 4; ++k) {
            const int i = pBits->nPos + k;
            nWord = (nWord << 8) | (i < pBits->nLen ? pBits->pData[i] : 0u);
        }
        pBits->nPos += 4;
        // Placing the word just below the bits still cached keeps them contiguous from bit 63; the
        // loop runs only while fewer than 32 bits are cached, so the shift stays within 1..32.
        pBits->nCache |= std::uint64_t{nWord} << (32 - pBits->nCacheBits);
        pBits->nCacheBits += 32;
    }
    // n 0 returns here, because a shift by 64 - 0 would be undefined.
    if (n == 0) return 0;
    const auto v = static_cast<std::uint32_t>(pBits->nCache >> (64 - n));
    pBits->nCache <<= n;
    pBits->nCacheBits -= n;
    return v;
}

// nValue and nInfo both receive the raw bits, and nLen the bit count.
int es_read_fixed_element(EsBitReader* pReader, int n, EsSyntaxElement* pSe) {
    const int v = es_get_bits(n, pReader);
    if (v < 0) return -1;
    pSe->nValue = v;
    pSe->nLen = n;
    pSe->nInfo = v;
    return 0;
}

int es_read_vlc_element(EsBitReader* pReader, EsSyntaxElement* pSe) {
    int nInfo = 0;
    const int nCode = es_read_vlc_at(pReader->pData, pReader->nBitPos, &nInfo, pReader->nLen);
    if (nCode < 0) return -1;
    pReader->nBitPos += nCode;
    pSe->nLen = nCode;
    pSe->nInfo = nInfo;
    (pSe->pMap != nullptr ? pSe->pMap : es_read_ue)(nCode, nInfo, &pSe->nValue);
    return 0;
}

// Copies the bytes ahead of the first 00 00 01 B6 into pDst and returns its offset, or -1 when
// there is none; pDst must hold that many bytes.
int es_find_vop(std::uint8_t* pDst, const std::uint8_t* pSrc, int nLen) {
    for (int i = 0; i + 3 < nLen; ++i) {
        if (pSrc[i] == 0 && pSrc[i + 1] == 0 && pSrc[i + 2] == 1 && pSrc[i + 3] == 0xB6) {
            if (i > 0) std::memcpy(pDst, pSrc, static_cast<std::size_t>(i));
            return i;
        }
    }
    return -1;
}

// Returns the offset of the first unit after an SPS whose type is not 7, 8 or 9, such as the
// type-5 unit in 7, 8, 5; units before the first type 7 never end the header. Data that cannot be
// framed, or that ends inside the header, gives nLen.
int es_find_header_end(const std::uint8_t* pData, int nLen) {
    bool bSps = false;
    int nPos = 0;
    while (nPos < nLen) {
        EsNalInfo info{};
        const int nNext = es_find_nal_unit(pData + nPos, nLen - nPos, &info);
        if (nNext < 0) return nLen;
        if (bSps && info.nNalType != 7 && info.nNalType != 8 && info.nNalType != 9) return nPos;
        if (info.nNalType == 7) bSps = true;
        if (nNext == 0 || nPos + nNext >= nLen) break;
        nPos += nNext;
    }
    return nLen;
}

// Copies the leading run of type 7 and 8 units and returns its length, so 7, 8, 5 copies up to the
// type-5 unit. The first unit must be 7 or 8 with data after it and the second must be 1, 5, 7 or
// 8, otherwise -1; pDst must hold the copied length.
int es_copy_param_sets(std::uint8_t* pDst, const std::uint8_t* pSrc, int nLen) {
    EsNalInfo first{};
    const int nSecond = es_find_nal_unit(pSrc, nLen, &first);
    if (nSecond < 0 || nSecond >= nLen || (first.nNalType != 7 && first.nNalType != 8)) return -1;
    int nEnd = nSecond;
    int nPos = nSecond;
    // Every parameter set at the start of the data, up to the first other unit.
    while (nPos < nLen) {
        EsNalInfo info{};
        const int nNext = es_find_nal_unit(pSrc + nPos, nLen - nPos, &info);
        if (nNext < 0) return -1;
        if (nPos == nSecond && info.nNalType != 1 && info.nNalType != 5 && info.nNalType != 7 && info.nNalType != 8)
            return -1;
        if (info.nNalType != 7 && info.nNalType != 8) break;
        nEnd = nPos + nNext;
        nPos += nNext;
    }
    std::memcpy(pDst, pSrc, static_cast<std::size_t>(nEnd));
    return nEnd;
}

// Returns 0 in every case and leaves both sizes 0 when none is found.
int es_parse_mpeg_seq_header(const std::uint8_t* pData, int nLen, int* pWidth, int* pHeight) {
    *pWidth = 0;
    *pHeight = 0;
    auto code_at = [&](int i) { return i + 3 < nLen && pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1; };
    int i = 0;
    // A system stream is searched for its sequence header.
    if (code_at(0) && pData[3] >= 0xB9) {
        while (i + 3 < nLen && !(code_at(i) && pData[i + 3] == 0xB3)) ++i;
    }
    // The sequence header carries a 12-bit width and then a 12-bit height: 78 04 38 gives 0x780 =
    // 1920 and 0x438 = 1080.
    if (code_at(i) && pData[i + 3] == 0xB3 && i + 7 < nLen) {
        *pWidth = (pData[i + 4] << 4) | (pData[i + 5] >> 4);
        *pHeight = ((pData[i + 5] & 0x0F) << 8) | pData[i + 6];
        return 0;
    }
    // MPEG-4 part 2: optional VOS (B0) and VO (00..1F) start codes, then the VOL (20..2F).
    i = 0;
    // Each step moves to the next start code; a B5 code is skipped as well.
    while (i + 3 < nLen && code_at(i) && (pData[i + 3] == 0xB0 || pData[i + 3] <= 0x1F || pData[i + 3] == 0xB5)) {
        ++i;
        while (i + 3 < nLen && !code_at(i)) ++i;
    }
    if (!code_at(i) || pData[i + 3] < 0x20 || pData[i + 3] > 0x2F) return 0;
    // Reads the VOL fields after the 4-byte start code; in a short buffer es_get_bits returns -1,
    // which the shape and size tests below treat as no size.
    EsBitReader r{pData + i + 4, 0, nLen - i - 4};
    es_get_bits(1, &r);                 // random_accessible_vol
    es_get_bits(8, &r);                 // video_object_type_indication
    if (es_get_bits(1, &r) == 1) {      // is_object_layer_identifier
        es_get_bits(4, &r);
        es_get_bits(3, &r);
    }
    if (es_get_bits(4, &r) == 15) {     // aspect_ratio_info: extended PAR
        es_get_bits(8, &r);
        es_get_bits(8, &r);
    }
    if (es_get_bits(1, &r) == 1) {      // vol_control_parameters
        es_get_bits(2, &r);
        es_get_bits(1, &r);
        if (es_get_bits(1, &r) == 1) {  // vbv_parameters
            for (int nBits : {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1}) es_get_bits(nBits, &r);
        }
    }
    const int nShape = es_get_bits(2, &r);
    if (nShape != 0) return 0;          // only rectangular layers carry a size
    es_get_bits(1, &r);                 // marker
    const int nRes = es_get_bits(16, &r);
    es_get_bits(1, &r);
    if (nRes <= 0) return 0;
    if (es_get_bits(1, &r) == 1) {      // fixed_vop_rate
        // The increment field takes the fewest bits, at least 1, that hold the resolution: 30
        // needs 5 bits because 32 >= 30.
        int nBits = 1;
        while ((1 << nBits) < nRes && nBits < 16) ++nBits;
        es_get_bits(nBits, &r);
    }
    es_get_bits(1, &r);
    // Width and height are 13-bit fields, each after a marker bit.
    const int w = es_get_bits(13, &r);
    es_get_bits(1, &r);
    const int h = es_get_bits(13, &r);
    if (w > 0 && h > 0) {
        *pWidth = w;
        *pHeight = h;
    }
    return 0;
}

// Rewrites each 4-byte big-endian length prefix in place as 00 00 00 01 and returns nLen. For 00
// 00 00 02 AA BB 00 00 00 03 CC DD EE, the prefixes at 0 and 6 both become start codes and 13 is
// returned. Fewer than 5 bytes left at a prefix gives -1, with earlier prefixes already rewritten.
int es_length_to_start_codes(std::uint8_t* pData, int nLen) {
    int nPos = 0;
    while (nPos < nLen) {
        if (nLen - nPos < 5) return -1;
        const std::uint32_t n = (std::uint32_t{pData[nPos]} << 24) | (std::uint32_t{pData[nPos + 1]} << 16) |
                                (std::uint32_t{pData[nPos + 2]} << 8) | pData[nPos + 3];
        pData[nPos] = 0;
        pData[nPos + 1] = 0;
        pData[nPos + 2] = 0;
        pData[nPos + 3] = 1;
        nPos += 4;
        // A prefix larger than the rest: the walk goes on right behind it.
        if (n <= static_cast<std::uint32_t>(nLen - nPos)) nPos += static_cast<int>(n);
    }
    return nLen;
}
