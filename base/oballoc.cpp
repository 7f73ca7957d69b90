/*
 * Serves process memory from one arena: a request is rounded up to a power-of-two class and taken
 * from that class's LIFO free list, else carved from the arena's uncarved end, else, with the
 * fallback flag, from malloc. Each block has a header just before its payload holding its size
 * (or, once freed, the next free block) and a tag that release checks. One binary semaphore guards
 * the shared state, and oballoc_init must run before any allocation. HBuf records and their data
 * blocks are allocated here too.
 */
#include "oballoc_internal.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <semaphore.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OBALLOC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OBALLOC_ASAN 1
#endif
#ifdef OBALLOC_ASAN
#include <sanitizer/asan_interface.h>
#define OBALLOC_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OBALLOC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define OBALLOC_POISON(p, n) ((void)(p), (void)(n))
#define OBALLOC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr std::uintptr_t kAllOnes = ~std::uintptr_t{0};

struct OballocState {
    int nRefs = 0;
    int nFlags = 1;
    // pBase..pBump is the carved part of the arena, which release uses to recognise arena blocks;
    // nRemaining bytes lie beyond pBump.
    unsigned char* pBase = nullptr;
    unsigned char* pBump = nullptr;
    std::size_t nRemaining = 0;
    std::size_t nInitial = 0;
    // One list head per class, linked through the nSizeOrNext field of each freed block's header.
    std::array<OballocHdr*, OBALLOC_CLASSES> freeLists{};
    std::size_t nInUse = 0;
    // The address of a local in oballoc_init's frame and the lowest local address seen in
    // oballoc_alloc; their difference is the stack depth printed on a downward-growing stack, and
    // the line is skipped while either still holds kAllOnes.
    std::uintptr_t nStackMark = kAllOnes;
    std::uintptr_t nStackLowest = kAllOnes;
    sem_t sem{};
};

OballocState g_oballoc;
std::atomic<int> g_nHbufError{0};

void sem_take() {
    // Retries any failed wait, such as one interrupted by a signal, until the semaphore is taken.
    while (sem_wait(&g_oballoc.sem) != 0) {
    }
}
void sem_give() { sem_post(&g_oballoc.sem); }

// Smallest class whose payload holds n bytes; OBALLOC_CLASSES or more when above 32 MiB.
int class_of(std::size_t n) {
    // Doubles from the smallest payload P until it holds n: for n = 3*P, P and 2*P are too small
    // and 4*P is reached at k = 2.
    int k = 0;
    std::size_t payload = OBALLOC_MIN_PAYLOAD;
    while (payload < n && k < OBALLOC_CLASSES) {
        payload <<= 1;
        ++k;
    }
    return k;
}

constexpr std::size_t payload_of(int k) { return OBALLOC_MIN_PAYLOAD << k; }

OballocHdr* header_of(void* p) { return static_cast<OballocHdr*>(p) - 1; }

void printf_printer(void* pCtx, const char* szFormat, long nValue) { oballoc_printf(pCtx, szFormat, nValue); }

void print_stats_locked_out(void* pCtx, OballocPrinter pr) {
    // Read the figures under the semaphore, print outside it (the printer may allocate).
    sem_take();
    const long nInitial = static_cast<long>(g_oballoc.nInitial);
    const long nInUse = static_cast<long>(g_oballoc.nInUse);
    const long nRemaining = static_cast<long>(g_oballoc.nRemaining);
    const std::uintptr_t nMark = g_oballoc.nStackMark;
    const std::uintptr_t nLowest = g_oballoc.nStackLowest;
    sem_give();
    if (pr == nullptr) pr = printf_printer;
    pr(pCtx, "\r\nMemory Stats\r\n", 0);
    pr(pCtx, "\r\n", 0);
    pr(pCtx, "Initial free list size    %ld\r\n", nInitial);
    pr(pCtx, "Memory currently in use   %ld\r\n", nInUse);
    if (nMark != kAllOnes && nLowest != kAllOnes)
        pr(pCtx, "Maximum stack used        %ld\r\n", static_cast<long>(nMark - nLowest));
    pr(pCtx, "Free memory on all queues %ld\r\n", 0L);
    pr(pCtx, "Free list buffer left     %ld\r\n", nRemaining);
    pr(pCtx, "Total free memory         %ld\r\n", nRemaining);
}

} // namespace

