// The power-off sequence as the board sees it: run in a child process (it never returns), with
// a mounted card; its console and the transcript show the prompt, the log stop, the syncs, the
// cache drops, the unmount and the power-down request in their order.
#include "ctrl_fixture.h"

#include "audio_playback.h"
#include "debuglog.h"
#include "wdt_msg.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class PowerOff : public CtrlFixture {};

// The child: the controller's power key, then its periodic step on a thread of its own; the
// main thread plays the watchdog (flushes the debug log, reads the watchdog queue) and reports
// the voice prompt and the power-down request on the console.
[[noreturn]] void child_main() {
    debuglog_init();
    ctrl_state().bMounted = 1;
    control_set_list_ready(1);
    // The card is present: the card poll of the first step must not unmount it when a second
    // has passed since the start; the unmount looked for is the power-off sequence's.
    control_set_card_state(CTRL_CARD_MAY_MOUNT);
    control_power_key();
    std::thread([] { control_periodic(); }).detach();
    MsgQ* wdt = msgq_lookup(MSGQ_WDT);
    bool bPrompt = false;
    for (int i = 0; i < 400; ++i) {
        debuglog_flush_one();
        int nCode = 0;
        if (!bPrompt && voice_prompt_next(&nCode) != 0) {
            std::printf("PROMPT %d\n", nCode);
            bPrompt = true;
        }
        while (msgq_count(wdt) > 0) {
            void* p = nullptr;
            if (msgq_get(wdt, &p) != 0) break;
            const auto* m = static_cast<WdtMsg*>(p);
            if (m->nType == WDT_MSG_POWER_DOWN) std::printf("POWER_DOWN %d\n", m->nId);
        }
        std::fflush(stdout);
        ::usleep(20000);
    }
    std::_Exit(0);
}

TEST_F(PowerOff, SequenceInOrder) {
    board.write("/var/log/commands.log", "");
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        child_main();
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    const auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end && count_in(out, "Turn power off\n\r") < 2) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);

    // Console: the power key, the prompt and the log stop, "Ready to off", the power-down request,
    // then the wait. (The watcher thread reports the prompt and the queue in its own rhythm.)
    const std::size_t nKey = out.find("DVR_KEY_POWER\r\n");
    const std::size_t nReady = out.find("Ready to off\n\r");
    ASSERT_NE(std::string::npos, nKey) << out;
    ASSERT_NE(std::string::npos, nReady) << out;
    for (const char* sz : {"PROMPT 12\n", "File Log Stop"}) {
        const std::size_t at = out.find(sz);
        EXPECT_TRUE(at != std::string::npos && at > nKey && at < nReady) << sz << " in:\n" << out;
    }
    const std::size_t nDown = out.find("wdtSendPowerDownCommand", nReady);
    ASSERT_NE(std::string::npos, nDown) << out;
    EXPECT_NE(std::string::npos, out.find("Turn power off\n\r", nDown)) << out;
    EXPECT_NE(std::string::npos, out.find("POWER_DOWN 0\n", nReady)) << out;
    EXPECT_GE(count_in(out, "Turn power off\n\r"), 2u) << out;
    EXPECT_EQ(std::string::npos, out.find("SD ERR"));

    // Transcript: eight syncs before audio playback is asked, a drop, the unmount, a drop, two syncs.
    const std::string t = board.transcript();
    std::string expect;
    for (int i = 0; i < 8; ++i) expect += "@sync\n";
    // The flag says mounted but nothing is: the plain unmount fails and the forced one follows.
    expect += "@drop_caches 3\n@umount /mnt -> Invalid argument\n@umount -f /mnt";
    const std::size_t a = t.find(expect);
    ASSERT_NE(std::string::npos, a) << t;
    const std::size_t b = t.find("@drop_caches 3\n@sync\n@sync\n", a + expect.size());
    EXPECT_NE(std::string::npos, b) << t;
    EXPECT_EQ(2u, count_in(t, "@drop_caches 3"));
}

}  // namespace
