// The allocator's block layout and the calls only the base floor itself (and its tests) makes:
// the allocation core behind oballoc_malloc, the debug-named variants, the statistics printer
// and the buffer objects' error codes.
#pragma once

#include "oballoc.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t OBALLOC_TAG = 0x08124000u;
inline constexpr std::uint32_t OBALLOC_SYS_TAG = 0x88124000u;  // a block from the system allocator
inline constexpr std::uint32_t OBALLOC_FREED_TAG = 0x77777777u;
inline constexpr int OBALLOC_CLASSES = 15;
inline constexpr std::size_t OBALLOC_MIN_PAYLOAD = 2048;
inline constexpr std::size_t OBALLOC_MAX_PAYLOAD = std::size_t{32} << 20;
inline constexpr int OBALLOC_FLAG_CALLER_ARENA = 2;

// The header in front of every payload. The first word is the payload size while the block is
// live and the link to the next free header while it lies on a free list, so on this 64-bit
// host it is pointer-sized; the header is 16 bytes, which keeps payloads 16-byte aligned.
struct OballocHdr {
    std::uintptr_t nSizeOrNext;
    std::uint32_t nTag;
    std::uint32_t nPad;
};
inline constexpr std::size_t OBALLOC_HDR_SIZE = sizeof(OballocHdr);
static_assert(OBALLOC_HDR_SIZE % alignof(std::max_align_t) == 0);

void* oballoc_alloc(std::size_t nSize);
void* oballoc_realloc(void* p, std::size_t nSize);
void oballoc_release(const char* szFile, int nLine, void* p);
void* oballoc_malloc_dbg(const char* szFile, int nLine, std::size_t nSize);
void* oballoc_realloc_dbg(const char* szFile, int nLine, void* p, std::size_t nSize);
void oballoc_free_dbg(const char* szFile, int nLine, void* p);

using OballocPrinter = void (*)(void* pCtx, const char* szFormat, long nValue);
void oballoc_print_stats();
void oballoc_print_stats_to(void* pCtx, OballocPrinter pPrinter);
void oballoc_printf(void* pCtx, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
void oballoc_unlock();

// The bytes left behind the bump pointer.
std::size_t oballoc_bytes_remaining();

// What hbuf_create leaves in the error word when it fails: no record, or no data block.
inline constexpr int HBUF_ERR_NO_RECORD = 1025;
inline constexpr int HBUF_ERR_NO_DATA = 1026;

int membuf_get_error();
