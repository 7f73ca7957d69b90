// The graph context: image slots, backgrounds, colour conversion, rectangles, the window stack
// and window drawing, and the frame written as PNG.
#include "gui_test_util.h"

#include <climits>
#include <cstring>

using namespace guitest;

namespace {

// Fixture that gives each test a fresh graph context; it is created after the base setup and
// destroyed before the base teardown, so the context never outlives whatever GuiTest prepares.
class Graph : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Every test in this fixture starts with zero slots and an empty window stack, which the
        // slot-count and window-count checks below rely on.
        ctx = graph_create_context();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        graph_destroy_context(ctx);
        GuiTest::TearDown();
    }
    GraphContext* ctx = nullptr;
};

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kBlue = 0x0000FF;

// Encodes a w x h PNG in memory whose every pixel is the same 0xRRGGBB colour.
std::vector<std::uint8_t> solid(int w, int h, std::uint32_t rgb) {
    return png_of_rgb(w, h, [rgb](int, int) { return rgb; });
}

// One row of the conversion table: a colour format, a 0xRRGGBB input, the pixel's parity (0 even,
// 1 odd) and the expected result, where -1 means the format is refused.
struct Pixel {
    int nType;
    std::uint32_t nRgb;
    int bOdd;
    int nWant;
};

}  // namespace

TEST(GraphColour, ConversionTable) {
    // RGB565 keeps the top 5, 6 and 5 bits of red, green and blue, so 0xFF0000 gives 0xF800 and
    // 0x070307 gives 0 (7 >> 3, 3 >> 2 and 7 >> 3 are all 0). In YUV422 the high byte is Y and the
    // low byte is U on even pixels and V on odd ones.
    const Pixel cases[] = {
        {GRAPH_COLOR_RGB565, 0xFF0000, 0, 0xF800}, {GRAPH_COLOR_RGB565, 0x00FF00, 0, 0x07E0},
        {GRAPH_COLOR_RGB565, 0x0000FF, 1, 0x001F}, {GRAPH_COLOR_RGB565, 0xFFFFFF, 0, 0xFFFF},
        {GRAPH_COLOR_RGB565, 0x070307, 0, 0x0000},  // below one step of each channel
        {GRAPH_COLOR_YUV422, 0xFFFFFF, 0, 235 << 8 | 128}, {GRAPH_COLOR_YUV422, 0xFFFFFF, 1, 235 << 8 | 128},
        {GRAPH_COLOR_YUV422, 0x000000, 0, 16 << 8 | 128}, {GRAPH_COLOR_YUV422, 0x000000, 1, 16 << 8 | 128},
        // Red: Y 82, U 90 (even pixel), V 240 (odd pixel).
        {GRAPH_COLOR_YUV422, 0xFF0000, 0, 82 << 8 | 90}, {GRAPH_COLOR_YUV422, 0xFF0000, 1, 82 << 8 | 240},
        {GRAPH_COLOR_2BIT, 0x0000FF, 0, 3}, {GRAPH_COLOR_2BIT, 0xFFFF7F, 0, 1}, {GRAPH_COLOR_2BIT, 0x00003F, 0, 0},
        {3, 0xFFFFFF, 0, -1}, {-1, 0, 0, -1},
    };
    // The streamed message names the failing row, since one EXPECT covers the whole table.
    for (const auto& c : cases) {
        EXPECT_EQ(graph_rgb_to_pixel(c.nType, c.nRgb, c.bOdd), c.nWant)
            << "type " << c.nType << " rgb " << std::hex << c.nRgb << " odd " << c.bOdd;
    }
}

