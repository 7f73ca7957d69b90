// A fresh board with known provisioning secrets and the settings store at its defaults.
#pragma once

#include "board.h"
#include "crc32.h"
#include "flash.h"
#include "oballoc.h"
#include "settings.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

// settings_golden_defaults writes these same values into the expected image, so the two must
// change together.
inline constexpr const char* kTestSecrets = "wifi.passphrase = knownpassphr\n"
                                            "wps.ap_pin = 12345670\n"
                                            "wifi.wep_key = 0A1B2C3D4E\n"
                                            "user.admin.password = 4321\n"
                                            "user.quarno.password = abcdef\n";

namespace settings_golden {

// The default image (with the secrets above) written from the layout tables by hand, independent
// of the store's code.
class SettingsGolden {
public:
    // The image starts all zero, so every byte not written below is expected to be zero.
    SettingsGolden() : m_img(SETTINGS_IMAGE_SIZE, 0) {}
    void i32(std::size_t off, std::int32_t v) {
        // Little-endian: byte i takes bits 8i to 8i+7, so 3600 (0x0E10) is written as 10 0E 00 00.
        for (int i = 0; i < 4; ++i) m_img[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    }
    void u16(std::size_t off, std::uint16_t v) {
        m_img[off] = static_cast<std::uint8_t>(v);
        m_img[off + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // The terminating zero is not copied. The next byte stays zero from the constructor and ends
    // the string only while the field is longer than the text.
    void text(std::size_t off, const char* sz) { std::memcpy(&m_img[off], sz, std::strlen(sz)); }
    std::vector<std::uint8_t> finish() {
        // The CRC covers bytes 0 to 1879 and is stored little-endian at 1880. The factory record
        // written at 1884 lies outside the range it checks.
        const std::uint32_t crc = crc32(0xA55A5AA5u, m_img.data(), 1880);
        i32(1880, static_cast<std::int32_t>(crc));
        return m_img;
    }

private:
    std::vector<std::uint8_t> m_img;
};

inline std::vector<std::uint8_t> settings_golden_defaults() {
    SettingsGolden g;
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
        // The passphrase, the PIN and the keys below match kTestSecrets.
        g.text(base + 120, "knownpassphr");
        g.i32(base + 252, 1);
        g.text(base + 256, "12345670");
        // Four key slots of 17 bytes each, from base + 321 to base + 372, all hold the same key.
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

}  // namespace settings_golden
using settings_golden::settings_golden_defaults;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocator is set up before any settings call, and TearDown releases it.
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK), 0);
        // The secrets file is written first, so it is on the board when the defaults are loaded.
        board.write("/etc/doccam/secrets", kTestSecrets);
        plat_flash_reset();
        settings_load_defaults();
    }
    void TearDown() override { oballoc_exit(); }

    std::vector<std::uint8_t> flash_bytes(std::size_t n = SETTINGS_IMAGE_SIZE) const {
        const std::string s = board.read("/dev/mtd5");
        // Bytes past the end of the partition file read as 0xFF, the value of erased flash, so a
        // short or missing file compares as erased.
        std::vector<std::uint8_t> v(n, 0xFF);
        for (std::size_t i = 0; i < n && i < s.size(); ++i) v[i] = static_cast<std::uint8_t>(s[i]);
        return v;
    }
    // The image of the n-th copy on the partition (in the n-th erase block, none of them bad).
    std::vector<std::uint8_t> copy_bytes(std::size_t n) const {
        const std::string s = board.read("/dev/mtd5");
        std::vector<std::uint8_t> v(SETTINGS_IMAGE_SIZE, 0xFF);
        // Copy n starts n erase blocks in: copy 2 starts at byte 262144.
        const std::size_t nAt = n * kEraseSize;
        for (std::size_t i = 0; i < v.size() && nAt + i < s.size(); ++i) v[i] = static_cast<std::uint8_t>(s[nAt + i]);
        return v;
    }
    static constexpr std::size_t kEraseSize = 128 * 1024;
    // Start-up loading as main does it, after a restart.
    static void restart() {
        // The order is defaults, then the stored image over them, then the factory strings
        // terminated.
        settings_load_defaults();
        settings_load();
        settings_terminate_factory_strings();
    }

    TestBoard board;
};
