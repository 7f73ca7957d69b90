// The three screens drawn for known states and compared pixel by pixel with their fixtures in
// tests/gui/fixtures/ (DOCCAM_REGEN_FIXTURES=1 rewrites them: see tests/gui/README.md), and the
// screens' keys as tables: key -> next screen and state.
#include "gui_board.h"

#include "ctrl_state.h"
#include "gui_dump_internal.h"
#include "kit.h"
#include "sys.h"
#include "voice_prompt.h"

#include <algorithm>

using namespace guitest;

namespace {

// Every test starts in the live run state with the pages built and display A drawing into two
// frames the fixture owns, so that each draw can be compared with a fixture.
class Screens : public GuiBoard {
protected:
    void SetUp() override {
        GuiBoard::SetUp();
        sys_set_run_state(SYS_STATE_LIVE);
        // The pages must exist before the context is fetched, and the assertion below ends SetUp
        // if there is none.
        gui_init_pages();
        ctx = gui_get_context();
        ASSERT_NE(ctx, nullptr);
        // Called directly rather than started as a thread, so whatever it loads is in place before
        // the first draw.
        gui_png_preload_thread(nullptr);
        // Display A gets two frame buffers, as the output path would give it.
        frames[0] = std::make_unique<Frame>();
        frames[1] = std::make_unique<Frame>();
        // Display A draws into these buffers, so the frames must stay alive for as long as
        // anything can draw.
        ctx->pDisplayA->pFrames = {frames[0]->hbuf(), frames[1]->hbuf()};
        // Clears the prompt queue, so that voice_prompt_next in the playback test sees only the
        // prompts caused by that test.
        voice_prompt_reset();
    }
    void TearDown() override {
        // The frames are released before the base teardown runs.
        frames[0].reset();
        frames[1].reset();
        GuiBoard::TearDown();
    }
    // The frame the last draw wrote (the draw moves the write index past it).
    const Frame& drawn() const { return *frames[static_cast<std::size_t>((ctx->pDisplayA->nWriteIdx + 1) & 1)]; }
    // Gives -1 when no window is current, so a test can compare the result with a page id without
    // a null check.
    int current() const {
        const GraphWindow* w = graph_get_current_window(ctx);
        return w != nullptr ? w->nId : -1;
    }
    // Twelve recordings, the third of them locked.
    void twelve_recordings() {
        std::vector<std::string> paths;
        // The second argument marks recording 3 as locked, which puts it on page 2 once the list
        // is sorted newest first.
        for (int n = 1; n <= 12; ++n) paths.push_back(recording(n, n == 3));
        set_recordings(paths);
    }
    // Sends the key with 0 as the third argument and returns the result; a key that does nothing
    // returns 0.
    int key(int nKey) { return graph_process_key(ctx, nKey, 0); }