// A 2 x 1 picture, red then blue, becomes one slot of RGB565 pixels in row order.
TEST_F(Graph, SlotHoldsTheImageAsRgb565) {
    put("/pngs/rb.png", png_of_rgb(2, 1, [](int x, int) { return x == 0 ? kRed : kBlue; }));
    const int nSlot = graph_add_image_slot(ctx, "/pngs/rb.png");
    ASSERT_EQ(nSlot, 0);
    EXPECT_EQ(graph_get_slot_width(ctx, nSlot), 2);
    EXPECT_EQ(graph_get_slot_height(ctx, nSlot), 1);
    // The size is in bytes: 2 pixels at 2 bytes each gives 4.
    EXPECT_EQ(graph_get_slot_size(ctx, nSlot), 4);
    EXPECT_EQ(graph_get_slot_pixels(ctx, nSlot)[0], 0xF800);
    EXPECT_EQ(graph_get_slot_pixels(ctx, nSlot)[1], 0x001F);
    // Beyond the count, and without a context: nothing.
    for (int nBad : {1, -1, 512, 100000}) {
        EXPECT_EQ(graph_get_slot_pixels(ctx, nBad), nullptr) << nBad;
        EXPECT_EQ(graph_get_slot_width(ctx, nBad), 0) << nBad;
        EXPECT_EQ(graph_get_slot_height(ctx, nBad), 0) << nBad;
    }
    EXPECT_EQ(graph_get_slot_pixels(nullptr, 0), nullptr);
}

TEST_F(Graph, FiveHundredThirteenthSlotIsRefused) {
    put("/pngs/dot.png", solid(1, 1, kRed));
    // Slots are numbered in load order, and the same file may fill every slot.
    for (int i = 0; i < GRAPH_MAX_SLOTS; ++i) ASSERT_EQ(graph_add_image_slot(ctx, "/pngs/dot.png"), i);
    // The refused load leaves the count at the maximum, so nothing is overwritten.
    EXPECT_EQ(graph_add_image_slot(ctx, "/pngs/dot.png"), -1);
    EXPECT_EQ(ctx->nSlots, GRAPH_MAX_SLOTS);
}

