// A fresh board with known provisioning secrets and the settings store at its defaults.
#pragma once

#include "board.h"
#include "flash.h"
#include "oballoc.h"
#include "settings.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

inline constexpr const char* kTestSecrets = "wifi.passphrase = knownpassphr\n"
                                            "wps.ap_pin = 12345670\n"
                                            "wifi.wep_key = 0A1B2C3D4E\n"
                                            "user.admin.password = 4321\n"
                                            "user.quarno.password = abcdef\n";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK), 0);
        board.write("/etc/doccam/secrets", kTestSecrets);
        plat_flash_reset();
        settings_load_defaults();
    }
    void TearDown() override { oballoc_exit(); }

    std::vector<std::uint8_t> flash_bytes(std::size_t n = SETTINGS_IMAGE_SIZE) const {
        const std::string s = board.read("/dev/mtd5");
        std::vector<std::uint8_t> v(n, 0xFF);
        for (std::size_t i = 0; i < n && i < s.size(); ++i) v[i] = static_cast<std::uint8_t>(s[i]);
        return v;
    }
    // Start-up loading as main does it, after a restart.
    static void restart() {
        settings_load_defaults();
        settings_load();
        settings_terminate_factory_strings();
    }

    TestBoard board;
};
