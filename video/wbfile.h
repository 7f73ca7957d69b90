// Write-behind file output: the media library's files go through a double buffer per open file,
// and every full buffer travels over a pipe to one I/O thread, wbfile_io_thread, that writes it,
// so the recording thread never waits for the card. The library reaches it as a custom I/O
// context (wbfile_avio_open), which calls the "file" and "pipe" functions (those not below are
// in internal/wbfile_internal.h). Beside it sit the allocation hooks of the media library
// (AvMemHooks) and the MOV writer's two flags.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVIOContext;

inline constexpr int WBFILE_MIN_BUF_SIZE = 0x32000;  // 204 800 bytes
inline constexpr int WBFILE_STAT_SLOTS = 3;
inline constexpr int WBFILE_ERR_OPEN = -2;
inline constexpr int WBFILE_ERR_EXISTS = -17;

// An open flag beside the media library's AVIO_FLAG_*: a write open that only creates a new file
// and refuses a name that exists, which it leaves as it is (a recording never replaces another).
// Without it a write open truncates, for the files the system itself rewrites.
inline constexpr int WBFILE_FLAG_NEW = 0x10000;

// The media library's allocators: general ones and the big-buffer trio (buffers of the I/O path
// and large copies). The write-behind output takes its buffers from the trio only when all three
// are set.
struct AvMemHooks {
    void* (*pfnMalloc)(std::size_t nSize);
    void* (*pfnMallocBig)(std::size_t nSize);
    void* (*pfnRealloc)(void* p, std::size_t nSize);
    void (*pfnFree)(void* p);
    void (*pfnFreeBig)(void* p);
    void* (*pfnCopyBig)(void* pDst, const void* pSrc, std::size_t nLen);
};

// Copies the six pointers into the registry (NULL clears them all).
void avmem_set_hooks(const AvMemHooks* h);
// A copy of the six pointers in the registry (all NULL until they are set).
AvMemHooks avmem_get_hooks();

// 1 when the MOV writer uses the QuickTime tag table for MP2 audio, else 0.
int movenc_get_qt_audio_tags();

// The buffer size of files opened from now on (at least WBFILE_MIN_BUF_SIZE).
int wbfile_get_buf_size();
// The process set-up's three steps: wbfile_start(0x80000, 16, 1), the QuickTime audio tags, and
// the hooks {malloc, sys_pool_malloc, realloc, free, sys_pool_free, sys_dma_memcpy}.
void wbfile_process_setup();

// One open file or pipe, as the I/O context holds it.
struct WbUrl {
    void* pPriv;      // the file's context, or the pipe's descriptor
    int nFlags;       // AVIO_FLAG_READ, _WRITE or _READ_WRITE
    int bSeekable;
};

// "file": results are byte counts, positions, 0, or the media library's negative error codes;
// reads give AVERROR_EOF at the end. A write error of the file, whether met here or on the I/O
// thread, is kept and returned by every later write, read, seek and by the close.
// The open gives 0, WBFILE_ERR_EXISTS when WBFILE_FLAG_NEW meets a file of that name, or
// WBFILE_ERR_OPEN when the file or its buffer cannot be had.
int wbfile_open(WbUrl* h, const char* szUrl, int nFlags);
int wbfile_write(WbUrl* h, const std::uint8_t* pBuf, int nLen);
int wbfile_close(WbUrl* h);

// The media library's I/O context over a "file" (a board path, "file:" optional) or a "pipe:";
// its buffer is as large as a write-behind buffer, so one library write never spans two. 0 or a
// negative error code: AVERROR(EEXIST) for WBFILE_ERR_EXISTS, AVERROR(ENOENT) for another failed
// open. The close flushes, closes and returns the file's first error (0 when
// none); *pp is NULL afterwards.
int wbfile_avio_open(AVIOContext** pp, const char* szUrl, int nFlags);
int wbfile_avio_close(AVIOContext** pp);

// "File Open:[..] Close:[..] Send[..] Read[..] Exec[..] Pos[..]", the waits and the bytes per slot.
void wbfile_print_stats();

// The output's counters since the start that began the I/O thread.
struct WbFileStats {
    int nOpens;
    int nCloses;
    int nSent;      // buffers handed to the I/O thread
    int nWritten;   // buffers it wrote
    int nDirect;    // full buffers written by the writer itself (no job, or no I/O thread)
    int nWaiting;
    int nMaxWaiting;
    std::int64_t anSlotBytes[WBFILE_STAT_SLOTS];
};
WbFileStats wbfile_get_stats();
