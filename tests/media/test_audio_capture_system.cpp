// The running system's USB hot-plug hand-off: doccam on a simulated board, the simulated camera
// and microphone on the USB port. Unplugging (the port power file going to 0) takes both device
// threads through the hand-off with the main loop, and both come back.
#include "doccam_process.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr const char* kPower = "/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off";

std::size_t count_in(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

} // namespace

TEST(AudioCaptureSystem, UnplugTakesBothSidesThroughTheHandOffAndTheyComeBack) {
    TestBoard board;
    DoccamProcess doccam(board.root());
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(doccam.console(), "v4l to open") >= 1; }, 90s))
        << doccam.console();
    std::this_thread::sleep_for(1s);  // the microphone opens behind the camera

    board.write(kPower, "0\n");
    const bool bBack = DoccamProcess::wait_for(
        [&] {
            const std::string c = doccam.console();
            return count_in(c, "v4l to open") >= 2 && count_in(c, "Re-Open due to VOpen [1/0]\n\r") == 1;
        },
        60s);
    const std::string c = doccam.console();
    ASSERT_TRUE(bBack) << c;
    const auto at = [&c](const char* sz) { return c.find(sz); };
    EXPECT_EQ(1u, count_in(c, "\r\nUSB AUDIO Disconnect\r\n"));
    EXPECT_EQ(1u, count_in(c, "\r\nUSB VIDEO Disconnect\r\n"));
    EXPECT_EQ(1u, count_in(c, "USB REMOVED Start\r\n"));
    EXPECT_EQ(1u, count_in(c, "USB_WAIT end[0]\r\n"));
    EXPECT_EQ(1u, count_in(c, "USB_WAIT end[1]\r\n"));
    EXPECT_EQ(2u, count_in(c, "USB INSERTED Start\r\n"));
    EXPECT_LT(at("USB AUDIO Disconnect"), at("USB REMOVED Start"));
    EXPECT_LT(at("USB VIDEO Disconnect"), at("USB REMOVED Start"));
    EXPECT_LT(at("USB REMOVED Start"), c.rfind("USB INSERTED Start"));
    EXPECT_EQ('1', board.read(kPower)[0]) << "the main loop powered the port again";
    EXPECT_TRUE(doccam.running());
}
