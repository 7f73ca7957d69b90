// Every widget type drawn into a frame and compared pixel by pixel with its fixture in
// tests/gui/fixtures/ (DOCCAM_REGEN_FIXTURES=1 rewrites the fixtures after a deliberate change:
// see tests/gui/README.md), and the widget behaviour the pictures do not show.
#include "gui_test_util.h"

#include "graph_font.h"

#include <climits>
#include <cstring>
#include <memory>

using namespace guitest;

namespace {

constexpr const char* kFontPath = "/usr/local/bin/data/fonts/decker.ttf";
// SetUp reads this host font with read_bytes and fails the test at once when it is absent; the
// assertion message names the Debian package that provides the file.
constexpr const char* kDebianFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Each test gets a new context, a frame, the built-in icon images and the font bytes at kFontPath,
// but the font itself stays closed until the test calls open_font, so tests that skip it run with
// ctx->pFont null.
class Widgets : public GuiTest {
protected:
    // The base SetUp runs first because the frame may only be made once the allocator exists; the
    // font bytes are then stored under kFontPath, where graph_font_open later reads them.
    void SetUp() override {
        GuiTest::SetUp();
        ctx = graph_create_context();
        ASSERT_NE(ctx, nullptr);
        frame = std::make_unique<Frame>();
        graph_set_png_source(builtin_icon_source);
        const std::vector<std::uint8_t> font = read_bytes(kDebianFont);
        ASSERT_FALSE(font.empty()) << kDebianFont << " (Debian package fonts-dejavu-core)";
        put(kFontPath, font);
    }
    void TearDown() override {
        // Teardown runs in reverse: the frame is released and the context destroyed before the
        // base TearDown, so nothing from the test outlives its allocator.
        frame.reset();
        graph_font_close(ctx->pFont);
        graph_destroy_context(ctx);
        GuiTest::TearDown();
    }
    void open_font() {
        ctx->pFont = graph_font_open(kFontPath);
        ASSERT_NE(ctx->pFont, nullptr);
    }
    // Initialises (when the type has it), draws, releases; the draw's result.
    int draw(GraphWidget& w, int bFocused = 0) {
        // Looks up the ops table for the widget's type and calls pfnDraw on every path, but calls
        // pfnInit and pfnRelease only when the type has them, so prepared text bitmaps are freed
        // again before the result is returned.
        const GraphWidgetOps* ops = graph_widget_ops(w.nType);
        if (ops->pfnInit != nullptr) ops->pfnInit(ctx, &w);
        const int r = ops->pfnDraw(ctx, &w, frame->hbuf(), bFocused);
        if (ops->pfnRelease != nullptr) ops->pfnRelease(&w);
        return r;
    }
    GraphContext* ctx = nullptr;
    // Built in SetUp after GuiTest::SetUp, and reset in TearDown before GuiTest::TearDown.
    std::unique_ptr<Frame> frame;  // made once the allocator exists
};

// Every field except type, position, text and flags is zeroed, so nX2, nAlign, nSlot and nOverlay
// start at 0. The widget keeps only the text pointer, which must stay valid for as long as the
// widget is drawn.
GraphWidget widget(int nType, int x, int y, const char* szText = nullptr) {
    GraphWidget w{};
    w.nType = nType;
    w.nX = x;
    w.nY = y;
    w.szText = szText;
    w.nFlags = GRAPH_FLAG_VISIBLE;
    return w;
}

// The leftmost column that is not background.
int first_ink_column(const Frame& f) {
    // The scan goes column by column, so the first nonzero pixel found is in the smallest x. For
    // example, ink only at (5,470) and (9,0) gives 5. A frame with no ink gives -1.
    for (int x = 0; x < GRAPH_WIDTH; ++x) {
        for (int y = 0; y < GRAPH_HEIGHT; ++y) {
            if (f.at(x, y) != 0) return x;
        }
    }
    return -1;
}

int ink_count(const Frame& f) {
    int n = 0;
    // Counts every pixel that is not 0, which is the value Frame::clear() leaves, so after a plain
    // clear the count is the number of pixels the draw changed.
    for (int i = 0; i < GRAPH_WIDTH * GRAPH_HEIGHT; ++i) n += f.px()[i] != 0 ? 1 : 0;
    return n;
}

// The name labels failures and also names the fixture. The crop is x, y, width, height, e.g. {100,
// 40, 320, 60} for a text box from x 100 to nX2 420.
struct Scene {
    const char* szName;
    GraphWidget w;
    int bFocused;
    Rect crop;
};

}  // namespace

TEST_F(Widgets, TextWidgetsMatchTheirFixtures) {
    open_font();
    GraphWidget title = widget(GRAPH_W_TXT, 100, 40, "Recordings");
    title.nX2 = 420;
    title.nY2 = 100;
    title.nAlign = GRAPH_ALIGN_CENTRE;
    GraphWidget path = widget(GRAPH_W_FTTXT, 20, 200, "/mnt/20240115093000.MOV");
    path.nX2 = 700;
    path.nY2 = 250;
    path.nFontSize = 20;
    // A copy of the path widget, so only the text differs; the name chosen is one the scene labels
    // "protected".
    GraphWidget locked = path;
    locked.szText = "/mnt/20240115protect.MOV";
    const Scene scenes[] = {
        {"txt_normal", title, 0, {100, 40, 320, 60}},
        {"txt_focused", title, 1, {100, 40, 320, 60}},
        {"fttxt_normal", path, 0, {20, 200, 400, 50}},
        {"fttxt_focused", path, 1, {20, 200, 400, 50}},
        {"fttxt_protected", locked, 0, {20, 200, 400, 50}},
    };
    for (const Scene& s : scenes) {
        frame->clear();
        // Each scene draws into a freshly cleared frame, so a fixture holds only its own widget.
        // The widget is copied because init and release write into it.
        GraphWidget w = s.w;
        EXPECT_EQ(draw(w, s.bFocused), 0) << s.szName;
        expect_fixture(s.szName, *frame, s.crop);
    }
}

