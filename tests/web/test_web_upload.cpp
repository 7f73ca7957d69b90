// Firmware upload: the multipart reader (delimiters, part headers, pieces, truncation, size
// limit), the image checks with their console texts, the installation into the firmware
// partition (0xFF padding, write protection, flash lock, faults), and the upload request as a
// whole (administrator only, the file and what is left of it).
#include "web_test_util.h"

#include "flash.h"
#include "flash_io.h"
#include "upgrade_internal.h"
#include "upload_reader.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <random>
#include <gtest/gtest.h>
#include <thread>

using namespace webtest;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPartition = 0x400000;  // 4 MiB stand-in for the firmware partition

// Serves a request body to the upload reader from memory in fixed pieces, and records what the
// reader stores and how often it reports progress. The test can make every store fail while still
// keeping the bytes.
class StringIo : public UploadIo {
public:
    // Cuts the body into pieces of nPiece bytes, the last one shorter. For example, a 10-byte body
    // with nPiece 7 gives pieces of 7 and 3 bytes. An empty body gives no pieces, so the first
    // read already returns 0.
    explicit StringIo(const std::string& body, std::size_t nPiece = 1 << 20) {
        for (std::size_t i = 0; i < body.size(); i += nPiece) m_pieces.push_back(body.substr(i, nPiece));
    }
    // Never crosses a piece boundary, so each boundary reaches the reader as a short read. A piece
    // larger than out is handed over in several reads, with m_nAt as the offset inside the current
    // piece. A return of 0 means every piece has been used.
    std::size_t read(std::span<std::uint8_t> out) override {
        if (m_nNext == m_pieces.size()) return 0;
        // A piece may come in several reads, as from a stream.
        std::string& p = m_pieces[m_nNext];
        const std::size_t n = std::min(out.size(), p.size() - m_nAt);
        std::memcpy(out.data(), p.data() + m_nAt, n);
        m_nAt += n;
        if (m_nAt == p.size()) {
            ++m_nNext;
            m_nAt = 0;
        }
        return n;
    }
    // The bytes are appended even when m_bWriteOk is false, so a test can see what the reader
    // tried to store before it got the failure.
    bool write(std::span<const std::uint8_t> data) override {
        m_stored.append(reinterpret_cast<const char*>(data.data()), data.size());
        return m_bWriteOk;
    }
    void progress() override { ++m_nProgress; }

    std::string m_stored;
    bool m_bWriteOk = true;
    int m_nProgress = 0;
    std::vector<std::string> m_pieces;
    std::size_t m_nNext = 0;
    std::size_t m_nAt = 0;
};

// Gives the reader a work buffer of nWork bytes and a storage limit of nMax bytes, 1 MiB by
// default.
UploadReport receive(StringIo& io, std::size_t nWork = UPLOAD_WORK_MIN, std::uint64_t nMax = 1 << 20) {
    std::vector<std::uint8_t> work(nWork);
    return upload_receive(io, work, nMax);
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each body is an opening delimiter, two part headers, the file, then CRLF, "--", the boundary and
// the case's tail. Piece sizes from 1 byte up to 1 MiB make delimiter matching span reads. Several
// cases hide near-delimiters in the file, such as CRLF followed by "--" and five boundary
// characters, and these must be stored as data.
TEST(UploadReader, StoresExactlyTheFilePart) {
    const std::string b = "----x1";
    struct Case {
        const char* szName;
        std::string file;
        std::string after;
    };
    const Case cases[] = {
        {"closing delimiter", as_text(pattern(10000)), "--\r\n"},
        {"another part behind", "abc", "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nzzz\r\n--" + b + "--\r\n"},
        {"empty file", "", "--\r\n"},
        {"delimiter starts twice", "data\r\r\n--" + b.substr(0, 4) + "\r\n\r\n--" + b.substr(0, 5) + "y\r", "--\r\n"},
        {"line ends and dashes inside", "\r\n--\r\n---\r\n--" + b.substr(0, 5) + "\r\n", "--"},
        {"nothing behind the delimiter", "tail", ""},
    };
    for (const auto& c : cases) {
        for (const std::size_t nPiece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.szName) + ", pieces of " + std::to_string(nPiece));
            // The stored file must equal c.file exactly. The CRLF before the closing delimiter
            // belongs to the delimiter, not to the file.
            const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: x\r\n\r\n" + c.file +
                                     "\r\n--" + b + c.after;
            StringIo io(body, nPiece);
            const UploadReport r = receive(io);
            EXPECT_EQ(UPLOAD_OK, r.nStatus);
            EXPECT_EQ(c.file, io.m_stored);
            EXPECT_EQ(c.file.size(), r.nStored);
            EXPECT_EQ(body.size(), r.nRead) << "the body is read to its end";
            EXPECT_GT(io.m_nProgress, 0);
        }
    }
}

