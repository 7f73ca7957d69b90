// AAC-LC encoder wrapper over the VisualOn encoder (vo-aacenc), and the two AAC header writers
// of the recording path.
#pragma once

#include <cstdint>

struct AacEncParams {
    std::int32_t nSampleRate;
    std::int16_t nChannels;
    std::int32_t nBitRate;
};

struct AacEncIo {
    std::uint8_t* pIn;
    std::uint32_t nInLen;   // bytes
    std::uint8_t* pOut;
    std::uint32_t nOutLen;  // capacity on entry, bytes produced on return (0 on failure)
};

struct AacEnc;

// Handle, or NULL for NULL parameters, no memory or an encoder that refuses them.
AacEnc* aacenc_open(const AacEncParams* p);
// Encodes one PCM block of 1024 samples into one ADTS frame; without an encoder, for a block of
// another length, or when the frame does not fit the output's capacity, nothing is produced.
void aacenc_encode(AacEnc* h, AacEncIo* io);
void aacenc_close(AacEnc* h);

// The sampling-frequency index of a rate, by the ranges between the standard rates.
int aac_sample_rate_index(std::uint32_t nRate);
// The 2-byte AudioSpecificConfig of AAC LC; returns 2.
int aac_make_asc(std::uint8_t* pBuf, std::uint32_t nRate, std::uint32_t nChannels);
// The 7-byte ADTS header (no CRC, one raw data block) for a frame of nLength bytes.
void aac_make_adts_header(std::uint8_t* pBuf, std::uint32_t nRate, std::uint32_t nChannels, std::uint32_t nLength);