TEST_F(Widgets, IconWidgetsMatchTheirFixtures) {
    // Several texts below start with a control byte. For the edit-digits widget the byte is the
    // cursor position, as EditDigitsHighlightTheCursorAndSkipTheSeparator shows. For digits2, the
    // scene names tell which setting each byte selects.
    GraphWidget row = widget(GRAPH_W_FILENAME, 96, 82, "/mnt/20240115093000.MOV");
    const Rect rowBox{96, 82, 540, 72};
    const Scene scenes[] = {
        {"filename_blank", widget(GRAPH_W_FILENAME, 96, 82, " "), 0, rowBox},
        {"filename", row, 0, rowBox},
        {"filename_focused_locked", widget(GRAPH_W_FILENAME, 96, 82, "/mnt/@20240115093000.MOV"), 1, rowBox},
        {"filename_protected", widget(GRAPH_W_FILENAME, 96, 82, "/mnt/20240115protect.MOV"), 0, rowBox},
        {"filename_protected_focused", widget(GRAPH_W_FILENAME, 96, 82, "/mnt/20240115protect.MOV"), 1, rowBox},
        {"gps", widget(GRAPH_W_GPS, 20, 400, "N25.033000 E121.565400"), 0, {20, 400, 332, 24}},
        {"gps_focused", widget(GRAPH_W_GPS, 20, 400, "S25.033000 W121.565400"), 1, {20, 400, 332, 24}},
        {"gps_mark_only", widget(GRAPH_W_GPS, 20, 400, "N25.0330"), 0, {20, 400, 24, 24}},
        {"icon_digits", widget(GRAPH_W_ICON_DIGITS, 10, 10, "0123456789ABC"), 0, {10, 10, 140, 24}},
        {"icon_string", widget(GRAPH_W_ICON_STRING, 10, 50, "12:30 MOV@x/.ENSW"), 0, {10, 50, 238, 24}},
        {"edit_digits", widget(GRAPH_W_EDIT_DIGITS, 10, 100, "\x03" "12:34:56"), 0, {10, 100, 112, 24}},
        {"edit_digits_ns", widget(GRAPH_W_EDIT_DIGITS, 10, 100, "\x05" "N25.0330"), 0, {10, 100, 112, 24}},
        {"digits2_set1", widget(GRAPH_W_DIGITS2, 10, 150, "\x01" "12-3"), 0, {10, 150, 56, 24}},
        {"digits2_set2", widget(GRAPH_W_DIGITS2, 10, 150, "\x02" "12-3"), 0, {10, 150, 56, 24}},
        {"digits2_default", widget(GRAPH_W_DIGITS2, 10, 150, "\x07" "907.5"), 0, {10, 150, 90, 24}},
        {"counter", widget(GRAPH_W_COUNTER, 583, 39, "12/34"), 0, {583, 39, 98, 24}},
        {"time_txt_date", widget(GRAPH_W_TIME_TXT, 100, 80, "/mnt/2024-01-15 09:30+08x"), 0, {100, 80, 252, 24}},
        {"time_txt_frames", widget(GRAPH_W_TIME_TXT, 200, 100, "12:30"), 1, {167, 100, 273, 107}},
        {"time_txt_frames_low", widget(GRAPH_W_TIME_TXT, 200, 300, "1"), 0, {200, 300, 240, 107}},
    };
    for (const Scene& s : scenes) {
        frame->clear();
        GraphWidget w = s.w;
        EXPECT_EQ(draw(w, s.bFocused), 0) << s.szName;
        expect_fixture(s.szName, *frame, s.crop);
    }
}

// The first pixel of an icon picture: its background.
std::uint16_t icon_background(int nPngId) {
    // Reads the top-left pixel of the icon picture. It returns 0 when graph_icon_picture fails, so
    // a missing picture compares as the cleared background.
    std::vector<std::uint16_t> px;
    int w = 0;
    int h = 0;
    return graph_icon_picture(nPngId, px, w, h) ? px[0] : 0;
}

TEST_F(Widgets, EditDigitsHighlightTheCursorAndSkipTheSeparator) {
    const std::uint16_t nLit = icon_background(GRAPH_PNG_CHARS_HIGHLIGHT);
    // If the highlighted and plain glyph backgrounds were equal, no glyph could be told apart as
    // lit and the test below would prove nothing.
    ASSERT_NE(nLit, icon_background(GRAPH_PNG_CHARS));
    struct Cursor {
        const char* szText;
        int nPos;
        int nLitIndex;  // -1: none (the cursor past the text)
    };
    // Expected lit glyph per cursor byte, read from the table. On "12:34:56", cursor 5 lights
    // glyph 6 and cursor 9 lights none. At cursor 4, the N and S texts light glyph 5 while the E
    // text lights glyph 4.
    const Cursor cases[] = {
        {"12:34:56", 1, 0}, {"12:34:56", 2, 2}, {"12:34:56", 4, 4}, {"12:34:56", 5, 6}, {"12:34:56", 9, -1},
        {"N25.0330", 3, 3}, {"N25.0330", 4, 5}, {"S25.0330", 4, 5}, {"N25.0330", 5, 6}, {"E25.0330", 4, 4},
    };
    for (const Cursor& c : cases) {
        frame->clear();
        // The cursor byte is prefixed to the text. The std::string keeps the buffer alive while
        // the widget points into it during draw.
        const std::string text = std::string(1, static_cast<char>(c.nPos)) + c.szText;
        GraphWidget w = widget(GRAPH_W_EDIT_DIGITS, 10, 100, text.c_str());
        ASSERT_EQ(draw(w), 0);
        std::vector<int> lit;
        // Glyph i occupies the cell starting at x = 10 + i * GRAPH_ICON_GLYPH_W in the rows from
        // 100. The cell counts as lit when more than half its pixels equal the highlight
        // background.
        for (int i = 0; i < static_cast<int>(std::strlen(c.szText)); ++i) {
            int n = 0;
            for (int y = 100; y < 100 + GRAPH_ICON_GLYPH_H; ++y)
                for (int x = 10 + i * GRAPH_ICON_GLYPH_W; x < 10 + (i + 1) * GRAPH_ICON_GLYPH_W; ++x) n += frame->at(x, y) == nLit;
            if (2 * n > GRAPH_ICON_GLYPH_W * GRAPH_ICON_GLYPH_H) lit.push_back(i);
        }
        // Demands exactly one lit glyph at the expected index, or none, so a second highlighted
        // cell fails as well.
        EXPECT_EQ(c.nLitIndex < 0 ? std::vector<int>{} : std::vector<int>{c.nLitIndex}, lit) << c.szText << " cursor " << c.nPos;
    }
}