// Pieces of 5 bytes. In every case nRead equals the body size, so the reader drains its input even
// after an error. A truncated body keeps what was stored, but not bytes that could still begin a
// delimiter, such as the CRLF and "-" in the second truncation case.
TEST(UploadReader, RefusesBodiesItCannotRead) {
    struct Case {
        const char* szName;
        std::string body;
        int nStatus;
        std::string stored;
    };
    // The part head used by the truncation cases. It has a single header line and then the blank
    // line that ends the headers.
    const std::string head = "--b\r\nContent-Disposition: form-data\r\n\r\n";
    const Case cases[] = {
        {"no boundary line", "b\r\n\r\nabc\r\nb--\r\n", UPLOAD_ERR_FORMAT, ""},
        {"boundary line too long", "--" + std::string(300, 'b') + "\r\n\r\nabc", UPLOAD_ERR_FORMAT, ""},
        {"part headers never end", "--b\r\nContent-Disposition: form-data\r\n", UPLOAD_ERR_FORMAT, ""},
        {"too many part headers", "--b\r\n" + [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "X: y\r\n";
             return s;
         }() + "\r\nabc\r\n--b--\r\n",
         UPLOAD_ERR_FORMAT, ""},
        {"header line too long", "--b\r\n" + std::string(2000, 'h') + "\r\n\r\nabc\r\n--b--\r\n", UPLOAD_ERR_FORMAT, ""},
        {"empty body", "", UPLOAD_ERR_FORMAT, ""},
        {"ends inside the file", head + "abcdefgh", UPLOAD_ERR_TRUNCATED, "abcdefgh"},
        {"ends where a delimiter may start", head + "abcd\r\n-", UPLOAD_ERR_TRUNCATED, "abcd"},
        {"ends inside the delimiter", head + "abc\r\n--", UPLOAD_ERR_TRUNCATED, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        StringIo io(c.body, 5);
        const UploadReport r = receive(io);
        EXPECT_EQ(c.nStatus, r.nStatus);
        EXPECT_EQ(c.stored, io.m_stored);
        EXPECT_EQ(c.body.size(), r.nRead);
    }
}

// With a 20000-byte limit and a 50000-byte file, the first 20000 bytes are stored and the status
// is too large. The remaining 30000 bytes are still read, so nRead covers the whole body.
TEST(UploadReader, StopsStoringPastTheLimitButReadsToTheEnd) {
    const std::string body = multipart("zz", pattern(50000));
    StringIo io(body, 3000);
    const UploadReport r = receive(io, UPLOAD_WORK_MIN, 20000);
    EXPECT_EQ(UPLOAD_ERR_TOO_LARGE, r.nStatus);
    EXPECT_EQ(as_text(pattern(50000)).substr(0, 20000), io.m_stored) << "the first bytes up to the limit";
    EXPECT_EQ(20000u, r.nStored);
    EXPECT_EQ(body.size(), r.nRead);

    // A file of exactly the limit, 20000 bytes, is accepted.
    StringIo exact(multipart("zz", pattern(20000)), 3000);
    EXPECT_EQ(UPLOAD_OK, receive(exact, UPLOAD_WORK_MIN, 20000).nStatus);

    // The default limit is used here, so the only fault is the failing store.
    StringIo failing(multipart("zz", pattern(50000)), 3000);
    failing.m_bWriteOk = false;
    EXPECT_EQ(UPLOAD_ERR_STORE, receive(failing).nStatus);

    // A 100-byte work buffer is expected to yield a format status even for a 10-byte file.
    std::vector<std::uint8_t> small(100);
    StringIo tiny(multipart("zz", pattern(10)));
    EXPECT_EQ(UPLOAD_ERR_FORMAT, upload_receive(tiny, small, 1000).nStatus);
}

// Sizes the firmware partition at kPartition through the board configuration and resets the
// simulated flash. It then fills the partition with 0x11 so that any erase or write is visible.
class Upgrade : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        board.configure("mtd8.size = " + std::to_string(kPartition));
        plat_flash_reset();
        // Something older on the partition, so that a write shows.
        board.write(UPGRADE_PARTITION, std::string(kPartition, '\x11'));
    }
    std::string partition() const { return board.read(UPGRADE_PARTITION); }
    std::string wp() const { return board.read(PLAT_NAND_WP_SWITCH); }
    // Puts the image in /tmp/fw.img and installs it while capturing stdout. The console text goes
    // to pConsole only when one is given.
    int install(const std::vector<std::uint8_t>& image, std::string* pConsole = nullptr) const {
        board.write("/tmp/fw.img", as_text(image));
        testing::internal::CaptureStdout();
        const int r = upgrade_install_file("/tmp/fw.img");
        const std::string out = testing::internal::GetCapturedStdout();
        if (pConsole != nullptr) *pConsole = out;
        return r;
    }
    // The partition holds the image, 0xFF to the next 128 KiB and erased flash behind it.
    void expect_installed(const std::vector<std::uint8_t>& image) const {
        const std::string p = partition();
        ASSERT_GE(p.size(), image.size());
        EXPECT_EQ(as_text(image), p.substr(0, image.size()));
        // nEnd rounds the image size up to a whole UPGRADE_WRITE_BLOCK. With a block of B bytes,
        // an image of B+1 bytes gives nEnd 2B and B-1 padding bytes, while an image of exactly 3B
        // gives no padding.
        const std::size_t nEnd = (image.size() + UPGRADE_WRITE_BLOCK - 1) / UPGRADE_WRITE_BLOCK * UPGRADE_WRITE_BLOCK;
        EXPECT_EQ(std::string(nEnd - image.size(), '\xFF'), p.substr(image.size(), nEnd - image.size()));
        // Past the padding, every byte must be 0xFF, so no 0x11 from the old contents may remain
        // anywhere in the partition.
        EXPECT_EQ(std::string::npos, p.find_first_not_of('\xFF', nEnd));
    }
};

