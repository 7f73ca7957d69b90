#include "board.h"
#include "shell.h"

#include "test_board.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

struct PathCase {
    const char* szBoard;
    const char* szInRoot;
};

}  // namespace

TEST(BoardPaths, StayInsideTheRoot) {
    TestBoard board;
    const std::string& root = board.root();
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
    const std::filesystem::path outside = std::filesystem::path(board.root()).parent_path() / "escaped-by-dots";
    std::filesystem::remove(outside);
    plat_system(("echo x > /../" + outside.filename().string()).c_str());
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(board.read("/" + outside.filename().string()), "x\n");
    std::filesystem::remove(outside);
}
