// The write-behind file output: file contents and order whatever the write sizes, a job queue
// filled by a slow reader, jobs that cannot be allocated, write errors (/dev/full) surfacing on
// close, seek and read, the size answer after pending writes, a new-file open never replacing a
// file, the pipe protocol, and the media library's I/O context on top.
#include "wbfile_internal.h"

#include "test_board.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bytes that tell their own position: any reordering or loss shows in the file.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t nSeed = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::uint32_t>(i) + nSeed;
        v[i] = static_cast<std::uint8_t>((k * 2654435761u) >> 24);
    }
    return v;
}

std::vector<std::uint8_t> file_bytes(const std::string& szPath) {
    const std::string s = read_text_file(szPath);
    return {s.begin(), s.end()};
}

// A test allocator: counts and, on demand, refuses the general allocations.
std::atomic<bool> g_bRefuse{false};
std::atomic<int> g_nBig{0};
std::atomic<int> g_nCopies{0};
void* test_malloc(std::size_t n) { return g_bRefuse ? nullptr : std::malloc(n); }
void* test_malloc_big(std::size_t n) {
    ++g_nBig;
    return std::malloc(n);
}
void test_free_big(void* p) {
    --g_nBig;
    std::free(p);
}
void* test_copy_big(void* d, const void* s, std::size_t n) {
    ++g_nCopies;
    return std::memcpy(d, s, n);
}

class WbFile : public ::testing::Test {
protected:
    // The I/O thread starts with the first test's board (its scheduling is the board's choice)
    // and serves them all.
    void SetUp() override { ASSERT_EQ(0, wbfile_start(0, 16, 1)); }
    static void TearDownTestSuite() { wbfile_stop(); }
    void TearDown() override {
        g_bRefuse = false;
        avmem_set_hooks(nullptr);
    }

    int size() const { return wbfile_get_buf_size(); }

    // Writes the bytes through an open in the given pieces and closes; the close's result.
    int write_in_pieces(const std::string& szPath, const std::vector<std::uint8_t>& data, const std::vector<int>& pieces) {
        WbUrl h{};
        EXPECT_EQ(0, wbfile_open(&h, szPath.c_str(), AVIO_FLAG_WRITE));
        std::size_t nPos = 0;
        for (std::size_t i = 0; nPos < data.size(); ++i) {
            const int n = std::min<int>(pieces[i % pieces.size()], static_cast<int>(data.size() - nPos));
            EXPECT_EQ(n, wbfile_write(&h, data.data() + nPos, n));
            nPos += static_cast<std::size_t>(n);
        }
        return wbfile_close(&h);
    }

    TestBoard board;
};

TEST_F(WbFile, TheBufferIsNeverSmallerThan204800Bytes) {
    EXPECT_EQ(0, wbfile_start(1000, 16, 1));
    EXPECT_EQ(WBFILE_MIN_BUF_SIZE, wbfile_get_buf_size());
    EXPECT_EQ(0, wbfile_start(0x80000, 16, 1));
    EXPECT_EQ(0x80000, wbfile_get_buf_size());
    EXPECT_EQ(0, wbfile_start(0, 16, 1));
}

// Whatever the pieces, the file is the bytes in their order and as long as what was written.
TEST_F(WbFile, FileHoldsEveryByteInOrderWhateverThePieceSizes) {
    const int n = size();
    struct Case {
        const char* szName;
        std::size_t nBytes;
        std::vector<int> pieces;
    };
    const std::vector<Case> cases = {
        {"one exact buffer", static_cast<std::size_t>(n), {n}},
        {"exact fills in two writes", static_cast<std::size_t>(3 * n), {n / 2, n - n / 2}},
        {"one byte short of a buffer", static_cast<std::size_t>(n - 1), {n - 1}},
        {"odd pieces across buffers", static_cast<std::size_t>(5 * n + 12345), {4093, 65536, 17, n - 3}},
        {"pieces larger than the buffer", static_cast<std::size_t>(4 * n + 7), {n + 1000, 2 * n + 5}},
        {"nothing", 0, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const WbFileStats before = wbfile_get_stats();
        const auto data = pattern(c.nBytes, static_cast<std::uint32_t>(c.nBytes));
        EXPECT_EQ(0, write_in_pieces("/mnt/piece.bin", data, c.pieces));
        EXPECT_EQ(data, file_bytes(board.path("/mnt/piece.bin")));
        const WbFileStats after = wbfile_get_stats();
        EXPECT_EQ(static_cast<int>(c.nBytes) / n, after.nSent - before.nSent) << "every full buffer went to the I/O thread";
        EXPECT_EQ(after.nSent, after.nWritten) << "and was written before the close returned";
        EXPECT_EQ(0, after.nDirect - before.nDirect);
        EXPECT_EQ(1, after.nCloses - before.nCloses);
    }
}

// A reader slower than the writer: full buffers pile up as jobs, the writer goes on, and the
// reader still sees every byte in order.
TEST_F(WbFile, JobsPileUpBehindASlowCardAndArriveInOrder) {
    const std::string fifo = board.path("/mnt/slow.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const auto data = pattern(static_cast<std::size_t>(size()) * 24 + 999, 7);
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            const ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            std::this_thread::sleep_for(2ms);
        }
        ::close(fd);
    });
    const WbFileStats before = wbfile_get_stats();
    EXPECT_EQ(0, write_in_pieces("/mnt/slow.fifo", data, {32768}));
    reader.join();
    const WbFileStats after = wbfile_get_stats();
    EXPECT_EQ(data.size(), got.size());
    EXPECT_TRUE(data == got) << "the bytes arrived in the order written";
    EXPECT_EQ(24, after.nSent - before.nSent);
    EXPECT_GE(after.nMaxWaiting, 8) << "the writer ran ahead of the card with a queue of jobs";
    EXPECT_EQ(0, after.nWaiting);
}

