// The start-up as a person sees it: the banner on the console and the transcript of the board
// steps on a fresh board root.
#include "doccam_process.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Sixty-nine asterisks frame the banner above and below; followed by "\r\n" it also marks the
// banner's closing line.
const std::string kStars(69, '*');

} // namespace

TEST(Startup, BannerAndFirstBoardSteps) {
    TestBoard board;
    // The USB power switch starts at "1", so a "0" read at the end can only come from doccam.
    board.write("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off", "1\n");
    DoccamProcess doccam(board.root());
    const std::string lastToolStep = "/opt/ipnc/bin/sys_pri.out --dmm-pri-set HDVICP0 1&";
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] { return board.transcript().find(lastToolStep) != std::string::npos; }, 20s))
        << board.transcript() << doccam.console();
    // The search starts at offset 75 so the opening star line (offsets 2 to 72 with its "\r\n") is
    // skipped and only the closing one counts.
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return doccam.console().find(kStars + "\r\n", 75) != std::string::npos; }, 5s));

    // The banner, byte for byte; the build's date and time in the compiler's form ("Jan  6 2015 18:35:56").
    const std::string console = doccam.console();
    const std::string head = "\r\n" + kStars + "\r\nProduct Name : [QUARNO_1080P]\r\n"
                             "firmware version : [00.07.0033]\r\nDate Time : [";
    ASSERT_EQ(console.substr(0, head.size()), head) << console;
    // The stamp is 20 characters long, as in "Jan  6 2015 18:35:56": 3 + 1 + 2 + 1 + 4 + 1 + 8.
    const std::string stamp = console.substr(head.size(), 20);
    const std::string shape = "Aaa 99 9999 99:99:99";
    ASSERT_EQ(stamp.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = stamp[i];
        // 'A' needs an upper-case letter, 'a' a lower-case one and '9' a digit. Index 4, the day's
        // tens digit, may also be a space, because single-digit days are space-padded ("Jan  6").
        const bool ok = shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
                      : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                      : shape[i] == '9' ? ((c >= '0' && c <= '9') || (i == 4 && c == ' '))
                                        : c == shape[i];
        EXPECT_TRUE(ok) << "date/time '" << stamp << "' at " << i;
    }
    // 5 is the "]\r\n" before the stars plus the "\r\n" after them: 3 + 69 + 2 = 74 characters.
    EXPECT_EQ(console.substr(head.size() + 20, kStars.size() + 5), "]\r\n" + kStars + "\r\n");

    const std::vector<std::string> expected = {
        "@mount -t proc -o noatime proc /proc",
        "@mount -t sysfs -o noatime sysfs /sys",
        "@mount -t tmpfs -o noatime none /tmp",
        "@mount -t tmpfs -o noatime none /var/run",
        "echo \"0\" > /proc/cpu/alignment",
        "@sethostname KT-R38",
        "/opt/ipnc/bin/remote_debug_client.out 0xbff00000 &",
        "insmod /opt/ipnc/kermod/syslink.ko TRACE=1 TRACEFAILURE=1 2> /dev/null",
        "/opt/ipnc/bin/fw_load.out startup VPSS-M3 /opt/ipnc/firmware/ipnc_rdk_fw_m3vpss.xem3 &",
        "/opt/ipnc/linux_prcm_ipcam.810x r",
        "/opt/ipnc/bin/sys_pri.out --L3-bw-reg-set HDVICP0 0 0 900 2500&",
        "/opt/ipnc/bin/sys_pri.out --dmm-pri-set ISS 0&",
        "/opt/ipnc/bin/sys_pri.out --dmm-pri-set HDVICP0 1&",
    };
    // Only the first thirteen transcript lines are compared, in order; any steps that follow them
    // are not checked.
    const auto actual = lines_of(board.transcript());
    ASSERT_GE(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "line " << i;

    // The emulated echo wrote the board file; the USB port was switched off.
    EXPECT_EQ(board.read("/proc/cpu/alignment"), "0\n");
    EXPECT_EQ(board.read("/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off").substr(0, 1), "0");
    EXPECT_EQ(board.read("/sys/devices/platform/leds-norvo/leds/usb_pwr/freq").substr(0, 1), "0");

    EXPECT_TRUE(doccam.running()) << "start-up goes on into the main loop";
}

// An empty root and "/" are each expected to make doccam exit with status 2; a crash or signal
// fails the check through WIFEXITED.
TEST(Startup, RefusesAMissingOrRootBoard) {
    for (const char* root : {"", "/"}) {
        const std::string cmd = "DOCCAM_ROOT='" + std::string(root) + "' " + test_bin_dir() + "/doccam >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());  // NOLINT: the test starts the binary, not the system
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << "root '" << root << "'";
    }
}
