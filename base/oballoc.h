// Process allocator: one arena carved into power-of-two size classes (2 KiB .. 32 MiB),
// one LIFO free list per class, one process-wide semaphore. Memory never goes back to the
// system while the process runs. Also the small buffer object HBuf that lives in it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t OBALLOC_TAG = 0x08124000u;
inline constexpr std::uint32_t OBALLOC_SYS_TAG = 0x88124000u;  // a block from the system allocator
inline constexpr std::uint32_t OBALLOC_FREED_TAG = 0x77777777u;
inline constexpr int OBALLOC_CLASSES = 15;
inline constexpr std::size_t OBALLOC_MIN_PAYLOAD = 2048;
inline constexpr std::size_t OBALLOC_MAX_PAYLOAD = std::size_t{32} << 20;
inline constexpr int OBALLOC_FLAG_FALLBACK = 1;   // use the system allocator when the arena cannot serve
inline constexpr int OBALLOC_FLAG_CALLER_ARENA = 2;
inline constexpr std::size_t OBALLOC_PROCESS_ARENA = 0x3000000;  // 48 MiB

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

int oballoc_init(void* pArena, std::size_t nSize, int nFlags);
void oballoc_exit();
void* oballoc_alloc(std::size_t nSize);
void* oballoc_malloc(std::size_t nSize);
void* oballoc_calloc(std::size_t nCount, std::size_t nSize);
void* oballoc_realloc(void* p, std::size_t nSize);
void oballoc_free(void* p);
void oballoc_release(const char* szFile, int nLine, void* p);
void* oballoc_malloc_dbg(const char* szFile, int nLine, std::size_t nSize);
void* oballoc_realloc_dbg(const char* szFile, int nLine, void* p, std::size_t nSize);
void oballoc_free_dbg(const char* szFile, int nLine, void* p);

using OballocPrinter = void (*)(void* pCtx, const char* szFormat, long nValue);
void oballoc_print_stats();
void oballoc_print_stats_to(void* pCtx, OballocPrinter pPrinter);
void oballoc_printf(void* pCtx, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
void oballoc_unlock();

// Introspection for tests and the statistics: bytes of live blocks (headers included) and the
// bytes left behind the bump pointer.
std::size_t oballoc_bytes_in_use();
std::size_t oballoc_bytes_remaining();

struct HBuf {
    void* pData;
    int nSize;
    int nUsed;
    std::uint64_t nTime;
    int nUser;
    int bExternal;
};

inline constexpr int HBUF_ERR_NO_RECORD = 1025;
inline constexpr int HBUF_ERR_NO_DATA = 1026;

HBuf* hbuf_create(int nSize, int bExternal);
void hbuf_delete(HBuf* h);
int hbuf_get_size(const HBuf* h);
int hbuf_get_used(const HBuf* h);
void hbuf_set_used(HBuf* h, int nUsed);
void* hbuf_get_data(const HBuf* h);
int hbuf_set_data(HBuf* h, void* p);
void hbuf_set_time(HBuf* h, std::uint64_t t);
std::uint64_t hbuf_get_time(const HBuf* h);
void hbuf_set_user(HBuf* h, int v);
int hbuf_get_user(const HBuf* h);

// The buffer-object error word (the ring buffer's thread stores its wait failure here too).
int membuf_get_error();
void membuf_set_error(int nError);
