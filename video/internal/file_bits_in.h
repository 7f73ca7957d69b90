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
    std::uint32_t nCodingType;
    std::uint32_t bNotKeyFrame;   // the kit's key-frame flag inverted
    std::uint32_t nFieldId;
    std::uint32_t nZero1;
    std::uint32_t nFillLen;
    std::uint32_t nBufSize;       // the buffer's capacity
    std::uint32_t nStartOffset;   // where the payload starts in the buffer
    unsigned char* pVirt;         // payload, host address
    std::uint32_t nPhys;          // payload, physical address (the ring's DMA source)
    std::uint32_t nCaptureTs;
    std::uint32_t nKitFlags;
    std::uint32_t nTimeHigh;      // 64-bit millisecond time, upper and lower half
    std::uint32_t nTimeLow;
    std::uint32_t nEncodeTs;
    std::uint32_t nZero2;
    std::uint32_t nWidth;
    std::uint32_t nHeight;
    std::uint32_t nZero3;
    std::uint32_t nTemporalId;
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

struct MsgQ;

// The bits-in half of File_bitsWriteCreate: looks up its queues, registers the encoded-stream
// callback with the kit, creates the semaphore and starts file_bits_in_thread. Returns 0.
int file_bits_in_create();
void* file_bits_in_thread(void* pArg);
// The kit's new-data callback: posts one wake-up token on MSGQ_BITS_NOTIFY.
void file_bits_in_notify(void* pArg);
void file_bits_get_full_list(FileBitsBufList* pList);
void file_bits_put_empty_list(FileBitsBufList* pList);
int file_bits_reset_stats();
int file_bits_print_rx_stats(int bReset);
void file_bits_request_stop();
int file_bits_stop_requested();
int file_bits_delete();

// The module state with its queues, as the create function sets it up (tests pass their own).
void file_bits_in_init(MsgQ* pNotify, MsgQ* pReturn, MsgQ* pAux, MsgQ* pVideo, MsgQ* pWdt);
// One pass of the thread's loop without the heartbeat: select, notifications, returns, the
// auxiliary queue. -1 on a select error.
int file_bits_in_pass();

struct FileBitsInStats {
    int nInFlight;
    int nNextList;
    std::uint32_t nEmptyFetches;
    std::uint32_t nPostFailed;
};
FileBitsInStats file_bits_in_get_stats();
// Clears the count of empty fetches (the statistics dump reports intervals).
void file_bits_clear_empty_fetches();

// Fills an entry from a kit buffer record (the same copy serves both directions of the link).
struct Bitstream_Buf;
void file_bits_buf_from_kit(const Bitstream_Buf& k, FileBitsBuf& b);

// Per-entry bookkeeping of a filled list: statistics for channels 0..2 and, for a key frame
// while the stream header store is empty, the header. Separate from the thread for tests.
void file_bits_account_entry(const FileBitsBuf& buf);
const FileBitsRxStats& file_bits_get_rx_stats(int nChannel);