// Checks the serialized field order and byte order against the first 44 of the header bytes. It
// then parses them back and serializes again, and the bytes must be identical.
TEST_F(Upgrade, HeaderIsSeventyTwoLittleEndianBytes) {
    UpgradeHeader h;
    h.nMagic = 0x27051956u;
    h.nHeaderCrc = 0x01020304u;
    h.anUnread8 = {5, 6, 7};
    h.nDataSize = 0x0A0B0C0Du;
    h.anUnread24 = {8, 9};
    h.nDataCrc = 0xCAFEBABEu;
    h.nOs = 18;
    h.nArch = 2;
    h.nType = 4;
    h.nComp = 0;
    // Nine bytes copies the name together with its terminating NUL.
    std::memcpy(h.szName.data(), "kmt-352p", 9);
    std::array<std::uint8_t, UPGRADE_HEADER_SIZE> b{};
    upgrade_serialize_header(h, b);
    // Multi-byte fields are laid out lowest byte first: 0x01020304 becomes 4, 3, 2, 1. Each of the
    // values 5, 6, 7, 8 and 9 fills four bytes.
    const std::array<std::uint8_t, 44> expected = {0x56, 0x19, 0x05, 0x27, 4, 3, 2, 1, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0,
                                                   0x0D, 0x0C, 0x0B, 0x0A, 8, 0, 0, 0, 9, 0, 0, 0, 0xBE, 0xBA, 0xFE, 0xCA,
                                                   18, 2, 4, 0, 'k', 'm', 't', '-'};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.begin()));
    UpgradeHeader back;
    upgrade_parse_header(b, back);
    std::array<std::uint8_t, UPGRADE_HEADER_SIZE> again{};
    upgrade_serialize_header(back, again);
    EXPECT_EQ(b, again);
}