TEST_F(Graph, SlotRefusals) {
    // Stdout is captured so the missing-file message can be matched exactly.
    testing::internal::CaptureStdout();
    EXPECT_EQ(graph_add_image_slot(ctx, nullptr), -1);
    EXPECT_EQ(graph_add_image_slot(nullptr, "/pngs/x.png"), -1);
    EXPECT_EQ(graph_add_image_slot(ctx, "/pngs/missing.png"), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to open image file [/pngs/missing.png]\n"), std::string::npos) << out;
    // None of the three refusals takes a slot.
    EXPECT_EQ(ctx->nSlots, 0);
}

// A slot's pixels can be replaced only by a picture with the same width and height; a failed
// reload keeps the old pixels.
TEST_F(Graph, ReloadOnlyWithTheSameSize) {
    put("/pngs/a.png", solid(3, 2, kRed));
    put("/pngs/b.png", solid(3, 2, kBlue));
    put("/pngs/wide.png", solid(4, 2, kBlue));
    const int nSlot = graph_add_image_slot(ctx, "/pngs/a.png");
    ASSERT_EQ(nSlot, 0);
    EXPECT_EQ(graph_reload_image_slot(ctx, nSlot, "/pngs/wide.png"), -1);
    // Index 5 is the last pixel of the 3 x 2 picture, and it is still red from a.png.
    EXPECT_EQ(graph_get_slot_pixels(ctx, nSlot)[5], 0xF800) << "another size changes nothing";
    EXPECT_EQ(graph_reload_image_slot(ctx, nSlot, "/pngs/missing.png"), -1);
    EXPECT_EQ(graph_reload_image_slot(ctx, 1, "/pngs/b.png"), -1) << "a slot beyond the count";
    EXPECT_EQ(graph_reload_image_slot(ctx, nSlot, "/pngs/b.png"), 0);
    // All six pixels of the 3 x 2 slot are now blue.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(graph_get_slot_pixels(ctx, nSlot)[i], 0x001F) << i;
}

TEST_F(Graph, BackgroundIsAFullScreenCopy) {
    // A smaller picture sits at the top left of a cleared screen, whatever the scratch held.
    std::memset(hbuf_get_data(ctx->pScratch), 0x5A, GRAPH_SCRATCH_SIZE);
    // The checkerboard makes neighbours differ, so bg[1] (x 1) and bg[GRAPH_WIDTH] (the next row)
    // both land on blue.
    put("/pngs/bg.png", png_of_rgb(4, 3, [](int x, int y) { return (x + y) % 2 == 0 ? kRed : kBlue; }));
    // The returned buffer is a full GRAPH_WIDTH x GRAPH_HEIGHT screen that the caller frees with
    // oballoc_free.
    std::uint16_t* bg = graph_load_background(ctx, "/pngs/bg.png");
    ASSERT_NE(bg, nullptr);
    EXPECT_EQ(bg[0], 0xF800);
    EXPECT_EQ(bg[1], 0x001F);
    EXPECT_EQ(bg[GRAPH_WIDTH], 0x001F);
    EXPECT_EQ(bg[4], 0) << "right of the picture";
    EXPECT_EQ(bg[3 * GRAPH_WIDTH], 0) << "below the picture";
    // Reloading takes only full-screen pictures.
    EXPECT_EQ(graph_reload_background(ctx, bg, "/pngs/bg.png"), -1);
    // The refused 4 x 3 reload left the buffer as it was.
    EXPECT_EQ(bg[0], 0xF800);
    put("/pngs/full.png", solid(GRAPH_WIDTH, GRAPH_HEIGHT, kBlue));
    EXPECT_EQ(graph_reload_background(ctx, bg, "/pngs/full.png"), 0);
    EXPECT_EQ(bg[0], 0x001F);
    EXPECT_EQ(bg[GRAPH_WIDTH * GRAPH_HEIGHT - 1], 0x001F);
    oballoc_free(bg);
    // A missing file gives null and allocates nothing to free.
    EXPECT_EQ(graph_load_background(ctx, "/pngs/missing.png"), nullptr);
}

TEST_F(Graph, BlitIsClippedToTheTarget) {
    // A 10 x 10 picture at every edge and beyond it: only pixels inside the frame change, and
    // the sanitizer sees no write outside the buffer.
    const std::vector<std::uint8_t> bytes = solid(10, 10, kRed);
    GraphPng* png = graph_load_png_from_memory(bytes);
    ASSERT_NE(png, nullptr);
    Frame f;
    struct At {
        int x, y, nInside;
    };
    // Each case gives the picture's top-left corner and how many of its 100 pixels fall on the 720
    // x 480 frame. At -5,-5 a 5 x 5 corner shows (25); at -5,200 five columns of ten rows show
    // (50); at 355,-9 ten columns of one row show (10).
    for (const At at : {At{-5, -5, 25}, At{715, 475, 25}, At{-20, 0, 0}, At{720, 0, 0}, At{0, 480, 0}, At{100, 100, 100},
                        At{-5, 200, 50}, At{355, -9, 10}}) {
        f.clear();
        graph_blit_png(png, at.x, at.y, f.hbuf(), GRAPH_STRIDE);
        int n = 0;
        // The frame is cleared to 0 before each blit, so counting red pixels counts exactly what
        // the blit wrote.
        for (int i = 0; i < GRAPH_WIDTH * GRAPH_HEIGHT; ++i) n += f.px()[i] == 0xF800 ? 1 : 0;
        EXPECT_EQ(n, at.nInside) << at.x << "," << at.y;
    }
    // A null image, a null target and a zero stride each return without drawing; the test only
    // requires that these calls do not crash.
    graph_blit_png(nullptr, 0, 0, f.hbuf(), GRAPH_STRIDE);
    graph_blit_png(png, 0, 0, nullptr, GRAPH_STRIDE);
    graph_blit_png(png, 0, 0, f.hbuf(), 0);
    graph_free_png(png);
}

TEST_F(Graph, Rectangles) {
    Frame f;
    // Fills x 2..4 and y 1..2, alternating the two colours by column from the rectangle's left
    // edge: x 2 and 4 get 0x1111 and x 3 gets 0x2222, the same on every row.
    graph_fill_rect(f.hbuf(), 2, 1, 3, 2, 0x1111, 0x2222, GRAPH_STRIDE);
    EXPECT_EQ(f.at(1, 1), 0);
    EXPECT_EQ(f.at(2, 1), 0x1111);
    EXPECT_EQ(f.at(3, 1), 0x2222);
    EXPECT_EQ(f.at(4, 2), 0x1111);
    EXPECT_EQ(f.at(5, 2), 0);
    EXPECT_EQ(f.at(2, 3), 0);
    // Clearing a one-pixel-wide column sets it to 0 and leaves its neighbours alone.
    graph_clear_rect(f.hbuf(), 3, 1, 1, 2, GRAPH_STRIDE);
    EXPECT_EQ(f.at(3, 1), 0);
    EXPECT_EQ(f.at(2, 1), 0x1111);
    // Clipped at every edge.
    graph_fill_rect(f.hbuf(), 718, 478, 10, 10, 0x3333, 0x3333, GRAPH_STRIDE);
    EXPECT_EQ(f.at(719, 479), 0x3333);
    // Column 0 is 4 columns from the left edge at -4 (even, first colour), and column 1 is 5
    // columns away (odd, second colour).
    graph_fill_rect(f.hbuf(), -4, -4, 6, 6, 0x4444, 0x5555, GRAPH_STRIDE);
    EXPECT_EQ(f.at(0, 0), 0x4444) << "the alternation counts from the rectangle's own edge";
    EXPECT_EQ(f.at(1, 1), 0x5555);
    graph_clear_rect(f.hbuf(), 700, 470, 100, 100, GRAPH_STRIDE);
    EXPECT_EQ(f.at(719, 479), 0);
}

// Rectangles and copies anywhere an int reaches: what lies on the frame is drawn, nothing else,
// and no sum of a coordinate and a size overflows (the sanitizer build stops on one).
TEST_F(Graph, ClippingNearTheIntLimits) {
    Frame f;
    // Counts the frame pixels equal to v.
    auto count = [&](std::uint16_t v) {
        int n = 0;
        for (int i = 0; i < GRAPH_WIDTH * GRAPH_HEIGHT; ++i) n += f.px()[i] == v ? 1 : 0;
        return n;
    };
    struct Rect {
        int x, y, w, h;
        int nInside;
    };
    // With INT_MAX + INT_MIN equal to -1, a rectangle at INT_MIN + 10 that is INT_MAX wide ends
    // before x 9, so it covers columns 0..8 (9 x 5). A rectangle at 100,100 with maximal size
    // covers 620 x 380, and 0,470 with width 3 covers the last 10 rows (3 x 10).
    const Rect rects[] = {
        {INT_MAX, 0, 10, 10, 0},
        {INT_MAX - 5, INT_MAX - 5, INT_MAX, INT_MAX, 0},
        {100, 100, INT_MAX, INT_MAX, 620 * 380},
        {0, 470, 3, INT_MAX, 3 * 10},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0},
        {INT_MIN + 10, 0, INT_MAX, 5, 9 * 5},
        {-5, -5, 10, 10, 25},
        {0, 0, INT_MIN, 5, 0},
        {5, 5, 5, INT_MIN, 0},
    };
    for (const Rect& r : rects) {
        // Fill and clear share the table: fill starts from a frame of zeros and counts both
        // colours, while clear starts from 0x7777 and counts the zeros it leaves.
        f.clear();
        graph_fill_rect(f.hbuf(), r.x, r.y, r.w, r.h, 0x1111, 0x2222, GRAPH_STRIDE);
        EXPECT_EQ(count(0x1111) + count(0x2222), r.nInside) << "fill " << r.x << "," << r.y << " " << r.w << "x" << r.h;
        f.clear(0x7777);
        graph_clear_rect(f.hbuf(), r.x, r.y, r.w, r.h, GRAPH_STRIDE);
        EXPECT_EQ(count(0), r.nInside) << "clear " << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    // The alternation still counts from the rectangle's own left edge, far off the frame.
    f.clear();
    // Column 0 is INT_MAX - 9 = 2147483638 columns from the left edge, which is even, so it gets
    // the first colour. Shifting the edge right by one makes the distance odd.
    graph_fill_rect(f.hbuf(), INT_MIN + 10, 0, INT_MAX, 1, 0x1111, 0x2222, GRAPH_STRIDE);
    EXPECT_EQ(f.at(0, 0), 0x1111);
    EXPECT_EQ(f.at(1, 0), 0x2222);
    graph_fill_rect(f.hbuf(), INT_MIN + 11, 1, INT_MAX, 1, 0x1111, 0x2222, GRAPH_STRIDE);
    EXPECT_EQ(f.at(0, 1), 0x2222);

    // A 10 x 10 picture, as an image and as a block of pixels.
    const std::vector<std::uint8_t> bytes = solid(10, 10, kRed);
    GraphPng* png = graph_load_png_from_memory(bytes);
    ASSERT_NE(png, nullptr);
    // The same 10 x 10 red square as raw RGB565 pixels, for the surface copy.
    const std::vector<std::uint16_t> block(100, 0xF800);
    GraphSurface s{};
    // The surface wraps the frame buffer and its stride, and the copy writes through it.
    ASSERT_TRUE(graph_surface(f.hbuf(), GRAPH_STRIDE, s));
    struct At {
        int x, y, nInside;
    };
    // Positions near both int limits must draw nothing. The last two cases repeat the corner
    // results of the earlier blit test, so both paths clip alike.
    for (const At at : {At{INT_MAX, INT_MAX, 0}, At{INT_MAX - 3, 5, 0}, At{5, INT_MAX - 9, 0}, At{INT_MIN, INT_MIN, 0},
                        At{INT_MIN, 5, 0}, At{5, INT_MIN, 0}, At{-5, -5, 25}, At{715, 475, 25}}) {
        f.clear();
        graph_blit_png(png, at.x, at.y, f.hbuf(), GRAPH_STRIDE);
        EXPECT_EQ(count(0xF800), at.nInside) << "blit " << at.x << "," << at.y;
        f.clear();
        graph_surface_copy(s, at.x, at.y, block.data(), 10, 10, 10);
        EXPECT_EQ(count(0xF800), at.nInside) << "copy " << at.x << "," << at.y;
    }
    graph_free_png(png);
}

namespace {

// Counts init calls and records the index passed to the latest one, so a test can see whether and
// where a pushed window was set up.
int g_nInits = 0;
int g_nInitIndex = -1;
int count_init(GraphContext*, GraphWindow*, int nIndex) {
    ++g_nInits;
    g_nInitIndex = nIndex;
    return 0;
}

}  // namespace

TEST_F(Graph, SeventeenthWindowIsRefused) {
    // One more window than the stack holds, so the last push must fail.
    std::array<GraphWindow, GRAPH_MAX_WINDOWS + 1> wins{};
    g_nInits = 0;
    for (int i = 0; i < GRAPH_MAX_WINDOWS; ++i) {
        // Each push calls the window's init with the index the push returns.
        wins[static_cast<std::size_t>(i)].pfnInit = count_init;
        EXPECT_EQ(graph_push_window(ctx, &wins[static_cast<std::size_t>(i)]), i);
        EXPECT_EQ(g_nInitIndex, i) << "the init function learns its stack index";
    }
    wins[GRAPH_MAX_WINDOWS].pfnInit = count_init;
    testing::internal::CaptureStdout();
    EXPECT_EQ(graph_push_window(ctx, &wins[GRAPH_MAX_WINDOWS]), -1);
    // The refusal prints to stdout; the output is captured only to keep the test log quiet.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_nInits, GRAPH_MAX_WINDOWS) << "a refused window is not initialised";
    // The window count is read without a context.
    EXPECT_EQ(graph_get_window_count(), GRAPH_MAX_WINDOWS);
    EXPECT_EQ(graph_push_window(ctx, nullptr), -1);
    // A new context starts with an empty stack.
    GraphContext* other = graph_create_context();
    EXPECT_EQ(graph_get_window_count(), 0);
    graph_destroy_context(other);
}

TEST_F(Graph, DrawNeedsDisplayAFrame) {
    std::array<GraphWidget, 1> widgets{};
    widgets[0].nType = GRAPH_W_LEVEL_BAR;
    widgets[0].nFlags = GRAPH_FLAG_VISIBLE;
    // No frames have been assigned to display A, so the draw has nowhere to write.
    GraphWindow win{0, widgets.data(), 1, nullptr, nullptr, nullptr};
    EXPECT_EQ(graph_draw_window(ctx, &win), -1) << "nothing provides display A's frames";
    // The window becomes current before the draw finds no frame, so a failed draw still changes
    // the current window.
    EXPECT_EQ(graph_get_current_window(ctx), &win) << "the draw still makes the window current";
    EXPECT_EQ(graph_draw_window(nullptr, &win), -1);
    EXPECT_EQ(graph_draw_window(ctx, nullptr), -1);
    // Saving also needs display A's frame and fails the same way.
    EXPECT_EQ(graph_save_display_png(ctx, "/tmp/osd.png"), -1);
}

TEST_F(Graph, DrawClearsUnlessAFullScreenWidgetIsVisible) {
    Frame a;
    Frame b;
    // Gives display A two frames, so the draws below alternate between a and b.
    ctx->pDisplayA->pFrames = {a.hbuf(), b.hbuf()};
    std::array<GraphWidget, 2> widgets{};
    // While this widget is visible, the draw does not clear the frame first.
    widgets[0].nType = GRAPH_W_BUFFER;  // visible without a buffer: draws nothing, clears nothing
    widgets[0].nFlags = GRAPH_FLAG_VISIBLE;
    widgets[1].nType = GRAPH_W_NULL;
    // The draw stores a pointer to the widget carrying the focused flag in the window's pFocused.
    widgets[1].nFlags = GRAPH_FLAG_VISIBLE | GRAPH_FLAG_FOCUSED;
    GraphWindow win{1, widgets.data(), 2, nullptr, nullptr, nullptr};
    a.clear(0x1234);
    ASSERT_EQ(graph_draw_window(ctx, &win), 0);
    EXPECT_EQ(a.at(0, 0), 0x1234) << "a visible type-13 widget keeps the frame";
    EXPECT_EQ(win.pFocused, &widgets[1]);
    // After one draw both the write index and the show index have moved to 1.
    EXPECT_EQ(ctx->pDisplayA->nWriteIdx, 1);
    EXPECT_EQ(ctx->pDisplayA->nShowIdx, 1);
    // Hidden, the frame (now the second) is cleared first.
    widgets[0].nFlags = 0;
    b.clear(0x1234);
    // The second draw writes into b and wraps the write index back to 0.
    ASSERT_EQ(graph_draw_window(ctx, &win), 0);
    EXPECT_EQ(b.at(719, 479), 0);
    EXPECT_EQ(ctx->pDisplayA->nWriteIdx, 0);
    widgets[1].nFlags = GRAPH_FLAG_VISIBLE;
    ASSERT_EQ(graph_draw_window(ctx, &win), 0);
    // With no widget flagged as focused, pFocused is reset to null instead of keeping the earlier
    // widget.
    EXPECT_EQ(win.pFocused, nullptr) << "the focus is what the last draw found";
}

TEST_F(Graph, DisplayFrameIsWrittenAsPng) {
    Frame a;
    Frame b;
    ctx->pDisplayA->pFrames = {a.hbuf(), b.hbuf()};
    std::array<GraphWidget, 1> widgets{};
    widgets[0].nType = GRAPH_W_LEVEL_BAR;
    widgets[0].nFlags = GRAPH_FLAG_VISIBLE;
    widgets[0].nX = 700;
    widgets[0].nY = 10;
    // The level bar's value is given as a single byte of text.
    widgets[0].szText = "\x32";  // 50 %
    GraphWindow win{0, widgets.data(), 1, nullptr, nullptr, nullptr};
    ASSERT_EQ(graph_draw_window(ctx, &win), 0);
    ASSERT_EQ(plat_make_dirs("/tmp"), true);
    // The saved image is the frame this single draw wrote, frame a.
    ASSERT_EQ(graph_save_display_png(ctx, "/tmp/osd.png"), 0);
    const std::vector<std::uint8_t> bytes = read_bytes(host("/tmp/osd.png"));
    // Checks the PNG signature before decoding.
    ASSERT_EQ(bytes.size() > 8 && std::memcmp(bytes.data(), "\x89PNG", 4) == 0, true);
    GraphPng* png = graph_load_png_from_memory(bytes);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->nWidth, GRAPH_WIDTH);
    EXPECT_EQ(png->nHeight, GRAPH_HEIGHT);
    // Lossless for RGB565: every pixel converts back to the frame's value.
    Frame back;
    graph_blit_png(png, 0, 0, back.hbuf(), GRAPH_STRIDE);
    // Decoding the PNG and converting it back gives frame a byte for byte.
    EXPECT_EQ(std::memcmp(back.px(), a.px(), GRAPH_FRAME_SIZE), 0);
    EXPECT_EQ(back.at(700, 10), 0xFFFF);
    EXPECT_EQ(back.at(731 - 32, 10 + 319), 0);
    EXPECT_EQ(back.at(719, 10 + 319), 0x001F);
    graph_free_png(png);
    // A successful save leaves no .part file behind.
    EXPECT_FALSE(fs::exists(host("/tmp/osd.png.part")));
}