int oballoc_init(void* pArena, std::size_t nSize, int nFlags) {
    // Only the first call sets the arena up; later ones just count, whatever they pass.
    if (++g_oballoc.nRefs > 1) return 0;
    g_oballoc.nFlags = nFlags;
    if (pArena != nullptr) {
        // A caller's arena is marked so that oballoc_exit leaves it to the caller; its nSize is
        // used as given, even 0.
        g_oballoc.nFlags |= OBALLOC_FLAG_CALLER_ARENA;
    } else {
        if (nSize == 0) nSize = 65536;
        pArena = std::malloc(nSize);
        if (pArena == nullptr) {
            --g_oballoc.nRefs;
            return -1;
        }
    }
    g_oballoc.pBase = static_cast<unsigned char*>(pArena);
    g_oballoc.pBump = g_oballoc.pBase;
    g_oballoc.nRemaining = nSize;
    g_oballoc.nInitial = nSize;
    g_oballoc.freeLists.fill(nullptr);
    g_oballoc.nInUse = 0;
    int nLocal = 0;
    g_oballoc.nStackMark = reinterpret_cast<std::uintptr_t>(&nLocal);
    g_oballoc.nStackLowest = kAllOnes;
    // The whole arena starts poisoned; alloc unpoisons each header and payload as it hands them
    // out.
    OBALLOC_POISON(g_oballoc.pBase, nSize);
    sem_init(&g_oballoc.sem, 0, 1);
    return 0;
}

void oballoc_exit() {
    // Resetting the count to 0 keeps an extra exit from leaving it negative.
    if (--g_oballoc.nRefs > 0) return;
    g_oballoc.nRefs = 0;
    if (g_oballoc.pBase == nullptr) return;
    OBALLOC_UNPOISON(g_oballoc.pBase, g_oballoc.nInitial);
    if (!(g_oballoc.nFlags & OBALLOC_FLAG_CALLER_ARENA)) std::free(g_oballoc.pBase);
    g_oballoc.pBase = g_oballoc.pBump = nullptr;
    g_oballoc.nRemaining = 0;
    g_oballoc.freeLists.fill(nullptr);
    sem_destroy(&g_oballoc.sem);
}

void* oballoc_alloc(std::size_t nSize) {
    if (nSize > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return nullptr;
    // Before oballoc_init the semaphore does not exist yet: refuse rather than wait on it forever.
    if (g_oballoc.nRefs <= 0) return nullptr;
    sem_take();
    const int k = class_of(nSize);
    OballocHdr* hdr = nullptr;
    bool bSystem = false;
    std::size_t payload = 0;
    // Above the largest class only the fallback flag can help; without it hdr stays NULL and the
    // request fails.
    if (k >= OBALLOC_CLASSES) {
        if (g_oballoc.nFlags & OBALLOC_FLAG_FALLBACK) {
            payload = nSize;  // the system block is sized for the request, not a class
            hdr = static_cast<OballocHdr*>(std::malloc(payload + OBALLOC_HDR_SIZE));
            bSystem = true;
        }
    } else {
        payload = payload_of(k);
        const std::size_t nBlock = payload + OBALLOC_HDR_SIZE;
        if (g_oballoc.freeLists[k] != nullptr) {
            hdr = g_oballoc.freeLists[k];
            OBALLOC_UNPOISON(hdr, OBALLOC_HDR_SIZE);
            g_oballoc.freeLists[k] = reinterpret_cast<OballocHdr*>(hdr->nSizeOrNext);
        } else if (nBlock < g_oballoc.nRemaining) {
            hdr = reinterpret_cast<OballocHdr*>(g_oballoc.pBump);
            OBALLOC_UNPOISON(hdr, OBALLOC_HDR_SIZE);
            g_oballoc.pBump += nBlock;
            g_oballoc.nRemaining -= nBlock;
        } else if (g_oballoc.nFlags & OBALLOC_FLAG_FALLBACK) {
            hdr = static_cast<OballocHdr*>(std::malloc(nBlock));
            bSystem = true;
        }
    }
    if (hdr == nullptr) {
        // The semaphore is given back first because printing the statistics takes it again.
        sem_give();
        oballoc_print_stats();
        return nullptr;
    }
    // The stored size is the class payload, not nSize, so realloc can grow within it without
    // moving; nInUse counts payload plus header.
    hdr->nSizeOrNext = payload;
    hdr->nTag = bSystem ? OBALLOC_SYS_TAG : OBALLOC_TAG;
    hdr->nPad = 0;
    g_oballoc.nInUse += payload + OBALLOC_HDR_SIZE;
    int nLocal = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&nLocal);
    if (here < g_oballoc.nStackLowest) g_oballoc.nStackLowest = here;
    OBALLOC_UNPOISON(hdr + 1, payload);
    sem_give();
    return hdr + 1;
}