// Each shape changes one field of an otherwise valid image. Each one must fail installation with
// its own console text and must also fail upgrade_check_image. The partition and the write-protect
// switch must stay untouched throughout.
TEST_F(Upgrade, BadImagesAreRefusedAndLeaveThePartitionAlone) {
    const auto data = pattern(300000);
    struct Case {
        const char* szName;
        ImageShape shape;
        int nResult;
        const char* szConsole;
    };
    // A default ImageShape builds a valid image: the final check expects 0 for make_image(data).
    ImageShape magic, crcField, os, arch, type, comp, name, longName, dataCrc, longer;
    magic.nMagic = 0x27051957u;
    crcField.bHeaderCrcWithField = true;
    os.nOs = 17;
    arch.nArch = 3;
    type.nType = 2;
    comp.nComp = 1;
    name.szName = "kmt-352x";
    longName.szName = "kmt-352pX";
    dataCrc.nDataCrcXor = 1;
    longer.nDataSizeDelta = 1;
    const Case cases[] = {
        {"magic", magic, UPGRADE_ERR_HEADER, "\n\rHeader Magic ErrorImg file hdr is verified error, ignored\r\n"},
        {"header crc", crcField, UPGRADE_ERR_HEADER, "\n\rHeader CRC ErrorImg file hdr is verified error, ignored\r\n"},
        {"os", os, UPGRADE_ERR_HEADER, "\n\rOS invalidImg file hdr is verified error, ignored\r\n"},
        {"arch", arch, UPGRADE_ERR_HEADER, "\n\rARCH invalidImg file hdr is verified error, ignored\r\n"},
        {"type", type, UPGRADE_ERR_HEADER, "\n\rType invalidImg file hdr is verified error, ignored\r\n"},
        {"compression", comp, UPGRADE_ERR_HEADER, "\n\rCOMPRESSION invalidImg file hdr is verified error, ignored\r\n"},
        {"product", name, UPGRADE_ERR_HEADER, "\n\rProduct invalidImg file hdr is verified error, ignored\r\n"},
        {"product without its end", longName, UPGRADE_ERR_HEADER, "\n\rProduct invalidImg file hdr is verified error, ignored\r\n"},
        {"data crc", dataCrc, UPGRADE_ERR_CRC, nullptr},
        {"data size beyond the file", longer, UPGRADE_ERR_CRC, "Img is verified error, ignored, [300072]\r\n"},
    };
    const std::string before = partition();
    // Every install below must leave the switch reading "0 1 ". Any other value would mean the
    // protection was lifted.
    board.write(PLAT_NAND_WP_SWITCH, "0 1 ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        std::string console;
        EXPECT_EQ(c.nResult, install(make_image(data, c.shape), &console));
        // The data CRC case has no fixed text, because its message holds the computed CRC. It is
        // checked separately just below.
        if (c.szConsole != nullptr) {
            EXPECT_EQ(c.szConsole, console);
        }
        const auto image = make_image(data, c.shape);
        EXPECT_EQ(1, upgrade_check_image(image));
    }
    std::string console;
    EXPECT_EQ(UPGRADE_ERR_CRC, install(make_image(data, dataCrc), &console));
    // The message shows the header's CRC, flipped in its lowest bit by nDataCrcXor 1, followed by
    // the CRC of the data. The bracket holds 300072, the 300000 data bytes plus the 72-byte
    // header.
    const std::uint32_t nCrc = crc32(0, data.data(), data.size());
    char szExpected[128];
    std::snprintf(szExpected, sizeof szExpected, "\n\rCRC incorrect: [%08x != %08x]\r\nImg is verified error, ignored, [300072]\r\n",
                  nCrc ^ 1u, nCrc);
    EXPECT_EQ(szExpected, console);

    // A header that declares no data (its data CRC that of nothing, 0) passes every header test
    // but would leave nothing to boot, also with bytes behind it.
    auto noData = make_image({});
    UpgradeHeader noDataHeader;
    upgrade_parse_header(std::span<const std::uint8_t, UPGRADE_HEADER_SIZE>(noData.data(), UPGRADE_HEADER_SIZE), noDataHeader);
    ASSERT_EQ(0u, noDataHeader.nDataSize);
    ASSERT_EQ(0u, noDataHeader.nDataCrc);
    // The second pass appends 5000 bytes behind the header. The bracket still shows 72, so bytes
    // beyond the declared data are not counted.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "no data" : "no data, bytes behind");
        EXPECT_EQ(UPGRADE_ERR_CRC, install(noData, &console));
        EXPECT_EQ("Img is verified error, ignored, [72]\r\n", console);
        EXPECT_EQ(1, upgrade_check_image(noData));
        const auto behind = pattern(5000);
        noData.insert(noData.end(), behind.begin(), behind.end());
    }

    // A header only, a file shorter than a header, and an image one block too large.
    EXPECT_EQ(UPGRADE_ERR_HEADER, install(std::vector<std::uint8_t>(40, 0x56)));
    // An empty file, shorter than a header, is a header error.
    EXPECT_EQ(UPGRADE_ERR_HEADER, install({}));
    // The header plus data here comes to kPartition + 1 bytes, one byte more than the partition
    // holds.
    EXPECT_EQ(UPGRADE_ERR_TOO_LARGE, install(make_image(pattern(kPartition - UPGRADE_HEADER_SIZE + 1)), &console));
    EXPECT_NE(std::string::npos, console.find("Img too large, ignored"));
    EXPECT_EQ(UPGRADE_ERR_OPEN, upgrade_install_file("/tmp/none.img"));

    // After every refusal, the partition still holds the 0x11 fill taken before the cases.
    EXPECT_EQ(before, partition());
    EXPECT_EQ("0 1 ", wp()) << "the write protection was never lifted";
    EXPECT_EQ(0, upgrade_check_image(make_image(data)));
}

