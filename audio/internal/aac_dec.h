// Wrapper around the system's own fixed-point AAC decoder (aacdec/): a 3072-byte input window
// that collects what the caller hands in, decodes one frame once 1536 bytes are there, and slides
// past the bytes the decoder consumed. ADTS streams configure themselves from their first frame;
// a raw stream starts with its AudioSpecificConfig. Nothing in the running system calls it.
#pragma once

#include <cstdint>

inline constexpr int AUDIO_AACDEC_WINDOW = 3072;
inline constexpr int AUDIO_AACDEC_FRAME_BYTES = 1536;
inline constexpr int AUDIO_AACDEC_OUT_BYTES = 8192;

struct AudioAacdecParams {
    std::int32_t nReserved;
    std::int32_t nWantChannels;  // 2: always sample pairs; else mono streams come packed
};

struct AudioAacdecIo {
    const std::uint8_t* pIn;
    std::int32_t nInLen;         // at most the window (3072 bytes); more is refused
    std::uint8_t* pOut;          // 16-bit little-endian PCM
    std::int32_t nOutCapacity;   // bytes; a frame needs 2048
};

struct AudioAacdec;

// The wrapper with its decoder initialised; NULL without parameters.
AudioAacdec* aacdec_open(const AudioAacdecParams* pParams);
// Bytes of PCM written to io->pOut (the frame length in 16-bit samples, times 2), 0 when no frame
// was decoded in this call: NULL arguments, input above the window, too little input so far, a
// configuration read, a failed frame.
int aacdec_decode(AudioAacdec* h, AudioAacdecIo* io);
void aacdec_close(AudioAacdec* h);
