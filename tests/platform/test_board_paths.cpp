/*
 * Checks that board paths stay inside the test board's root and that board files behave like sysfs
 * attributes. plat_path folds "." and ".." and stops at the root, and the emulated shell's
 * redirections follow the same rule. plat_write_file replaces a file's content whole, keeps its
 * permission bits, and writes into a FIFO instead of replacing it.
 */
#include "board.h"
#include "shell.h"

#include "test_board.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Pairs a path as the board code names it with what plat_path must return, relative to the test
// root.
struct PathCase {
    const char* szBoard;
    const char* szInRoot;
};

}  // namespace

TEST(BoardPaths, StayInsideTheRoot) {
    TestBoard board;
    const std::string& root = board.root();
    // A ".." above the top stops at the root. For example, "/tmp/./a/../../../../x" goes into tmp
    // and a, climbs two levels back to the root, and the last two ".." stay there, giving "/x".
    // Names that only contain dots, such as "a..b" or "c.", are kept as written.
    const PathCase cases[] = {
        {"/tmp/dhcp.ini", "/tmp/dhcp.ini"},
        {"/", "/"},
        {"/tmp/../etc/passwd", "/etc/passwd"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/tmp/./a/../../../../x", "/x"},
        {"/tmp/..", "/"},
        {"/mnt/a..b/c.", "/mnt/a..b/c."},
    };
    for (const auto& c : cases) EXPECT_EQ(plat_path(c.szBoard), root + c.szInRoot) << c.szBoard;
    // A path already inside the root is resolved the same way.
    EXPECT_EQ(plat_path(root + "/tmp/../../../x"), root + "/x");
    EXPECT_EQ(plat_path(root + "/tmp/x"), root + "/tmp/x");
}

TEST(BoardPaths, EmulatedShellWritesCannotLeaveTheRoot) {
    TestBoard board;
    // The file sits where "/../name" would land if dots could climb out of the root. It is removed
    // first so a file left by an earlier run cannot fail the check.
    const std::filesystem::path outside = std::filesystem::path(board.root()).parent_path() / "escaped-by-dots";
    std::filesystem::remove(outside);
    plat_system(("echo x > /../" + outside.filename().string()).c_str());
    EXPECT_FALSE(std::filesystem::exists(outside));
    // The redirection lands at the root's own top level instead.
    EXPECT_EQ(board.read("/" + outside.filename().string()), "x\n");
    std::filesystem::remove(outside);
}

// Board files stand for sysfs attributes: a reader on another thread sees the old or the new
// value, never an empty file; a file's mode survives; a FIFO is written in place.
TEST(BoardFiles, RewritesAreWholeAndKeepTheMode) {
    TestBoard board;
    const std::string szFile = "/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off";
    ASSERT_TRUE(plat_write_file(szFile, "1\n"));
    std::atomic<bool> bStop{false};
    // The writer flips the value 2000 times while this thread keeps reading. A successful read
    // that comes back empty would mean a reader caught the file half rewritten.
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !bStop; ++i) plat_write_file(szFile, i % 2 ? "1\n" : "0\n");
        bStop = true;
    });
    int nEmpty = 0;
    while (!bStop) {
        std::string s;
        if (plat_read_file(szFile, s) && s.empty()) ++nEmpty;
    }
    writer.join();
    EXPECT_EQ(0, nEmpty);

    ASSERT_TRUE(plat_write_file("/etc/doccam/secret.test", "x"));
    // Mode 0600 is set by hand, so the rewrite must keep it rather than create a new file with the
    // default mode.
    std::filesystem::permissions(board.path("/etc/doccam/secret.test"), std::filesystem::perms::owner_read |
                                                                             std::filesystem::perms::owner_write);
    ASSERT_TRUE(plat_write_file("/etc/doccam/secret.test", "y"));
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(board.path("/etc/doccam/secret.test")).permissions());
    EXPECT_EQ("y", board.read("/etc/doccam/secret.test"));

    const std::string szFifo = board.path("/tmp/fifo");
    ASSERT_EQ(0, ::mkfifo(szFifo.c_str(), 0600));
    // On Linux, opening a FIFO read-write with O_NONBLOCK does not wait for a peer. Because this
    // descriptor holds the read end open, plat_write_file's write cannot block or fail for lack of
    // a reader.
    const int fd = ::open(szFifo.c_str(), O_RDWR | O_NONBLOCK);  // holds the FIFO open both ways
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(plat_write_file("/tmp/fifo", "abc"));
    char buf[8] = {};
    EXPECT_EQ(3, ::read(fd, buf, sizeof buf));
    // The three bytes came through the pipe, and the node is still a FIFO, not a regular file put
    // in its place.
    EXPECT_TRUE(std::filesystem::is_fifo(szFifo));
    ::close(fd);
}
