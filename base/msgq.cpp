/*
 * Passes pointer-sized messages between threads through one pipe per queue. msgq_put writes a
 * pointer's bits to the write end, and msgq_get blocks reading them back from the read end, while
 * a per-queue mutex guards the pending count and the close flag. msgq_wake sets that flag and
 * writes the sentinel so that a reader blocked in msgq_get returns 1. A global registry holds the
 * queues that msgq_create_all makes and msgq_lookup finds by id, plus the module context blocks
 * that sys_alloc_module_ctxs takes from oballoc.
 */
#include "msgq_internal.h"

#include "oballoc.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

// lock guards nCount and bClose; the pipe ends are set once at creation and read without it.
struct MsgQ {
    std::mutex lock;
    int nCount = 0;
    std::uint16_t bClose = 0;
    int nReadFd = -1;
    int nWriteFd = -1;
};

namespace {

// msgq_wake writes a whole message of this value; no message pointer is ever all ones.
constexpr std::uintptr_t kWakeSentinel = ~std::uintptr_t{0};

struct Registry {
    std::array<void*, MOD_SLOT_COUNT> slots{};
    std::array<MsgQ*, MSGQ_COUNT> queues{};
};
Registry g_registry;

bool write_all(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes unless the pipe fails or closes; returns the bytes read.
std::size_t read_full(int fd, void* p, std::size_t n) {
    auto* b = static_cast<unsigned char*>(p);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, b + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file or an error stops the loop, so msgq_get sees a short count.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

} // namespace

MsgQ* msgq_create(const void* pToken) {
    if (pToken == nullptr) return nullptr;
    // If pipe2 fails, the unique_ptr frees the record; only a queue with both pipe ends is
    // released to the caller.
    auto q = std::make_unique<MsgQ>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    q->nReadFd = fds[0];
    q->nWriteFd = fds[1];
    return q.release();
}

int msgq_delete(MsgQ* q) {
    if (q == nullptr) return 0;
    // The record is freed on return whatever close reports; -3 means either end failed to close.
    std::unique_ptr<MsgQ> owned(q);
    const int a = ::close(owned->nReadFd);
    const int b = ::close(owned->nWriteFd);
    return (a != 0 || b != 0) ? -3 : 0;
}

int msgq_put(MsgQ* q, void* pMsg) {
    if (q == nullptr) return -3;
    {
        std::lock_guard g(q->lock);
        // Counted before the write so that a reader taking the message at once cannot drive the
        // count below zero; the failure path takes it back.
        ++q->nCount;
    }
    const auto v = reinterpret_cast<std::uintptr_t>(pMsg);
    if (!write_all(q->nWriteFd, &v, sizeof v)) {
        std::lock_guard g(q->lock);
        --q->nCount;
        return -3;
    }
    return 0;
}

int msgq_post(MsgQ* q, int nCode, int nValue) {
    auto* m = static_cast<MsgqMsg*>(oballoc_malloc(sizeof(MsgqMsg)));
    if (m == nullptr) return MSGQ_POST_NO_MEMORY;
    m->nCode = nCode;
    m->nValue = nValue;
    // On success the block belongs to whoever gets the message; on failure it is freed here.
    const int r = msgq_put(q, m);
    if (r != 0) oballoc_free(m);
    return r;
}

int msgq_get(MsgQ* q, void** ppMsg) {
    if (q == nullptr || ppMsg == nullptr) return -3;
    {
        std::lock_guard g(q->lock);
        // A close flag already set returns 1 without touching the pipe and leaves the flag set.
        if (q->bClose) return 1;
    }
    std::uintptr_t v = 0;
    const std::size_t got = read_full(q->nReadFd, &v, sizeof v);
    if (got == sizeof v && v != kWakeSentinel) {
        std::lock_guard g(q->lock);
        --q->nCount;
        *ppMsg = reinterpret_cast<void*>(v);
        return 0;
    }
    std::lock_guard g(q->lock);
    // Reached on a short read or on reading the sentinel; only a pending wake turns that into 1,
    // clearing the flag.
    if (q->bClose) {
        q->bClose = 0;
        return 1;
    }
    return -3;
}

int msgq_wake(MsgQ* q) {
    if (q == nullptr) return -3;
    {
        std::lock_guard g(q->lock);
        q->bClose = 1;
    }
    const std::uintptr_t v = kWakeSentinel;
    return write_all(q->nWriteFd, &v, sizeof v) ? 0 : -3;
}

int msgq_count(MsgQ* q) {
    if (q == nullptr) return 0;
    std::lock_guard g(q->lock);
    return q->nCount;
}

int msgq_get_fd(const MsgQ* q) { return q == nullptr ? -1 : q->nReadFd; }
int msgq_get_write_fd(const MsgQ* q) { return q == nullptr ? -1 : q->nWriteFd; }

void msgq_create_all() {
    static const int kToken = 1;
    for (auto& q : g_registry.queues) q = msgq_create(&kToken);
}

void msgq_delete_all() {
    for (MsgQ* q : g_registry.queues) {
        if (q == nullptr) continue;
        msgq_wake(q);
        msgq_delete(q);
    }
}

MsgQ* msgq_lookup(int nId) {
    // The unsigned cast also rejects negative ids; for example, -1 becomes the largest unsigned
    // value.
    if (static_cast<unsigned>(nId) >= static_cast<unsigned>(MSGQ_COUNT)) return nullptr;
    return g_registry.queues[static_cast<std::size_t>(nId)];
}

void* sys_get_module_ctx(int nSlot) {
    if (static_cast<unsigned>(nSlot) >= static_cast<unsigned>(MOD_SLOT_COUNT)) return nullptr;
    return g_registry.slots[static_cast<std::size_t>(nSlot)];
}

void sys_alloc_module_ctxs() {
    for (int i = 0; i < MOD_SLOT_COUNT; ++i) {
        void*& slot = g_registry.slots[static_cast<std::size_t>(i)];
        if (i == MOD_SLOT_UNUSED) {
            slot = nullptr;
            continue;
        }
        // A failed allocation leaves the slot null, which sys_get_module_ctx then returns.
        slot = oballoc_malloc(MOD_CTX_SIZE);
        if (slot != nullptr) std::memset(slot, 0, MOD_CTX_SIZE);
    }
}

void sys_free_module_ctxs() {
    for (void*& slot : g_registry.slots) {
        if (slot != nullptr) oballoc_free(slot);
        slot = nullptr;
    }
}