void* oballoc_malloc(std::size_t nSize) { return oballoc_alloc(nSize); }

// __builtin_mul_overflow rejects a count times size that wraps; only the requested total, not the
// whole class, is zeroed.
void* oballoc_calloc(std::size_t nCount, std::size_t nSize) {
    std::size_t nTotal = 0;
    if (__builtin_mul_overflow(nCount, nSize, &nTotal)) return nullptr;
    void* p = oballoc_alloc(nTotal);
    if (p != nullptr) std::memset(p, 0, nTotal);
    return p;
}

// p must be a live block, because its header is read unchecked. When the stored payload holds
// nSize, p comes back unchanged, also when shrinking; otherwise the payload moves to a new block.
// On failure p stays valid.
void* oballoc_realloc(void* p, std::size_t nSize) {
    if (p == nullptr) return oballoc_alloc(nSize);
    const std::size_t nOld = header_of(p)->nSizeOrNext;
    if (nOld >= nSize) return p;
    void* q = oballoc_alloc(nSize);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, nOld);
    oballoc_release("oballoc", 1026, p);
    return q;
}

void oballoc_free(void* p) {
    if (p == nullptr) return;
    oballoc_release("oballoc", 1021, p);
}

void oballoc_release(const char* /*szFile*/, int /*nLine*/, void* p) {
    if (p == nullptr || g_oballoc.nRefs <= 0) return;
    sem_take();
    OballocHdr* hdr = header_of(p);
    const bool bArena = g_oballoc.pBase != nullptr && reinterpret_cast<unsigned char*>(hdr) >= g_oballoc.pBase &&
                        reinterpret_cast<unsigned char*>(hdr) < g_oballoc.pBump;
    // A block of ours is either inside the carved arena or a system block; anything else is
    // not read at all (its header may not even be mapped). Freed arena headers are poisoned,
    // so unpoison before looking.
    if (bArena) OBALLOC_UNPOISON(hdr, OBALLOC_HDR_SIZE);
    const std::uint32_t nTag = hdr->nTag;
    // Rejects a tag without the allocator's marker bits, and an arena tag outside the carved
    // arena; such a block is left alone.
    if (((nTag >> 12) & 0xFFFFu) != 0x8124u || (nTag == OBALLOC_TAG && !bArena)) {
        // The header was unpoisoned for the check; a block already marked freed gets its poison
        // back.
        if (bArena && nTag == OBALLOC_FREED_TAG) OBALLOC_POISON(hdr, OBALLOC_HDR_SIZE);
        sem_give();
        oballoc_print_stats();
        return;
    }
    const std::size_t payload = hdr->nSizeOrNext;
    g_oballoc.nInUse -= payload + OBALLOC_HDR_SIZE;
    // A tag with its top bit set is a system block and goes back to free(); otherwise the block is
    // pushed on its class list and only its payload is poisoned.
    if (nTag & 0x80000000u) {
        hdr->nTag = OBALLOC_FREED_TAG;
        std::free(hdr);
    } else {
        const int k = class_of(payload);
        hdr->nSizeOrNext = reinterpret_cast<std::uintptr_t>(g_oballoc.freeLists[k]);
        hdr->nTag = OBALLOC_FREED_TAG;
        g_oballoc.freeLists[k] = hdr;
        OBALLOC_POISON(hdr + 1, payload);
    }
    sem_give();
}

