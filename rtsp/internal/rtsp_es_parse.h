// The server's copy of the stream header, the SDP's H.264 format line, and the elementary-stream
// utilities: start-code finder, Exp-Golomb reader, SPS parser.
#pragma once

#include "rtsp_es.h"

#include <cstdint>

inline constexpr int RTSP_STREAM_HEADER_SIZE = 160;
inline constexpr int RTSP_KEPT_HEADER_SIZE = 256;

// With a NULL target copies min(len, 256) bytes into the server's copy (returned); a non-NULL
// target is returned unchanged.
std::uint8_t* rtsp_keep_stream_header(std::uint8_t* pTarget, const std::uint8_t* pData, int nLen);
int rtsp_get_kept_header_len(int nFlag);
// "a=fmtp:96 ..." built from the server's copy, or NULL.
const char* rtsp_build_fmtp(int nTrack, int* pWidth, int* pHeight);
char* rtsp_base64_encode(const std::uint8_t* pData, int nLen, char* szOut);

struct EsNalInfo {
    int nStartCodeLen;
    int nNalLen;
    int nNalType;
    int nNri;
    int bForbidden;
};

struct EsBitReader {
    const std::uint8_t* pData;
    int nBitPos;
    int nLen;  // readable bytes (the RBSP)
};

struct EsSps {
    int bValid;
    int nProfileIdc;
    int nConstraintFlags;
    int nLevelIdc;
    int nSpsId;
    int nChromaFormatIdc;
    int nLog2MaxFrameNumMinus4;
    int nPocType;
    int nMaxNumRefFrames;
    int nPicWidthInMbsMinus1;
    int nPicHeightInMapUnitsMinus1;
    int bFrameMbsOnly;
    int bFrameCropping;
    int nCropLeft, nCropRight, nCropTop, nCropBottom;
    int bVuiPresent;
};

int es_find_nal_unit(const std::uint8_t* pData, int nLen, EsNalInfo* pInfo);
int es_get_sps_size(const std::uint8_t* pSps, int nLen, int* pWidth, int* pHeight);
int es_parse_h264_sps(EsBitReader* pReader, EsSps* pSps);
int es_read_ue(int nCodeLen, int nInfo, int* pValue);
int es_read_se(int nCodeLen, int nInfo, int* pValue);
int es_rbsp_length(const std::uint8_t* pData, int nLen);
int es_read_vlc_at(const std::uint8_t* pData, int nBitPos, int* pInfo, int nByteLen);
int es_read_bits_at(const std::uint8_t* pData, int nBitPos, int* pValue, int nByteLen, int n);
int es_get_bits(int n, EsBitReader* pReader);
int es_get_flag(EsBitReader* pReader);
int es_get_ue(EsBitReader* pReader);
int es_get_se(EsBitReader* pReader);
int es_get_slice_type(const std::uint8_t* pSlice, int nLen);
int es_find_sps_size(const std::uint8_t* pData, int nLen, int* pWidth, int* pHeight);
// A 32-bit cache over a byte stream, refilled big-endian four bytes at a time.
struct EsBits32 {
    const std::uint8_t* pData;
    int nLen;
    int nPos;  // next byte to load
    std::uint64_t nCache;
    int nCacheBits;
};
std::uint32_t es_get_bits32(EsBits32* pBits, int n);

// A syntax element as read: its value, code length, info bits and the Exp-Golomb mapping.
using EsMapFn = int (*)(int nCodeLen, int nInfo, int* pValue);
struct EsSyntaxElement {
    int nValue;
    int nLen;
    int nInfo;
    EsMapFn pMap;
};
int es_read_fixed_element(EsBitReader* pReader, int n, EsSyntaxElement* pSe);
int es_read_vlc_element(EsBitReader* pReader, EsSyntaxElement* pSe);

int es_find_vop(std::uint8_t* pDst, const std::uint8_t* pSrc, int nLen);
int es_find_header_end(const std::uint8_t* pData, int nLen);
int es_copy_param_sets(std::uint8_t* pDst, const std::uint8_t* pSrc, int nLen);
int es_parse_mpeg_seq_header(const std::uint8_t* pData, int nLen, int* pWidth, int* pHeight);
int es_length_to_start_codes(std::uint8_t* pData, int nLen);

// Removes the emulation-prevention bytes (00 00 03 -> 00 00); returns the bytes written.
int es_unescape_rbsp(const std::uint8_t* pSrc, int nLen, std::uint8_t* pDst, int nDstSize);
