// Fixed-point AAC decoder (MPEG-4 AAC LC and LTP with SBR and parametric stereo, that is HE-AAC
// and HE-AAC v2; ADTS, ADIF, or raw data blocks after an AudioSpecificConfig; one or two
// channels) into 16-bit PCM. Integer arithmetic only; it works
// on the caller's records and buffers alone: no allocation, no global state, no threads.
#pragma once

#include <cstdint>

// The caller's parameter record, filled by the caller and updated by the decoder.
struct AacdecExternal {
    const std::uint8_t* pInput;     // in: start of the input bytes
    std::int32_t nInputBytes;       // in: valid bytes at pInput
    std::int32_t nInputCapacity;    // in: capacity of the caller's input window (not read)
    std::int32_t nReservedA;        // in: not read
    std::int16_t* pPcmOut;          // in: PCM as sample pairs, left at 2n, right at 2n + 1 (2048
                                    //     pairs at dual-rate SBR)
    std::int16_t* pPcmOutUpper;     // in: sample pair 1024 of the same buffer
    std::int32_t nUpsampleFactor;   // out: 1, or 2 at dual-rate SBR
    std::int32_t bSbrEnabled;       // in/out: 1 = SBR allowed; cleared on plain AAC
    std::int32_t nReservedB;        // in: not read
    std::int32_t nWantChannels;     // in: 2 = always pairs; else mono streams come packed
    std::int32_t nInputUsed;        // in/out: whole bytes consumed (start and end position)
    std::int32_t nInputBitsLeft;    // in/out: bit offset 0..7 inside the byte at nInputUsed
    std::int32_t nSampleRate;       // out: output rate in Hz
    std::int32_t nBitRate;          // out: bit rate of the last frame in bit/s
    std::int32_t nChannels;         // out: coded channels, 1 or 2
    std::int32_t nFrameLength;      // out: core frame length, 1024
    std::int32_t nObjectType;       // out: core object type, 2 (LC) or 4 (LTP)
    std::int32_t nExtObjectType;    // out: 2, 5 (SBR) or 29 (SBR with PS)
};

// Results. In a stream without ADTS a failed channel element passes the element reader's own
// code through (1 or -1); a caller treats every result other than AACDEC_OK as a frame without
// PCM in pPcmOut.
enum : std::int32_t {
    AACDEC_OK = 0,
    AACDEC_INVALID_FRAME = 10,
    AACDEC_INCOMPLETE_FRAME = 20,   // more input needed; the position is where to resume
    AACDEC_LOST_SYNC = 30,
    AACDEC_NO_OUTPUT = 40,          // a block was consumed that holds no audio (no PCM written)
};

// The decoder state: aacdec_get_mem_size() bytes, allocated by the caller with 4-byte alignment.
struct AacdecState;

// The state's size in bytes; never fails.
std::int32_t aacdec_get_mem_size();
// Clears the state for a new stream and resets the record's outputs; AACDEC_OK, or
// AACDEC_INVALID_FRAME for a NULL argument.
std::int32_t aacdec_init(AacdecExternal* pExt, AacdecState* pDec);
// Reads an AudioSpecificConfig at the position nInputUsed / nInputBitsLeft (raw streams) and
// moves the position past it; AACDEC_OK, AACDEC_INCOMPLETE_FRAME when the input ends inside it,
// else AACDEC_INVALID_FRAME.
std::int32_t aacdec_config(AacdecExternal* pExt, AacdecState* pDec);
// Decodes one raw data block (from ADTS, ADIF or raw input) into pPcmOut; AACDEC_OK when PCM
// was written, else one of the results above.
std::int32_t aacdec_decode_frame(AacdecExternal* pExt, AacdecState* pDec);
