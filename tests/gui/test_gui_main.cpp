// The GUI thread: its inbox emptied within a pass, its heartbeat at every tick whatever the
// inbox holds, the GUI events it posts, and what it lends the controller.
#include "gui_board.h"

#include "sys.h"
#include "wdt_msg.h"

#include <chrono>
#include <thread>

using namespace guitest;
using namespace std::chrono_literals;

namespace {

class GuiThread : public GuiBoard {
protected:
    void SetUp() override {
        GuiBoard::SetUp();
        nWdtTick = 0;
        sys_set_run_state(SYS_STATE_LIVE);
    }
    void TearDown() override {
        if (bStarted) gui_main_stop();
        GuiBoard::TearDown();
    }
    void start() {
        ASSERT_EQ(gui_main_create(), 0);
        bStarted = true;
    }
    // The heartbeats posted so far (other messages are dropped).
    std::vector<WdtMsg> heartbeats() {
        std::vector<WdtMsg> out;
        MsgQ* q = msgq_lookup(MSGQ_WDT);
        while (msgq_count(q) > 0) {
            void* p = nullptr;
            if (msgq_get(q, &p) != 0) break;
            out.push_back(*static_cast<WdtMsg*>(p));
            oballoc_free(p);
        }
        return out;
    }
    bool bStarted = false;
};

TEST_F(GuiThread, MessagesAreReceivedAndFreedWithinAPassAndHaveNoOtherEffect) {
    gui_init_pages();
    start();
    std::this_thread::sleep_for(200ms);
    const std::size_t nInUse = oballoc_bytes_in_use();
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    for (int code : {GUI_EVT_START, GUI_EVT_STATUS1, GUI_EVT_POWER_OFF, GUI_EVT_CTRL_READY, int{'x'}}) {
        EXPECT_EQ(gui_send_event(code, 7), 0);
    }
    // A pass waits up to 100 ms for the inbox and sleeps 20 ms.
    ASSERT_TRUE(wait_until([&] { return msgq_count(q) == 0; }, 10s));
    EXPECT_TRUE(wait_until([&] { return oballoc_bytes_in_use() == nInUse; }, 10s)) << "every message freed";
    EXPECT_EQ(graph_get_current_window(gui_get_context()), nullptr) << "nothing is drawn";
}

TEST_F(GuiThread, TheHeartbeatGoesOutAtEveryTickWhateverTheInboxHolds) {
    constexpr int kBurst = 200;
    start();
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    for (int nTick = 1; nTick <= 3; ++nTick) {
        // A full inbox at the tick.
        for (int i = 0; i < kBurst; ++i) ASSERT_EQ(gui_send_event(GUI_EVT_MCU_SAMPLE, 0), 0) << i;
        nWdtTick = nTick;
        ASSERT_TRUE(wait_until([&] { return msgq_count(msgq_lookup(MSGQ_WDT)) >= 1; }, 10s)) << nTick;
        const std::vector<WdtMsg> hb = heartbeats();
        ASSERT_EQ(hb.size(), 1u) << nTick;
        EXPECT_EQ(hb[0].nId, WDT_ID_GUI);
        EXPECT_EQ(hb[0].nType, WDT_MSG_HEARTBEAT);
        // It counts the passes since the last one, not the messages they handled.
        EXPECT_GE(hb[0].nValue, 1) << nTick;
        EXPECT_LT(hb[0].nValue, kBurst) << nTick;
        ASSERT_TRUE(wait_until([&] { return msgq_count(q) == 0; }, 10s)) << nTick;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(heartbeats().empty()) << "no tick, no heartbeat";
}

TEST_F(GuiThread, AnEventIsOneMessageWithItsCodeAndValue) {
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    EXPECT_EQ(gui_send_event(GUI_EVT_STATUS2, 5), 0);
    ASSERT_EQ(msgq_count(q), 1);
    void* p = nullptr;
    ASSERT_EQ(msgq_get(q, &p), 0);
    EXPECT_EQ(static_cast<MsgqMsg*>(p)->nCode, GUI_EVT_STATUS2);
    EXPECT_EQ(static_cast<MsgqMsg*>(p)->nValue, 5);
    oballoc_free(p);
}

TEST_F(GuiThread, CreationLendsTheControllerTheScreensFunctions) {
    gui_init_pages();
    ASSERT_NE(gui_get_context(), nullptr);
    start();
    // The controller's list refresh shows the recording list.
    control_show_file_list_cb();
    EXPECT_EQ(gui_is_page(GUI_PAGE_FILE_LIST), 1);
    // Its auto-record arming sets the recording indicator.
    settings_set_staged_auto_record(1);
    settings_commit_staged();
    control_arm_auto_record();
    EXPECT_EQ(gui_get_rec_indicator(), 1);
}

}  // namespace