TEST_F(Graph, RegisterWritesGoToTheBoardFiles) {
    ASSERT_TRUE(plat_make_dirs("/sys/class/davinci_display/ch0"));
    // Blending on and off write different values to the same register in the board's venc_reg
    // file.
    ASSERT_EQ(graph_set_osd_blend(1), 0);
    std::string text;
    ASSERT_TRUE(plat_read_file("/sys/class/davinci_display/ch0/venc_reg", text));
    // Each write replaces the whole file with the register and the value in hex, followed by a
    // space.
    EXPECT_EQ(text, "0x140 0x00000011 ");
    ASSERT_EQ(graph_set_osd_blend(0), 0);
    ASSERT_TRUE(plat_read_file("/sys/class/davinci_display/ch0/venc_reg", text));
    EXPECT_EQ(text, "0x140 0x00000001 ");
    // The format pads the register to two hex digits and the value to eight, lower case: 5 and
    // 0xABCDEF give "0x05 0x00abcdef ".
    ASSERT_EQ(graph_write_reg("/sys/class/davinci_display/ch0/venc_reg", 5, 0xABCDEF), 0);
    ASSERT_TRUE(plat_read_file("/sys/class/davinci_display/ch0/venc_reg", text));
    EXPECT_EQ(text, "0x05 0x00abcdef ");
}