TEST_F(Widgets, TimeTextFramesBelowRow219AreTheOtherPair) {
    struct Frames {
        int y;
        int bFocused;
        int nPngId;
    };
    // The frame pair follows the widget's row: y up to 219 uses GRAPH_PNG_FRAME and its focused
    // form, and from y 220 it uses the LOW pair. Row 219 against 220 is the boundary checked.
    const Frames cases[] = {
        {100, 0, GRAPH_PNG_FRAME},     {219, 0, GRAPH_PNG_FRAME},     {219, 1, GRAPH_PNG_FRAME_FOCUSED},
        {220, 0, GRAPH_PNG_FRAME_LOW}, {220, 1, GRAPH_PNG_FRAME_LOW_FOCUSED}, {251, 0, GRAPH_PNG_FRAME_LOW},
        {81, 0, GRAPH_PNG_FRAME},
    };
    for (const Frames& c : cases) {
        frame->clear();
        GraphWidget w = widget(GRAPH_W_TIME_TXT, 200, c.y, "1");
        ASSERT_EQ(draw(w, c.bFocused), 0);
        const std::uint16_t nWant = icon_background(c.nPngId);
        // The frame's top-left pixel and the pixel at (439, y + 103) both carry the chosen
        // picture's background, so the frame spans at least x 200 to 439 and 104 rows.
        EXPECT_EQ(nWant, frame->at(200, c.y)) << c.y << " focused " << c.bFocused;
        EXPECT_EQ(nWant, frame->at(439, c.y + 103)) << c.y << " focused " << c.bFocused;
        // The number of nonzero pixels is 2 * 240 * 4 = 1920 for every row and focus state in the
        // table.
        EXPECT_EQ(2 * 240 * 4, ink_count(*frame)) << c.y;
    }
}

TEST_F(Widgets, PictureWidgetsMatchTheirFixtures) {
    // Two generated pictures: a 40 x 30 colour gradient and a 64 x 48 checkerboard of 8-pixel
    // squares. Their crops match these sizes exactly.
    put("/pngs/pic.png", png_of_rgb(40, 30, [](int x, int y) {
            return static_cast<std::uint32_t>(x * 6) << 16 | static_cast<std::uint32_t>(y * 8) << 8 | 0x80;
        }));
    put("/pngs/bg.png", png_of_rgb(64, 48, [](int x, int y) { return ((x / 8 + y / 8) % 2) != 0 ? 0x2040C0u : 0xE0E0E0u; }));
    // A slot registered from the gradient picture. The three dynamic widgets share it and differ
    // only in nOverlay (0, 2, 3). The overlay scenes crop 46 rows instead of 30, so the overlay
    // reaches 16 rows below the picture.
    const int nSlot = graph_add_image_slot(ctx, "/pngs/pic.png");
    ASSERT_GE(nSlot, 0);
    GraphWidget png = widget(GRAPH_W_PNG, 50, 60);
    png.szPath = "/pngs/pic.png";
    GraphWidget bg = widget(GRAPH_W_BGPNG, 10, 20);
    bg.szPath = "/pngs/bg.png";
    GraphWidget dyn2 = widget(GRAPH_W_DYNPNG, 300, 200);
    dyn2.nSlot = nSlot;
    dyn2.nOverlay = 2;
    GraphWidget dyn3 = dyn2;
    dyn3.nOverlay = 3;
    GraphWidget dyn0 = dyn2;
    dyn0.nOverlay = 0;
    GraphWidget bar = widget(GRAPH_W_LEVEL_BAR, 600, 100, "\x1e");  // 30 %
    const Scene scenes[] = {
        {"png", png, 0, {50, 60, 40, 30}},
        {"bgpng", bg, 0, {10, 20, 64, 48}},
        {"dynpng", dyn0, 0, {300, 200, 40, 30}},
        {"dynpng_overlay2", dyn2, 0, {300, 200, 40, 46}},
        {"dynpng_overlay3", dyn3, 0, {300, 200, 40, 46}},
        {"level_bar", bar, 0, {600, 100, 32, 320}},
    };
    // The capture spans every scene, so the count of 2 below covers the whole loop and not one
    // draw.
    testing::internal::CaptureStdout();
    for (const Scene& s : scenes) {
        frame->clear();
        GraphWidget w = s.w;
        EXPECT_EQ(draw(w, s.bFocused), 0) << s.szName;
        expect_fixture(s.szName, *frame, s.crop);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_in(out, "\r\nFail !! Warning HAVE png???\r\n"), 2u) << "the PNG draw and the background init";
}