// Installs types 1, 4 and 5, each at three data sizes. After each install, the console must read
// verified ok, the image must be followed by 0xFF padding, and the switch must be back at "0 1 ".
TEST_F(Upgrade, ValidImagesAreWrittenPaddedUnderTheWriteProtectSequence) {
    board.write(PLAT_NAND_WP_SWITCH, "0 1 ");
    for (const std::uint8_t nType : {1, 4, 5}) {
        ImageShape shape;
        shape.nType = nType;
        // Several pieces of the 1 MiB work buffer, and an image that fills its last block exactly.
        for (const std::size_t nData : {std::size_t{5000}, std::size_t{2621440}, 3 * UPGRADE_WRITE_BLOCK - UPGRADE_HEADER_SIZE}) {
            // The middle size, 2621440 bytes, is larger than one pass of the work buffer. The last
            // size makes header plus data exactly three write blocks.
            SCOPED_TRACE(std::to_string(nType) + " / " + std::to_string(nData));
            const auto image = make_image(pattern(nData, nType), shape);
            std::string console;
            ASSERT_EQ(UPGRADE_OK, install(image, &console));
            EXPECT_EQ("Img file content is verified ok\r\n", console);
            expect_installed(image);
            EXPECT_EQ("0 1 ", wp());
        }
    }
    // The largest image the partition takes.
    const auto full = make_image(pattern(kPartition - UPGRADE_HEADER_SIZE));
    // The image is exactly kPartition bytes, so the partition equals it with no 0xFF left over.
    ASSERT_EQ(UPGRADE_OK, install(full));
    EXPECT_EQ(as_text(full), partition());
}

TEST_F(Upgrade, BytesBehindTheImageDataAreNeitherCheckedNorWritten) {
    const auto image = make_image(pattern(299000, 9));
    auto file = image;
    const auto behind = pattern(1000, 10);
    file.insert(file.end(), behind.begin(), behind.end());
    std::string console;
    // The file has 1000 bytes behind the image's declared data. Only header plus declared data
    // reaches the partition.
    ASSERT_EQ(UPGRADE_OK, install(file, &console));
    EXPECT_EQ("Img file content is verified ok\r\n", console);
    expect_installed(image);
    EXPECT_EQ(0, upgrade_check_image(file));
    // Dropping the last data byte makes the check fail, so the declared size is enforced from
    // below.
    EXPECT_EQ(1, upgrade_check_image(std::span<const std::uint8_t>(image).first(image.size() - 1)));

    // Behind the largest image the partition takes, even a block's worth of bytes.
    auto full = make_image(pattern(kPartition - UPGRADE_HEADER_SIZE, 3));
    // The largest image followed by a whole block of 0x5A is still accepted. None of the 0x5A
    // bytes reaches the partition.
    const std::string fullText = as_text(full);
    full.resize(full.size() + UPGRADE_WRITE_BLOCK, 0x5A);
    ASSERT_EQ(UPGRADE_OK, install(full));
    EXPECT_EQ(fullText, partition());
}

