// Encoded-stream input: the bits-in thread takes the co-processor's encoded buffers from the
// kit's host bits-in link in batches, keeps receive statistics, stores the stream header from
// the first key frame and hands each batch as one FileBitsBufList to the ring, which copies the
// payloads and sends the list back; only then do the kit buffers go back to the link.
#pragma once

#include <array>
#include <cstdint>

// The own copy of one kit bitstream buffer (the same shape carries a frame to the decoder).
struct FileBitsBuf {
    void* pKitBuf;                // the kit's buffer record; what goes back to the link
    std::uint32_t nChannel;       // 0 main stream, 1 second stream
    std::uint32_t nZero0;
    std::uint32_t nKitWord0;
    std::uint32_t bNotKeyFrame;   // the kit's key-frame flag inverted
    std::uint32_t nKitWord1;
    std::uint32_t nZero1;
    std::uint32_t nFillLen;
    std::uint32_t nKitWord2;
    std::uint32_t nKitWord3;
    unsigned char* pVirt;         // payload, host address
    std::uint32_t nPhys;          // payload, physical address (the ring's DMA source)
    std::uint32_t nCaptureTs;
    std::uint32_t nKitWord4;
    std::uint32_t nTimeHigh;      // 64-bit millisecond time, upper and lower half
    std::uint32_t nTimeLow;
    std::uint32_t nEncodeTs;
    std::uint32_t nZero2;
    std::uint32_t nWidth;
    std::uint32_t nHeight;
    std::uint32_t nZero3;
    std::uint32_t nKitWord5;
};

inline constexpr int FILE_BITS_LIST_MAX = 64;
inline constexpr int FILE_BITS_LIST_COUNT = 600;

struct FileBitsBufList {
    std::uint32_t nCount;
    std::array<FileBitsBuf, FILE_BITS_LIST_MAX> aBufs;
};

struct FileBitsRxStats {
    std::uint32_t nTotalBytes;
    std::uint32_t nKeyFrames;
    std::uint32_t nFrames;
    std::uint32_t nWidthMax;
    std::uint32_t nWidthMin;
    std::uint32_t nHeightMax;
    std::uint32_t nHeightMin;
    std::uint32_t nLatencyMax;
    std::uint32_t nLatencyMin;
};
inline constexpr int FILE_BITS_STATS_CHANNELS = 4;

// Per-entry bookkeeping of a filled list: statistics for channels 0..2 and, for a key frame
// while the stream header store is empty, the header. Separate from the thread for tests.
void file_bits_account_entry(const FileBitsBuf& buf);
const FileBitsRxStats& file_bits_get_rx_stats(int nChannel);
