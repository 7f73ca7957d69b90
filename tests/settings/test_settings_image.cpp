// The stored image: byte layout of the defaults, start-up loading and its repairs, round trips.
#include "settings_fixture.h"

#include "crc32.h"

#include <bit>
#include <cstring>
#include <sys/stat.h>

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t off) {
    return static_cast<std::uint32_t>(v[off]) | static_cast<std::uint32_t>(v[off + 1]) << 8 |
           static_cast<std::uint32_t>(v[off + 2]) << 16 | static_cast<std::uint32_t>(v[off + 3]) << 24;
}

void put_le32(std::vector<std::uint8_t>& v, std::size_t off, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[off + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

void fix_crc(std::vector<std::uint8_t>& v) { put_le32(v, 1880, crc32(0xA55A5AA5u, v.data(), 1880)); }

std::string as_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

} // namespace

using SettingsImage = SettingsTest;

TEST_F(SettingsImage, DefaultImageMatchesTheLayoutByteForByte) {
    settings_save();
    const auto img = flash_bytes();
    const auto want = settings_golden_defaults();
    for (std::size_t i = 0; i < SETTINGS_IMAGE_SIZE; ++i) ASSERT_EQ(img[i], want[i]) << "at offset " << i;
}

TEST_F(SettingsImage, ErasedPartitionLoadsDefaultsAndWritesThemWithTheFactoryRecordInOneSave) {
    plat_flash_set_power_cut(0);  // counts from here
    settings_load();
    // One save: eight erase blocks plus two pages.
    EXPECT_EQ(plat_flash_get_op_count(), 8 + 2);
    EXPECT_EQ(flash_bytes(), settings_golden_defaults());
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.148");
    EXPECT_EQ(settings_get_wifi_country(), 0);
    struct stat st{};
    ASSERT_EQ(::stat(board.path("/dev/mtd5").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the partition holds the passwords";
}

TEST_F(SettingsImage, BadCrcFallsBackToDefaultsAndKeepsAValidFactoryRecord) {
    settings_set_ess_2_4g("Stored_Net");
    ASSERT_EQ(settings_set_eth0_ip("192.168.66.150"), SETTINGS_OK);
    settings_save();
    auto img = flash_bytes();
    img[600] ^= 0x01;  // one flipped bit inside the record
    board.write("/dev/mtd5", as_string(img));

    restart();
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
    for (const Case c : {Case{9, 0}, Case{-1, 0}, Case{3, 94}, Case{3, -1}}) {
        settings_load_defaults();
        settings_set_ess_2_4g("Stored_Net");
        settings_save();
        auto img = flash_bytes();
        put_le32(img, 1884 + 52, static_cast<std::uint32_t>(c.nCountry));
        put_le32(img, 1884 + 56, static_cast<std::uint32_t>(c.nIndex));
        img[1884] = '9';  // the address changes too, so the reset is visible
        board.write("/dev/mtd5", as_string(img));

        restart();
        EXPECT_STREQ(settings_get_ess_2_4g(), "Stored_Net") << c.nCountry << "/" << c.nIndex;
        EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.148");
        const auto after = flash_bytes();
        EXPECT_EQ(le32(after, 1884 + 52), 0u);
        EXPECT_EQ(le32(after, 1884 + 56), 0u);
    }
}

TEST_F(SettingsImage, UserEntryOneIsRepairedAndSaved) {
    settings_save();
    auto img = flash_bytes();
    std::memcpy(&img[1440], "Bob\0\0\0", 6);
    std::memcpy(&img[1457], "changed\0", 8);
    fix_crc(img);
    board.write("/dev/mtd5", as_string(img));

    restart();
    EXPECT_STREQ(settings_get_user_id2(), "Quarno");
    EXPECT_STREQ(settings_get_users()[1].szUserPas.data(), "abcdef");
    EXPECT_EQ(std::memcmp(flash_bytes().data() + 1440, "Quarno", 7), 0);

    // A changed password alone is kept.
    settings_set_user_pas2("newpass");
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
    ASSERT_EQ(settings_commit_staged(), 1);
    settings_set_eth0_mac("02:11:22:33:44:55");          // factory text
    settings_set_wifi_country(4);                        // factory int
    settings_save();

    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Round_Trip");
    EXPECT_EQ(settings_get_enc(), 7);
    EXPECT_EQ(settings_get_v_port(), 554);
    EXPECT_EQ(settings_get_boot_v_port(), 554);
    EXPECT_FLOAT_EQ(settings_get_time_zone(), -3.5f);
    EXPECT_EQ(settings_get_gsensor_offset_z(), -7);
    EXPECT_STREQ(settings_get_eth0_mac(), "02:11:22:33:44:55");
    EXPECT_EQ(settings_get_wifi_country(), 4);
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> a{}, b{};
    settings_serialize_record(settings_live(), a);
    settings_serialize_record(settings_boot(), b);
    EXPECT_EQ(a, b);
}

TEST_F(SettingsImage, UnterminatedTextFromFlashIsTerminatedInMemory) {
    settings_save();
    auto img = flash_bytes();
    std::memset(&img[572], 'A', 36);      // SSID field without a terminator
    std::memset(&img[1748], 'B', 128);    // device name, full length
    put_le32(img, 1876, 0x42424242u);     // and the spare word behind it
    std::memset(&img[1884], '1', 17);     // factory address
    fix_crc(img);
    board.write("/dev/mtd5", as_string(img));

    restart();
    EXPECT_EQ(std::strlen(settings_get_ess_2_4g()), 35u);
    EXPECT_EQ(std::strlen(settings_get_dev_name()), 128u);
    EXPECT_EQ(std::strlen(settings_get_eth0_ip()), 16u);
}

TEST_F(SettingsImage, ImageTailIsZeroAndCrcChecks) {
    settings_set_dev_name("Desk 4");
    settings_save();
    const auto img = flash_bytes();
    EXPECT_EQ(le32(img, 1880), crc32(0xA55A5AA5u, img.data(), 1880));
    for (std::size_t i = 1944; i < SETTINGS_IMAGE_SIZE; ++i) ASSERT_EQ(img[i], 0) << i;
}