// The test holds the flash lock, so the installing thread must wait. After 100 ms it has no result
// and has performed no flash operations. Once the lock is released it completes and installs the
// image.
TEST_F(Upgrade, TheWriteWaitsForTheFlashLock) {
    const auto image = make_image(pattern(10000));
    board.write("/tmp/fw.img", as_text(image));
    std::unique_lock lock(flash_lock());
    // A power-cut count of 0 leaves the flash working, as after the fault cases below.
    plat_flash_set_power_cut(0);
    std::atomic<int> nResult{-1};
    std::thread t([&] { nResult = upgrade_install_file("/tmp/fw.img"); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(-1, nResult.load());
    EXPECT_EQ(0, plat_flash_get_op_count());
    lock.unlock();
    t.join();
    EXPECT_EQ(UPGRADE_OK, nResult.load());
    expect_installed(image);
}

// The cut count lies three past the number of blocks in the partition. The console then shows the
// erase passing and the cut landing on a write. The error is printed only once, and the switch
// returns to "0 1 ".
TEST_F(Upgrade, FlashFaultsAreReportedAndProtectionComesBack) {
    const auto image = make_image(pattern(600000));
    std::string console;
    // The power goes during the writing: the write fails, the rest is not written elsewhere.
    plat_flash_set_power_cut(kPartition / UPGRADE_WRITE_BLOCK + 3);
    EXPECT_EQ(UPGRADE_ERR_WRITE, install(image, &console));
    EXPECT_NE(std::string::npos, console.find("Img file content is verified ok\r\nWeb Write Partition Err\r\n"));
    EXPECT_EQ(1u, count_in(console, "Web Write Partition Err"));
    plat_flash_set_power_cut(0);
    EXPECT_EQ("0 1 ", wp());

    // The erase fails: the power goes with the first block, or one block does not erase (the others
    // are erased all the same). Nothing is written.
    for (const bool bPowerCut : {true, false}) {
        // A cut count of 1 stops the first erase. erase_fail 3 leaves block 3 holding 0x11, while
        // blocks 0 to 2 become 0xFF. In both cases nothing is written.
        SCOPED_TRACE(bPowerCut ? "power cut" : "block 3 does not erase");
        board.write(UPGRADE_PARTITION, std::string(kPartition, '\x11'));
        if (bPowerCut) plat_flash_set_power_cut(1);
        else board.configure("mtd8.erase_fail = 3");
        EXPECT_EQ(UPGRADE_ERR_ERASE, install(image, &console));
        EXPECT_EQ("Img file content is verified ok\r\nWeb Erase Partition Err\r\n", console);
        plat_flash_set_power_cut(0);
        EXPECT_EQ("0 1 ", wp());
        if (!bPowerCut) {
            const std::string p = partition();
            EXPECT_EQ(std::string(UPGRADE_WRITE_BLOCK, '\x11'), p.substr(3 * UPGRADE_WRITE_BLOCK, UPGRADE_WRITE_BLOCK));
            EXPECT_EQ(std::string(3 * UPGRADE_WRITE_BLOCK, '\xFF'), p.substr(0, 3 * UPGRADE_WRITE_BLOCK));
        }
    }
    // Removes the 20-character "mtd8.erase_fail = 3" line and reloads the configuration. The same
    // image must then install normally.
    std::string conf = board.read("/etc/board.conf");
    conf.erase(conf.find("mtd8.erase_fail = 3\n"), 20);
    board.write("/etc/board.conf", conf);
    plat_config_reload();
    ASSERT_EQ(UPGRADE_OK, install(image));
    expect_installed(image);
}

// The power cut by a real kill: a writer process installs images in a loop and is killed at
// random moments. The partition then holds part of an image (it has one copy; the loader's
// header CRC refuses it), but the next start comes up write-protected with the settings as they
// were, and the next install writes a whole image.
TEST_F(Upgrade, AWriterKilledAtRandomMomentsLeavesSettingsAndProtectionForTheNextInstall) {
    board.write(PLAT_NAND_WP_SWITCH, "0 1 ");
    ASSERT_EQ(SETTINGS_OK, settings_set_dev_name("Kept Name"));
    ASSERT_EQ(0, settings_save());
    const auto imageA = make_image(pattern(900000, 1));
    const auto imageB = make_image(pattern(1300000, 4));
    board.write("/tmp/a.img", as_text(imageA));
    board.write("/tmp/b.img", as_text(imageB));

    // Times one full install of image A. Each kill delay is then drawn from 0 to twice that time,
    // so the kills spread over about two installs.
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    ASSERT_EQ(UPGRADE_OK, upgrade_install_file("/tmp/a.img"));
    testing::internal::GetCapturedStdout();
    const auto nInstallUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    // A fixed seed makes the sequence of kill delays the same on every run.
    std::mt19937 rng(20261215);
    int nKills = 0, nUnprotected = 0;
    const auto tEnd = std::chrono::steady_clock::now() + 20s;
    // Stops after 40 kills or 20 seconds, whichever comes first.
    for (; nKills < 40 && std::chrono::steady_clock::now() < tEnd; ++nKills) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never returns. With stdout closed, it installs b.img when n is even and a.img
        // when n is odd, until it is killed.
        if (pid == 0) {
            ::close(STDOUT_FILENO);
            for (int n = 0;; ++n) upgrade_install_file(n % 2 ? "/tmp/a.img" : "/tmp/b.img");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(2 * nInstallUs + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status));
        // A switch that is not "0 1 " after a kill means the writer died while the flash was
        // unprotected. Such kills are counted for the check below.
        if (wp() != "0 1 ") ++nUnprotected;

        testing::internal::CaptureStdout();
        // The fixture's restart must restore write protection and bring back the saved device
        // name, whatever the kill left behind.
        restart();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ("0 1 ", wp()) << "kill " << nKills << ": the start leaves the flash unprotected";
        ASSERT_STREQ("Kept Name", settings_get_dev_name()) << "kill " << nKills;
    }
    EXPECT_GE(nKills, 10);
    // At least one of the kills must have landed while the partition was being written.
    EXPECT_GT(nUnprotected, 0) << "no kill came while the partition was being written";
    std::printf("firmware kill: %d kills (an install takes %lld us), %d during the write\n", nKills,
                static_cast<long long>(nInstallUs), nUnprotected);

    // After all the kills, a normal install writes the whole of image B.
    ASSERT_EQ(UPGRADE_OK, install(imageB));
    expect_installed(imageB);
    EXPECT_EQ("0 1 ", wp());
}

TEST_F(Upgrade, APartitionThatCannotBeOpenedTakesNoImage) {
    // With the partition failing to open, installing an image is expected to return
    // UPGRADE_ERR_TOO_LARGE, and the partition must keep its contents.
    board.configure("mtd8.fail = open");
    const std::string before = partition();
    EXPECT_EQ(UPGRADE_ERR_TOO_LARGE, install(make_image(pattern(1000))));
    EXPECT_EQ(before, partition());
}

class UploadRequest : public Upgrade {
protected:
    // Sends body as a multipart POST from szUser in pieces of nPiece bytes and runs the request
    // while capturing the console. It keeps the console text and the number of body bytes left
    // unread, and returns the answer page.
    std::string upload(const std::string& szUser, const std::string& body, const std::string& szScript = "upgrade.cgi",
                       std::size_t nPiece = 65536) {
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < body.size(); i += nPiece) pieces.push_back(body.substr(i, nPiece));
        FakeRequest req({{"REQUEST_METHOD", "POST"},
                         {"SCRIPT_NAME", "/cgi-bin/admin/" + szScript},
                         {"REMOTE_USER", szUser},
                         {"CONTENT_TYPE", "multipart/form-data; boundary=----fw"},
                         {"CONTENT_LENGTH", std::to_string(body.size())}},
                        pieces);
        testing::internal::CaptureStdout();
        web_handle_request(req.get());
        m_szConsole = testing::internal::GetCapturedStdout();
        m_nLeft = req.input_left();
        return req.output();
    }
    std::string m_szConsole;
    std::size_t m_nLeft = 0;
};

