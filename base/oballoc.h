// Process allocator: one arena carved into power-of-two size classes (2 KiB .. 32 MiB),
// one LIFO free list per class, one process-wide semaphore. Memory never goes back to the
// system while the process runs. Also the small buffer object HBuf that lives in it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int OBALLOC_FLAG_FALLBACK = 1;   // use the system allocator when the arena cannot serve
inline constexpr std::size_t OBALLOC_PROCESS_ARENA = 0x3000000;  // 48 MiB

// Sets up the arena: the caller's pArena, or nSize bytes (64 KiB for 0) from the system. Counted:
// a further call only counts. 0, or -1 when the system has no memory for the arena.
int oballoc_init(void* pArena, std::size_t nSize, int nFlags);
// Undoes one oballoc_init; the last one drops the arena (a caller's arena is left to the caller).
void oballoc_exit();
// A block of the smallest class that holds nSize bytes; NULL before oballoc_init or when neither
// the arena nor, with OBALLOC_FLAG_FALLBACK, the system can serve it.
void* oballoc_malloc(std::size_t nSize);
// As oballoc_malloc, zero-filled; NULL also when nCount * nSize overflows.
void* oballoc_calloc(std::size_t nCount, std::size_t nSize);
// Gives a block back to its class's free list (a system block to the system). NULL is ignored;
// a pointer that is no live block of ours is left alone and the statistics are printed.
void oballoc_free(void* p);

// Bytes of live blocks, headers included (for tests and the statistics).
std::size_t oballoc_bytes_in_use();

struct HBuf {
    void* pData;
    int nSize;
    int nUsed;
    std::uint64_t nTime;
    int nUser;
    int bExternal;
};

// A buffer object; with bExternal 0 it owns an nSize-byte data block, else its data is lent with
// hbuf_set_data. NULL when the record or the data block cannot be allocated (the error word
// says which).
HBuf* hbuf_create(int nSize, int bExternal);
// Frees the record and the data block it owns; NULL is ignored.
void hbuf_delete(HBuf* h);
// Plain field access; h must not be NULL.
int hbuf_get_size(const HBuf* h);
int hbuf_get_used(const HBuf* h);
void hbuf_set_used(HBuf* h, int nUsed);
void* hbuf_get_data(const HBuf* h);
// Lends p as the data of an external buffer: 0, or -5 (data unchanged) for a buffer that owns its data.
int hbuf_set_data(HBuf* h, void* p);
// The time stamp; a NULL buffer is skipped (set) or reads 0 (get).
void hbuf_set_time(HBuf* h, std::uint64_t t);
std::uint64_t hbuf_get_time(const HBuf* h);
// The user word; set skips a NULL buffer, get needs one.
void hbuf_set_user(HBuf* h, int v);
int hbuf_get_user(const HBuf* h);

// Sets the buffer-object error word (the ring buffer's thread stores its wait failure here too);
// the status text shows it.
void membuf_set_error(int nError);
