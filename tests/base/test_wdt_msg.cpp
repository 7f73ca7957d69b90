/*
 * Tests the watchdog message senders, which take a WdtMsg from oballoc, fill in its id, value and
 * type, and post it on a MsgQ. Arena sets up the allocator for a test and tears it down
 * afterwards. The reader owns each received message and frees it.
 */
#include "wdt_msg.h"

#include "msgq.h"
#include "oballoc.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

const int kToken = 1;

struct Arena {
    explicit Arena(std::size_t n) { EXPECT_EQ(oballoc_init(nullptr, n, 0), 0); }
    ~Arena() { oballoc_exit(); }
};

}  // namespace

TEST(WdtMsg, SendersPostTheirTypeAndValues) {
    Arena a(1 << 20);
    MsgQ* q = msgq_create(&kToken);
    ASSERT_NE(q, nullptr);

    EXPECT_EQ(wdtSendHeartbeatCommand(q, WDT_ID_RTSP, 2), 0);
    EXPECT_EQ(wdtSendRebootCommand(q, WDT_ID_WEB, 7), 0);
    // The reboot send records a time, read back here as a positive count of seconds.
    const std::int64_t nFirst = wdt_msg_get_reboot_sec();
    EXPECT_GT(nFirst, 0);
    wdtSendPowerDownCommand(q, WDT_ID_CONTROL, 9);

    struct Want { int nId, nValue, nType; };
    // Messages are read in the order they were sent, each checked for id, value and type.
    for (const Want w : {Want{WDT_ID_RTSP, 2, WDT_MSG_HEARTBEAT}, Want{WDT_ID_WEB, 7, WDT_MSG_REBOOT},
                         Want{WDT_ID_CONTROL, 9, WDT_MSG_POWER_DOWN}}) {
        void* p = nullptr;
        ASSERT_EQ(msgq_get(q, &p), 0);
        const auto* m = static_cast<WdtMsg*>(p);
        EXPECT_EQ(m->nId, w.nId);
        EXPECT_EQ(m->nValue, w.nValue);
        EXPECT_EQ(m->nType, w.nType);
        oballoc_free(p);
    }
    msgq_delete(q);
}

TEST(WdtMsg, HeartbeatWithoutMemoryIsNotSent) {
    Arena a(4096);  // room for one small block
    MsgQ* q = msgq_create(&kToken);
    ASSERT_NE(q, nullptr);
    std::vector<void*> held;
    while (void* p = oballoc_malloc(16)) held.push_back(p);
    // Without memory, heartbeat and reboot still return 0 but post nothing, which leaves the queue
    // empty.
    EXPECT_EQ(wdtSendHeartbeatCommand(q, WDT_ID_GPS, 3), 0);
    EXPECT_EQ(wdtSendRebootCommand(q, WDT_ID_KEY, 3), 0);
    wdtSendPowerDownCommand(q, WDT_ID_CONTROL, 3);
    EXPECT_EQ(msgq_count(q), 0);
    for (void* p : held) oballoc_free(p);
    msgq_delete(q);
}

TEST(WdtMsg, TickCarriesSecondsPast2038) {
    const std::int64_t n2038 = std::int64_t{1} << 31;  // 2038-01-19T03:14:08Z
    // nWdtTick is the global the getter reads. A value above 2^31 shows it is not cut to 32 bits,
    // and resetting it to 0 restores the default for other tests.
    nWdtTick = n2038 + 5;
    EXPECT_EQ(wdt_get_tick(), n2038 + 5);
    EXPECT_GT(wdt_get_tick(), n2038);
    nWdtTick = 0;
}
