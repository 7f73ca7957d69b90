// The stored image: byte layout of the defaults, start-up loading and its repairs, round trips.
#include "settings_fixture.h"

#include "crc32.h"

#include <bit>
#include <cstring>
#include <sys/stat.h>

namespace {

// The default image written from the layout tables by hand, independent of the store's code.
class Golden {
public:
    Golden() : m_img(SETTINGS_IMAGE_SIZE, 0) {}
    void i32(std::size_t off, std::int32_t v) {
        for (int i = 0; i < 4; ++i) m_img[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    }
    void u16(std::size_t off, std::uint16_t v) {
        m_img[off] = static_cast<std::uint8_t>(v);
        m_img[off + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void text(std::size_t off, const char* sz) { std::memcpy(&m_img[off], sz, std::strlen(sz)); }
    std::vector<std::uint8_t> finish() {
        const std::uint32_t crc = crc32(0xA55A5AA5u, m_img.data(), 1880);
        i32(1880, static_cast<std::int32_t>(crc));
        return m_img;
    }

private:
    std::vector<std::uint8_t> m_img;
};

std::vector<std::uint8_t> golden_defaults() {
    Golden g;
    // Recorder block.
    for (std::size_t off : {16, 24, 220, 228, 232, 236, 248, 272, 276}) g.i32(off, 1);
    g.i32(260, 3600);
    g.i32(264, static_cast<std::int32_t>(0x41000000));  // 8.0f
    g.i32(268, 5);
    for (std::size_t off : {280, 288, 292}) g.i32(off, 128);
    g.i32(296, 30);
    g.i32(324, -32);
    const int ctrl[30] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 9, 7, 1, 1, 1, 1, 11, 0};
    for (std::size_t i = 0; i < 30; ++i) g.i32(328 + 4 * i, ctrl[i]);
    // Network block.
    g.text(456, "192.168.1.1");
    g.text(473, "255.255.255.0");
    g.text(490, "239.1.1.1");
    g.u16(508, 80);
    g.u16(510, 5000);
    g.u16(512, 5002);
    g.u16(514, 8557);
    g.i32(516, 1);
    g.text(520, "192.168.1.101");
    g.text(537, "192.168.1.131");
    g.text(554, "255.255.255.0");
    // Access-point and client Wi-Fi blocks.
    for (std::size_t base : {572, 968}) {
        g.text(base + 0, "Quarno_Wireless_Vasko");
        g.i32(base + 36, 6);
        g.text(base + 40, base == 572 ? "Quarno_Wireless_Vasko_5G" : "Quarno_Wireless_Vasko");
        g.i32(base + 76, 157);
        g.i32(base + 92, 1);
        g.i32(base + 96, 1);
        g.i32(base + 104, 1);
        g.i32(base + 108, 100);
        g.i32(base + 112, 2346);
        g.i32(base + 116, 9);
        g.text(base + 120, "knownpassphr");
        g.i32(base + 252, 1);
        g.text(base + 256, "12345670");
        for (std::size_t k = 0; k < 4; ++k) g.text(base + 321 + 17 * k, "0A1B2C3D4E");
    }
    // Media block.
    const std::int32_t media[8] = {1, 2, 2, 10002, 5000, 6, 16000, 32000};
    for (std::size_t i = 0; i < 8; ++i) g.i32(1364 + 4 * i, media[i]);
    // Users 0 and 1.
    g.text(1396, "Admin");
    g.text(1413, "4321");
    g.i32(1432, 2);
    g.i32(1436, 1);
    g.text(1440, "Quarno");
    g.text(1457, "abcdef");
    g.i32(1476, 1);
    g.i32(1480, 1);
    g.text(1748, "Wireless Document Camera-1");
    // Factory record behind the CRC.
    g.text(1884 + 0, "192.168.66.148");
    g.text(1884 + 17, "192.168.66.20");
    g.text(1884 + 34, "02:5C:3E:41:7A:90");
    return g.finish();
}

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
    const auto want = golden_defaults();
    for (std::size_t i = 0; i < SETTINGS_IMAGE_SIZE; ++i) ASSERT_EQ(img[i], want[i]) << "at offset " << i;
}

TEST_F(SettingsImage, ErasedPartitionLoadsDefaultsAndWritesThemWithTheFactoryRecordInOneSave) {
    plat_flash_set_power_cut(0);  // counts from here
    settings_load();
    // One save: eight erase blocks plus two pages.
    EXPECT_EQ(plat_flash_get_op_count(), 8 + 2);
    EXPECT_EQ(flash_bytes(), golden_defaults());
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
