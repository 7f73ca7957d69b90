// The card's host stand-in as the system's readers meet it: a file the board configuration gives
// a worn card's read error.
#include "board.h"
#include "sdcard.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// What a reader gets from a card file in small pieces to its end: the bytes, and the error that
// ended it (0 at the end of the file).
struct Got {
    std::string bytes;
    int nErr = 0;
};

Got read_all(const char* szPath) {
    Got g;
    std::FILE* f = plat_sd_fopen_read(szPath);
    if (f == nullptr) {
        g.nErr = errno;
        return g;
    }
    char buf[7];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) g.bytes.append(buf, n);
    if (std::ferror(f)) g.nErr = errno;
    std::fclose(f);
    return g;
}

TEST(CardReadFault, ReadsFailFromTheOffsetOnAndOtherFilesReadWhole) {
    TestBoard board;
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
    board.write("/mnt/list.txt", text);
    board.write("/mnt/other.txt", text);
    struct Case {
        const char* szFault;  // the key's value
        const char* szPath;
        std::size_t nGot;
        int nErr;
    } const cases[] = {
        {"", "/mnt/list.txt", 100, 0},
        {"/mnt/list.txt 0", "/mnt/list.txt", 0, EIO},
        {"/mnt/list.txt 30", "/mnt/list.txt", 30, EIO},
        {"/mnt/list.txt 0x40", "/mnt/list.txt", 64, EIO},
        {"/mnt/list.txt 30", "/mnt/other.txt", 100, 0},
        {"/mnt/list.txt 30", "/mnt/missing.txt", 0, ENOENT},
        {"/mnt/list.txt many", "/mnt/list.txt", 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.szFault) + " reading " + c.szPath);
        board.configure(std::string("sdcard.read_fault = ") + c.szFault);
        const Got g = read_all(c.szPath);
        EXPECT_EQ(text.substr(0, c.nGot), g.bytes);
        EXPECT_EQ(c.nErr, g.nErr);
    }
    // Seeks work on the worn file: the bytes before the fault read again, those past it never.
    board.configure("sdcard.read_fault = /mnt/list.txt 30");
    std::FILE* f = plat_sd_fopen_read(board.path("/mnt/list.txt").c_str());
    ASSERT_NE(nullptr, f);
    char buf[16] = {};
    ASSERT_EQ(0, std::fseek(f, 20, SEEK_SET));
    EXPECT_EQ(10u, std::fread(buf, 1, sizeof buf, f));
    EXPECT_EQ(text.substr(20, 10), std::string(buf, 10));
    EXPECT_NE(0, std::ferror(f));
    std::clearerr(f);
    ASSERT_EQ(0, std::fseek(f, 0, SEEK_END));
    EXPECT_EQ(100, std::ftell(f));
    ASSERT_EQ(0, std::fseek(f, -95, SEEK_CUR));
    EXPECT_EQ(text[5], std::fgetc(f));
    ASSERT_EQ(0, std::fseek(f, 40, SEEK_SET));
    EXPECT_EQ(EOF, std::fgetc(f));
    EXPECT_NE(0, std::ferror(f));
    EXPECT_EQ(0, std::fclose(f));
}

}  // namespace