// No memory for a job: the writer waits for the jobs ahead and writes the buffer itself, in order.
TEST_F(WbFile, AJobThatCannotBeAllocatedIsWrittenDirectlyInOrder) {
    const AvMemHooks hooks{test_malloc, test_malloc_big, std::realloc, std::free, test_free_big, test_copy_big};
    avmem_set_hooks(&hooks);
    g_nCopies = 0;
    const std::string fifo = board.path("/mnt/nojob.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const int n = size();
    const auto data = pattern(static_cast<std::size_t>(n) * 10 + 100, 3);
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        std::vector<std::uint8_t> buf(65536);
        for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) {
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    });
    const WbFileStats before = wbfile_get_stats();
    WbUrl h{};
    ASSERT_EQ(0, wbfile_open(&h, "/mnt/nojob.fifo", AVIO_FLAG_WRITE));
    EXPECT_EQ(1, g_nBig.load()) << "the buffer came from the big-buffer hook";
    // Four buffers go as jobs; the next three find no memory for a job; then jobs again.
    const std::size_t nQuarter = static_cast<std::size_t>(n) / 4;
    std::size_t nPos = 0;
    auto write_buffers = [&](int nBuffers) {
        for (int i = 0; i < 4 * nBuffers; ++i, nPos += nQuarter)
            ASSERT_EQ(static_cast<int>(nQuarter), wbfile_write(&h, data.data() + nPos, static_cast<int>(nQuarter)));
    };
    write_buffers(4);
    g_bRefuse = true;
    write_buffers(3);
    g_bRefuse = false;
    write_buffers(3);
    ASSERT_EQ(static_cast<int>(data.size() - nPos), wbfile_write(&h, data.data() + nPos, static_cast<int>(data.size() - nPos)));
    EXPECT_EQ(0, wbfile_close(&h));
    reader.join();
    const WbFileStats after = wbfile_get_stats();
    EXPECT_EQ(3, after.nDirect - before.nDirect);
    EXPECT_EQ(7, after.nSent - before.nSent);
    EXPECT_TRUE(data == got) << "direct writes kept their place behind the jobs";
    EXPECT_EQ(0, g_nBig.load()) << "every big buffer went back through its hook";
}

// /dev/full takes the open and refuses every byte: the error comes back, from whichever path
// met it, at the close and at every later write.
TEST_F(WbFile, AWriteErrorSurfacesOnClose) {
    std::filesystem::create_symlink("/dev/full", board.path("/dev/full"));
    const int n = size();
    struct Case {
        const char* szName;
        int nBytes;
    };
    for (const Case& c : {Case{"partial buffer, written by the close", 1000}, Case{"full buffers, written by the I/O thread", 3 * n}}) {
        SCOPED_TRACE(c.szName);
        WbUrl h{};
        ASSERT_EQ(0, wbfile_open(&h, "/dev/full", AVIO_FLAG_WRITE));
        const auto data = pattern(static_cast<std::size_t>(c.nBytes));
        wbfile_write(&h, data.data(), c.nBytes);
        EXPECT_EQ(AVERROR(ENOSPC), wbfile_close(&h));
    }
    // Once the I/O thread has met the error, the writer hears it too.
    WbUrl h{};
    ASSERT_EQ(0, wbfile_open(&h, "/dev/full", AVIO_FLAG_WRITE));
    const auto data = pattern(static_cast<std::size_t>(n));
    // Taken; or already answered with the error, when the I/O thread met it before the write returned.
    const int nFirst = wbfile_write(&h, data.data(), n);
    EXPECT_TRUE(nFirst == n || nFirst == AVERROR(ENOSPC)) << nFirst;
    EXPECT_TRUE(wait_until([&] { return wbfile_write(&h, data.data(), 1) == AVERROR(ENOSPC); }));
    EXPECT_EQ(AVERROR(ENOSPC), wbfile_close(&h));
}

