/*
 * Tests process-level setup: the fatal signal handlers, the setup hooks, the create-failure report
 * and named module threads. run_child forks and sends the child's stdout into a pipe. It runs the
 * given function in the child and collects all output plus the wait status, so a crash or _exit
 * ends only the child. The signal tests check the exit code and the banner the handler prints, and
 * the thread test holds a TestBoard for its duration.
 */
#include "process.h"
#include "test_board.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildResult {
    std::string out;
    int status = 0;
};

// Runs fn in a child with its standard output captured.
template <typename Fn>
ChildResult run_child(Fn fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // In the child, stdout becomes the pipe's write end. _exit skips exit handlers and the test
    // framework's teardown in the forked copy.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        fn();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

} // namespace

TEST(FatalSignal, PrintsTheSignalAndABacktraceAndReportsTheCrash) {
    for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGABRT}) {
        const auto r = run_child([sig] {
            sys_install_signal_handlers();
            ::raise(sig);
        });
        ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << sig;
        // The handler exits with 128 plus the signal number, so a crash never shows up as status
        // 0.
        EXPECT_EQ(WEXITSTATUS(r.status), 128 + sig) << "a crash is not reported as success";
        const std::string line = "\r\n\r\nsig[" + std::to_string(sig) + "]\r\n\r\n";
        // rfind at position 0 checks that the output starts with the banner.
        EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
        EXPECT_GT(r.out.size(), line.size() + 20) << "a backtrace follows: " << r.out;
    }
}

TEST(FatalSignal, RealFaultIsCaught) {
    const auto r = run_child([] {
        sys_install_signal_handlers();
        // A page with no access: a real fault, not one the sanitizers see first.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGSEGV);
    EXPECT_NE(r.out.find("sig[11]"), std::string::npos);
}

TEST(ProcessSetup, HooksPassTheirArgumentThrough) {
    int x = 0;
    EXPECT_EQ(sys_post_init_hook(&x), &x);
    EXPECT_EQ(sys_post_init_hook2(&x), &x);
}

TEST(ProcessSetup, CreateFailurePrintsItsLineAndReadsInputUpToTheQ) {
    const auto r = run_child([] {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        int in[2];
        if (::pipe(in) != 0 || ::write(in[1], "xqz", 3) != 3) ::_exit(1);
        ::close(in[1]);
        ::dup2(in[0], STDIN_FILENO);
        // The report is printed, then input is consumed through the 'q', so the leading 'x' is
        // skipped along the way.
        sys_assert_create_failed("wdt", "wdt_create", 504);
        ::_exit(std::getchar());  // what follows the 'q' stays unread
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 'z');
    EXPECT_EQ(r.out, " ASSERT (wdt|wdt_create|504)\r\n");
}

namespace {

struct NameSeen {
    std::array<char, 32> sz{};
    void* pArg = nullptr;
};

// Runs as the thread function. It stores the name the kernel holds for the thread and the argument
// it received, for the test to compare after join.
void* record_name(void* pArg) {
    auto* p = static_cast<NameSeen*>(pArg);
    pthread_getname_np(pthread_self(), p->sz.data(), p->sz.size());
    p->pArg = pArg;
    return nullptr;
}

} // namespace

// Each module thread goes by its thread function's name in top -H and ps -L (cut to the 15
// characters the kernel keeps), or by its module's name when none is given; it gets its argument.
TEST(ProcessSetup, ModuleThreadsCarryTheirNames) {
    const TestBoard board;
    struct Case {
        const char* szName;
        const char* szExpected;
    };
    // The second name has 20 characters and is cut to its first 15; nullptr falls back to the
    // module name.
    for (const Case& c : {Case{"wdt_thread", "wdt_thread"}, Case{"file_bits_uvc_thread", "file_bits_uvc_t"},
                          Case{nullptr, "file_bits"}}) {
        NameSeen seen;
        OSA_ThrHndl thr;
        ASSERT_EQ(OSA_SOK, sys_thread_create(&thr, record_name, 1, &seen, "file_bits", "File_bitsWriteCreate", 1,
                                             c.szName));
        OSA_thrJoin(&thr);
        EXPECT_STREQ(seen.sz.data(), c.szExpected);
        EXPECT_EQ(seen.pArg, &seen);
    }
}
