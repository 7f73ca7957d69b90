/*
 * Checks two things: the debug log's queue and flush on the simulated board's card, and the
 * statistics thread's dump and watchdog heartbeat against the run state. debuglog_add only queues
 * entries and debuglog_flush_one writes them. The system-dump test creates the thread, lets it see
 * the live state set by sys_start_chain, and takes its heartbeats from the watchdog message queue.
 */
#include "systemDump.h"

#include "msgq.h"
#include "oballoc.h"
#include "sys.h"
#include "sys_test_util.h"
#include "wdt_msg.h"
#include "debuglog.h"
#include "sys_chain.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

TEST(DebugLog, EntriesAreAppendedToTheirFileOnTheCard) {
    TestBoard b;
    debuglog_init();
    debuglog_flush_one();  // nothing pending: nothing happens
    debuglog_add("gps", "fix lost");
    debuglog_add("gps", "fix found");
    debuglog_add("gps", "");             // empty text: ignored
    debuglog_add("../etc/x", "escape");  // not a plain file name: ignored
    // Only the two valid entries were queued.
    EXPECT_EQ(debuglog_pending(), 2);
    testing::internal::CaptureStdout();
    // One flush writes every pending entry to the file, each line ending in CRLF, and echoes each
    // entry to stdout.
    debuglog_flush_one();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(debuglog_pending(), 0);
    EXPECT_EQ(b.read("/mnt/gps.log"), "fix lost\r\nfix found\r\n");
    EXPECT_NE(out.find("\r\nDebugLog[/mnt/gps.log:fix lost]\r\n"), std::string::npos);
}

TEST(DebugLog, RingHoldsAtMost256AndTextsOf63) {
    TestBoard b;
    debuglog_init();
    const std::string s63(63, 'x');
    debuglog_add("a", (s63 + "y").c_str());  // 64 characters: too long
    EXPECT_EQ(debuglog_pending(), 0);
    // A file name of 63 characters is accepted; the 300 entries overflow the ring.
    for (int i = 0; i < 300; ++i) debuglog_add(s63.c_str(), std::to_string(i).c_str());
    EXPECT_EQ(debuglog_pending(), DEBUGLOG_ENTRIES);
    testing::internal::CaptureStdout();
    debuglog_flush_one();
    testing::internal::GetCapturedStdout();
    const std::string log = b.read("/mnt/" + s63 + ".log");
    EXPECT_EQ(log.substr(0, 9), "0\r\n1\r\n2\r\n");
    EXPECT_NE(log.find("\r\n255\r\n"), std::string::npos);
    // The ring keeps the first 256 entries and drops the later ones rather than overwriting the
    // oldest.
    EXPECT_EQ(log.find("256"), std::string::npos);
}

TEST(DebugLog, StopIsReportedOnceAndThenNothingIsWritten) {
    TestBoard b;
    debuglog_init();
    EXPECT_EQ(debuglog_is_stopped(), 0);
    // After a stop request, later entries are not written. The first flush prints the closing line
    // and the second prints nothing more.
    debuglog_request_stop();
    debuglog_add("gps", "late");
    testing::internal::CaptureStdout();
    debuglog_flush_one();
    debuglog_flush_one();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\r\nClose File Log ; File Log Stop\r\n");
    EXPECT_EQ(debuglog_is_stopped(), 1);
    EXPECT_EQ(b.read("/mnt/gps.log"), "");
}

using SystemDump = SysTest;

TEST_F(SystemDump, DumpsWhenLiveAndSendsOneHeartbeatPerTickChange) {
    ASSERT_EQ(oballoc_init(nullptr, 1 << 20, 0), 0);
    settings_load_defaults();
    take_boot_snapshot();
    sys_init_context();
    systemDump_create();  // the statistics thread waits for the live state
    MsgQ* q = msgq_lookup(MSGQ_WDT);
    ASSERT_NE(q, nullptr);

    nWdtTick = 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(msgq_count(q), 0);  // not live yet

    testing::internal::CaptureStdout();
    sys_start_chain();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(count_in(testing::internal::GetCapturedStdout(), "VD Frames["), 1u);  // the first dump at once
    ASSERT_EQ(msgq_count(q), 1);  // the tick it first sees differs from 0
    void* p = nullptr;
    ASSERT_EQ(msgq_get(q, &p), 0);
    // The receiver owns each message and hands it back to the object allocator.
    oballoc_free(p);

    nWdtTick = (std::int64_t{1} << 31) + 1;  // a second past 2038
    // 1600 ms covers about three 500 ms loops; the tick changed once, so only one heartbeat is
    // queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_EQ(msgq_count(q), 1);
    ASSERT_EQ(msgq_get(q, &p), 0);
    const auto* m = static_cast<WdtMsg*>(p);
    EXPECT_EQ(m->nId, WDT_ID_SYSTEM_DUMP);
    EXPECT_EQ(m->nType, WDT_MSG_HEARTBEAT);
    EXPECT_GE(m->nValue, 1);  // the loops since the previous heartbeat, 500 ms each
    EXPECT_LE(m->nValue, 3);
    oballoc_free(p);
    // Sets the shared tick back so later tests start with the watchdog not yet ticked.
    nWdtTick = 0;
}