TEST_F(WbFile, AWriteErrorIsReturnedBySeekAndRead) {
    std::filesystem::create_symlink("/dev/full", board.path("/dev/full"));
    const auto data = pattern(static_cast<std::size_t>(size()) + 10);
    WbUrl h{};
    ASSERT_EQ(0, wbfile_open(&h, "/dev/full", AVIO_FLAG_READ_WRITE));
    wbfile_write(&h, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(AVERROR(ENOSPC), wbfile_seek(&h, 0, SEEK_SET));
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(AVERROR(ENOSPC), wbfile_read(&h, buf.data(), 16));
    EXPECT_EQ(AVERROR(ENOSPC), wbfile_close(&h));
}

// The size answer and a seek come after every pending write: the size is all bytes written, and
// bytes written after a seek back land where the seek put them.
TEST_F(WbFile, SeekWaitsForPendingWritesThenMovesTheFile) {
    const int n = size();
    auto data = pattern(static_cast<std::size_t>(n) * 5 / 2);
    WbUrl h{};
    ASSERT_EQ(0, wbfile_open(&h, "/mnt/seek.bin", AVIO_FLAG_READ_WRITE));
    ASSERT_EQ(static_cast<int>(data.size()), wbfile_write(&h, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), wbfile_seek(&h, 0, AVSEEK_SIZE));
    EXPECT_EQ(10, wbfile_seek(&h, 10, SEEK_SET));
    const std::uint8_t patch[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(4, wbfile_write(&h, patch, 4));
    std::memcpy(data.data() + 10, patch, 4);
    // A read-write open reads what it wrote.
    EXPECT_EQ(0, wbfile_seek(&h, 0, SEEK_SET));
    std::vector<std::uint8_t> head(16);
    EXPECT_EQ(16, wbfile_read(&h, head.data(), 16));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), wbfile_seek(&h, 0, SEEK_END));
    EXPECT_EQ(AVERROR_EOF, wbfile_read(&h, head.data(), 16));
    EXPECT_EQ(0, wbfile_close(&h));
    EXPECT_EQ(data, file_bytes(board.path("/mnt/seek.bin")));
}

TEST_F(WbFile, OpenFailuresAreNotFound) {
    WbUrl h{};
    EXPECT_EQ(WBFILE_ERR_OPEN, wbfile_open(&h, "/no/such/dir/file.bin", AVIO_FLAG_WRITE));
    EXPECT_EQ(WBFILE_ERR_OPEN, wbfile_open(&h, "/mnt/missing.bin", AVIO_FLAG_READ));
    AVIOContext* pb = nullptr;
    EXPECT_EQ(AVERROR(ENOENT), wbfile_avio_open(&pb, "file:/mnt/missing.bin", AVIO_FLAG_READ));
    EXPECT_EQ(nullptr, pb);
}

// A new-file open (a recording's) refuses a name that exists and leaves that file byte for byte,
// by either way in; a free name opens and holds what is written; a plain write open still
// truncates, for the files the system itself rewrites.
TEST_F(WbFile, ANewFileOpenNeverReplacesAFile) {
    const std::string taken = "/mnt/20130101010105.MOV";
    const auto before = pattern(static_cast<std::size_t>(size()) + 99, 7);
    board.write(taken, std::string(before.begin(), before.end()));
    const int nOpens = wbfile_get_stats().nOpens;
    for (const int nFlags : {AVIO_FLAG_WRITE | WBFILE_FLAG_NEW, AVIO_FLAG_READ_WRITE | WBFILE_FLAG_NEW}) {
        WbUrl h{};
        EXPECT_EQ(WBFILE_ERR_EXISTS, wbfile_open(&h, taken.c_str(), nFlags)) << nFlags;
        AVIOContext* pb = nullptr;
        EXPECT_EQ(AVERROR(EEXIST), wbfile_avio_open(&pb, ("file:" + taken).c_str(), nFlags)) << nFlags;
        EXPECT_EQ(nullptr, pb);
        EXPECT_EQ(before, file_bytes(board.path(taken))) << nFlags;
    }
    EXPECT_EQ(nOpens, wbfile_get_stats().nOpens);
    WbUrl h{};
    EXPECT_EQ(WBFILE_ERR_OPEN, wbfile_open(&h, "/no/such/dir/20130101010105.MOV", AVIO_FLAG_WRITE | WBFILE_FLAG_NEW));

    const auto fresh = pattern(static_cast<std::size_t>(size()) * 2 + 5, 3);
    ASSERT_EQ(0, wbfile_open(&h, "/mnt/20130101010106.MOV", AVIO_FLAG_WRITE | WBFILE_FLAG_NEW));
    EXPECT_EQ(static_cast<int>(fresh.size()), wbfile_write(&h, fresh.data(), static_cast<int>(fresh.size())));
    EXPECT_EQ(0, wbfile_close(&h));
    EXPECT_EQ(fresh, file_bytes(board.path("/mnt/20130101010106.MOV")));
    EXPECT_EQ(before, file_bytes(board.path(taken)));

    EXPECT_EQ(0, write_in_pieces(taken, fresh, {4096}));
    EXPECT_EQ(fresh, file_bytes(board.path(taken))) << "a plain write open rewrites the file";
}

