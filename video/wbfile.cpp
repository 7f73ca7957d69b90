// Write-behind file output (see wbfile.h).
#include "wbfile_internal.h"

#include "board.h"
#include "osa.h"
#include "sys.h"
#include "thread_name.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Poll interval of wait_pending.
constexpr long kPendingPollUs = 3000;
// Pause after every job on the I/O thread; with 0x80000-byte buffers this alone caps it near 250
// buffers, about 125 MiB, a second.
constexpr long kIoPauseUs = 4000;

// The allocators a file was opened with; its buffers and records go back the way they came.
struct WbMem {
    AvMemHooks h;
    // True only when all three big-buffer hooks were set at open (see mem_in_force).
    bool bBig;

    // With no hook set, the media library's own allocator and free are used.
    void* alloc(std::size_t n) const { return h.pfnMalloc != nullptr ? h.pfnMalloc(n) : av_malloc(n); }
    void release(void* p) const {
        if (h.pfnFree != nullptr) h.pfnFree(p);
        else av_free(p);
    }
    std::uint8_t* alloc_buf(std::size_t n) const {
        return static_cast<std::uint8_t*>(bBig ? h.pfnMallocBig(n) : alloc(n));
    }
    // The caller says how the buffer was taken; a job carries this as bBig, because the I/O thread
    // frees buffers that are no longer the context's.
    void release_buf(void* p, bool bBigBuf) const {
        if (bBigBuf) h.pfnFreeBig(p);
        else release(p);
    }
};

// A snapshot of the hooks: the context keeps its copy, so a later avmem_set_hooks does not change
// how an open file's memory is freed.
WbMem mem_in_force() {
    WbMem m{avmem_get_hooks(), false};
    m.bBig = m.h.pfnMallocBig != nullptr && m.h.pfnFreeBig != nullptr && m.h.pfnCopyBig != nullptr;
    return m;
}

struct WbFileContext {
    int nFd = -1;
    std::uint8_t* pBuf = nullptr;
    // Bytes in pBuf not yet handed over or written; always below nBufSize between calls.
    int nFill = 0;
    std::int64_t nTotal = 0;
    // Index into g_wb.anSlotBytes.
    int nSlot = 0;
    std::atomic<int> nPending{0};  // buffers handed to the I/O thread and not yet written
    int nFlags = 0;
    int nBufSize = 0;
    std::atomic<int> nError{0};    // the first write error (a negative error code)
    WbMem mem{};
};

// One full buffer in flight; the job owns pBuf until the I/O thread frees it. nLen is always the
// context's nBufSize.
struct WbFileJob {
    WbFileContext* pCtx;
    int nFd;
    std::uint8_t* pBuf;
    int bBig;
    int nLen;
};

struct WbState {
    std::mutex lock;  // start and stop
    // Read at each open, so a change only affects files opened later.
    std::atomic<int> nBufSize{WBFILE_MIN_BUF_SIZE};
    OSA_ThrHndl thread{};
    bool bThread = false;
    std::atomic<int> nPipeRead{-1};
    // -1 whenever no I/O thread takes jobs; hand_over then writes directly.
    std::atomic<int> nPipeWrite{-1};
    std::atomic<bool> bStop{false};
    std::atomic<int> nOpens{0};
    std::atomic<int> nCloses{0};
    std::atomic<int> nSent{0};
    std::atomic<int> nWritten{0};
    std::atomic<int> nDirect{0};
    std::atomic<int> nLoops{0};
    // Where the I/O thread is: 1 reading the pipe, 2 writing a job, 3 pausing.
    std::atomic<int> nPos{0};
    std::atomic<int> nWaiting{0};
    std::atomic<int> nMaxWaiting{0};
    // Opens take slots in turn: the fourth open reuses slot 0.
    std::atomic<int> nNextSlot{0};
    std::array<std::atomic<std::int64_t>, WBFILE_STAT_SLOTS> anSlotBytes{};
};
WbState g_wb;