TEST_F(Widgets, FullScreenBufferIsCopiedWhole) {
    // GRAPH_SCRATCH_SIZE / 2 sixteen-bit pixels, indexed y * GRAPH_WIDTH + x, so the buffer is
    // laid out at the frame's width. Only a 60 x 40 patch at (200, 100) gets x ^ y; the rest stays
    // 0.
    std::vector<std::uint16_t> pic(GRAPH_SCRATCH_SIZE / 2, 0);
    for (int y = 100; y < 140; ++y) {
        for (int x = 200; x < 260; ++x) pic[static_cast<std::size_t>(y * GRAPH_WIDTH + x)] = static_cast<std::uint16_t>(x ^ y);
    }
    GraphWidget buf = widget(GRAPH_W_BUFFER, 0, 0);
    graph_set_buffer(&buf, pic.data());
    // The frame is cleared to 0x7777, so any pixel the copy does not reach stays distinguishable
    // from the buffer's zeros.
    frame->clear(0x7777);
    EXPECT_EQ(draw(buf), 0);
    expect_fixture("buffer", *frame, {200, 100, 60, 40});
    // Without a buffer the target stays as it was.
    GraphWidget empty = widget(GRAPH_W_BUFFER, 0, 0);
    frame->clear(0x7777);
    EXPECT_EQ(draw(empty), 0);
    EXPECT_EQ(frame->at(0, 0), 0x7777);
}

TEST_F(Widgets, EmptyTypesDrawNothing) {
    // For these types a real widget draws nothing and returns 0, while a null widget still returns
    // 1, the same as every other type.
    for (int nType : {GRAPH_W_NULL, GRAPH_W_EMPTY16, GRAPH_W_EMPTY17, GRAPH_W_EMPTY18}) {
        GraphWidget w = widget(nType, 10, 10, "text");
        EXPECT_EQ(draw(w), 0) << nType;
        EXPECT_EQ(graph_widget_ops(nType)->pfnDraw(ctx, nullptr, frame->hbuf(), 0), 1) << nType;
    }
    EXPECT_EQ(ink_count(*frame), 0);
    // Valid types run from 0 to GRAPH_W_TYPES - 1; outside that range the lookup returns null
    // instead of an ops table.
    EXPECT_EQ(graph_widget_ops(-1), nullptr);
    EXPECT_EQ(graph_widget_ops(GRAPH_W_TYPES), nullptr);
}

