// The keys: sampled sequences through the debounce to their actions, the value files read as
// the key thread reads them, the module's creation, the GUI relay, and the factory reset in a
// child process (it never returns) against the golden default settings image.
#include "key_detect_internal.h"

#include "gpio_internal.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "settings_fixture.h"
#include "test_board.h"
#include "wdt_msg.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A run of samples: 'W' the WPS key pressed, 'R' the reset key, 'B' both, '.' none.
using Samples = std::pair<char, int>;

// The actions of a sequence with the index of the sample that gave each.
std::vector<std::pair<int, KeyAction>> play(const std::vector<Samples>& runs) {
    // Clears the records first, so each sequence starts from idle whatever ran before. Then one
    // key_detect_step is made per sample, with i counting samples across all runs.
    key_detect_reset_records();
    std::vector<std::pair<int, KeyAction>> out;
    int i = 0;
    for (const auto& [c, n] : runs) {
        for (int k = 0; k < n; ++k, ++i) {
            const KeyAction a = key_detect_step(c == 'W' || c == 'B', c == 'R' || c == 'B');
            // Only real actions are kept, each with its sample index. For example, W×3 then .×3
            // acts at index 5, the third released sample.
            if (a != KEY_ACTION_NONE) out.emplace_back(i, a);
        }
    }
    return out;
}

std::string value_path(int nGpio) { return "/sys/class/gpio/gpio" + std::to_string(nGpio) + "/value"; }

}  // namespace

TEST(KeyDebounce, SampledSequencesToActions) {
    using A = std::vector<std::pair<int, KeyAction>>;
    struct Case {
        const char* szName;
        std::vector<Samples> runs;
        A want;
    };
    // As the cases show, a press needs three pressed samples in a row, and the action comes on the
    // third released sample. A press lasting more than 500 samples gives nothing. In "both keys,
    // then one", W×2, B×50, W×1 and .×3 freeze the WPS count at 2 through the B samples. Sample 52
    // is the third press, and sample 55 is the third release.
    const Case cases[] = {
        {"bounce: two pressed samples make no press", {{'W', 2}, {'.', 1}, {'W', 2}, {'.', 5}}, {}},
        {"WPS short press acts on the third released sample", {{'W', 50}, {'.', 5}}, {{52, KEY_ACTION_WPS_START}}},
        {"shortest press", {{'W', 3}, {'.', 3}}, {{5, KEY_ACTION_WPS_START}}},
        {"reset short press", {{'R', 50}, {'.', 5}}, {{52, KEY_ACTION_FACTORY_RESET}}},
        {"a bouncing release is one release", {{'W', 20}, {'.', 2}, {'W', 1}, {'.', 3}}, {{25, KEY_ACTION_WPS_START}}},
        {"held 500 samples is still short", {{'W', 500}, {'.', 3}}, {{502, KEY_ACTION_WPS_START}}},
        {"held 501 samples is long: nothing", {{'W', 501}, {'.', 3}}, {}},
        {"reset held 12 s: nothing", {{'R', 600}, {'.', 10}}, {}},
        {"both keys however long: nothing", {{'B', 2000}, {'.', 10}}, {}},
        {"both keys, then one: it goes on from its own count", {{'W', 2}, {'B', 50}, {'W', 1}, {'.', 3}},
         {{55, KEY_ACTION_WPS_START}}},
        {"both keys while pressed freeze the record", {{'W', 10}, {'B', 100}, {'.', 3}}, {{112, KEY_ACTION_WPS_START}}},
        // One key at a time: the WPS key is ignored while the reset key's record is active.
        {"WPS key while the reset key is tracked", {{'R', 10}, {'W', 5}, {'.', 3}},
         {{12, KEY_ACTION_FACTORY_RESET}}},
        {"then the WPS key counts once the reset record is idle", {{'R', 10}, {'W', 20}, {'.', 3}},
         {{12, KEY_ACTION_FACTORY_RESET}, {32, KEY_ACTION_WPS_START}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(play(c.runs), c.want);
    }
    // Leaves the records idle for the tests that follow.
    key_detect_reset_records();
}

TEST(KeyDebounce, RecordsGoIdlePressedReleasedIdle) {
    key_detect_reset_records();
    // Two pressed samples are still a bounce. The third moves record 0, the one driven by the
    // first argument, to PRESSED. Three released samples move it to RELEASED, and three more move
    // it back to IDLE.
    for (int i = 0; i < 2; ++i) key_detect_step(1, 0);
    EXPECT_EQ(key_detect_get_state(0), KEY_STATE_IDLE);
    key_detect_step(1, 0);
    EXPECT_EQ(key_detect_get_state(0), KEY_STATE_PRESSED);
    for (int i = 0; i < 3; ++i) key_detect_step(0, 0);
    EXPECT_EQ(key_detect_get_state(0), KEY_STATE_RELEASED);
    for (int i = 0; i < 3; ++i) key_detect_step(0, 0);
    EXPECT_EQ(key_detect_get_state(0), KEY_STATE_IDLE);
    key_detect_reset_records();
}

// Adds message queues and module contexts on top of SettingsTest, torn down in reverse order.
class Keys : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        msgq_create_all();
        sys_alloc_module_ctxs();
    }
    void TearDown() override {
        sys_free_module_ctxs();
        msgq_delete_all();
        SettingsTest::TearDown();
    }
    // Makes the live copy the boot snapshot, as a restart would.
    static void take_boot_snapshot() {
        settings_backup();
        settings_restore_backup();
    }
    std::string led(const char* szName, const char* szFile) const {
        return board.read(std::string("/sys/devices/platform/leds-norvo/leds/") + szName + "/" + szFile);
    }
};

