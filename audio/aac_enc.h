// AAC-LC encoder wrapper over the VisualOn encoder (vo-aacenc).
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
// Frees the encoder; NULL is ignored.
void aacenc_close(AacEnc* h);