// Retries EINTR and partial writes; a write of 0 bytes is reported as EIO so the caller's errno is
// always meaningful.
bool write_all(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// End of input and errors both give false; the I/O thread leaves its loop on either.
bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = ::read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Only the first error sticks: the exchange succeeds only from 0, so an EIO followed by an ENOSPC
// keeps EIO.
void keep_error(WbFileContext* c, int nErr) {
    int nNone = 0;
    c->nError.compare_exchange_strong(nNone, nErr);
}

// Must come before any direct write, so bytes written by the writer never land ahead of bytes
// still queued for this file.
void wait_pending(const WbFileContext* c) {
    while (c->nPending.load(std::memory_order_acquire) > 0) sys_sleep_us(kPendingPollUs);
}

void write_direct(WbFileContext* c, const std::uint8_t* p, int n) {
    if (n > 0 && !write_all(c->nFd, p, static_cast<std::size_t>(n))) keep_error(c, AVERROR(errno));
}

// The partly filled buffer goes to the file now, behind everything handed over before it.
void flush_partial(WbFileContext* c) {
    // Waiting first keeps the file in order: all handed-over buffers are on disk before the
    // partial one follows at the descriptor's position.
    wait_pending(c);
    write_direct(c, c->pBuf, c->nFill);
    c->nFill = 0;
}

// Tracks pointers sitting in the pipe; the maximum is raised by a compare-exchange loop so
// concurrent updates do not lower it.
void count_waiting(int nDelta) {
    const int n = g_wb.nWaiting.fetch_add(nDelta) + nDelta;
    int nMax = g_wb.nMaxWaiting.load();
    while (n > nMax && !g_wb.nMaxWaiting.compare_exchange_weak(nMax, n)) {
    }
}

// The full buffer goes to the I/O thread and a fresh one takes its place. Without a job, a fresh
// buffer or the thread, the writer waits for the jobs ahead of it and writes the buffer itself,
// so nothing is lost and the file keeps its order.
void hand_over(WbFileContext* c) {
    // Loaded once; after wbfile_stop it is -1 and no job or fresh buffer is even allocated.
    const int nPipe = g_wb.nPipeWrite.load();
    auto* pJob = nPipe >= 0 ? static_cast<WbFileJob*>(c->mem.alloc(sizeof(WbFileJob))) : nullptr;
    // A fresh buffer is taken before the old one leaves, so the writer never touches a buffer the
    // I/O thread owns.
    std::uint8_t* pFresh = pJob != nullptr ? c->mem.alloc_buf(static_cast<std::size_t>(c->nBufSize)) : nullptr;
    if (pJob != nullptr && pFresh != nullptr) {
        *pJob = WbFileJob{c, c->nFd, c->pBuf, c->mem.bBig ? 1 : 0, c->nBufSize};
        // Counted before sending: the I/O thread decrements only above 0, so a job that finished
        // before this increment would leave nPending at 1 and every later wait_pending would hang.
        c->nPending.fetch_add(1, std::memory_order_acq_rel);
        count_waiting(1);
        // Only the pointer travels; a write this small is atomic on a pipe, so jobs from several
        // files never interleave.
        if (write_all(nPipe, &pJob, sizeof pJob)) {
            ++g_wb.nSent;
            c->pBuf = pFresh;
            c->nFill = 0;
            return;
        }
        // The send failed: both counts are undone and the buffer is written directly below.
        count_waiting(-1);
        c->nPending.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (pJob != nullptr) c->mem.release(pJob);
    if (pFresh != nullptr) c->mem.release_buf(pFresh, c->mem.bBig);
    // Fallback path: wait for the jobs ahead, then write the whole buffer from the writer's
    // thread.
    wait_pending(c);
    write_direct(c, c->pBuf, c->nBufSize);
    ++g_wb.nDirect;
    c->nFill = 0;
}

// One thread for every open file; jobs are written in the order they entered the pipe.
void* wbfile_io_thread(void*) {
    plat_thread_set_name("wbfile_io_thread");
    auto& s = g_wb;
    // wbfile_start stores the read end before creating this thread, so it is valid here.
    const int nFd = s.nPipeRead.load();
    for (;;) {
        ++s.nLoops;
        s.nPos = 1;
        WbFileJob* pJob = nullptr;
        if (!read_all(nFd, &pJob, sizeof pJob)) break;
        // Every pointer read lowers the count, the null stop marker included, which wbfile_stop
        // counted up.
        count_waiting(-1);
        // A null pointer ends the loop only once bStop is set; otherwise it is skipped.
        if (pJob != nullptr) {
            s.nPos = 2;
            WbFileContext* c = pJob->pCtx;
            if (!write_all(pJob->nFd, pJob->pBuf, static_cast<std::size_t>(pJob->nLen))) keep_error(c, AVERROR(errno));
            ++s.nWritten;
            // The hooks are copied while the context is still certain to exist.
            const WbMem mem = c->mem;
            mem.release_buf(pJob->pBuf, pJob->bBig != 0);
            mem.release(pJob);
            // The last touch of the context: the writer may close it as soon as this reaches 0.
            int n = c->nPending.load();
            // The decrement never goes below 0; after it the context is not touched again.
            while (n > 0 && !c->nPending.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            }
        } else if (s.bStop) {
            break;
        }
        s.nPos = 3;
        sys_sleep_us(kIoPauseUs);
    }
    return nullptr;
}

WbFileContext* file_ctx(const WbUrl* h) { return h != nullptr ? static_cast<WbFileContext*>(h->pPriv) : nullptr; }

// For pipes pPriv holds the descriptor itself as an integer, not a pointer.
int pipe_fd(const WbUrl* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h->pPriv)); }