TEST_F(WbFile, PipesGoStraightToTheirDescriptor) {
    struct Case {
        const char* szUrl;
        int nFlags;
        std::intptr_t nFd;
    };
    for (const Case& c : {Case{"pipe:", AVIO_FLAG_WRITE, 1}, Case{"pipe:", AVIO_FLAG_READ, 0}, Case{"pipe:7x", AVIO_FLAG_READ, 0},
                          Case{"pipe:12", AVIO_FLAG_WRITE, 12}}) {
        WbUrl h{};
        ASSERT_EQ(0, wbfile_pipe_open(&h, c.szUrl, c.nFlags)) << c.szUrl;
        EXPECT_EQ(c.nFd, reinterpret_cast<std::intptr_t>(wbfile_get_handle(&h))) << c.szUrl;
        EXPECT_EQ(0, h.bSeekable);
    }
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    AVIOContext* pb = nullptr;
    ASSERT_EQ(0, wbfile_avio_open(&pb, ("pipe:" + std::to_string(fds[1])).c_str(), AVIO_FLAG_WRITE));
    EXPECT_EQ(0, pb->seekable);
    avio_write(pb, reinterpret_cast<const unsigned char*>("hello"), 5);
    EXPECT_EQ(0, wbfile_avio_close(&pb));
    EXPECT_EQ(nullptr, pb);
    char buf[8] = {};
    EXPECT_EQ(5, ::read(fds[0], buf, sizeof buf));
    EXPECT_STREQ("hello", buf);
    ::close(fds[0]);
    ::close(fds[1]);
}

// The media library's I/O context: writes go through the buffers, the size and seeks work, and
// reading to the end gives the library's end-of-file.
TEST_F(WbFile, TheMediaLibraryWritesAndReadsThroughIt) {
    const auto data = pattern(static_cast<std::size_t>(size()) * 3 + 321);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(0, wbfile_avio_open(&pb, "file:/mnt/avio.bin", AVIO_FLAG_WRITE));
    avio_write(pb, data.data(), static_cast<int>(data.size()));
    avio_flush(pb);  // the size is the file's: the library's own buffer first
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), avio_size(pb));
    avio_seek(pb, 0, SEEK_SET);
    avio_wb32(pb, 0x01020304);
    EXPECT_EQ(0, wbfile_avio_close(&pb));
    auto expect = data;
    expect[0] = 1, expect[1] = 2, expect[2] = 3, expect[3] = 4;
    EXPECT_EQ(expect, file_bytes(board.path("/mnt/avio.bin")));

    ASSERT_EQ(0, wbfile_avio_open(&pb, "/mnt/avio.bin", AVIO_FLAG_READ));
    std::vector<std::uint8_t> back(data.size() + 100);
    EXPECT_EQ(static_cast<int>(data.size()), avio_read(pb, back.data(), static_cast<int>(back.size())));
    back.resize(data.size());
    EXPECT_EQ(expect, back);
    EXPECT_TRUE(avio_feof(pb));
    EXPECT_EQ(0, wbfile_avio_close(&pb));
}

TEST_F(WbFile, TheProcessSetUpStartsTheOutputAndInstallsTheHooks) {
    wbfile_process_setup();
    EXPECT_EQ(0x80000, wbfile_get_buf_size());
    EXPECT_EQ(1, movenc_get_qt_audio_tags());
    EXPECT_EQ(0, movenc_get_trailer_extra());
    const AvMemHooks h = avmem_get_hooks();
    EXPECT_NE(nullptr, h.pfnMallocBig);
    EXPECT_NE(nullptr, h.pfnFreeBig);
    EXPECT_NE(nullptr, h.pfnCopyBig);
    // Without a system context the pool hands out the C library's memory: a file still works.
    const auto data = pattern(0x80000 + 5);
    EXPECT_EQ(0, write_in_pieces("/mnt/hooks.bin", data, {0x10000}));
    EXPECT_EQ(data, file_bytes(board.path("/mnt/hooks.bin")));
    movenc_set_trailer_extra(5);
    EXPECT_EQ(5, movenc_get_trailer_extra());
    movenc_set_qt_audio_tags(0);
    EXPECT_EQ(0, movenc_get_trailer_extra());
    wbfile_start(0, 16, 1);
}

} // namespace
