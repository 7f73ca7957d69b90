// The image tables: what they name and what the board simulator lays, loading and reloading by
// id, missing files, the preload pass, backgrounds.
#include "gui_board.h"

#include "graph_icon_internal.h"

#include <filesystem>
#include <set>

using namespace guitest;

namespace {

// Fixture with its own graph context and freshly reset image tables, because the tables and their
// cached slots are shared across tests.
class Images : public GuiBoard {
protected:
    void SetUp() override {
        GuiBoard::SetUp();
        ctx = graph_create_context();
        ASSERT_NE(ctx, nullptr);
        // Clears the cached slots and reload marks the tables keep between tests.
        gui_reset_image_tables();
    }
    // Runs fn with stdout captured and returns what it printed, so the exact failure lines can be
    // compared.
    std::string captured(const std::function<void()>& fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    // Resolves a table entry to the path it loads from; localized entries resolve into a language
    // folder.
    std::string board_file(int nPngId) {
        char sz[128];
        gui_entry_path(gui_png_table()[static_cast<std::size_t>(nPngId)], sz);
        return sz;
    }
    GraphContext* ctx = nullptr;
};

TEST_F(Images, TheTablesNameEveryImageTheScreensAndIconsAskForAndTheBoardHasThemAll) {
    EXPECT_STREQ(gui_png_table()[0].szPath, "/usr/local/bin/data/pngs/warning_0.png");
    EXPECT_EQ(gui_png_table()[0].bLocalized, 0);
    EXPECT_STREQ(gui_bg_table()[0].szPath, "/usr/local/bin/data/pngs/decode_background.png");
    // The expected set is every toolkit icon plus the eight images the screens request; every
    // other table entry must have an empty path.
    std::set<int> wanted(graph_icon_ids().begin(), graph_icon_ids().end());
    for (int id : {GUI_PNG_WARNING, GUI_PNG_LIST_TITLE, GUI_PNG_PLAY_STATE2, GUI_PNG_PLAY, GUI_PNG_PLAY_421,
                   GUI_PNG_PLAY_OVERLAY1, GUI_PNG_PLAY_OVERLAY0, GUI_PNG_LIVE}) {
        wanted.insert(id);
    }
    std::set<int> named;
    for (std::size_t id = 0; id < gui_png_table().size(); ++id) {
        if (gui_png_table()[id].szPath[0] != '\0') named.insert(static_cast<int>(id));
    }
    EXPECT_EQ(named, wanted);

    // Every named file is on the board and decodes; the localized ones in the language folder.
    EXPECT_EQ(board_file(GUI_PNG_LIVE), "/usr/local/bin/data/pngs/eng/gui_463.png");
    // Each named file, found by the same path resolution the loader uses, must exist and decode.
    for (int id : named) {
        const std::string path = board_file(id);
        GraphPng* png = graph_load_png(path.c_str());
        EXPECT_NE(png, nullptr) << id << " " << path;
        graph_free_png(png);
    }
    // The two backgrounds the screens use must be exactly full-screen, because backgrounds are
    // copied as whole screens.
    for (int id : {GUI_BG_FILE_LIST, GUI_BG_PLAYBACK}) {
        GraphPng* png = graph_load_png(gui_bg_table()[static_cast<std::size_t>(id)].szPath);
        ASSERT_NE(png, nullptr) << id;
        EXPECT_EQ(png->nWidth, GRAPH_WIDTH);
        EXPECT_EQ(png->nHeight, GRAPH_HEIGHT);
        graph_free_png(png);
    }
    // The icons on the board are the toolkit's own pictures, pixel for pixel.
    for (int id : {GRAPH_PNG_CHARS + 7, GRAPH_PNG_ROW_FOCUSED, GRAPH_PNG_OVERLAY3}) {
        std::vector<std::uint16_t> px;
        int w = 0;
        int h = 0;
        // The icon's own pixels, read without the board, are compared with the slot loaded from
        // the board file.
        ASSERT_TRUE(graph_icon_picture(id, px, w, h));
        const int nSlot = dvr_get_gui_png(ctx, id);
        ASSERT_GE(nSlot, 0);
        ASSERT_EQ(graph_get_slot_width(ctx, nSlot), w);
        ASSERT_EQ(graph_get_slot_height(ctx, nSlot), h);
        EXPECT_TRUE(std::equal(px.begin(), px.end(), graph_get_slot_pixels(ctx, nSlot))) << id;
    }
}

TEST_F(Images, AnImageIsLoadedOnceByItsIdAndWhatCannotBeLoadedFailsWithItsLine) {
    // Slots are handed out in request order, starting from 0 in the fixture's fresh context.
    const int a = dvr_get_gui_png(ctx, GRAPH_PNG_CHARS);
    const int b = dvr_get_gui_png(ctx, GRAPH_PNG_CHARS + 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // A second request, by either function, returns the cached slot and loads nothing, so nSlots
    // stays 2.
    EXPECT_EQ(dvr_get_gui_png(ctx, GRAPH_PNG_CHARS), a);
    EXPECT_EQ(gui_get_png_by_id(ctx, GRAPH_PNG_CHARS + 1), b);
    EXPECT_EQ(ctx->nSlots, 2);
    EXPECT_EQ(gui_png_cached_slot(GRAPH_PNG_CHARS + 1), b);

    struct Case {
        const char* szWhat;
        int nId;
        const char* szLine;
    };
    // An id inside the table but without a file, and ids on either side of it, all fail the same
    // way.
    const Case cases[] = {
        {"an id without a file", 1, "dvr_get_gui_png fail nPngId[1][state:-1] == -1\r\n"},
        {"below the table", -1, "dvr_get_gui_png fail nPngId[-1][state:-1] == -1\r\n"},
        {"past the table", GUI_PNG_ENTRIES, "dvr_get_gui_png fail nPngId[508][state:-1] == -1\r\n"},
    };
    for (const Case& c : cases) {
        int nSlot = 0;
        EXPECT_EQ(captured([&] { nSlot = dvr_get_gui_png(ctx, c.nId); }), c.szLine) << c.szWhat;
        EXPECT_EQ(nSlot, -1) << c.szWhat;
        // gui_get_png_by_id fails silently; only dvr_get_gui_png prints the line.
        EXPECT_EQ(captured([&] { nSlot = gui_get_png_by_id(ctx, c.nId); }), "") << c.szWhat;
        EXPECT_EQ(nSlot, -1) << c.szWhat;
    }
    // A missing file: each request tries again and says so.
    std::filesystem::remove(board.path(board_file(GUI_PNG_LIVE)));
    for (int i = 0; i < 2; ++i) {
        const std::string out = captured([&] { EXPECT_EQ(dvr_get_gui_png(ctx, GUI_PNG_LIVE), -1); });
        EXPECT_NE(out.find("Failed to open image file [/usr/local/bin/data/pngs/eng/gui_463.png]\n"), std::string::npos) << out;
        EXPECT_NE(out.find("dvr_get_gui_png fail nPngId[463][state:-1] == -1\r\n"), std::string::npos) << out;
    }
    // Failed loads never take a slot.
    EXPECT_EQ(ctx->nSlots, 2);
    // Without a context nothing is loaded.
    EXPECT_EQ(dvr_get_gui_png(nullptr, GRAPH_PNG_CHARS + 2), -1);
}

TEST_F(Images, MarkedLocalizedImagesAreReadAgainInPlaceOnlyWhenTheSizeStays) {
    const int nSlot = dvr_get_gui_png(ctx, GUI_PNG_LIVE);
    const int nIcon = dvr_get_gui_png(ctx, GRAPH_PNG_CHARS);
    ASSERT_GE(nSlot, 0);
    const int w = graph_get_slot_width(ctx, nSlot);
    const int h = graph_get_slot_height(ctx, nSlot);
    // Copies the slot's first pixels before the file is changed, to show later that the reload
    // changed them.
    const std::vector<std::uint16_t> before(graph_get_slot_pixels(ctx, nSlot), graph_get_slot_pixels(ctx, nSlot) + w * h);
    const std::vector<std::uint16_t> iconBefore(graph_get_slot_pixels(ctx, nIcon),
                                               graph_get_slot_pixels(ctx, nIcon) + graph_get_slot_size(ctx, nIcon) / 2);
    const std::string file = board.path(board_file(GUI_PNG_LIVE));

    // Another picture of the same size (a new language's): the slot takes it, no new slot.
    write_bytes(file, png_of_rgb(w, h, [](int, int) { return 0x00FF00u; }));
    // The icon's file is also overwritten, to show that unmarked entries are not read again.
    write_bytes(board.path(board_file(GRAPH_PNG_CHARS)), png_of_rgb(14, 24, [](int, int) { return 0xFF0000u; }));
    // Marking sets bReload only on localized entries.
    gui_mark_png_reload();
    EXPECT_EQ(gui_png_table()[GUI_PNG_LIVE].bReload, 1);
    EXPECT_EQ(gui_png_table()[GRAPH_PNG_CHARS].bReload, 0) << "the icons are not localized";
    const int nSlots = ctx->nSlots;
    // The marked entry is reread into its existing slot, and the request clears the mark.
    EXPECT_EQ(dvr_get_gui_png(ctx, GUI_PNG_LIVE), nSlot);
    EXPECT_EQ(ctx->nSlots, nSlots);
    EXPECT_EQ(graph_get_slot_pixels(ctx, nSlot)[0], rgb565(0x00FF00));
    EXPECT_EQ(gui_png_table()[GUI_PNG_LIVE].bReload, 0);
    EXPECT_TRUE(std::equal(iconBefore.begin(), iconBefore.end(), graph_get_slot_pixels(ctx, nIcon)));

    // Another size: the old pixels stay.
    write_bytes(file, png_of_rgb(w + 1, h, [](int, int) { return 0x0000FFu; }));
    gui_mark_png_reload();
    EXPECT_EQ(dvr_get_gui_png(ctx, GUI_PNG_LIVE), nSlot);
    EXPECT_EQ(graph_get_slot_pixels(ctx, nSlot)[0], rgb565(0x00FF00));
    // The original picture was not all green, so the green seen above came from the reload.
    EXPECT_NE(before[0], rgb565(0x00FF00));
}

TEST_F(Images, BackgroundsAreLoadedOnceAndAnUnknownOneFailsWithItsLine) {
    std::uint16_t* p = dvr_get_gui_bg_png(ctx, GUI_BG_FILE_LIST);
    ASSERT_NE(p, nullptr);
    // A second request returns the same buffer rather than loading another copy.
    EXPECT_EQ(dvr_get_gui_bg_png(ctx, GUI_BG_FILE_LIST), p);
    GraphPng* png = graph_load_png(gui_bg_table()[0].szPath);
    ASSERT_NE(png, nullptr);
    // The cached background pixel at row 300, column 10 equals the file's pixel converted to
    // RGB565.
    EXPECT_EQ(p[GRAPH_WIDTH * 300 + 10], rgb565(static_cast<std::uint32_t>(png->pRed[GRAPH_WIDTH * 300 + 10]) << 16 |
                                                 static_cast<std::uint32_t>(png->pGreen[GRAPH_WIDTH * 300 + 10]) << 8 |
                                                 png->pBlue[GRAPH_WIDTH * 300 + 10]));
    graph_free_png(png);
    std::uint16_t* q = nullptr;
    // Entry 2 has no file, and GUI_BG_ENTRIES is one past the table; both print a line and return
    // null.
    EXPECT_EQ(captured([&] { q = dvr_get_gui_bg_png(ctx, 2); }), "dvr_get_gui_bg_png fail nPngId[2][state:(nil)] == NULL\r\n");
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(captured([&] { q = dvr_get_gui_bg_png(ctx, GUI_BG_ENTRIES); }),
              "dvr_get_gui_bg_png fail nPngId[5][state:(nil)] == NULL\r\n");
    EXPECT_EQ(q, nullptr);
}

TEST_F(Images, PageSetUpLoadsTheLiveViewIconsAndThePreloadPassTheRestOnce) {
    // Page setup makes its own context, reached through gui_get_context, so the fixture's context
    // is destroyed first.
    graph_destroy_context(ctx);
    ctx = nullptr;
    const std::string setup = captured(gui_init_pages);
    EXPECT_EQ(setup.find("fail"), std::string::npos) << setup;
    GraphContext* pCtx = gui_get_context();
    ASSERT_NE(pCtx, nullptr);
    // Setup pushes the live-view window and then the file list, without drawing either.
    EXPECT_EQ(graph_get_window_count(), 2);
    EXPECT_EQ(graph_get_window(0), gui_live_window());
    EXPECT_EQ(graph_get_window(1), gui_file_list_window());
    EXPECT_EQ(graph_get_current_window(pCtx), nullptr) << "pushing draws nothing";
    const int nIcons = static_cast<int>(graph_icon_ids().size());
    // Setup loads only the icons and the live-view picture; the list title and the backgrounds
    // wait for the preload pass.
    EXPECT_EQ(pCtx->nSlots, nIcons + 1) << "every icon and the live-view picture";
    EXPECT_GE(gui_png_cached_slot(GUI_PNG_LIVE), 0);
    EXPECT_EQ(gui_png_cached_slot(GUI_PNG_LIST_TITLE), -1);
    EXPECT_FALSE(gui_bg_cached(GUI_BG_FILE_LIST));

    // The preload pass runs here synchronously, called directly with a null argument.
    const std::string preload = captured([] { gui_png_preload_thread(nullptr); });
    EXPECT_EQ(preload.find("fail"), std::string::npos) << preload;
    EXPECT_TRUE(gui_png_preload_done());
    // The warning, the list title and the five playback pictures; both backgrounds.
    EXPECT_EQ(pCtx->nSlots, nIcons + 1 + 7);
    // Both load cursors have reached the ends of their tables.
    EXPECT_EQ(gui_png_load_cursor(), GUI_PNG_ENTRIES);
    EXPECT_EQ(gui_bg_load_cursor(), GUI_BG_ENTRIES);
    EXPECT_TRUE(gui_bg_cached(GUI_BG_FILE_LIST));
    EXPECT_TRUE(gui_bg_cached(GUI_BG_PLAYBACK));
    // A second pass has nothing left to load.
    gui_png_preload_thread(nullptr);
    EXPECT_EQ(pCtx->nSlots, nIcons + 1 + 7);
}

TEST_F(Images, WithoutTheImageFilesEveryRequestSaysSoAndThePreloadTriesEachOnce) {
    // Deletes every image on the board, so every load fails and prints its line.
    std::filesystem::remove_all(board.path("/usr/local/bin/data/pngs"));
    graph_destroy_context(ctx);
    ctx = nullptr;
    const std::string setup = captured(gui_init_pages);
    const int nIcons = static_cast<int>(graph_icon_ids().size());
    // During setup, each icon and the live-view picture print exactly one failure line.
    EXPECT_EQ(count_in(setup, "dvr_get_gui_png fail nPngId["), static_cast<std::size_t>(nIcons + 1)) << setup;
    EXPECT_EQ(gui_get_context()->nSlots, 0);
    const std::string preload = captured([] { gui_png_preload_thread(nullptr); });
    // Every entry with a file once (the live view's icons again among them), both backgrounds.
    EXPECT_EQ(count_in(preload, "dvr_get_gui_png fail nPngId["), static_cast<std::size_t>(nIcons + 8)) << preload;
    EXPECT_EQ(count_in(preload, "dvr_get_gui_bg_png fail nPngId["), 2u) << preload;
    // Entry 0 is tried only once during the preload pass, so the pass does not repeat failed
    // entries.
    EXPECT_EQ(count_in(preload, "dvr_get_gui_png fail nPngId[0][state:-1] == -1\r\n"), 1u);
    // The screens still draw what they have: nothing.
    EXPECT_EQ(gui_get_context()->nSlots, 0);
}

}  // namespace
