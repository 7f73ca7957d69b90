/*
 * Exercises MsgQ, a queue of raw pointers whose read side is a file descriptor that select can
 * watch. Queue is a guard that creates a queue and deletes it when the test scope ends, and msg
 * turns an integer into a pointer message. The tests cover FIFO order and counts, and the sticky
 * wake that makes get return 1. They also cover a blocked reader released by wake, a failed write
 * that leaves the count alone, select across two queues fed by threads, the global registry with
 * its module context slots, and msgq_post with allocator bookkeeping.
 */
#include "msgq.h"
#include "oballoc.h"
#include <csignal>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Its address is the non-null argument msgq_create needs; creating with nullptr returns nullptr.
const int kToken = 1;

struct Queue {
    // The queue is created in the member initializer, so a test only declares a Queue. The
    // destructor still deletes it when a failed ASSERT returns early.
    MsgQ* q = msgq_create(&kToken);
    ~Queue() { msgq_delete(q); }
};

// Messages are opaque pointers that are never dereferenced here, so any integer serves as a value.
void* msg(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

} // namespace

TEST(Msgq, OrderCountAndWholePointers) {
    Queue a;
    ASSERT_NE(a.q, nullptr);
    EXPECT_EQ(msgq_create(nullptr), nullptr);
    // Pointers above 4 GiB survive: a message is the whole pointer.
    const std::vector<std::uintptr_t> values = {0x1000, 0x7FFF12345678ULL, 0xDEADBEEFCAFEULL, 0x10};
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(msgq_put(a.q, msg(values[i])), 0);
        EXPECT_EQ(msgq_count(a.q), static_cast<int>(i + 1));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        void* m = nullptr;
        // get returns 0 for a delivered message, and messages come out in the order they went in.
        ASSERT_EQ(msgq_get(a.q, &m), 0);
        EXPECT_EQ(m, msg(values[i]));
        EXPECT_EQ(msgq_count(a.q), static_cast<int>(values.size() - i - 1));
    }
}

TEST(Msgq, WakeWithoutReaderIsStickyAndConsumesNothing) {
    Queue a;
    ASSERT_EQ(msgq_put(a.q, msg(0x1234)), 0);
    // The wake is recorded even though no reader is waiting yet.
    ASSERT_EQ(msgq_wake(a.q), 0);
    void* m = nullptr;
    // Once woken, get returns 1 on every call and leaves the queued message in place, so a closing
    // reader can stop without draining the queue.
    EXPECT_EQ(msgq_get(a.q, &m), 1);
    EXPECT_EQ(msgq_get(a.q, &m), 1);
    EXPECT_EQ(msgq_count(a.q), 1) << "the queued message was not consumed";
}

TEST(Msgq, BlockedReaderWokenForClosing) {
    Queue a;
    std::atomic<int> result{-100};
    std::thread reader([&] {
        void* m = nullptr;
        result = msgq_get(a.q, &m);
    });
    ::usleep(50000);
    EXPECT_EQ(result.load(), -100) << "the reader blocks while the queue is empty";
    ASSERT_EQ(msgq_wake(a.q), 0);
    reader.join();
    // The wake releases the blocked get with 1, and the count stays 0 because nothing was
    // delivered.
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(msgq_count(a.q), 0);
}