TEST_F(Keys, ValueFilesReadAsTheKeysAre) {
    ASSERT_EQ(key_detect_init(), 0);
    struct Case {
        const char* szValue;
        int bPressed;
    };
    // A key reads pressed only when its value file begins with '0', so "01" is pressed, while "1",
    // "x" and an empty file are released.
    for (const Case& c : {Case{"0\n", 1}, Case{"1\n", 0}, Case{"x\n", 0}, Case{"", 0}, Case{"01", 1}}) {
        board.write(value_path(KEY_GPIO_WPS), c.szValue);
        EXPECT_EQ(key_detect_sample(KEY_GPIO_WPS), c.bPressed) << "'" << c.szValue << "'";
    }
    EXPECT_EQ(board.read("/sys/class/gpio/gpio28/direction"), "in");
    // The export file holds the last GPIO number written to it.
    EXPECT_EQ(board.read("/sys/class/gpio/export"), "28");
    EXPECT_EQ(key_detect_get_error(), 0);

    // A missing value file reads released and leaves its error; so do the other two steps.
    std::filesystem::remove(board.path(value_path(KEY_GPIO_RESET)));
    EXPECT_EQ(key_detect_sample(KEY_GPIO_RESET), 0);
    EXPECT_EQ(key_detect_get_error(), KEY_ERR_VALUE);
    std::filesystem::remove(board.path("/sys/class/gpio/gpio19/direction"));
    // A directory in place of the direction file, and later the export file, makes writing it
    // fail, which exercises each error code in turn.
    std::filesystem::create_directories(board.path("/sys/class/gpio/gpio19/direction"));
    EXPECT_EQ(key_detect_sample(KEY_GPIO_RESET), 0);
    EXPECT_EQ(key_detect_get_error(), KEY_ERR_DIRECTION);
    std::filesystem::remove(board.path("/sys/class/gpio/export"));
    std::filesystem::create_directories(board.path("/sys/class/gpio/export"));
    EXPECT_EQ(key_detect_sample(KEY_GPIO_WPS), 0);
    EXPECT_EQ(key_detect_get_error(), KEY_ERR_EXPORT);
}