// The frame buffer query: the screen's size in bytes, or -1 when the device refuses a request.
TEST_F(Graph, FrameBufferQueryGivesTheScreenSize) {
    ASSERT_TRUE(plat_make_dirs("/dev"));
    // Without a file behind /dev/fb0 the query reports the 720 x 480 plane at 2 bytes per pixel.
    EXPECT_EQ(graph_query_fb("/dev/fb0"), 720L * 480 * 2) << "the simulated OSD plane";
    ASSERT_TRUE(plat_write_file("/dev/fb1", "1280 720 32\n"));
    // A file holding width, height and bits per pixel gives width x height x bits / 8: 1280 x 720
    // x 32 / 8.
    EXPECT_EQ(graph_query_fb("/dev/fb1"), 1280L * 720 * 4);
    ASSERT_TRUE(plat_write_file("/dev/fb2", "broken"));
    // Unparsable content, a device that gives no geometry, and a null path all give -1.
    EXPECT_EQ(graph_query_fb("/dev/fb2"), -1);
    EXPECT_EQ(graph_query_fb("/dev/null"), -1);
    EXPECT_EQ(graph_query_fb(nullptr), -1);
}

TEST_F(Graph, CopyToDisplaysWritesBothAndAdvancesA) {
    Frame a0, a1, b0, b1;
    ctx->pDisplayA->pFrames = {a0.hbuf(), a1.hbuf()};
    ctx->pDisplayB->pFrames = {b0.hbuf(), b1.hbuf()};
    const std::array<std::uint16_t, 4> px = {1, 2, 3, 4};
    // The 2 x 2 block at 718,479 keeps only its top row (values 1 and 2); its second row would be
    // at y 480.
    graph_copy_to_displays(ctx, px.data(), 718, 479, 2, 2);  // the lower row falls off the frame
    EXPECT_EQ(a0.at(718, 479), 1);
    EXPECT_EQ(a0.at(719, 479), 2);
    // Display B gets the same pixels in its frame 0.
    EXPECT_EQ(b0.at(719, 479), 2);
    EXPECT_EQ(ctx->pDisplayA->nWriteIdx, 1);
    // Only display A's write index advances after the copy; B stays on frame 0.
    EXPECT_EQ(ctx->pDisplayB->nWriteIdx, 0);
}