void* oballoc_malloc_dbg(const char*, int, std::size_t nSize) { return oballoc_alloc(nSize); }
void* oballoc_realloc_dbg(const char*, int, void* p, std::size_t nSize) { return oballoc_realloc(p, nSize); }
void oballoc_free_dbg(const char* szFile, int nLine, void* p) {
    if (p != nullptr) oballoc_release(szFile, nLine, p);
}

void oballoc_print_stats() { print_stats_locked_out(nullptr, nullptr); }

void oballoc_print_stats_to(void* pCtx, OballocPrinter pPrinter) { print_stats_locked_out(pCtx, pPrinter); }

// The context is ignored; output longer than the 4096-byte buffer is cut off by vsnprintf before
// it reaches standard output.
void oballoc_printf(void* /*pCtx*/, const char* szFormat, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, szFormat);
    std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    std::fputs(buf, stdout);
    std::fflush(stdout);
}

void oballoc_unlock() { sem_give(); }

std::size_t oballoc_bytes_in_use() {
    sem_take();
    const std::size_t n = g_oballoc.nInUse;
    sem_give();
    return n;
}

std::size_t oballoc_bytes_remaining() {
    sem_take();
    const std::size_t n = g_oballoc.nRemaining;
    sem_give();
    return n;
}

HBuf* hbuf_create(int nSize, int bExternal) {
    // calloc zeroes the record, so nUsed, nTime and nUser start at 0 and an external buffer starts
    // with NULL data.
    auto* h = static_cast<HBuf*>(oballoc_calloc(1, sizeof(HBuf)));
    if (h == nullptr) {
        g_nHbufError = HBUF_ERR_NO_RECORD;
        return nullptr;
    }
    h->nSize = nSize;
    h->bExternal = bExternal;
    if (bExternal == 0) {
        // A negative size yields no data block and so the no-data error; size 0 still gets a
        // smallest-class block.
        h->pData = nSize < 0 ? nullptr : oballoc_malloc(static_cast<std::size_t>(nSize));
        if (h->pData == nullptr) {
            g_nHbufError = HBUF_ERR_NO_DATA;
            oballoc_free(h);
            return nullptr;
        }
    }
    return h;
}

void hbuf_delete(HBuf* h) {
    if (h == nullptr) return;
    if (h->bExternal == 0 && h->pData != nullptr) oballoc_free(h->pData);
    oballoc_free(h);
}

int hbuf_get_size(const HBuf* h) { return h->nSize; }
int hbuf_get_used(const HBuf* h) { return h->nUsed; }
void hbuf_set_used(HBuf* h, int nUsed) { h->nUsed = nUsed; }
void* hbuf_get_data(const HBuf* h) { return h->pData; }

int hbuf_set_data(HBuf* h, void* p) {
    if (h->bExternal == 0) return -5;
    h->pData = p;
    return 0;
}

void hbuf_set_time(HBuf* h, std::uint64_t t) {
    if (h != nullptr) h->nTime = t;
}
std::uint64_t hbuf_get_time(const HBuf* h) { return h == nullptr ? 0 : h->nTime; }
void hbuf_set_user(HBuf* h, int v) {
    if (h != nullptr) h->nUser = v;
}
int hbuf_get_user(const HBuf* h) { return h->nUser; }

int membuf_get_error() { return g_nHbufError; }
void membuf_set_error(int nError) { g_nHbufError = nError; }