TEST_F(Keys, CreationSetsTheWpsLedsAndQueuesTheWatchdogLineBlink) {
    for (int nWpsMode : {1, 0}) {
        SCOPED_TRACE(nWpsMode);
        settings_set_wps_mode(nWpsMode);
        take_boot_snapshot();
        led_init();
        ASSERT_EQ(key_detect_init(), 0);
        EXPECT_EQ(led("wps_b", "default_on_off"), nWpsMode != 0 ? "1" : "0");
        EXPECT_EQ(led("wps_r", "default_on_off"), "0");
        // The power-down line off, then the watchdog line blinking, applied by the watchdog's steps.
        EXPECT_EQ(gpio_get_pending(), 2);
        gpio_tick();
        EXPECT_EQ(gpio_get_row_mode(GPIO_ROW_PWR_DOWN), GPIO_MODE_OFF);
        EXPECT_EQ(board.read("/sys/class/gpio/gpio45/value"), std::string("0\0", 2));
        gpio_tick();
        EXPECT_EQ(gpio_get_row_mode(GPIO_ROW_WDT_KICK), GPIO_MODE_BLINK);
    }
}

TEST_F(Keys, GuiMessagesForCodesInRangeOnly) {
    MsgQ* q = msgq_lookup(MSGQ_GUI);
    // '/' and ';' lie outside '0'..':', so they come back unchanged and nothing is queued. A
    // return of 0 means the message was posted.
    EXPECT_EQ(key_detect_send_gui_msg('/'), '/');
    EXPECT_EQ(key_detect_send_gui_msg(';'), ';');
    // post_hex refuses '0' and 'G' but posts '1' and 'F' as the code minus 23; for example 'F'
    // (70) becomes 47.
    EXPECT_EQ(key_detect_post_hex('0'), '0');
    EXPECT_EQ(key_detect_post_hex('G'), 'G');
    EXPECT_EQ(msgq_count(q), 0);
    EXPECT_EQ(key_detect_send_gui_msg('0'), 0);
    EXPECT_EQ(key_detect_send_gui_msg(':'), 0);
    EXPECT_EQ(key_detect_post_hex('1'), 0);
    EXPECT_EQ(key_detect_post_hex('F'), 0);
    std::vector<int> codes;
    while (msgq_count(q) > 0) {
        void* p = nullptr;
        ASSERT_EQ(msgq_get(q, &p), 0);
        codes.push_back(static_cast<MsgqMsg*>(p)->nCode);
        EXPECT_EQ(static_cast<MsgqMsg*>(p)->nValue, 0);
        oballoc_free(p);
    }
    // Messages come out in the order posted, each with a value of 0.
    EXPECT_EQ(codes, (std::vector<int>{'0', ':', '1' - 23, 'F' - 23}));
}

TEST_F(Keys, FactoryResetRestoresTheDefaultImageAndAsksForARebootEveryTwoSeconds) {
    // A board whose settings were changed and saved.
    restart();
    settings_set_wps_mode(0);
    settings_set_staged_gps_time_sync(1);
    settings_commit_staged();
    ASSERT_EQ(settings_save(), 0);
    // The saved flash must differ from the golden image beforehand, or the final comparison would
    // prove nothing.
    ASSERT_NE(flash_bytes(), settings_golden_defaults());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Flushing before fork keeps buffered output from being copied into the child and written
    // twice.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    // The child sends stdout to the pipe and never returns from the reset, so it never runs the
    // rest of this body; the parent kills it.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        key_detect_init();
        key_detect_factory_reset();
    }
    ::close(fds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until two reboot stamps have arrived or 10 s pass. The 200 ms poll lets the deadline
    // be checked even when nothing arrives.
    while (count_in(out, "wdtSendRebootCommand [") < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // WNOHANG returns 0 while the child is still running, which shows the reset had not ended.
    const bool bStillWaiting = ::waitpid(pid, nullptr, WNOHANG) == 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);

    EXPECT_TRUE(bStillWaiting) << "the reset only ends with the board";
    EXPECT_EQ(count_in(out, "FactoryReset keyReboot\r\n"), 2u) << out;
    // Two requests, two seconds apart.
    const std::regex stamp(R"(wdtSendRebootCommand \[(\d+)\.(\d{6})\]\n\r)");
    std::vector<double> times;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), stamp); it != std::sregex_iterator(); ++it) {
        times.push_back(std::stod((*it)[1]) + std::stod((*it)[2]) / 1e6);
    }
    ASSERT_EQ(times.size(), 2u) << out;
    EXPECT_NEAR(times[1] - times[0], 2.0, 0.5);
    // The child's writes land in the board's flash, which the parent reads after killing the
    // child.
    EXPECT_EQ(flash_bytes(), settings_golden_defaults());
}