// The media library's I/O context calls these with the open's record.
struct AvioOpaque {
    WbUrl url{};
    // Chooses the pipe or file functions in each callback.
    bool bPipe = false;
};

int avio_read_cb(void* p, std::uint8_t* pBuf, int nLen) {
    auto* o = static_cast<AvioOpaque*>(p);
    return o->bPipe ? wbfile_pipe_read(&o->url, pBuf, nLen) : wbfile_read(&o->url, pBuf, nLen);
}

int avio_write_cb(void* p, std::uint8_t* pBuf, int nLen) {
    auto* o = static_cast<AvioOpaque*>(p);
    return o->bPipe ? wbfile_pipe_write(&o->url, pBuf, nLen) : wbfile_write(&o->url, pBuf, nLen);
}

std::int64_t avio_seek_cb(void* p, std::int64_t nPos, int nWhence) {
    return wbfile_seek(&static_cast<AvioOpaque*>(p)->url, nPos, nWhence);
}

} // namespace

// The size is clamped up: 0x80000 stays 524288, 0 becomes 204800. It is updated even when the
// thread already runs; counters reset only when a new thread starts.
int wbfile_start(int nBufSize, int /*nIgnored*/, int nPriority) {
    auto& s = g_wb;
    std::lock_guard g(s.lock);
    s.nBufSize = std::max(nBufSize, WBFILE_MIN_BUF_SIZE);
    if (s.bThread) return 0;
    s.nOpens = s.nCloses = s.nSent = s.nWritten = s.nDirect = s.nLoops = s.nPos = 0;
    s.nWaiting = s.nMaxWaiting = 0;
    for (auto& n : s.anSlotBytes) n = 0;
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program the process executes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    s.nPipeRead = fds[0];
    s.bStop = false;
    // The write end is published only after the thread exists; on failure both ends are closed and
    // nothing is published.
    if (OSA_thrCreate(&s.thread, wbfile_io_thread, static_cast<std::uint32_t>(nPriority), 0, nullptr) != OSA_SOK) {
        ::close(fds[0]);
        ::close(fds[1]);
        s.nPipeRead = -1;
        return -1;
    }
    s.nPipeWrite = fds[1];
    s.bThread = true;
    return 0;
}

void wbfile_stop() {
    auto& s = g_wb;
    std::lock_guard g(s.lock);
    if (!s.bThread) return;
    s.bStop = true;
    // Taking the write end away first sends every later full buffer down the direct path.
    const int nWrite = s.nPipeWrite.exchange(-1);
    WbFileJob* pNone = nullptr;
    // Counted like a job because the I/O thread counts down every pointer it reads; jobs sent
    // before the marker are written before the thread sees it.
    count_waiting(1);
    write_all(nWrite, &pNone, sizeof pNone);
    OSA_thrJoin(&s.thread);
    ::close(nWrite);
    ::close(s.nPipeRead.exchange(-1));
    s.bThread = false;
}

int wbfile_get_buf_size() { return g_wb.nBufSize.load(); }