TEST_F(UploadRequest, AnAdministratorInstallsAnImage) {
    const auto image = make_image(pattern(700000));
    // An administrator's upload is answered with kLocalUpdate and installs the image. It also
    // removes WEB_UPLOAD_FILE and leaves the web error at 0.
    const std::string answer = upload("Admin", multipart("----fw", image));
    EXPECT_NE(std::string::npos, answer.find(kLocalUpdate));
    EXPECT_EQ("Img file content is verified ok\r\n", m_szConsole);
    expect_installed(image);
    EXPECT_FALSE(std::filesystem::exists(board.path(WEB_UPLOAD_FILE))) << "the upload file is removed";
    EXPECT_EQ(0, web_get_error());

    // Any script name: a multipart POST is an upload, not the media form.
    const auto other = make_image(pattern(1000, 7));
    upload("Admin", multipart("----fw", other), "cgiMediaSave.cgi");
    expect_installed(other);
    // The video bitrate reads 5000 afterwards, so the upload did not change the media settings.
    EXPECT_EQ(5000, settings_get_v_bitrate());
}

TEST_F(UploadRequest, AUserIsRefusedAndTheBodyDropped) {
    const std::string before = partition();
    // Pieces of 1000 bytes make the user's body arrive in many reads. All of them must still be
    // consumed, even though the request is refused.
    const std::string answer = upload("Quarno", multipart("----fw", make_image(pattern(200000))), "upgrade.cgi", 1000);
    EXPECT_NE(std::string::npos, answer.find(kResetMain));
    EXPECT_EQ(0u, m_nLeft) << "read to its end";
    EXPECT_EQ("", m_szConsole);
    EXPECT_EQ(before, partition());
    EXPECT_FALSE(std::filesystem::exists(board.path(WEB_UPLOAD_FILE)));
}