TEST(Msgq, FailedPutLeavesCountUnchanged) {
    Queue a;
    const int rfd = msgq_get_fd(a.q);
    ::close(rfd);  // no reader left: the write fails with EPIPE
    ::signal(SIGPIPE, SIG_IGN);
    // -3 is put's failure code. The unchanged count shows the count only rises after a successful
    // write.
    EXPECT_EQ(msgq_put(a.q, msg(0x55)), -3);
    EXPECT_EQ(msgq_count(a.q), 0);
    // Put a descriptor back under the closed number for the queue's own clean-up.
    int fds[2];
    // Reopening a pipe under rfd gives msgq_delete a valid descriptor to close, rather than one
    // already closed or reused.
    ASSERT_EQ(::pipe(fds), 0);
    ::dup2(fds[0], rfd);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Msgq, SelectOverTwoQueuesFedFromTwoThreads) {
    Queue a;
    Queue b;
    constexpr int kPerThread = 500;
    std::thread ta([&] {
        // Values count up from a per-queue base, so the reader can tell the queues apart and check
        // order while the puts race the select loop.
        for (int i = 1; i <= kPerThread; ++i) msgq_put(a.q, msg(0xA0000000ULL + static_cast<unsigned>(i)));
    });
    std::thread tb([&] {
        for (int i = 1; i <= kPerThread; ++i) msgq_put(b.q, msg(0xB0000000ULL + static_cast<unsigned>(i)));
    });
    std::uintptr_t lastA = 0xA0000000ULL;
    std::uintptr_t lastB = 0xB0000000ULL;
    int got = 0;
    while (got < 2 * kPerThread) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(msgq_get_fd(a.q), &rd);
        FD_SET(msgq_get_fd(b.q), &rd);
        // A 5-second timeout turns a lost message into a failure instead of a hang.
        timeval tv{5, 0};
        const int n = ::select(std::max(msgq_get_fd(a.q), msgq_get_fd(b.q)) + 1, &rd, nullptr, nullptr, &tv);
        ASSERT_GT(n, 0) << "select timed out with " << got << " received";
        // Reading one message from each ready queue per round is enough, because select runs again
        // until all 1000 have arrived.
        for (auto [q, last] : {std::pair{a.q, &lastA}, std::pair{b.q, &lastB}}) {
            if (!FD_ISSET(msgq_get_fd(q), &rd)) continue;
            void* m = nullptr;
            ASSERT_EQ(msgq_get(q, &m), 0);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(m), *last + 1) << "in order per queue";
            *last += 1;
            ++got;
        }
    }
    ta.join();
    tb.join();
    // Both queues are empty after exactly 1000 reads, so no message was duplicated or left behind.
    EXPECT_EQ(msgq_count(a.q) + msgq_count(b.q), 0);
}

TEST(Msgq, RegistryAndModuleSlots) {
    // The allocator starts first, then the module contexts and queues; teardown runs in the
    // reverse order.
    ASSERT_EQ(oballoc_init(nullptr, std::size_t{4} << 20, 0), 0);
    sys_alloc_module_ctxs();
    msgq_create_all();
    for (int id = 0; id < MSGQ_COUNT; ++id) EXPECT_NE(msgq_lookup(id), nullptr) << id;
    // Ids outside 0 to MSGQ_COUNT - 1 give nullptr instead of reading past the table.
    EXPECT_EQ(msgq_lookup(MSGQ_COUNT), nullptr);
    EXPECT_EQ(msgq_lookup(-1), nullptr);
    for (int slot = 0; slot < MOD_SLOT_COUNT; ++slot) {
        auto* ctx = static_cast<const unsigned char*>(sys_get_module_ctx(slot));
        // The unused slot has no context; every other slot gets MOD_CTX_SIZE zeroed bytes.
        if (slot == MOD_SLOT_UNUSED) {
            EXPECT_EQ(ctx, nullptr);
            continue;
        }
        ASSERT_NE(ctx, nullptr) << slot;
        for (std::size_t i = 0; i < MOD_CTX_SIZE; ++i) ASSERT_EQ(ctx[i], 0) << "slot " << slot;
    }
    EXPECT_EQ(sys_get_module_ctx(MOD_SLOT_COUNT), nullptr);
    msgq_delete_all();
    sys_free_module_ctxs();
    oballoc_exit();
}

// A posted message arrives whole; one the queue refuses goes back to the allocator.
TEST(Msgq, PostSendsOrReturnsItsMessage) {
    ASSERT_EQ(oballoc_init(nullptr, std::size_t{1} << 20, 0), 0);
    // Recording bytes in use lets the end of the test show that both the received message and the
    // refused one were returned.
    const std::size_t nBefore = oballoc_bytes_in_use();
    {
        Queue a;
        // post wraps the code and value in a MsgqMsg from oballoc. The reader then owns it and
        // frees it with oballoc_free.
        ASSERT_EQ(msgq_post(a.q, 7, -9), 0);
        void* p = nullptr;
        ASSERT_EQ(msgq_get(a.q, &p), 0);
        const auto* m = static_cast<const MsgqMsg*>(p);
        EXPECT_EQ(m->nCode, 7);
        EXPECT_EQ(m->nValue, -9);
        oballoc_free(p);
    }
    // A null queue is refused with -3, the same code as a failed write.
    EXPECT_EQ(msgq_post(nullptr, 1, 2), -3);
    {
        Queue b;
        const int rfd = msgq_get_fd(b.q);
        ::close(rfd);
        ::signal(SIGPIPE, SIG_IGN);
        // The write fails and post returns -3. The byte check at the end shows that post freed the
        // message itself.
        EXPECT_EQ(msgq_post(b.q, 1, 2), -3);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::dup2(fds[0], rfd);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    EXPECT_EQ(oballoc_bytes_in_use(), nBefore) << "a refused message is freed";
    oballoc_exit();
}