void wbfile_process_setup() {
    wbfile_start(0x80000, 16, 1);
    movenc_set_qt_audio_tags(1);
    static constexpr AvMemHooks kHooks{std::malloc, sys_pool_malloc, std::realloc,
                                       std::free,   sys_pool_free,   sys_dma_memcpy};
    avmem_set_hooks(&kHooks);
}

int wbfile_open(WbUrl* h, const char* szUrl, int nFlags) {
    if (h == nullptr || szUrl == nullptr) return WBFILE_ERR_OPEN;
    // A "file:" prefix is dropped; any other text is taken as the path.
    const char* szPath = std::strncmp(szUrl, "file:", 5) == 0 ? szUrl + 5 : szUrl;
    const WbMem mem = mem_in_force();
    void* pMem = mem.alloc(sizeof(WbFileContext));
    if (pMem == nullptr) return WBFILE_ERR_OPEN;
    // The context is built in memory from the hooks in force, so close must destroy and release it
    // through the same hooks.
    auto* c = new (pMem) WbFileContext{};
    c->mem = mem;
    c->nFlags = nFlags;
    c->nBufSize = g_wb.nBufSize.load();
    c->pBuf = mem.alloc_buf(static_cast<std::size_t>(c->nBufSize));
    if (c->pBuf == nullptr) {
        mem.release(c);
        return WBFILE_ERR_OPEN;
    }
    // With WBFILE_FLAG_NEW an existing file makes the open fail with EEXIST; without it the file
    // is truncated.
    const int nCreate = O_CREAT | ((nFlags & WBFILE_FLAG_NEW) != 0 ? O_EXCL : O_TRUNC);
    // Read-only when neither write flag is set; nCreate is then unused.
    int nOpen = O_RDONLY;
    if ((nFlags & AVIO_FLAG_READ_WRITE) == AVIO_FLAG_READ_WRITE) nOpen = O_RDWR | nCreate;
    else if ((nFlags & AVIO_FLAG_WRITE) != 0) nOpen = O_WRONLY | nCreate;
    c->nFd = ::open(plat_path(szPath).c_str(), nOpen | O_CLOEXEC, 0666);
    if (c->nFd < 0) {
        // errno is read before the releases below can change it.
        const bool bExists = errno == EEXIST;
        mem.release_buf(c->pBuf, mem.bBig);
        mem.release(c);
        return bExists ? WBFILE_ERR_EXISTS : WBFILE_ERR_OPEN;
    }
    // Opens 0, 1, 2, 3 take slots 0, 1, 2, 0; the slot's byte count restarts at each open.
    c->nSlot = g_wb.nNextSlot.fetch_add(1) % WBFILE_STAT_SLOTS;
    g_wb.anSlotBytes[static_cast<std::size_t>(c->nSlot)] = 0;
    ++g_wb.nOpens;
    h->pPriv = c;
    h->nFlags = nFlags;
    h->bSeekable = 1;
    return 0;
}

int wbfile_write(WbUrl* h, const std::uint8_t* pBuf, int nLen) {
    WbFileContext* c = file_ctx(h);
    if (c == nullptr || nLen < 0 || (pBuf == nullptr && nLen > 0)) return AVERROR(EINVAL);
    // A kept error is returned before any byte is copied.
    if (const int e = c->nError.load(); e != 0) return e;
    g_wb.anSlotBytes[static_cast<std::size_t>(c->nSlot)] += nLen;
    c->nTotal += nLen;
    const std::uint8_t* p = pBuf;
    int nLeft = nLen;
    bool bAfterHandOver = false;
    while (nLeft > 0) {
        const int nRoom = c->nBufSize - c->nFill;
        // Example: buffer 204800, nFill 200000, nLen 10000: 4800 bytes fill it, it is handed over,
        // and the other 5200 go into the fresh buffer.
        const int n = std::min(nLeft, nRoom);
        std::uint8_t* pDst = c->pBuf + c->nFill;
        // Copies into a buffer taken after a hand-over go through the big-buffer copy hook when
        // the big hooks are in use; the first copy of a call uses memcpy.
        if (bAfterHandOver && c->mem.bBig) c->mem.h.pfnCopyBig(pDst, p, static_cast<std::size_t>(n));
        else std::memcpy(pDst, p, static_cast<std::size_t>(n));
        c->nFill += n;
        p += n;
        nLeft -= n;
        if (c->nFill == c->nBufSize) {
            hand_over(c);
            bAfterHandOver = true;
        }
    }
    // An error met during this call is returned instead of nLen, although the bytes are already
    // buffered.
    const int e = c->nError.load();
    return e != 0 ? e : nLen;
}