    // The GUI context, taken in SetUp once the pages are built.
    GraphContext* ctx = nullptr;
    // Both buffers of display A, one per write index.
    std::array<std::unique_ptr<Frame>, 2> frames;
};

// The compared area is the whole screen.
constexpr Rect kWhole{0, 0, GRAPH_WIDTH, GRAPH_HEIGHT};

TEST_F(Screens, TheLiveViewShowsItsPictureOnlyAndBecomesCurrent) {
    // Nothing has been shown yet, so the live page is not current.
    EXPECT_EQ(gui_is_live_page(), 0);
    gui_show_live_page();
    EXPECT_EQ(gui_is_live_page(), 1);
    EXPECT_EQ(gui_is_page(GUI_PAGE_LIVE), 1);
    EXPECT_EQ(gui_is_page(GUI_PAGE_FILE_LIST), 0);
    expect_fixture("screen_live", drawn(), kWhole);
    const GraphWindow* w = gui_live_window();
    // The live window's focus rests on its second widget.
    EXPECT_EQ(w->pFocused, &w->pWidgets[1]);
    // Calls the window's pfnOther hook directly with the live window and expects it to return 1.
    EXPECT_EQ(w->pfnOther(ctx, gui_live_window()), 1);
    // Its picture's key does nothing.
    EXPECT_EQ(key(GUI_KEY_OPEN), 0);
    EXPECT_EQ(gui_is_live_page(), 1);

    // What the controller asks of it.
    gui_set_rec_indicator(1);
    EXPECT_EQ(gui_get_rec_indicator(), 1);
    EXPECT_EQ(gui_get_rec_counter(), 0);
}

TEST_F(Screens, AnEmptyListShowsOnePageOfBlankRowsAndItsKeysOnlyRedrawIt) {
    set_recordings({});
    gui_show_file_list(0);
    EXPECT_EQ(current(), GUI_PAGE_FILE_LIST);
    // With no recordings the counter still reads one page of one.
    EXPECT_STREQ(gui_get_list_counter_text(), "1/1");
    // Each blank row holds a single space, not an empty string.
    for (int r = 1; r <= GUI_LIST_ROWS; ++r) EXPECT_STREQ(gui_get_list_row_text(r), " ") << r;
    expect_fixture("screen_list_empty", drawn(), kWhole);
    // Every list key leaves the page at 0, the focus on row 1 and the pixels unchanged.
    for (int k : {GUI_KEY_OPEN, GUI_KEY_DOWN, GUI_KEY_PAGE_DOWN, GUI_KEY_PAGE_UP, GUI_KEY_UP}) {
        key(k);
        EXPECT_EQ(current(), GUI_PAGE_FILE_LIST) << k;
        EXPECT_EQ(gui_get_list_page(), 0) << k;
        EXPECT_EQ(gui_get_list_focus(), GUI_LIST_W_ROW1) << k;
        expect_fixture("screen_list_empty", drawn(), kWhole);
    }
    // Open on a blank row chose nothing, so no playback path was set.
    EXPECT_STREQ(gui_get_play_path(), "");
}

TEST_F(Screens, TwelveRecordingsMakeThreePagesNewestFirst) {
    twelve_recordings();
    gui_show_file_list(0);
    // Twelve recordings at five rows a page make three pages: 12, 11, 10, 9, 8 on page 1, then 7
    // to 3 on page 2, then 2 and 1 on page 3.
    EXPECT_EQ(gui_get_list_count(), 12);
    EXPECT_STREQ(gui_get_list_counter_text(), "1/3");
    EXPECT_EQ(gui_get_list_row_text(1), recording(12));
    EXPECT_EQ(gui_get_list_row_text(5), recording(8));
    expect_fixture("screen_list_page1", drawn(), kWhole);

    // The arguments are row, then 0-based page, so this puts the focus on row 2 of page 3.
    gui_show_file_list_at(2, 2);
    EXPECT_STREQ(gui_get_list_counter_text(), "3/3");
    EXPECT_EQ(gui_get_list_row_text(1), recording(2));
    EXPECT_EQ(gui_get_list_row_text(2), recording(1));
    EXPECT_STREQ(gui_get_list_row_text(3), " ");
    EXPECT_STREQ(gui_get_list_row_text(5), " ");
    expect_fixture("screen_list_page3", drawn(), kWhole);

    // Page 2 holds the locked recording, drawn with its lock mark.
    gui_show_file_list_at(5, 1);
    EXPECT_EQ(gui_get_list_row_text(5), recording(3, true));
    expect_fixture("screen_list_page2_locked", drawn(), kWhole);

    // The locked list alone.
    gui_show_file_list(1);
    // List type 1 holds only the locked recordings.
    EXPECT_EQ(gui_get_list_type(), 1);
    EXPECT_EQ(gui_get_list_count(), 1);
    EXPECT_EQ(gui_get_list_row_text(1), recording(3, true));
    gui_show_file_list(7);
    EXPECT_EQ(gui_get_list_type(), 0) << "any other list type is the main list";
}

// From a list position, a key leads to another list position (or leaves the list).
struct ListKeyCase {
    const char* szWhat;
    // The list is placed here before the key is sent.
    int nPage, nRow;  // where the list is (page 0-based, row 1..5)
    int nKey;
    int nWindow;                 // the window current after the key
    // The expected page and row after the key, or -1 when the key leaves the list.
    int nNextPage, nNextRow;     // for the list
    // The expected counter text, or null when the key leaves the list.
    const char* szCounter;
};

TEST_F(Screens, TheRowKeysMoveTheFocusTurnPagesAndLeaveAsTheirTableSays) {
    twelve_recordings();
    const ListKeyCase cases[] = {
        {"up on row 1 of page 1: the last page, its last filled row", 0, 1, GUI_KEY_UP, GUI_PAGE_FILE_LIST, 2, 2, "3/3"},
        {"up on row 1 of page 2: page 1, row 5", 1, 1, GUI_KEY_UP, GUI_PAGE_FILE_LIST, 0, 5, "1/3"},
        {"up on row 3", 0, 3, GUI_KEY_UP, GUI_PAGE_FILE_LIST, 0, 2, "1/3"},
        {"up on row 5", 1, 5, GUI_KEY_UP, GUI_PAGE_FILE_LIST, 1, 4, "2/3"},
        {"down on row 1", 0, 1, GUI_KEY_DOWN, GUI_PAGE_FILE_LIST, 0, 2, "1/3"},
        {"down on row 4", 1, 4, GUI_KEY_DOWN, GUI_PAGE_FILE_LIST, 1, 5, "2/3"},
        {"down on row 5: the next page", 0, 5, GUI_KEY_DOWN, GUI_PAGE_FILE_LIST, 1, 1, "2/3"},
        {"down on row 5 of the last page: page 1", 2, 5, GUI_KEY_DOWN, GUI_PAGE_FILE_LIST, 0, 1, "1/3"},
        {"down onto a blank row: the first page", 2, 2, GUI_KEY_DOWN, GUI_PAGE_FILE_LIST, 0, 1, "1/3"},
        {"page down", 0, 3, GUI_KEY_PAGE_DOWN, GUI_PAGE_FILE_LIST, 1, 1, "2/3"},
        {"page down on the last page: the first page", 2, 1, GUI_KEY_PAGE_DOWN, GUI_PAGE_FILE_LIST, 0, 1, "1/3"},
        {"page up", 1, 4, GUI_KEY_PAGE_UP, GUI_PAGE_FILE_LIST, 0, 1, "1/3"},
        {"page up on the first page: the last page", 0, 2, GUI_KEY_PAGE_UP, GUI_PAGE_FILE_LIST, 2, 1, "3/3"},
        {"another key does nothing", 1, 3, 99, GUI_PAGE_FILE_LIST, 1, 3, "2/3"},
        {"open on a blank row does nothing", 2, 3, GUI_KEY_OPEN, GUI_PAGE_FILE_LIST, 2, 3, "3/3"},
        {"leave", 1, 2, GUI_KEY_LEAVE, GUI_PAGE_LIVE, -1, -1, nullptr},
        {"the other leave key", 0, 1, GUI_KEY_LEAVE2, GUI_PAGE_LIVE, -1, -1, nullptr},
        {"open a recording", 1, 2, GUI_KEY_OPEN, GUI_PAGE_PLAYBACK, -1, -1, nullptr},
    };
    // Each case starts over in the live state on the main list, so no case depends on the one
    // before it.
    for (const ListKeyCase& c : cases) {
        sys_set_run_state(SYS_STATE_LIVE);
        gui_show_file_list(0);
        gui_show_file_list_at(c.nRow, c.nPage);
        // Confirms the placement worked: row 3, for example, is the focus widget GUI_LIST_W_ROW1 +
        // 2.
        ASSERT_EQ(gui_get_list_focus(), GUI_LIST_W_ROW1 + c.nRow - 1) << c.szWhat;
        key(c.nKey);
        EXPECT_EQ(current(), c.nWindow) << c.szWhat;
        if (c.nWindow == GUI_PAGE_FILE_LIST) {
            EXPECT_EQ(gui_get_list_page(), c.nNextPage) << c.szWhat;
            EXPECT_EQ(gui_get_list_focus(), GUI_LIST_W_ROW1 + c.nNextRow - 1) << c.szWhat;
            EXPECT_STREQ(gui_get_list_counter_text(), c.szCounter) << c.szWhat;
            // Keys that stay on the list do not change the run state.
            EXPECT_EQ(sys_get_run_state(), SYS_STATE_LIVE) << c.szWhat;
        }
    }
}

TEST_F(Screens, LeavingTheListGoesLiveAndArmsTheRecordings) {
    twelve_recordings();
    // Auto-record is staged and committed so that leaving the list has something to arm.
    settings_set_staged_auto_record(1);
    settings_commit_staged();
    control_set_gui_set_rec_indicator(gui_set_rec_indicator);
    gui_set_rec_indicator(0);
    // The value-4 bit of the triggers must start clear, so the later check shows that the leave
    // key set it.
    ASSERT_EQ(control_get_triggers() & 4, 0);
    // Starts from playback, so that leaving has to switch the run state back to live.
    sys_set_run_state(SYS_STATE_PLAYBACK);
    gui_show_file_list(0);
    MsgQ* gui = msgq_lookup(MSGQ_GUI);
    // Empties the inbox of whatever showing the list posted, so only the events caused by the
    // leave key are collected below.
    while (msgq_count(gui) > 0) {
        void* p = nullptr;
        ASSERT_EQ(msgq_get(gui, &p), 0);
        oballoc_free(p);
    }
    const auto nBefore = kit_call_log().size();
    key(GUI_KEY_LEAVE);
    EXPECT_EQ(gui_is_live_page(), 1);
    EXPECT_EQ(sys_get_run_state(), SYS_STATE_LIVE);
    // The controller's auto-record trigger is armed, the indicator lit, the GUI told.
    EXPECT_EQ(control_get_triggers() & 4, 4);
    EXPECT_EQ(gui_get_rec_indicator(), 1);
    std::vector<int> events;
    while (msgq_count(gui) > 0) {
        void* p = nullptr;
        ASSERT_EQ(msgq_get(gui, &p), 0);
        events.push_back(static_cast<MsgqMsg*>(p)->nCode);
        oballoc_free(p);
    }
    // The leave key posts exactly one event.
    EXPECT_EQ(events, std::vector<int>{GUI_EVT_CTRL_READY});
    control_set_gui_set_rec_indicator(nullptr);
    const auto log = kit_call_log();
    EXPECT_TRUE(std::any_of(log.begin() + static_cast<std::ptrdiff_t>(nBefore), log.end(),
                            [](const std::string& s) { return s.find("control 0x20000036 0x8007") != std::string::npos; }))
        << "the mosaic follows the run state";
    expect_fixture("screen_live", drawn(), kWhole);
}

TEST_F(Screens, OpeningARecordingShowsPlaybackAndItsKeysReturn) {
    twelve_recordings();
    gui_show_file_list(0);
    // Page 2 holds 7, 6, 5, 4, 3, so its second row is recording 6.
    gui_show_file_list_at(2, 1);  // page 2, row 2: recording 6
    settings_set_staged_record_trigger(1);
    settings_commit_staged();
    key(GUI_KEY_OPEN);
    EXPECT_EQ(current(), GUI_PAGE_PLAYBACK);
    EXPECT_EQ(gui_get_play_path(), recording(6));
    EXPECT_EQ(sys_get_run_state(), SYS_STATE_PLAYBACK);
    EXPECT_EQ(settings_get_record_trigger(), 0) << "recording triggers are suspended while playing";
    EXPECT_EQ(gui_get_playback_shown(), 1);
    expect_fixture("screen_playback", drawn(), kWhole);

    // The play state's mark; redrawn at once while the screen is current.
    gui_set_play_state(2);
    EXPECT_EQ(gui_get_play_state(), 2);
    expect_fixture("screen_playback_state2", drawn(), kWhole);
    // 5 is outside 0 to 4, so the state stays 2.
    gui_set_play_state(5);
    EXPECT_EQ(gui_get_play_state(), 2) << "only 0..4";
    gui_set_play_state(0);
    EXPECT_EQ(gui_get_play_toggle(), 1);

    // '+' hands the list choice on and stays; '#' goes back to the list where it was.
    key(GUI_KEY_PLAY_STATE);
    EXPECT_EQ(current(), GUI_PAGE_PLAYBACK);
    // Marks the controller as playing by hand, so the key below can be seen clearing it.
    ctrl_state().bPlaying = 1;
    key(GUI_KEY_PLAY_BACK);
    EXPECT_EQ(control_is_playing(), 0);
    EXPECT_EQ(current(), GUI_PAGE_FILE_LIST);
    // Back on page index 1 with row 2 focused, where the recording was opened.
    EXPECT_EQ(gui_get_list_page(), 1);
    EXPECT_EQ(gui_get_list_focus(), GUI_LIST_W_ROW1 + 1);

    // Open again and stop: a key click, playing cleared, live.
    key(GUI_KEY_OPEN);
    ASSERT_EQ(current(), GUI_PAGE_PLAYBACK);
    ctrl_state().bPlaying = 1;
    key(GUI_KEY_PLAY_STOP);
    EXPECT_EQ(gui_is_live_page(), 1);
    EXPECT_EQ(sys_get_run_state(), SYS_STATE_LIVE);
    EXPECT_EQ(control_is_playing(), 0);
    int nPrompt = 0;
    // Stopping queued exactly one prompt, with the value 1.
    ASSERT_EQ(voice_prompt_next(&nPrompt), 1);
    EXPECT_EQ(nPrompt, 1);

    // While the controller still plays, open does nothing.
    gui_show_file_list(0);
    // With the controller marked as playing, the open key is ignored and the list stays current.
    ctrl_state().bPlaying = 1;
    key(GUI_KEY_OPEN);
    EXPECT_EQ(current(), GUI_PAGE_FILE_LIST);
    ctrl_state().bPlaying = 0;
}

TEST_F(Screens, APictureOpensInItsViewModeWithoutLeavingTheLiveState) {
    set_recordings({recording(1), recording(2, false, ".JPG")});
    gui_show_file_list(0);
    // Newest first, so the picture, recording 2, is on row 1.
    ASSERT_EQ(gui_get_list_row_text(1), recording(2, false, ".JPG"));
    key(GUI_KEY_OPEN);
    EXPECT_EQ(current(), GUI_PAGE_PLAYBACK);
    // Unlike a recording, the picture leaves the run state live.
    EXPECT_EQ(sys_get_run_state(), SYS_STATE_LIVE);
}

TEST_F(Screens, ThePlaybackOverlaysShowTheirPictureAndMoveTheFocus) {
    gui_show_playback_overlay(0);
    // Overlay 0 is reported as 1 and moves the focus to the third widget; overlay 1 is reported as
    // 2 and moves it to the second.
    EXPECT_EQ(gui_get_overlay(), 1);
    expect_fixture("screen_playback_overlay0", drawn(), kWhole);
    const GraphWindow* w = gui_playback_window();
    EXPECT_EQ(w->pFocused, &w->pWidgets[2]);
    gui_show_playback_overlay(1);
    EXPECT_EQ(gui_get_overlay(), 2);
    EXPECT_EQ(w->pFocused, &w->pWidgets[1]);
    // A pending overlay stays when the screen is shown again.
    gui_show_playback();
    // Showing the screen again keeps the third widget visible.
    EXPECT_EQ(w->pWidgets[2].nFlags & GRAPH_FLAG_VISIBLE, GRAPH_FLAG_VISIBLE);
    gui_show_playback_overlay(2);
    EXPECT_EQ(gui_get_overlay(), 2) << "only overlays 0 and 1";
}

TEST_F(Screens, WithoutFrameBuffersTheOperationsDrawNothingAndStillChangeScreens) {
    // With both frame pointers null, nothing can be written; the screen changes must still happen.
    ctx->pDisplayA->pFrames = {nullptr, nullptr};
    gui_show_file_list(0);
    EXPECT_EQ(current(), GUI_PAGE_FILE_LIST) << "a draw makes the window current even without a frame";
    key(GUI_KEY_DOWN);
    gui_show_playback();
    gui_show_live_page();
    EXPECT_EQ(gui_is_live_page(), 1);
}

}  // namespace