TEST_F(Widgets, MissingWidgetOrTargetReturnsOne) {
    testing::internal::CaptureStdout();
    // For every type, a null widget or a null target makes pfnDraw return 1. The widget holds a
    // valid text only so that the null-target call has something to reject.
    for (int nType = 0; nType < GRAPH_W_TYPES; ++nType) {
        GraphWidget w = widget(nType, 0, 0, "1/2");
        EXPECT_EQ(graph_widget_ops(nType)->pfnDraw(ctx, nullptr, frame->hbuf(), 0), 1) << nType;
        EXPECT_EQ(graph_widget_ops(nType)->pfnDraw(ctx, &w, nullptr, 0), 1) << nType;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // A count of 2 means the time-text and dynamic-picture types print on both of their failing
    // calls.
    EXPECT_EQ(count_in(out, "graph_time_txt_draw:GRAPH_PROC_ERR"), 2u);
    EXPECT_EQ(count_in(out, "graph_dynpng_draw fail\r\n"), 2u);
}

TEST_F(Widgets, LevelBarRowsFollowThePercentage) {
    struct Bar {
        unsigned char nPercent;
        int nWhiteRows;
    };
    // Rows in the sampled column are 320 minus the blue rows, e.g. 30 % gives 96 blue and 224
    // white. Values above 100 behave like 100, so nothing grows past 320 rows.
    for (const Bar b : {Bar{0, 320}, Bar{50, 160}, Bar{100, 0}, Bar{30, 224}, Bar{101, 0}, Bar{255, 0}}) {
        frame->clear();
        // The percentage is the text's only byte. At 0 % the text is therefore empty, and the
        // table expects a fully white bar for it.
        const char text[2] = {static_cast<char>(b.nPercent), 0};
        GraphWidget w = widget(GRAPH_W_LEVEL_BAR, 10, 5, text);
        EXPECT_EQ(draw(w), 0);
        int nWhite = 0;
        int nBlue = 0;
        for (int y = 0; y < GRAPH_HEIGHT; ++y) {
            nWhite += frame->at(10, y) == 0xFFFF ? 1 : 0;
            nBlue += frame->at(10, y) == 0x001F ? 1 : 0;
        }
        EXPECT_EQ(nWhite, b.nWhiteRows) << int{b.nPercent};
        EXPECT_EQ(nBlue, 320 - b.nWhiteRows) << int{b.nPercent} << ": the bar never grows past 320 rows";
        // The bar is 32 pixels wide and 320 tall whatever the percentage, so every one of its
        // pixels is either white or blue.
        EXPECT_EQ(ink_count(*frame), 32 * 320) << int{b.nPercent};
    }
    // A bar that reaches past the frame's bottom edge is cut there.
    frame->clear();
    // At (700, 400), only 720 - 700 = 20 columns and 480 - 400 = 80 rows fit inside the frame,
    // giving 1600 inked pixels.
    GraphWidget low = widget(GRAPH_W_LEVEL_BAR, 700, 400, "\x32");
    EXPECT_EQ(draw(low), 0);
    EXPECT_EQ(ink_count(*frame), 20 * 80);
}

TEST_F(Widgets, CounterIsRightAlignedToSevenPlaces) {
    // The digit icons are loaded first so the counter slot's width can be read; the offsets below
    // are in units of this 14-pixel icon.
    graph_load_digit_icons(ctx);
    const int nIcon = graph_get_slot_width(ctx, graph_get_png(ctx, GRAPH_PNG_COUNTER));
    ASSERT_EQ(nIcon, 14);
    struct Count {
        const char* szText;
        int nOffsetIcons;
    };
    // Right-aligned to seven places, "1/3" starts 7 - 3 = 4 icons in, so its first ink falls in
    // [356, 370). Per the table, "12" and the nine-character "1234/5678" both start at the
    // widget's own x.
    for (const Count c : {Count{"1/3", 4}, Count{"12/345", 1}, Count{"123/456", 0}, Count{"12", 0}, Count{"1234/5678", 0}}) {
        frame->clear();
        GraphWidget w = widget(GRAPH_W_COUNTER, 300, 39, c.szText);
        EXPECT_EQ(draw(w), 0);
        // Every icon has a black left column; the first ink is inside the first icon.
        const int x = first_ink_column(*frame);
        EXPECT_GE(x, 300 + c.nOffsetIcons * nIcon) << c.szText;
        EXPECT_LT(x, 300 + (c.nOffsetIcons + 1) * nIcon) << c.szText;
    }
}

TEST_F(Widgets, ImageSlotBeyondTheCountDrawsNothing) {
    // This test registers no image slot, so even slot 0 is past the count, as are -1 and 600.
    // Every draw returns 0 and leaves the frame blank.
    for (int nSlot : {0, 5, -1, 600}) {
        GraphWidget w = widget(GRAPH_W_DYNPNG, 0, 0);
        w.nSlot = nSlot;
        w.nOverlay = 3;
        EXPECT_EQ(draw(w), 0) << nSlot;
    }
    EXPECT_EQ(ink_count(*frame), 0);
}

TEST_F(Widgets, IconsWithoutAnImageSourceDrawNothing) {
    // With no picture source, both icon types still return 0 from draw but put no pixel in the
    // frame.
    graph_set_png_source(nullptr);
    GraphWidget w = widget(GRAPH_W_FILENAME, 96, 82, "/mnt/20240115093000.MOV");
    EXPECT_EQ(draw(w, 1), 0);
    GraphWidget c = widget(GRAPH_W_COUNTER, 583, 39, "1/3");
    EXPECT_EQ(draw(c), 0);
    EXPECT_EQ(ink_count(*frame), 0);
}

TEST_F(Widgets, TextWithoutAFontDrawsNothing) {
    // open_font is not called, so ctx->pFont is null. Both text types return 0 and draw nothing,
    // and the measurer returns -1 for a null font.
    GraphWidget t = widget(GRAPH_W_TXT, 10, 10, "Recordings");
    GraphWidget f = widget(GRAPH_W_FTTXT, 10, 10, "Recordings");
    EXPECT_EQ(draw(t), 0);
    EXPECT_EQ(draw(f), 0);
    EXPECT_EQ(t.pTextNormal, nullptr);
    EXPECT_EQ(ink_count(*frame), 0);
    int w = 0;
    int h = 0;
    EXPECT_EQ(graph_ft_measure_text(nullptr, "x", 27, &w, &h), -1);
}

TEST_F(Widgets, MeasuringText) {
    open_font();
    int w = -1;
    int h = -1;
    // Even the empty text measures 1 x 1, not 0 x 0.
    EXPECT_EQ(graph_ft_measure_text(ctx->pFont, "", 27, &w, &h), 0);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(graph_ft_measure_text(ctx->pFont, "/mnt/", 27, &w, &h), 0);
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    EXPECT_EQ(graph_ft_measure_text(ctx->pFont, "/mnt/2024.MOV", 27, &w1, &h1), 0);
    EXPECT_EQ(graph_ft_measure_text(ctx->pFont, "/2024.MOV", 27, &w2, &h2), 0);
    EXPECT_EQ(w1, w2) << "the /mnt of a card path is not measured";
    EXPECT_EQ(h1, h2);
    int wi = 0, hi = 0;
    EXPECT_EQ(graph_ft_measure_text(ctx->pFont, "i", 27, &wi, &hi), 0);
    int wii = 0, hii = 0;
    EXPECT_EQ(graph_ft_measure_text(ctx->pFont, "ii", 27, &wii, &hii), 0);
    // If a glyph's bitmap is g wide and the measure starts at 1, "i" measures g + 2 and "ii"
    // measures 2g + 3. For g = 5 that is 7 and 13, and 13 - 7 = 7 - 1.
    EXPECT_EQ(wii - wi, wi - 1) << "each glyph adds its bitmap width and one";
    // Drawn, the card path and its shortened form give the same pixels.
    frame->clear();
    graph_ft_draw_text_color(ctx->pFont, "/mnt/2024.MOV", 27, 0xFFFFFF, 10, 100, frame->hbuf(), GRAPH_STRIDE);
    std::vector<std::uint16_t> a(frame->px(), frame->px() + GRAPH_WIDTH * GRAPH_HEIGHT);
    frame->clear();
    graph_ft_draw_text_color(ctx->pFont, "/2024.MOV", 27, 0xFFFFFF, 10, 100, frame->hbuf(), GRAPH_STRIDE);
    // Compares all GRAPH_FRAME_SIZE bytes, so the "/mnt" prefix must leave every pixel of the
    // frame unchanged, not just the text's width.
    EXPECT_EQ(std::memcmp(a.data(), frame->px(), GRAPH_FRAME_SIZE), 0);
}

TEST_F(Widgets, TextAtTheFrameEdgesStaysInside) {
    open_font();
    // The target is wider and taller than the frame; text lands only in the frame's 720 x 480
    // and the guard band around it keeps its value.
    constexpr int kGuardW = GRAPH_WIDTH + 40;
    constexpr int kGuardH = GRAPH_HEIGHT + 20;
    constexpr std::uint16_t kGuard = 0x1234;
    // The target is 760 x 500 pixels of 2 bytes with a stride of kGuardW * 2 bytes. The text code
    // is told only this stride, and pixels outside the first 720 x 480 form the guard band.
    HBuf* pWide = hbuf_create(kGuardW * kGuardH * 2, 0);
    ASSERT_NE(pWide, nullptr);
    auto* px = static_cast<std::uint16_t*>(hbuf_get_data(pWide));
    // Whether some text lands in the frame, for the white and the coloured text (1 yes, 0 no,
    // -1 either): the coloured text is moved in at the top and left edges, the white one is cut.
    struct At {
        int x, y;
        std::array<int, 2> anInk;
    };
    testing::internal::CaptureStdout();  // glyphs FreeType cannot place that far say so
    // Positions cover the frame edges, far-off points and INT_MIN and INT_MAX, where offset
    // arithmetic is at its limits. At (-5000, -5000), only the coloured text is expected to show.
    for (const At at : {At{-30, 10, {1, 1}}, At{-30, 60, {1, 1}}, At{700, 470, {1, 1}}, At{-5000, -5000, {0, 1}},
                        At{5000, 5000, {0, 0}}, At{0, 2, {1, 1}}, At{710, 479, {1, 1}}, At{INT_MAX, INT_MAX, {0, 0}},
                        At{INT_MIN, INT_MIN, {0, -1}}, At{INT_MAX, 100, {0, 0}}, At{100, INT_MIN, {0, -1}}}) {
        for (int bColour : {0, 1}) {
            std::fill_n(px, kGuardW * kGuardH, kGuard);
            if (bColour) {
                graph_ft_draw_text_color(ctx->pFont, "Edge Wg", 40, 0x00FF00, at.x, at.y, pWide, kGuardW * 2);
            } else {
                graph_ft_draw_text(ctx->pFont, "Edge Wg", 40, at.x, at.y, pWide, kGuardW * 2);
            }
            int nOutside = 0;
            int nInside = 0;
            for (int y = 0; y < kGuardH; ++y) {
                for (int x = 0; x < kGuardW; ++x) {
                    // Every changed pixel is tallied inside or outside the frame area. One changed
                    // pixel outside fails the position, whatever the expected ink.
                    const bool bChanged = px[y * kGuardW + x] != kGuard;
                    (x < GRAPH_WIDTH && y < GRAPH_HEIGHT ? nInside : nOutside) += bChanged ? 1 : 0;
                }
            }
            EXPECT_EQ(nOutside, 0) << at.x << "," << at.y << " colour " << bColour;
            const int nWant = at.anInk[static_cast<std::size_t>(bColour)];
            if (nWant >= 0) {
                EXPECT_EQ(nInside > 0 ? 1 : 0, nWant) << at.x << "," << at.y << " colour " << bColour;
            }
        }
    }
    // The captured output is dropped; the capture only keeps the placement messages for extreme
    // positions out of the test log.
    testing::internal::GetCapturedStdout();
    hbuf_delete(pWide);
    // White text ORs into what is there.
    frame->clear(0x0800);
    graph_ft_draw_text(ctx->pFont, "I", 40, 100, 100, frame->hbuf(), GRAPH_STRIDE);
    int nKept = 0;
    for (int i = 0; i < GRAPH_WIDTH * GRAPH_HEIGHT; ++i) nKept += (frame->px()[i] & 0x0800) != 0 ? 1 : 0;
    EXPECT_EQ(nKept, GRAPH_WIDTH * GRAPH_HEIGHT);
}

// Text drawn on a picture changes only the pixels its glyphs cover: the pre-rendered text
// copies only its ink, the coloured text leaves what its coverage does not reach.
TEST_F(Widgets, TextOnAPictureKeepsThePictureWhereItHasNoInk) {
    open_font();
    constexpr std::uint16_t kPicture = 0x39E7;
    // Draws a widget on a frame cleared to one value and returns a copy of the frame. Because init
    // and release run inside draw, each call prepares its text again.
    auto on = [&](std::uint16_t nBackground, GraphWidget w, int bFocused) {
        frame->clear(nBackground);
        EXPECT_EQ(draw(w, bFocused), 0);
        return std::vector<std::uint16_t>(frame->px(), frame->px() + GRAPH_WIDTH * GRAPH_HEIGHT);
    };
    GraphWidget title = widget(GRAPH_W_TXT, 100, 40, "Recordings");
    title.nX2 = 420;
    title.nY2 = 100;
    title.nAlign = GRAPH_ALIGN_CENTRE;
    for (int bFocused : {0, 1}) {
        const std::vector<std::uint16_t> black = on(0, title, bFocused);
        const std::vector<std::uint16_t> picture = on(kPicture, title, bFocused);
        int nInk = 0;
        int nWrong = 0;
        for (std::size_t i = 0; i < black.size(); ++i) {
            nInk += black[i] != 0 ? 1 : 0;
            // A pixel is wrong unless it equals the black rendering where that rendering has ink,
            // and equals the picture everywhere else.
            nWrong += picture[i] != (black[i] != 0 ? black[i] : kPicture) ? 1 : 0;
        }
        // Requiring over 200 inked pixels keeps the comparison from passing on an empty rendering.
        EXPECT_GT(nInk, 200) << bFocused;
        EXPECT_EQ(nWrong, 0) << "type 0, focused " << bFocused;
    }
    // The coloured text: the hole of an O and the corners of its glyph box keep the picture.
    GraphWidget o = widget(GRAPH_W_FTTXT, 200, 150, "O");
    o.nFontSize = 60;
    const std::vector<std::uint16_t> black = on(0, o, 0);
    // The bounding box of the O's ink in the black rendering. The assertions that follow demand
    // more than 20 pixels each way, so the centre and corners sampled below are distinct pixels.
    int x0 = GRAPH_WIDTH, y0 = GRAPH_HEIGHT, x1 = -1, y1 = -1;
    for (int y = 0; y < GRAPH_HEIGHT; ++y) {
        for (int x = 0; x < GRAPH_WIDTH; ++x) {
            if (black[static_cast<std::size_t>(y * GRAPH_WIDTH + x)] == 0) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    ASSERT_GT(x1 - x0, 20);
    ASSERT_GT(y1 - y0, 20);
    const std::vector<std::uint16_t> picture = on(kPicture, o, 0);
    const auto at = [&](int x, int y) { return picture[static_cast<std::size_t>(y * GRAPH_WIDTH + x)]; };
    EXPECT_EQ(black[static_cast<std::size_t>((y0 + y1) / 2 * GRAPH_WIDTH + (x0 + x1) / 2)], 0) << "the O has a hole";
    EXPECT_EQ(at((x0 + x1) / 2, (y0 + y1) / 2), kPicture);
    for (const auto& [x, y] : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x0, y1}, std::pair{x1, y1}}) {
        if (black[static_cast<std::size_t>(y * GRAPH_WIDTH + x)] == 0) {
            EXPECT_EQ(at(x, y), kPicture) << x << "," << y;
        }
    }
    int nChanged = 0;
    for (std::size_t i = 0; i < picture.size(); ++i) {
        if (picture[i] == kPicture) continue;
        ++nChanged;
        const int x = static_cast<int>(i) % GRAPH_WIDTH;
        const int y = static_cast<int>(i) / GRAPH_WIDTH;
        // Changed pixels must lie within 2 pixels of the glyph box. Where the black rendering has
        // ink they must equal it; elsewhere partly covered pixels may take other values.
        EXPECT_TRUE(x >= x0 - 2 && x <= x1 + 2 && y >= y0 - 2 && y <= y1 + 2) << "changed outside the O at " << x << "," << y;
        if (black[i] != 0) {
            EXPECT_EQ(picture[i], black[i]) << x << "," << y;
        }
    }
    EXPECT_GT(nChanged, 100);
}

TEST_F(Widgets, OffscreenBufferTakesBarsAndIcons) {
    Frame off;
    GraphWidget bar = widget(GRAPH_W_LEVEL_BAR, 0, 0, "\x32");
    // These setters take no context, so the buffer and mode outlive this test's context; the test
    // sets them back to null and 0 before it ends.
    graph_set_offscreen_buffer(off.hbuf(), GRAPH_STRIDE);
    EXPECT_EQ(graph_offscreen_level_bar(ctx, &bar), 0);
    EXPECT_EQ(graph_get_offscreen_mode(), 0) << "the wrapper restores the mode";
    // The bar at 50 % fills from the top: white at (0, 0) and blue at the bottom-right pixel (31,
    // 319) of its 32 x 320 area.
    EXPECT_EQ(off.at(0, 0), 0xFFFF);
    EXPECT_EQ(off.at(31, 319), 0x001F);
    EXPECT_EQ(ink_count(*frame), 0);
    // Icons too: the counter's digits land in the off-screen buffer.
    off.clear();
    GraphWidget digits = widget(GRAPH_W_DIGITS2, 5, 5, "\x01" "42");
    EXPECT_EQ(graph_offscreen_digits(ctx, &digits), 0);
    EXPECT_GT(ink_count(off), 0);
    EXPECT_EQ(ink_count(*frame), 0);
    // Without a buffer the icon copy says so.
    graph_set_offscreen_buffer(nullptr, 0);
    graph_set_offscreen_mode(1);
    testing::internal::CaptureStdout();
    const int nSlot = graph_get_png(ctx, GRAPH_PNG_COUNTER);
    // With mode 1 and a null buffer, the icon copy returns 1 and prints exactly the line compared
    // below, and the visible frame stays blank.
    EXPECT_EQ(graph_show_dynpng_icon(ctx, frame->hbuf(), 0, 0, nSlot, 14), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph_show_dynpng_icon fail:[(nil),0]\r\n");
    graph_set_offscreen_mode(0);
    EXPECT_EQ(ink_count(*frame), 0);
}

TEST_F(Widgets, BitmapFontSample) {
    struct Glyph {
        char c;
        int nIndex;
    };
    // Space maps to 0, digits to 1 to 10 and letters to 11 to 36 regardless of case. The
    // punctuation listed maps to 37 to 48, and every other character, including '@', a newline and
    // a byte above 127, maps to the blank glyph 0.
    for (const Glyph g : {Glyph{' ', 0}, Glyph{'0', 1}, Glyph{'9', 10}, Glyph{'A', 11}, Glyph{'z', 36}, Glyph{'Z', 36},
                          Glyph{':', 37}, Glyph{'/', 38}, Glyph{'<', 39}, Glyph{'>', 40}, Glyph{'*', 41}, Glyph{'%', 42},
                          Glyph{'-', 43}, Glyph{'.', 44}, Glyph{'{', 45}, Glyph{'}', 46}, Glyph{'(', 47}, Glyph{')', 48},
                          Glyph{'@', 0}, Glyph{'\n', 0}, Glyph{static_cast<char>(0xE9), 0}}) {
        EXPECT_EQ(graph_font_glyph_index(g.c), g.nIndex) << g.c;
    }
    // Every glyph but the blank has ink.
    for (int i = 1; i < GRAPH_FONT_GLYPHS; ++i) {
        // Each glyph takes GRAPH_FONT_W * GRAPH_FONT_H bytes of kGraphFont, in index order, so
        // glyph i starts at i times that size.
        const auto* p = kGraphFont.data() + static_cast<std::size_t>(i) * GRAPH_FONT_W * GRAPH_FONT_H;
        EXPECT_TRUE(std::any_of(p, p + GRAPH_FONT_W * GRAPH_FONT_H, [](std::uint8_t v) { return v != 0; })) << i;
    }
    // The sample draws only into the off-screen buffer, so the frame is used as that buffer. Once
    // the buffer is cleared again, the same call returns 1.
    graph_set_offscreen_buffer(frame->hbuf(), GRAPH_STRIDE);
    EXPECT_EQ(graph_bitmap_text_sample(), 0);
    expect_fixture("bitmap_sample", *frame, {120, 30, 66, 24});
    graph_set_offscreen_buffer(nullptr, 0);
    EXPECT_EQ(graph_bitmap_text_sample(), 1);
}

TEST_F(Widgets, TextBitmapsArePreparedOnceAndFreed) {
    open_font();
    GraphWidget t = widget(GRAPH_W_TXT, 10, 10, "Play");
    // The byte count is taken before the first init, so the equality below covers both inits and
    // the single release.
    const std::size_t before = oballoc_bytes_in_use();
    graph_txt_init(ctx, &t);
    ASSERT_NE(t.pTextNormal, nullptr);
    ASSERT_NE(t.pTextFocused, nullptr);
    graph_txt_init(ctx, &t);  // a second init replaces, it does not leak
    graph_txt_release(&t);
    EXPECT_EQ(t.pTextNormal, nullptr);
    EXPECT_EQ(oballoc_bytes_in_use(), before);
    // Texts too wide for the screen are not prepared.
    GraphWidget wide = widget(GRAPH_W_TXT, 0, 0, "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
    graph_txt_init(ctx, &wide);
    EXPECT_EQ(wide.pTextNormal, nullptr);
}

namespace {

int g_nLastKey = 0;
// Records the key and returns nValue + 1, so the value 6 sent below comes back as 7 and shows that
// the handler's result is what graph_process_key returns.
int key_handler(GraphWidget*, int nKey, int nValue) {
    g_nLastKey = nKey;
    return nValue + 1;
}

}  // namespace

TEST_F(Widgets, KeysGoToTheFocusedWidget) {
    Frame b;
    // Both frames of the display point at test buffers, so drawing the window writes only to
    // memory the test owns.
    ctx->pDisplayA->pFrames = {frame->hbuf(), b.hbuf()};
    std::array<GraphWidget, 2> ws = {widget(GRAPH_W_NULL, 0, 0), widget(GRAPH_W_NULL, 0, 0)};
    ws[1].pfnKey = key_handler;
    GraphWindow win{0, ws.data(), 2, nullptr, nullptr, nullptr};
    ASSERT_EQ(graph_push_window(ctx, &win), 0);

    testing::internal::CaptureStdout();
    // Before graph_draw_window runs, no window is current and the key returns 0; after it runs,
    // the window matches but no widget is focused, which also returns 0.
    EXPECT_EQ(graph_process_key(ctx, 35, 0), 0) << "no current window yet";
    graph_draw_window(ctx, &win);
    EXPECT_EQ(graph_process_key(ctx, 35, 0), 0) << "no focused widget";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("graph_process_key: No Focus Control [(nil)] [(nil)]\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("graph_process_key: win[0] match\r\n"), std::string::npos) << out;

    graph_set_focus(&ws[1], 1);
    graph_draw_window(ctx, &win);
    g_nLastKey = 0;
    EXPECT_EQ(graph_process_key(ctx, 31, 6), 7);
    EXPECT_EQ(g_nLastKey, 31);

    graph_set_focus(&ws[1], 0);
    // Focus moves to the widget without a key handler. That key returns 0 and prints the line
    // compared below.
    graph_set_focus(&ws[0], 1);
    graph_draw_window(ctx, &win);
    testing::internal::CaptureStdout();
    EXPECT_EQ(graph_process_key(ctx, 31, 6), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph_process_key: Focus Control, No Handle\r\n");
}

TEST_F(Widgets, Setters) {
    GraphWidget w = widget(GRAPH_W_DYNPNG, 0, 0);
    w.nFlags = 0;
    graph_set_visible(&w, 1);
    graph_set_focus(&w, 1);
    // Visibility and focus are separate bits of nFlags, so clearing visibility below leaves the
    // focus bit set.
    EXPECT_EQ(w.nFlags, GRAPH_FLAG_VISIBLE | GRAPH_FLAG_FOCUSED);
    graph_set_visible(&w, 0);
    EXPECT_EQ(w.nFlags, GRAPH_FLAG_FOCUSED);
    graph_set_image_slot(&w, 7);
    EXPECT_EQ(w.nSlot, 7);
    std::uint16_t px = 0;
    graph_set_buffer(&w, &px);
    EXPECT_EQ(w.pBuffer, nullptr) << "a buffer only for types 11 and 13";
    // Per the checks below, (1, 1) gives 3 and (1, 0) gives 2; switch_overlay(w, 1) turns 2 into 3
    // but leaves 0 unchanged.
    graph_set_overlay(&w, 1, 1);
    EXPECT_EQ(w.nOverlay, 3);
    graph_set_overlay(&w, 1, 0);
    EXPECT_EQ(w.nOverlay, 2);
    graph_switch_overlay(&w, 1);
    EXPECT_EQ(w.nOverlay, 3);
    graph_set_overlay(&w, 0, 1);
    EXPECT_EQ(w.nOverlay, 0);
    graph_switch_overlay(&w, 1);
    EXPECT_EQ(w.nOverlay, 0) << "a cleared overlay stays cleared";
    GraphWidget other = widget(GRAPH_W_PNG, 0, 0);
    // Only the dynamic-picture type takes a slot, so the PNG widget keeps the 0 that widget() gave
    // it.
    graph_set_image_slot(&other, 7);
    EXPECT_EQ(other.nSlot, 0);
    // Each setter is called with a null widget; the test passes only if every call returns without
    // crashing.
    graph_set_visible(nullptr, 1);
    graph_set_focus(nullptr, 1);
    graph_set_text(nullptr, "x");
    graph_set_buffer(nullptr, nullptr);
    graph_set_image_slot(nullptr, 1);
}
