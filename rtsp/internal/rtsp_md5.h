// MD5 (RFC 1321) and the server's identifiers: the process-wide SSRC and RTSP session numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct Md5Context {
    std::array<std::uint32_t, 4> nState;
    std::array<std::uint32_t, 2> nCount;  // bits hashed, low word first
    std::array<std::uint8_t, 64> aBuffer;
};

void md5_init(Md5Context* pCtx);
void md5_update(Md5Context* pCtx, const void* pData, std::size_t nLen);
void md5_final(std::uint8_t aDigest[16], Md5Context* pCtx);
void md5_transform(Md5Context* pCtx, const std::uint8_t aBlock[64]);

// 32 unpredictable bits (RFC 3550 A.6 random32, fed from getrandom()).
std::uint32_t rtsp_random32(int nType);

// A session number in 1..214747 for a SETUP without a Session header.
std::int32_t rtsp_new_session_number();
