// The on-screen display as a person looks at it on the simulated board: a request file per
// screen, the screen written as <root>/tmp/osd.png, the same picture as the screens' own test
// fixtures (tests/gui/fixtures), and a status saying what was drawn; the running system itself
// still draws nothing.
#include "doccam_process.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A PNG file's pixels as 8-bit RGB; empty when it cannot be read.
std::vector<std::uint8_t> rgb_of(const std::string& szFile, int& w, int& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<std::uint8_t> px;
    if (png_image_begin_read_from_file(&img, szFile.c_str()) == 0) return px;
    img.format = PNG_FORMAT_RGB;
    px.resize(PNG_IMAGE_SIZE(img));
    if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) == 0) px.clear();
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    return px;
}

}  // namespace

TEST(Osd, EachScreenIsWrittenOnRequestAsItsFixtureShowsIt) {
    TestBoard board;
    DoccamProcess doccam(board.root());
    // Up: the chain is built and the run state live (the last SoC register write).
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] { return board.transcript().find("48100118 5") != std::string::npos; }, 40s))
        << doccam.console();

    struct Case {
        const char* szRequest;
        const char* szFixture;
        const char* szScreen;
    };
    const Case cases[] = {
        {"osd", "screen_live", "screen: live view\n"},
        {"osd-list", "screen_list_empty", "screen: recording list\n"},
        {"osd-playback", "screen_playback", "screen: playback\n"},
        {"osd-live", "screen_live", "screen: live view\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(board.path("/tmp/osd.status"));
        board.write(std::string("/tmp/") + c.szRequest + ".req", "");
        ASSERT_TRUE(DoccamProcess::wait_for(
            [&] { return board.read("/tmp/osd.status").find("text font:") != std::string::npos; }, 5s))
            << c.szRequest << doccam.console();
        const std::string status = board.read("/tmp/osd.status");
        EXPECT_TRUE(status.starts_with(c.szScreen)) << status;
        EXPECT_NE(status.find("png: /tmp/osd.png\n"), std::string::npos) << status;
        EXPECT_NE(status.find("current window: none\n"), std::string::npos) << "nothing in the system draws a window";
        EXPECT_NE(status.find("the system draws no screen itself"), std::string::npos) << status;
        EXPECT_NE(status.find("text font: none"), std::string::npos) << status;
        int w = 0, h = 0, fw = 0, fh = 0;
        const auto shot = rgb_of(board.path("/tmp/osd.png"), w, h);
        const auto want = rgb_of(test_source_dir() + "/tests/gui/fixtures/" + c.szFixture + ".png", fw, fh);
        ASSERT_FALSE(shot.empty()) << c.szRequest;
        ASSERT_FALSE(want.empty()) << c.szFixture;
        EXPECT_EQ(w, 720);
        EXPECT_EQ(h, 480);
        EXPECT_TRUE(shot == want) << c.szRequest << " differs from " << c.szFixture;
    }
    // Every image the display asks for is on the board.
    EXPECT_EQ(doccam.console().find("dvr_get_gui_png fail"), std::string::npos) << doccam.console();
    EXPECT_EQ(doccam.console().find("dvr_get_gui_bg_png fail"), std::string::npos) << doccam.console();
    EXPECT_TRUE(doccam.running());
}
