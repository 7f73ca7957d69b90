// The stored image: byte layout of the defaults, start-up loading and its repairs, round trips.
#include "settings_fixture.h"

#include "crc32.h"
#include "settings_fields.h"
#include "settings_rules.h"
#include "settings_state.h"

#include <bit>
#include <functional>
#include <random>
#include <cstring>
#include <sys/stat.h>

namespace {

// Reads four bytes starting at off as a little-endian 32-bit value, low byte first; bytes 0x78
// 0x56 0x34 0x12 give 0x12345678. The caller must make sure off + 3 is inside v.
std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t off) {
    return static_cast<std::uint32_t>(v[off]) | static_cast<std::uint32_t>(v[off + 1]) << 8 |
           static_cast<std::uint32_t>(v[off + 2]) << 16 | static_cast<std::uint32_t>(v[off + 3]) << 24;
}

// Writes x at off in the same little-endian order that le32 reads, so put_le32 followed by le32 at
// the same offset gives x back.
void put_le32(std::vector<std::uint8_t>& v, std::size_t off, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[off + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Recomputes the CRC over the first 1880 bytes with the seed the tests use and stores it at offset
// 1880. A test that edits the image on purpose calls this so that load accepts the CRC and goes on
// to check the values, instead of falling back to the defaults at once.
void fix_crc(std::vector<std::uint8_t>& v) { put_le32(v, 1880, crc32(0xA55A5AA5u, v.data(), 1880)); }

// board.write takes a std::string. Building it from the iterator range keeps every zero byte,
// which a C-string constructor would stop at.
std::string as_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

} // namespace

using SettingsImage = SettingsTest;

TEST_F(SettingsImage, DefaultImageMatchesTheLayoutByteForByte) {
    settings_save();
    const auto img = flash_bytes();
    const auto want = settings_golden_defaults();
    // ASSERT rather than EXPECT, so a layout change reports only the first offset that differs
    // instead of flooding the log with every byte after it.
    for (std::size_t i = 0; i < SETTINGS_IMAGE_SIZE; ++i) ASSERT_EQ(img[i], want[i]) << "at offset " << i;
}

TEST_F(SettingsImage, ErasedPartitionLoadsDefaultsAndWritesThemWithTheFactoryRecordInOneSave) {
    plat_flash_set_power_cut(0);  // counts from here
    testing::internal::CaptureStdout();
    settings_load();
    // Exactly one line, so a load that finds nothing valid reports it once, not once for each
    // copy.
    EXPECT_EQ(count_in(testing::internal::GetCapturedStdout(), "no valid settings stored"), 1u);
    // One save: two copies, each one erase block and two pages.
    EXPECT_EQ(plat_flash_get_op_count(), 2 * (1 + 2));
    EXPECT_EQ(flash_bytes(), settings_golden_defaults());
    // Both copies must hold the same defaults: the first at the start of the partition, the second
    // one erase block further on.
    EXPECT_EQ(copy_bytes(1), settings_golden_defaults()) << "the second copy, in the second erase block";
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.148");
    EXPECT_EQ(settings_get_wifi_country(), 0);
    struct stat st{};
    // stat has to succeed before st_mode means anything. The mask with 0777 drops the file-type
    // bits, so only the permission bits are compared.
    ASSERT_EQ(::stat(board.path("/dev/mtd5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the partition holds the passwords";
}

TEST_F(SettingsImage, BadCrcFallsBackToDefaultsAndKeepsAValidFactoryRecord) {
    settings_set_ess_2_4g("Stored_Net");
    ASSERT_EQ(settings_set_eth0_ip("192.168.66.150"), SETTINGS_OK);
    settings_save();
    auto img = flash_bytes();
    // Offset 600 is inside the CRC-covered range (below 1880), and the CRC is not fixed
    // afterwards, so the stored CRC no longer matches.
    img[600] ^= 0x01;  // one flipped bit inside the record
    board.write("/dev/mtd5", as_string(img));

    restart();
    // The record falls back to its default SSID, yet the eth0 address set before the save
    // survives. The factory record behind the CRC is kept even though the record in front of it is
    // refused.
    EXPECT_STREQ(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko");
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.150");
    const auto after = flash_bytes();
    EXPECT_EQ(le32(after, 1880), crc32(0xA55A5AA5u, after.data(), 1880)) << "the defaults were written back";
}

TEST_F(SettingsImage, FactoryRecordOutOfRangeIsResetAndTheStoredSettingsSurvive) {
    struct Case {
        std::int32_t nCountry;
        std::int32_t nIndex;
    };
    // Country values 9 and -1 and index values 94 and -1 are all refused. For each case the other
    // field is left at 3 or 0, which the case pairs with it.
    for (const Case c : {Case{9, 0}, Case{-1, 0}, Case{3, 94}, Case{3, -1}}) {
        // Each pass starts from the defaults, so a reset in one case cannot carry over into the
        // next.
        settings_load_defaults();
        settings_set_ess_2_4g("Stored_Net");
        settings_save();
        auto img = flash_bytes();
        // The factory record starts at 1884, so these two words sit beyond the CRC range. That is
        // why the stored settings stay valid without fix_crc.
        put_le32(img, 1884 + 52, static_cast<std::uint32_t>(c.nCountry));
        put_le32(img, 1884 + 56, static_cast<std::uint32_t>(c.nIndex));
        img[1884] = '9';  // the address changes too, so the reset is visible
        board.write("/dev/mtd5", as_string(img));

        restart();
        // The user record survives, which shows that only the factory record was reset.
        EXPECT_STREQ(settings_get_ess_2_4g(), "Stored_Net") << c.nCountry << "/" << c.nIndex;
        // The leading '9' is gone and the factory default address is back, so the whole factory
        // record was reset and not just the two out-of-range words.
        EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.148");
        const auto after = flash_bytes();
        EXPECT_EQ(le32(after, 1884 + 52), 0u);
        EXPECT_EQ(le32(after, 1884 + 56), 0u);
    }
}

TEST_F(SettingsImage, UserEntryOneIsRepairedAndSaved) {
    settings_save();
    auto img = flash_bytes();
    // Changes the user name at 1440 and the password at 1457 in the stored image. Expected below:
    // user id 2 and users()[1] give the name and password that the test reads back.
    std::memcpy(&img[1440], "Bob\0\0\0", 6);
    std::memcpy(&img[1457], "changed\0", 8);
    fix_crc(img);
    board.write("/dev/mtd5", as_string(img));

    restart();
    // A changed name brings back both the default name and the default password, not just the
    // name.
    EXPECT_STREQ(settings_get_user_id2(), "Quarno");
    EXPECT_STREQ(settings_get_users()[1].szUserPas.data(), "abcdef");
    // Seven bytes are compared, including the terminator, so the repaired name is on flash itself
    // and is not just fixed in memory.
    EXPECT_EQ(std::memcmp(flash_bytes().data() + 1440, "Quarno", 7), 0);

    // A changed password alone is kept.
    settings_set_user_pas2("newpass");
    // A save and a restart, so the password is read back from flash rather than from the live
    // record.
    settings_save();
    restart();
    EXPECT_STREQ(settings_get_users()[1].szUserPas.data(), "newpass");
}

TEST_F(SettingsImage, EveryFieldKindSurvivesARestart) {
    settings_set_ess_2_4g("Round_Trip");                 // text
    settings_set_enc(7);                                 // int
    settings_set_v_port(554);                            // u16
    settings_set_staged_time_zone(-3.5f);                // float, through the staged copy
    settings_set_staged_gsensor_offset_z(-7);
    // Staged values reach the live record only through settings_commit_staged, which returns 1
    // here.
    ASSERT_EQ(settings_commit_staged(), 1);
    settings_set_eth0_mac("02:11:22:33:44:55");          // factory text
    settings_set_wifi_country(4);                        // factory int
    settings_save();

    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Round_Trip");
    EXPECT_EQ(settings_get_enc(), 7);
    EXPECT_EQ(settings_get_v_port(), 554);
    // After a restart the boot copy is loaded from the same flash as the live one, so both must
    // show the port.
    EXPECT_EQ(settings_get_boot_v_port(), 554);
    EXPECT_FLOAT_EQ(settings_get_time_zone(), -3.5f);
    EXPECT_EQ(settings_get_gsensor_offset_z(), -7);
    EXPECT_STREQ(settings_get_eth0_mac(), "02:11:22:33:44:55");
    EXPECT_EQ(settings_get_wifi_country(), 4);
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> a{}, b{};
    settings_serialize_record(settings_live(), a);
    settings_serialize_record(settings_boot(), b);
    // The two records serialized byte for byte must match, so no field differs between the boot
    // copy and the live copy after a load.
    EXPECT_EQ(a, b);
}

TEST_F(SettingsImage, UnterminatedTextFromFlashIsTerminatedInMemory) {
    settings_save();
    auto img = flash_bytes();
    // 65 bytes of '7' fill the AP PIN field at 572 + 256 with no room left for a terminator.
    // Expected strlen 64 below: the last byte is replaced by a terminator in memory.
    std::memset(&img[572 + 256], '7', 65);  // AP PIN field without a terminator
    // The device name is filled to its full 128 bytes. Expected strlen 128 below: in memory the
    // name has room for a terminator of its own.
    std::memset(&img[1748], 'B', 128);    // device name, full length
    // The spare word right after the name is also non-zero, so a reader running past the 128 bytes
    // would give a length above 128.
    put_le32(img, 1876, 0x42424242u);     // and the spare word behind it
    // The factory address at 1884 gets 17 digits with no terminator. It must come back as 16
    // characters.
    std::memset(&img[1884], '1', 17);     // factory address
    fix_crc(img);
    board.write("/dev/mtd5", as_string(img));

    restart();
    EXPECT_EQ(std::strlen(settings_get_ap_pin()), 64u);
    EXPECT_EQ(std::strlen(settings_get_dev_name()), 128u);
    EXPECT_EQ(std::strlen(settings_get_eth0_ip()), 16u);
}

TEST_F(SettingsImage, ImageTailIsZeroAndCrcChecks) {
    settings_set_dev_name("Desk 4");
    settings_save();
    const auto img = flash_bytes();
    EXPECT_EQ(le32(img, 1880), crc32(0xA55A5AA5u, img.data(), 1880));
    // Everything from 1944, the end of the factory record, to SETTINGS_IMAGE_SIZE must be zero.
    for (std::size_t i = 1944; i < SETTINGS_IMAGE_SIZE; ++i) ASSERT_EQ(img[i], 0) << i;
}

TEST_F(SettingsImage, ImageOfTheSingleCopyLayoutLoadsAndTheNextSaveWritesBoth) {
    settings_set_ess_2_4g("One_Copy");
    auto img = settings_golden_defaults();
    // Clears the whole 36-byte SSID field before copying in 8 characters, so the field is
    // zero-padded the way a save leaves it.
    std::memset(&img[572], 0, 36);
    std::memcpy(&img[572], "One_Copy", 8);
    fix_crc(img);
    // Writing only this image leaves the second copy's erase block erased, the way an image
    // holding only one copy would.
    board.write("/dev/mtd5", as_string(img));  // the first block only, the rest erased

    plat_flash_set_power_cut(0);
    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "One_Copy");
    // A valid first copy is used as it is at load. The erased second copy is not rewritten until
    // the next save.
    EXPECT_EQ(plat_flash_get_op_count(), 0) << "a good image is not written again";
    settings_save();
    EXPECT_EQ(flash_bytes(), img);
    // After one save, both copies hold exactly the image that was loaded.
    EXPECT_EQ(copy_bytes(1), img);
}

TEST_F(SettingsImage, DamagedFirstCopyIsRestoredFromTheSecond) {
    settings_set_ess_2_4g("Kept_Net");
    ASSERT_EQ(settings_set_eth0_mac("02:AA:BB:CC:DD:EE"), SETTINGS_OK);
    settings_save();
    const auto good = flash_bytes();
    // The first copy as a cut leaves it: erased, or half a page programmed.
    for (const bool bErased : {true, false}) {
        std::string raw = board.read("/dev/mtd5");
        // Either the whole first erase block is erased, or only the part from byte 1024 on, which
        // stands for a page programmed halfway.
        if (bErased) std::fill(raw.begin(), raw.begin() + kEraseSize, '\xFF');
        else std::fill(raw.begin() + 1024, raw.begin() + kEraseSize, '\xFF');
        board.write("/dev/mtd5", raw);

        testing::internal::CaptureStdout();
        restart();
        const std::string out = testing::internal::GetCapturedStdout();
        // One restore line, and no "no valid settings" line, shows that the second copy was used
        // and the defaults were not.
        EXPECT_EQ(count_in(out, "settings restored from the second copy"), 1u) << out;
        EXPECT_EQ(count_in(out, "no valid settings"), 0u) << out;
        EXPECT_STREQ(settings_get_ess_2_4g(), "Kept_Net");
        EXPECT_STREQ(settings_get_eth0_mac(), "02:AA:BB:CC:DD:EE") << "the factory record comes with it";
        // Load wrote the second copy back over the first, so the first copy reads the same as
        // before the damage.
        EXPECT_EQ(flash_bytes(), good) << "the first copy is whole again";
    }
}

TEST_F(SettingsImage, BothCopiesDamagedFallBackToTheDefaultsWithOneLine) {
    settings_set_ess_2_4g("Lost_Net");
    settings_save();
    std::string raw = board.read("/dev/mtd5");
    // The same bit is flipped in both copies, so each copy fails its CRC.
    raw[600] ^= 1;
    raw[kEraseSize + 600] ^= 1;
    board.write("/dev/mtd5", raw);

    testing::internal::CaptureStdout();
    restart();
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole line, including the device path and the CRLF, must appear exactly once, even
    // though both copies failed.
    EXPECT_EQ(count_in(out, "[/dev/mtd5] no valid settings stored, the defaults used\r\n"), 1u) << out;
    EXPECT_STREQ(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko");
    // The defaults used are also written back, so flash holds the golden image again.
    EXPECT_EQ(flash_bytes(), settings_golden_defaults());
}

// A record whose CRC holds but whose values no setter would take (or an RTSP port the web forms
// refuse): each such value gets its default, the rest of the record stays, and the repair is
// saved. The port's line says why.
TEST_F(SettingsImage, StoredValuesOutOfRangeGetTheirDefaults) {
    // szLine defaults to the general out-of-range line. Cases with a reason of their own give a
    // specific line in its place.
    struct Case {
        const char* szWhat;
        std::size_t nOffset;
        std::vector<std::uint8_t> bytes;
        std::function<bool()> bDefault;
        const char* szLine = "[/dev/mtd5] 1 stored settings out of range, their defaults used\r\n";
    };
    // Two little-endian bytes of v; u16(8000) gives 0x40 0x1F.
    const auto u16 = [](unsigned v) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; };
    // The port is checked in both the live and the boot record, since the repair must reach both.
    const auto port8557 = [] { return settings_get_v_port() == 8557 && settings_get_boot_v_port() == 8557; };
    // Goes through uint32_t so that a negative value is stored in two's complement; i32(-1) gives
    // four 0xFF bytes.
    const auto i32 = [](std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                         static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    };
    // A zero-filled field of n bytes with the characters of sz at the start and no terminator of
    // its own. The trailing zeros end the string, so strlen(sz) must not exceed n.
    const auto text = [](const char* sz, std::size_t n) {
        std::vector<std::uint8_t> v(n, 0);
        std::memcpy(v.data(), sz, std::strlen(sz));
        return v;
    };
    const Case cases[] = {
        {"port 0", 514, u16(0), port8557, "[/dev/mtd5] stored RTSP port 0 is out of range, the default 8557 used\r\n"},
        {"RTP port", 514, u16(7015), port8557, "[/dev/mtd5] stored RTSP port 7015 is an RTP server port, the default 8557 used\r\n"},
        {"web back-end's port", 514, u16(8000), port8557,
         "[/dev/mtd5] stored RTSP port 8000 is the web back-end's port, the default 8557 used\r\n"},
        {"web server's port", 514, u16(8080), port8557,
         "[/dev/mtd5] stored RTSP port 8080 is the web server's port, the default 8557 used\r\n"},
        {"wifi mode 7", 572 + 84, i32(7), [] { return settings_get_wifi_mode() == 0; }},
        {"wifi mode -1", 572 + 84, i32(-1), [] { return settings_get_wifi_mode() == 0; }},
        {"SSID with a line end", 572, text("Net\nx=1", 36),
         [] { return std::strcmp(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko") == 0; }},
        {"passphrase with a tab", 572 + 120, text("pass\tphrase", 65),
         [] { return std::strcmp(settings_get_pri_com_key(), "knownpassphr") == 0; }},
        {"client PSK with a line end", 968 + 185, text("00\r\n", 65), [] { return settings_get_psk_cm()[0] == '\0'; }},
        {"device name", 1748, text("Desk\x1b[2J", 128),
         [] { return std::strcmp(settings_get_dev_name(), "Wireless Document Camera-1") == 0; }},
        {"time zone NaN", 264, i32(0x7FC00000), [] { return settings_get_time_zone() == 8.0f; }},
        // Values a Wi-Fi daemon or the network bring-up refuses, each with its line.
        {"2.4 GHz channel 200", 572 + 36, i32(200), [] { return settings_get_wireless_ch_2_4g() == 6; },
         "[/dev/mtd5] stored 2.4 GHz channel 200 is not a channel of the country class (1 to 11), the default 6 used\r\n"},
        {"2.4 GHz channel 0", 572 + 36, i32(0), [] { return settings_get_wireless_ch_2_4g() == 6; },
         "[/dev/mtd5] stored 2.4 GHz channel 0 is not a channel of the country class (1 to 11), the default 6 used\r\n"},
        {"7-character passphrase", 572 + 120, text("1234567", 65),
         [] { return std::strcmp(settings_get_pri_com_key(), "knownpassphr") == 0; },
         "[/dev/mtd5] stored access point's WPA passphrase is shorter than 8 characters, the default used\r\n"},
        {"empty SSID", 572, text("", 36), [] { return std::strcmp(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko") == 0; },
         "[/dev/mtd5] stored access point's 2.4 GHz SSID is empty, the default used\r\n"},
        {"35-byte 5 GHz SSID", 572 + 40, text("01234567890123456789012345678901234", 36),
         [] { return std::strcmp(settings_get_ess_5g(), "Quarno_Wireless_Vasko_5G") == 0; },
         "[/dev/mtd5] stored access point's 5 GHz SSID is longer than 32 bytes, the default used\r\n"},
        {"empty client SSID", 968, text("", 36), [] { return std::strcmp(settings_get_ess_cm(), "Quarno_Wireless_Vasko") == 0; },
         "[/dev/mtd5] stored client SSID is empty, the default used\r\n"},
        {"64-character client passphrase", 968 + 120, text(std::string(64, 'c').c_str(), 65),
         [] { return std::strcmp(settings_get_pri_com_key_cm(), "knownpassphr") == 0; },
         "[/dev/mtd5] stored client WPA passphrase is longer than 63 characters, the default used\r\n"},
        {"client key of 10 digits", 968 + 185, text("0123456789", 65), [] { return settings_get_psk_cm()[0] == '\0'; },
         "[/dev/mtd5] stored client WPA key is not 64 hexadecimal digits, the default used\r\n"},
        {"WEP key 2 as text", 572 + 321 + 2 * 17, text("abcde", 17),
         [] { return std::strcmp(settings_get_wep_key(2), "0A1B2C3D4E") == 0; },
         "[/dev/mtd5] stored access point's WEP key 2 is not 10 hexadecimal digits, the default used\r\n"},
        {"address 300.1.1.1", 456, text("300.1.1.1", 17), [] { return std::strcmp(settings_get_ip_add(), "192.168.1.1") == 0; },
         "[/dev/mtd5] stored wlan0 address 300.1.1.1 is not a dotted quad, the default 192.168.1.1 used\r\n"},
        {"netmask with a hole", 473, text("255.0.255.0", 17),
         [] { return std::strcmp(settings_get_net_mas(), "255.255.255.0") == 0; },
         "[/dev/mtd5] stored netmask 255.0.255.0 is not a contiguous netmask of /8 to /30, the default 255.255.255.0 used\r\n"},
        {"pool in reverse", 537, text("192.168.1.100", 17),
         [] { return std::strcmp(settings_get_dhcp_add02(), "192.168.1.131") == 0; },
         "[/dev/mtd5] stored DHCP pool end 192.168.1.100 comes before the pool's start, the default 192.168.1.131 used\r\n"},
        {"address outside the default pool's network", 456, text("10.0.0.1", 17),
         [] { return std::strcmp(settings_get_ip_add(), "192.168.1.1") == 0; },
         "[/dev/mtd5] stored wlan0 address 10.0.0.1 goes with the refused DHCP pool start, the default 192.168.1.1 used\r\n"},
    };
    // Every case saves a clean image of the defaults with the device name "Kept". It then
    // overwrites one field and fixes the CRC, so only range checks can refuse it.
    for (const Case& c : cases) {
        settings_load_defaults();
        settings_set_dev_name("Kept");
        settings_save();
        auto img = flash_bytes();
        // Overwrites exactly c.bytes.size() bytes from nOffset on. For text cases that is the
        // whole field, padding included.
        std::copy(c.bytes.begin(), c.bytes.end(), img.begin() + static_cast<std::ptrdiff_t>(c.nOffset));
        fix_crc(img);
        board.write("/dev/mtd5", as_string(img));

        testing::internal::CaptureStdout();
        restart();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(c.bDefault()) << c.szWhat;
        // In the device-name case the name is the field that gets repaired, so "Kept" cannot be
        // expected there.
        if (std::strcmp(c.szWhat, "device name") != 0) {
            EXPECT_STREQ(settings_get_dev_name(), "Kept") << c.szWhat;
        }
        EXPECT_EQ(count_in(out, c.szLine), 1u) << c.szWhat << "\n" << out;
        // Counting the path prefix proves that no other line was printed with the expected one.
        EXPECT_EQ(count_in(out, "[/dev/mtd5] "), 1u) << c.szWhat << ": one line\n" << out;
        // The flash must differ from the tampered image that was written, which shows the repaired
        // record was saved.
        EXPECT_NE(flash_bytes(), img) << c.szWhat << ": the repair is saved";
        testing::internal::CaptureStdout();
        restart();
        // The second restart prints nothing, because the repaired value was read back from flash
        // and passed.
        EXPECT_EQ(count_in(testing::internal::GetCapturedStdout(), "[/dev/mtd5] "), 0u) << c.szWhat << ": said once";
        EXPECT_TRUE(c.bDefault()) << c.szWhat;
    }
}

// The network is repaired as one: every part that is not its default gets it, and each says so.
TEST_F(SettingsImage, AStoredNetworkTheDeviceCannotBringUpGetsItsDefaultsTogether) {
    // Offsets and values for the wlan0 address, netmask, DHCP pool start and DHCP pool end, in
    // that order, as the printed lines name them.
    const std::pair<std::size_t, const char*> stored[] = {
        {456, "10.0.0.1"}, {473, "255.255.0.0"}, {520, "10.0.0.101"}, {537, "10.0.300.1"}};
    settings_save();
    auto img = flash_bytes();
    for (const auto& [nOffset, sz] : stored) {
        // Each 17-byte field is cleared first, so a shorter value does not leave bytes of the old
        // one behind it.
        std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(nOffset), 17, 0);
        std::memcpy(&img[nOffset], sz, std::strlen(sz));
    }
    fix_crc(img);
    board.write("/dev/mtd5", as_string(img));

    testing::internal::CaptureStdout();
    restart();
    const std::string out = testing::internal::GetCapturedStdout();
    // Only the pool end is malformed. The address, netmask and pool start are each valid alone but
    // are reset because they go with the refused end. The lines come in field order, and the
    // reason for each is given.
    EXPECT_EQ("[/dev/mtd5] stored wlan0 address 10.0.0.1 goes with the refused DHCP pool end, the default 192.168.1.1 used\r\n"
              "[/dev/mtd5] stored netmask 255.255.0.0 goes with the refused DHCP pool end, the default 255.255.255.0 used\r\n"
              "[/dev/mtd5] stored DHCP pool start 10.0.0.101 goes with the refused DHCP pool end, the default 192.168.1.101 used\r\n"
              "[/dev/mtd5] stored DHCP pool end 10.0.300.1 is not a dotted quad, the default 192.168.1.131 used\r\n",
              out);
    const SettingsNetwork& n = settings_live().network;
    EXPECT_STREQ("192.168.1.1", n.szIpAdd.data());
    EXPECT_STREQ("255.255.255.0", n.szNetMas.data());
    EXPECT_STREQ("192.168.1.101", n.szDhcpAdd01.data());
    EXPECT_STREQ("192.168.1.131", n.szDhcpAdd02.data());
    testing::internal::CaptureStdout();
    restart();
    // An empty second start-up shows that all four defaults were saved.
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "said once";
}

// A record from before the network Save set the clients' subnet, or one whose addresses have
// leading zeros: the subnet becomes the device's netmask and the addresses are written plain,
// each with its line, once (the subnet rule's own table is in test_rules.cpp).
TEST_F(SettingsImage, AStoredSubnetOrSpellingTheDhcpServerReadsOtherwiseIsRepairedOnce) {
    // Each case has values set through the setters, the exact output expected at the next
    // start-up, and the subnet and pool addresses expected after it. The address and netmask are
    // expected to stay as set.
    struct Case {
        const char* szWhat;
        const char* szIp;
        const char* szMask;
        int nDhcp;
        const char* szStart;
        const char* szEnd;
        const char* szSubnet;
        std::string out;
        const char* szSubnetAfter;
        const char* szStartAfter;
        const char* szEndAfter;
    };
    const std::string kPre = "[/dev/mtd5] stored ";
    const Case cases[] = {
        {"a /16 whose pool is outside the device's /24", "10.1.2.3", "255.255.0.0", 1, "10.1.5.100", "10.1.5.200",
         "255.255.255.0", kPre + "DHCP subnet 255.255.255.0 is not the wlan0 netmask, the wlan0 netmask 255.255.0.0 used\r\n",
         "255.255.0.0", "10.1.5.100", "10.1.5.200"},
        {"a /16 whose pool shares the device's /24", "10.1.2.3", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200",
         "255.255.255.0", kPre + "DHCP subnet 255.255.255.0 is not the wlan0 netmask, the wlan0 netmask 255.255.0.0 used\r\n",
         "255.255.0.0", "10.1.2.100", "10.1.2.200"},
        {"a subnet with a hole and DHCP off", "192.168.1.1", "255.255.255.0", 0, "192.168.1.101", "192.168.1.131",
         "255.0.255.0", kPre + "DHCP subnet 255.0.255.0 is not the wlan0 netmask, the wlan0 netmask 255.255.255.0 used\r\n",
         "255.255.255.0", "192.168.1.101", "192.168.1.131"},
        {"a pool with leading zeros", "10.1.16.1", "255.255.240.0", 1, "10.1.016.100", "10.1.016.200", "255.255.240.0",
         kPre + "DHCP pool start 10.1.016.100 has a number written with a leading zero, the plain 10.1.16.100 used\r\n" +
             kPre + "DHCP pool end 10.1.016.200 has a number written with a leading zero, the plain 10.1.16.200 used\r\n",
         "255.255.240.0", "10.1.16.100", "10.1.16.200"},
        {"a subnet with one", "10.1.16.1", "255.255.240.0", 1, "10.1.16.100", "10.1.16.200", "255.255.240.000",
         kPre + "DHCP subnet 255.255.240.000 has a number written with a leading zero, the plain 255.255.240.0 used\r\n",
         "255.255.240.0", "10.1.16.100", "10.1.16.200"},
    };
    for (const Case& c : cases) {
        settings_load_defaults();
        settings_set_net_mas(c.szMask);
        settings_set_ip_add(c.szIp);
        settings_set_dhcp_enable(c.nDhcp);
        settings_set_dhcp_add01(c.szStart);
        settings_set_dhcp_add02(c.szEnd);
        settings_set_dhcp_subnet(c.szSubnet);
        // The setters and the save must accept each combination. The record reaches flash as
        // written, and only the start-up check judges it.
        ASSERT_EQ(SETTINGS_SAVE_OK, settings_save()) << c.szWhat;
        const auto before = flash_bytes();
        testing::internal::CaptureStdout();
        restart();
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout()) << c.szWhat;
        const SettingsNetwork& n = settings_live().network;
        EXPECT_STREQ(c.szIp, n.szIpAdd.data()) << c.szWhat;
        EXPECT_STREQ(c.szMask, n.szNetMas.data()) << c.szWhat;
        EXPECT_STREQ(c.szSubnetAfter, n.szDhcpSubnet.data()) << c.szWhat;
        EXPECT_STREQ(c.szStartAfter, n.szDhcpAdd01.data()) << c.szWhat;
        EXPECT_STREQ(c.szEndAfter, n.szDhcpAdd02.data()) << c.szWhat;
        // With output expected, the flash must change. With none expected, it must stay byte for
        // byte as saved.
        EXPECT_EQ(c.out.empty(), flash_bytes() == before) << c.szWhat << ": a repair is saved, nothing else";
        testing::internal::CaptureStdout();
        restart();
        // No line on the second start-up, so each repair is made and reported only once.
        EXPECT_EQ("", testing::internal::GetCapturedStdout()) << c.szWhat << ": said once";
    }
}

// Channel 13 is the country class 6's only: it stays with class 6 and goes with any other.
TEST_F(SettingsImage, TheChannelIsJudgedByTheStoredCountryClass) {
    settings_set_wifi_country(6);
    settings_set_wireless_ch_2_4g(13);
    // Channel 13 is saved together with country class 6.
    ASSERT_EQ(SETTINGS_SAVE_OK, settings_save());
    testing::internal::CaptureStdout();
    restart();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // The start-up check accepts 13 under class 6 and prints nothing.
    EXPECT_EQ(13, settings_get_wireless_ch_2_4g());

    // Only the country is changed, and the stored channel 13 is kept. The next start-up judges it
    // against class 0, whose range is 1 to 11.
    settings_set_wifi_country(0);
    ASSERT_EQ(SETTINGS_SAVE_OK, settings_save());
    testing::internal::CaptureStdout();
    restart();
    EXPECT_EQ("[/dev/mtd5] stored 2.4 GHz channel 13 is not a channel of the country class (1 to 11), the default 6 used\r\n",
              testing::internal::GetCapturedStdout());
    // The channel is reset to its default 6, which is in range under class 0.
    EXPECT_EQ(6, settings_get_wireless_ch_2_4g());
}

TEST_F(SettingsImage, AllZeroRecordWithAGoodCrcStartsOnTheDefaults) {
    std::vector<std::uint8_t> img(SETTINGS_IMAGE_SIZE, 0);
    const auto fac = settings_golden_defaults();
    // Copies the golden factory record into bytes 1884 to 1943, so only the user record is all
    // zero and the factory record is valid.
    std::copy(fac.begin() + 1884, fac.begin() + 1944, img.begin() + 1884);
    fix_crc(img);
    board.write("/dev/mtd5", as_string(img));

    restart();
    // A stored port 0 is replaced with 8557 instead of being passed on.
    EXPECT_EQ(settings_get_v_port(), 8557) << "never a port of the kernel's choice";
    EXPECT_EQ(settings_get_boot_v_port(), 8557);
    EXPECT_EQ(settings_get_wifi_mode(), 0);
    // The values their users check at start-up stay as stored: the resolution check of the
    // start-up makes 0 into 2 (tests/app), the bit-rate code takes its cap for 0.
    EXPECT_EQ(settings_get_v_resolution(), 0);
}

// The fuzzer's entry point, randomised, in the sanitizer build: mutated copies, with and without a
// correct CRC, always leave a record inside the setters' rules and a factory record in range.
TEST_F(SettingsImage, RandomImagesLoadInsideTheRules) {
    // A fixed seed makes every run use the same images. The index i in each failure message names
    // the image that failed.
    std::mt19937 rng(20261214);
    const auto golden = settings_golden_defaults();
    // Stdout is captured so that the many repair lines do not reach the log. It is thrown away at
    // the end.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3000; ++i) {
        std::array<std::vector<std::uint8_t>, 2> copies;
        for (auto& c : copies) {
            // Each copy starts from the first SETTINGS_IMAGE_READ_SIZE bytes of the golden image.
            c.assign(golden.begin(), golden.begin() + SETTINGS_IMAGE_READ_SIZE);
            // Writes between 0 and 39 random bytes at random positions. A position may be hit more
            // than once.
            for (int k = static_cast<int>(rng() % 40); k > 0; --k) c[rng() % c.size()] = static_cast<std::uint8_t>(rng());
            // One copy in eight, on average, becomes all 0x00 or all 0xFF, the latter standing for
            // an erased block.
            if (rng() % 8 == 0) std::fill(c.begin(), c.end(), static_cast<std::uint8_t>(rng() % 2 ? 0 : 0xFF));
            // Half the copies get a matching CRC, so mutated values get past the CRC check and
            // reach the range checks.
            if (rng() % 2 == 0) fix_crc(c);
        }
        // Each pass starts from the defaults, so state left by the previous image cannot hide a
        // failure.
        settings_load_defaults();
        // The first copy is handed over as a fixed-extent span of SETTINGS_IMAGE_READ_SIZE bytes.
        // The second is passed as the vector itself.
        const std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> first(copies[0].data(), SETTINGS_IMAGE_READ_SIZE);
        settings_adopt_image(first, copies[1]);
        settings_terminate_factory_strings();
        const SettingsRecord& r = settings_live();
        // The port must pass the same rule that the setter applies.
        ASSERT_TRUE(settings_field_accepts(SETTINGS_FIELD_V_PORT, r.network.nVPort)) << i << ": " << r.network.nVPort;
        ASSERT_TRUE(r.apWifi.nWifiMode >= 0 && r.apWifi.nWifiMode <= 3) << i;
        ASSERT_FALSE(settings_has_control_chars(settings_get_ess_2_4g())) << i;
        ASSERT_FALSE(settings_has_control_chars(settings_get_ip_add())) << i;
        ASSERT_FALSE(settings_has_control_chars(settings_get_dev_name())) << i;
        // Nothing a Wi-Fi daemon or the network bring-up refuses.
        for (const SettingsWifi* w : {&r.apWifi, &r.clientWifi}) {
            ASSERT_EQ(settings_ssid_refusal(w->szEss2_4G.data()), nullptr) << i;
            ASSERT_EQ(settings_passphrase_refusal(w->szPriComKey.data()), nullptr) << i;
            for (const auto& k : w->aszWepKey) ASSERT_EQ(settings_wep_key_refusal(k.data()), nullptr) << i;
        }
        ASSERT_EQ(settings_ssid_refusal(r.apWifi.szEss5G.data()), nullptr) << i;
        ASSERT_EQ(settings_psk_refusal(r.clientWifi.szPsk.data()), nullptr) << i;
        // The channel is judged against the country class that the factory record holds after the
        // load.
        ASSERT_EQ(settings_ch_2_4g_refusal(r.apWifi.nWirelessCh2_4G, settings_get_wifi_country()), nullptr) << i;
        ASSERT_FALSE(settings_network_refusal(r.network)) << i;
        ASSERT_EQ(settings_dhcp_subnet_refusal(r.network), nullptr) << i;
        ASSERT_LE(std::strlen(settings_get_eth0_mac()), 17u) << i;
        // The factory record must be valid after every load, whatever the two copies held.
        ASSERT_EQ(settings_factory_is_valid(), 1) << i;
    }
    testing::internal::GetCapturedStdout();
}