TEST_F(UploadRequest, BadUploadsAreRefused) {
    const std::string before = partition();
    const auto image = make_image(pattern(100000));
    std::string truncated = multipart("----fw", image);
    truncated.resize(truncated.size() / 2);
    // Stored: all that follows the part's head (its last bytes cannot start a delimiter).
    const std::size_t nHead = multipart("----fw", {}).size() - std::string("\r\n------fw--\r\n").size();
    // The bracket counts the stored bytes: everything in the truncated body after the part head,
    // that is truncated.size() - nHead.
    const std::string szTruncated = "Img is verified error, ignored, [" + std::to_string(truncated.size() - nHead) + "]\r\n";
    struct Case {
        const char* szName;
        std::string body;
        const char* szConsole;
    };
    ImageShape badCrc;
    badCrc.nDataCrcXor = 4;
    const Case cases[] = {
        {"truncated", truncated, szTruncated.c_str()},
        {"too large to keep", multipart("----fw", make_image(pattern(kPartition + WEB_UPLOAD_SLACK))),
         "Img too large, ignored, [4325376 > 4194304]\r\n"},
        {"too large for the partition", multipart("----fw", make_image(pattern(kPartition))),
         "Img too large, ignored, [4325376 > 4194304]\r\n"},
        {"bad data crc", multipart("----fw", make_image(pattern(100000), badCrc)), nullptr},
        {"no data", multipart("----fw", make_image({})), "Img is verified error, ignored, [72]\r\n"},
        {"no multipart at all", "just bytes", "\n\rHeader Magic ErrorImg file hdr is verified error, ignored\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // Cleared before each case so that web_get_error reports only the current upload.
        web_state().nError = 0;
        const std::string answer = upload("Admin", c.body);
        // Every bad upload is still answered with kLocalUpdate. The refusal shows up in the error
        // code, the console and the partition.
        EXPECT_NE(std::string::npos, answer.find(kLocalUpdate));
        if (c.szConsole != nullptr) {
            EXPECT_EQ(c.szConsole, m_szConsole);
        }
        // Each case ends with WEB_ERR_IMAGE_CHECK, a body read to its end and no upload file left
        // behind.
        EXPECT_EQ(WEB_ERR_IMAGE_CHECK, web_get_error());
        EXPECT_EQ(0u, m_nLeft);
        EXPECT_FALSE(std::filesystem::exists(board.path(WEB_UPLOAD_FILE)));
    }
    EXPECT_EQ(before, partition());
}

TEST_F(UploadRequest, AnImageWithBytesBehindItsDataIsInstalledWithoutThem) {
    const auto image = make_image(pattern(100000, 5));
    auto file = image;
    // The six trailing bytes include a CRLF and "--". They belong to the file part, but they lie
    // beyond the image's declared data.
    file.insert(file.end(), {'\r', '\n', 0, 0xFF, '-', '-'});
    const std::string answer = upload("Admin", multipart("----fw", file));
    EXPECT_NE(std::string::npos, answer.find(kLocalUpdate));
    EXPECT_EQ("Img file content is verified ok\r\n", m_szConsole);
    expect_installed(image);
    EXPECT_EQ(0, web_get_error());

    // An upload cut behind the image data, in the closing delimiter, holds the whole image too.
    const auto other = make_image(pattern(90000, 6));
    std::string cut = multipart("----fw", other);
    // Dropping the last 6 of the 14 bytes of "\r\n------fw--\r\n" leaves "\r\n------", which ends
    // inside the delimiter. The upload is truncated, but the stored bytes are still the whole
    // image.
    cut.resize(cut.size() - 6);
    upload("Admin", cut);
    EXPECT_EQ("Img file content is verified ok\r\n", m_szConsole);
    expect_installed(other);
}

TEST_F(UploadRequest, ALinkInPlaceOfTheUploadFileIsNotFollowed) {
    board.write("/victim", "precious");
    // WEB_UPLOAD_FILE becomes a link to /victim. The upload must leave /victim's contents intact
    // and still install the image.
    ASSERT_EQ(0, ::symlink(board.path("/victim").c_str(), board.path(WEB_UPLOAD_FILE).c_str()));
    const auto image = make_image(pattern(3000));
    upload("Admin", multipart("----fw", image));
    EXPECT_EQ("precious", board.read("/victim"));
    expect_installed(image);

    // A directory in its place cannot be removed: the upload is refused without an answer.
    ASSERT_EQ(0, ::mkdir(board.path(WEB_UPLOAD_FILE).c_str(), 0755));
    // With a directory at WEB_UPLOAD_FILE, the answer is empty and the error is
    // WEB_ERR_UPLOAD_OPEN. The body is still read to its end.
    EXPECT_EQ("", upload("Admin", multipart("----fw", image)));
    EXPECT_EQ(WEB_ERR_UPLOAD_OPEN, web_get_error());
    EXPECT_EQ(0u, m_nLeft);
}

}  // namespace
