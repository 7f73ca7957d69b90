// The two AAC header writers of the recording path (AudioSpecificConfig and ADTS), beside the
// rate-to-index rule they share with the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t AAC_ADTS_HEADER_SIZE = 7;

// The sampling-frequency index of a rate, by the ranges between the standard rates.
int aac_sample_rate_index(std::uint32_t nRate);
// The 2-byte AudioSpecificConfig of AAC LC; returns 2.
int aac_make_asc(std::uint8_t* pBuf, std::uint32_t nRate, std::uint32_t nChannels);
// The 7-byte ADTS header (no CRC, one raw data block) for a frame of nLength bytes.
void aac_make_adts_header(std::uint8_t* pBuf, std::uint32_t nRate, std::uint32_t nChannels, std::uint32_t nLength);