namespace {

// The display dump as the running system has it: display A without frame buffers, no window
// current. Each screen is drawn for the dump only, and everything is given back.
TEST_F(Screens, TheDisplayDumpDrawsEachScreenAndLeavesTheSystemAsItWas) {
    twelve_recordings();
    ctx->pDisplayA->pFrames = {nullptr, nullptr};
    ctx->pDisplayA->nWriteIdx = 1;
    // The screen asked for, the fixture its picture must match, and how the status file must
    // begin.
    struct Case {
        int nScreen;
        const char* szFixture;
        const char* szScreen;
    };
    const Case cases[] = {
        {GUI_DUMP_CURRENT, "screen_live", "screen: live view\n"},
        {GUI_PAGE_LIVE, "screen_live", "screen: live view\n"},
        {GUI_PAGE_FILE_LIST, "screen_list_page1", "screen: recording list\n"},
        {GUI_PAGE_PLAYBACK, "screen_playback", "screen: playback\n"},
    };
    for (const Case& c : cases) {
        // Writes the picture to the PNG path and the text to the status path.
        ASSERT_EQ(gui_dump_osd(c.nScreen, GUI_DUMP_PNG, GUI_DUMP_STATUS), 0) << c.szFixture;
        // The dumped PNG is loaded back and blitted into a fresh frame, so it is checked against
        // the same fixture as a direct draw.
        const std::vector<std::uint8_t> bytes = read_bytes(board.path(GUI_DUMP_PNG));
        GraphPng* png = graph_load_png_from_memory(bytes);
        ASSERT_NE(png, nullptr);
        Frame f;
        graph_blit_png(png, 0, 0, f.hbuf(), GRAPH_STRIDE);
        graph_free_png(png);
        expect_fixture(c.szFixture, f, kWhole);
        const std::string status = board.read(GUI_DUMP_STATUS);
        EXPECT_TRUE(status.starts_with(c.szScreen)) << status;
        EXPECT_NE(status.find("current window: none\n"), std::string::npos) << status;
        EXPECT_NE(status.find("the system draws no screen itself"), std::string::npos) << status;
        EXPECT_NE(status.find("text font: none"), std::string::npos) << status;
        // As before: no window current (so the controller never finds the live view), no frames.
        EXPECT_EQ(graph_get_current_window(ctx), nullptr);
        EXPECT_EQ(gui_is_live_page(), 0);
        EXPECT_EQ(ctx->pDisplayA->pFrames[0], nullptr);
        EXPECT_EQ(ctx->pDisplayA->pFrames[1], nullptr);
        EXPECT_EQ(ctx->pDisplayA->nWriteIdx, 1);
    }
    // A window that is current is dumped as it stands and stays current.
    gui_show_file_list(0);
    gui_show_file_list_at(2, 2);
    ASSERT_EQ(gui_dump_osd(GUI_DUMP_CURRENT, GUI_DUMP_PNG, GUI_DUMP_STATUS), 0);
    EXPECT_EQ(current(), GUI_PAGE_FILE_LIST);
    EXPECT_EQ(gui_get_list_page(), 2);
    EXPECT_NE(board.read(GUI_DUMP_STATUS).find("current window: recording list\n"), std::string::npos);
}

}  // namespace
