// The SD card as a person uses it on the simulated board: boardsim inserts a blank card image, a
// format request formats it through the controller's format command, the controller mounts it
// and keeps its record list; fsck.fat and minfo accept the image; a removed card is unmounted.
#include "doccam_process.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

std::string run(const std::string& cmd, int* pRc = nullptr) {
    std::string out;
    std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (pRc != nullptr) *pRc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace

TEST(SdCard, InsertFormatMountAndList) {
    TestBoard board;
    const std::string sim = test_bin_dir() + "/tools/boardsim/boardsim ";
    int rc = -1;
    run(sim + "card-insert " + board.root() + " 1G", &rc);
    ASSERT_EQ(0, rc);
    DoccamProcess doccam(board.root());
    // A blank card has no partition: nothing is mounted until it is formatted.
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return board.transcript().find("@rtc_set_time") != std::string::npos; }, 30s))
        << doccam.console();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(std::string::npos, board.transcript().find("@mount -t vfat"));

    board.write("/tmp/sdformat.req", "");
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] { return board.transcript().find("@mount -t vfat -o noexec,noatime,nodiratime /dev/mmcblk0p1 /mnt") != std::string::npos; },
        60s))
        << board.transcript() << doccam.console();
    const std::string t = board.transcript();
    EXPECT_NE(t.find("@ioctl BLKRRPART /dev/mmcblk0"), std::string::npos);
    EXPECT_LT(t.find("@ioctl BLKRRPART"), t.find("@mount -t vfat"));

    // The controller's own work at the mount ends with its second sync (the free space, then the
    // list rebuilt). A list put on the card before that can be renamed away under the rebuild and
    // replaced by the empty one it was writing.
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] {
            const std::string now = board.transcript();
            return count_in(now.substr(now.find("@mount -t vfat")), "@sync\n") >= 2;
        },
        30s))
        << board.transcript();

    // The card's files: a recording put on it by hand, then the list rebuilt at the next mount.
    board.write("/mnt/20130501120000.MOV", "recording");
    board.write("/mnt/recordFileList.txt", "0,/mnt/20130501120000.MOV\n0,/mnt/20130501120100.MOV\n");
    run(sim + "card-remove " + board.root(), &rc);
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return board.transcript().find("@umount /mnt") != std::string::npos; }, 10s))
        << board.transcript();
    EXPECT_FALSE(std::filesystem::exists(board.path("/mnt/20130501120000.MOV"))) << "the card took its files along";

    // The card as the tools see it: the partition copied out of the image.
    const std::string image = board.root() + "/cards/sd1G.img";
    const std::string sfd = run("sfdisk -d " + image);
    EXPECT_NE(sfd.find("start=          16"), std::string::npos) << sfd;
    const std::string part = board.root() + "/part.img";
    run("dd if=" + image + " of=" + part + " bs=512 skip=16 conv=sparse status=none", &rc);
    ASSERT_EQ(0, rc);
    const std::string fsck = run("fsck.fat -n " + part, &rc);
    EXPECT_EQ(0, rc) << fsck;
    const std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + part + " ::", &rc);
    EXPECT_EQ(0, rc) << info;
    EXPECT_NE(info.find("disk type=\"FAT32   \""), std::string::npos) << info;

    // The same card again: its files are back and the rebuilt list drops the missing recording.
    // The list is hidden just after it is written, so both are waited for.
    run(sim + "card-insert " + board.root() + " 1G", &rc);
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(DoccamProcess::wait_for(
        [&] { return board.read("/mnt/recordFileList.txt") == "0,/mnt/20130501120000.MOV\n"; }, 15s))
        << board.transcript() << board.read("/mnt/recordFileList.txt");
    EXPECT_TRUE(DoccamProcess::wait_for(
        [&] { return board.read("/media/mmcblk0p1.attrs").find("02 recordFileList.txt") != std::string::npos; }, 15s))
        << "the list file is hidden: " << board.read("/media/mmcblk0p1.attrs");
    EXPECT_EQ("recording", board.read("/mnt/20130501120000.MOV"));
    EXPECT_TRUE(doccam.running());
}