int wbfile_read(WbUrl* h, std::uint8_t* pBuf, int nLen) {
    WbFileContext* c = file_ctx(h);
    if (c == nullptr || nLen < 0) return AVERROR(EINVAL);
    // Only read-write files flush first, so a read sees what was written; read-only files have
    // nothing buffered.
    if ((c->nFlags & AVIO_FLAG_READ_WRITE) == AVIO_FLAG_READ_WRITE) flush_partial(c);
    if (const int e = c->nError.load(); e != 0) return e;
    for (;;) {
        const ssize_t r = ::read(c->nFd, pBuf, static_cast<std::size_t>(nLen));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return AVERROR(errno);
        // A read of 0 bytes returns 0, not AVERROR_EOF.
        if (r == 0 && nLen > 0) return AVERROR_EOF;
        return static_cast<int>(r);
    }
}

std::int64_t wbfile_seek(WbUrl* h, std::int64_t nPos, int nWhence) {
    WbFileContext* c = file_ctx(h);
    if (c == nullptr) return AVERROR(EINVAL);
    // Every seek waits for all pending jobs, so the descriptor's position is where the written
    // bytes end.
    flush_partial(c);
    if (const int e = c->nError.load(); e != 0) return e;
    // AVSEEK_SIZE answers with the file size after the flush, without moving.
    if ((nWhence & AVSEEK_SIZE) != 0) {
        struct stat st {};
        if (::fstat(c->nFd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off64_t r = ::lseek64(c->nFd, nPos, nWhence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

int wbfile_close(WbUrl* h) {
    WbFileContext* c = file_ctx(h);
    if (c == nullptr) return AVERROR(EINVAL);
    // The close flushes and waits for every job, so no job still points at this context when it is
    // freed.
    flush_partial(c);
    if (::close(c->nFd) != 0) keep_error(c, AVERROR(errno));
    const int nError = c->nError.load();
    const WbMem mem = c->mem;
    mem.release_buf(c->pBuf, mem.bBig);
    c->~WbFileContext();
    mem.release(c);
    ++g_wb.nCloses;
    // Cleared so a second close returns AVERROR(EINVAL).
    h->pPriv = nullptr;
    return nError;
}

void* wbfile_get_handle(WbUrl* h) { return h != nullptr ? h->pPriv : nullptr; }

int wbfile_pipe_open(WbUrl* h, const char* szUrl, int nFlags) {
    if (h == nullptr || szUrl == nullptr) return WBFILE_ERR_OPEN;
    const char* szRest = std::strncmp(szUrl, "pipe:", 5) == 0 ? szUrl + 5 : szUrl;
    // Defaults to descriptor 1 for a write open and 0 otherwise.
    int nFd = (nFlags & AVIO_FLAG_WRITE) != 0 ? 1 : 0;
    // Only up to 9 digits, which always fit an int; "pipe:3" gives 3, while "pipe:" or "pipe:x"
    // keep the default.
    if (*szRest != '\0' && std::strspn(szRest, "0123456789") == std::strlen(szRest) && std::strlen(szRest) <= 9)
        nFd = std::atoi(szRest);
    h->pPriv = reinterpret_cast<void*>(static_cast<std::intptr_t>(nFd));
    h->nFlags = nFlags;
    h->bSeekable = 0;
    return 0;
}

int wbfile_pipe_read(WbUrl* h, std::uint8_t* pBuf, int nLen) {
    if (h == nullptr || nLen < 0) return AVERROR(EINVAL);
    for (;;) {
        const ssize_t r = ::read(pipe_fd(h), pBuf, static_cast<std::size_t>(nLen));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return AVERROR(errno);
        if (r == 0 && nLen > 0) return AVERROR_EOF;
        return static_cast<int>(r);
    }
}

int wbfile_pipe_write(WbUrl* h, const std::uint8_t* pBuf, int nLen) {
    if (h == nullptr || nLen < 0) return AVERROR(EINVAL);
    return write_all(pipe_fd(h), pBuf, static_cast<std::size_t>(nLen)) ? nLen : AVERROR(errno);
}

int wbfile_avio_open(AVIOContext** pp, const char* szUrl, int nFlags) {
    if (pp == nullptr || szUrl == nullptr) return AVERROR(EINVAL);
    *pp = nullptr;
    // The record stays owned here until the I/O context takes it.
    auto o = std::make_unique<AvioOpaque>();
    o->bPipe = std::strncmp(szUrl, "pipe:", 5) == 0;
    const int rc = o->bPipe ? wbfile_pipe_open(&o->url, szUrl, nFlags) : wbfile_open(&o->url, szUrl, nFlags);
    // Every open failure other than an existing file is reported as AVERROR(ENOENT).
    if (rc < 0) return rc == WBFILE_ERR_EXISTS ? AVERROR(EEXIST) : AVERROR(ENOENT);
    const int nSize = wbfile_get_buf_size();
    auto* pBuf = static_cast<unsigned char*>(av_malloc(static_cast<std::size_t>(nSize)));
    const bool bWrite = (nFlags & AVIO_FLAG_WRITE) != 0;
    AVIOContext* s = pBuf == nullptr ? nullptr
                                     : avio_alloc_context(pBuf, nSize, bWrite ? 1 : 0, o.get(),
                                                          (nFlags & AVIO_FLAG_READ) != 0 ? avio_read_cb : nullptr,
                                                          bWrite ? avio_write_cb : nullptr,
                                                          o->url.bSeekable != 0 ? avio_seek_cb : nullptr);
    if (s == nullptr) {
        av_free(pBuf);
        // A file is closed again on failure; a pipe has nothing to close.
        if (!o->bPipe) wbfile_close(&o->url);
        return AVERROR(ENOMEM);
    }
    s->seekable = o->url.bSeekable != 0 ? AVIO_SEEKABLE_NORMAL : 0;
    // From here the record belongs to the I/O context's opaque and is freed in wbfile_avio_close.
    o.release();
    *pp = s;
    return 0;
}

int wbfile_avio_close(AVIOContext** pp) {
    if (pp == nullptr || *pp == nullptr) return 0;
    AVIOContext* s = *pp;
    // Flushing first pushes the library's buffer through wbfile_write before the file closes.
    if (s->write_flag != 0) avio_flush(s);
    const int nIoError = s->error;
    std::unique_ptr<AvioOpaque> o(static_cast<AvioOpaque*>(s->opaque));
    const int rc = o->bPipe ? 0 : wbfile_close(&o->url);
    av_freep(&s->buffer);
    avio_context_free(pp);
    // The file's first error wins over the library's own error.
    return rc != 0 ? rc : nIoError;
}

void wbfile_print_stats() {
    auto& s = g_wb;
    // Exec shows loops since the previous print, as nLoops is reset here; the other counters are
    // cumulative.
    std::printf("File Open:[%d] Close:[%d] Send[%d] Read[%d] Exec[%d] Pos[%d]\r\n", s.nOpens.load(), s.nCloses.load(),
                s.nSent.load(), s.nWritten.load(), s.nLoops.exchange(0), s.nPos.load());
    std::printf("File Waits:[%d] MaxWaits:[%d]\r\n", s.nWaiting.load(), s.nMaxWaiting.load());
    for (int i = 0; i < WBFILE_STAT_SLOTS; ++i)
        std::printf("File[%d] W:[%lld], ", i, static_cast<long long>(s.anSlotBytes[static_cast<std::size_t>(i)].load()));
    std::printf("\r\n");
}

WbFileStats wbfile_get_stats() {
    auto& s = g_wb;
    WbFileStats r{};
    // Each counter is read on its own, so the snapshot is not taken at one instant.
    r.nOpens = s.nOpens;
    r.nCloses = s.nCloses;
    r.nSent = s.nSent;
    r.nWritten = s.nWritten;
    r.nDirect = s.nDirect;
    r.nWaiting = s.nWaiting;
    r.nMaxWaiting = s.nMaxWaiting;
    for (int i = 0; i < WBFILE_STAT_SLOTS; ++i) r.anSlotBytes[i] = s.anSlotBytes[static_cast<std::size_t>(i)].load();
    return r;
}
