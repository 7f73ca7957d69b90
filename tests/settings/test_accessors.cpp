// The accessors' rules, the copies, and the refusal of values that could change a daemon file
// or a shell command.
#include "settings_fixture.h"

#include "crc32.h"
#include "settings_fields.h"
#include "settings_internal.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unistd.h>

using SettingsAccess = SettingsTest;

// Each copy is serialized into a fixed-size byte array and the arrays are compared whole, so any
// field that differs between the live, boot and staged copies fails the test.
TEST_F(SettingsAccess, DefaultsFillAllThreeCopiesAlike) {
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> live{}, boot{}, staged{};
    settings_serialize_record(settings_live(), live);
    settings_serialize_record(settings_boot(), boot);
    settings_serialize_record(settings_staged(), staged);
    EXPECT_EQ(live, boot);
    EXPECT_EQ(live, staged);
    EXPECT_EQ(settings_country_info().nCountryCount, 94);
    EXPECT_EQ(settings_country_info().nTaiwan, 38);
    // The default resolution and frame-rate index must map through the lookup table to 30.
    EXPECT_EQ(settings_lookup_frame_rate(settings_get_v_resolution(), settings_get_v_frame_rate()), 30);
    EXPECT_EQ(settings_get_enc_cm(), 9);
    EXPECT_STREQ(settings_get_pri_com_key(), "knownpassphr");
}

// The reset keeps the address, MAC and Wi-Fi country set just before it, but returns the 2.4 GHz
// network name to its default.
TEST_F(SettingsAccess, RestoreDefaultsKeepsTheFactoryRecord) {
    ASSERT_EQ(settings_set_eth0_ip("192.168.66.150"), SETTINGS_OK);
    ASSERT_EQ(settings_set_eth0_mac("02:11:22:33:44:55"), SETTINGS_OK);
    settings_set_wifi_country(3);
    settings_set_ess_2_4g("Changed");
    settings_restore_defaults();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko");
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.150");
    EXPECT_STREQ(settings_get_eth0_mac(), "02:11:22:33:44:55");
    EXPECT_EQ(settings_get_wifi_country(), 3);
}

// Out-of-range values are not stored as given; each getter below shows the value the setter kept
// or fell back to.
TEST_F(SettingsAccess, ValidatingSettersAndGetters) {
    // 7 and then -1 both read back as 0, while 3 is stored, matching the Wi-Fi mode field, which
    // accepts 3 and refuses 4.
    settings_set_wifi_mode(7);
    EXPECT_EQ(settings_get_wifi_mode(), 0);
    settings_set_wifi_mode(3);
    EXPECT_EQ(settings_get_wifi_mode(), 3);
    settings_set_wifi_mode(-1);
    EXPECT_EQ(settings_get_wifi_mode(), 0);

    settings_set_wifi_country(4);
    settings_set_wireless_ch_5g(157);
    EXPECT_EQ(settings_get_wireless_ch_5g(), 40);
    EXPECT_EQ(settings_live().apWifi.nWirelessCh5G, 40);
    settings_set_wifi_country(0);
    settings_set_wireless_ch_5g(36);
    EXPECT_EQ(settings_get_wireless_ch_5g(), 36);
    // The stored 36 is kept, but once the country is 5 the getter reports 157. A country index of
    // 9 falls back to 0.
    settings_set_wifi_country(5);
    EXPECT_EQ(settings_get_wireless_ch_5g(), 157);
    settings_set_wifi_country(9);
    EXPECT_EQ(settings_get_wifi_country(), 0);

    EXPECT_EQ(settings_set_eth0_ip("192.168.255.1"), SETTINGS_ERR_REFUSED);
    EXPECT_EQ(settings_set_eth0_ip("192.168.1.0"), SETTINGS_ERR_REFUSED);
    EXPECT_EQ(settings_set_eth0_ip("10.168.1.1"), SETTINGS_ERR_REFUSED);
    EXPECT_EQ(settings_set_eth0_ip("192.168.1.1x"), SETTINGS_ERR_REFUSED);
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.148");
    EXPECT_EQ(settings_set_eth0_ip("192.168.0.254"), SETTINGS_OK);
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.0.254");
    // One MAC has a single-digit last octet and the other uses dashes; both are refused.
    EXPECT_EQ(settings_set_eth0_mac("02:5C:3E:41:7A:9"), SETTINGS_ERR_REFUSED);
    EXPECT_EQ(settings_set_eth0_mac("02-5C-3E-41-7A-91"), SETTINGS_ERR_REFUSED);

    // Both 20 and NaN read back as 8.0, while -12 is accepted and kept as is.
    settings_set_staged_time_zone(20.0f);
    EXPECT_FLOAT_EQ(settings_get_staged_time_zone(), 8.0f);
    settings_set_staged_time_zone(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(settings_get_staged_time_zone(), 8.0f);
    settings_set_staged_time_zone(-12.0f);
    EXPECT_FLOAT_EQ(settings_get_staged_time_zone(), -12.0f);
}

TEST_F(SettingsAccess, NewAddressMovesTheDhcpPool) {
    struct Case {
        const char *szMask, *szAddr, *szStart, *szEnd;
    };
    // The four masks cover networks of one, two and three octets, plus a mask on a non-octet
    // boundary.
    const Case cases[] = {
        {"255.255.255.0", "10.0.0.1", "10.0.0.101", "10.0.0.131"},
        {"255.255.0.0", "10.0.0.1", "10.0.1.101", "10.0.1.131"},
        {"255.0.0.0", "10.9.9.1", "10.168.1.101", "10.168.1.131"},
        {"255.255.255.128", "10.0.0.1", "192.168.1.101", "192.168.1.131"},
    };
    for (const Case& c : cases) {
        settings_load_defaults();
        settings_set_net_mas(c.szMask);
        EXPECT_EQ(settings_set_ip_add(c.szAddr), SETTINGS_OK);
        EXPECT_STREQ(settings_get_ip_add(), c.szAddr);
        EXPECT_STREQ(settings_get_dhcp_add01(), c.szStart) << c.szMask;
        EXPECT_STREQ(settings_get_dhcp_add02(), c.szEnd) << c.szMask;
    }
}

TEST_F(SettingsAccess, FrameRateTable) {
    // Each row is resolution, frame-rate index and the expected rate. A resolution outside 2..7,
    // or an index outside 0..2, gives -1. For example, {8, 0} and {2, 3} both give -1.
    const int cases[][3] = {{4, 2, 20}, {2, 2, 30}, {3, 0, 5}, {7, 1, 10}, {8, 0, -1}, {1, 1, -1}, {2, 3, -1}, {2, -1, -1}};
    for (const auto& c : cases) EXPECT_EQ(settings_lookup_frame_rate(c[0], c[1]), c[2]) << c[0] << "," << c[1];
}

// The one rule each of these fields has, as every checking caller applies it. The RTSP port is
// none of the device's other servers' ports: the RTP server's, the web back-end's and the HTTP
// server's (web.port on this board, 8080 unless it says otherwise).
TEST(SettingsFields, AcceptedValues) {
    TestBoard board;
    struct Case {
        SettingsFieldId id;
        long long n;
        bool bAccepted;
    };
    // Bitrates are checked against separate accepted values, not a span: 2500 falls between
    // accepted values and is still refused. Ports 5000 and 5015 are refused while 4999 and 5016
    // are accepted, marking the edges of the refused block.
    const Case cases[] = {
        {SETTINGS_FIELD_V_BITRATE, 1000, true},     {SETTINGS_FIELD_V_BITRATE, 4000, true},
        {SETTINGS_FIELD_V_BITRATE, 5000, true},     {SETTINGS_FIELD_V_BITRATE, 0, false},
        {SETTINGS_FIELD_V_BITRATE, 2500, false},    {SETTINGS_FIELD_V_BITRATE, 6000, false},
        {SETTINGS_FIELD_V_BITRATE, -1000, false},   {SETTINGS_FIELD_V_FRAME_RATE, 0, true},
        {SETTINGS_FIELD_V_FRAME_RATE, 2, true},     {SETTINGS_FIELD_V_FRAME_RATE, 3, false},
        {SETTINGS_FIELD_V_FRAME_RATE, -1, false},   {SETTINGS_FIELD_V_RESOLUTION, 2, true},
        {SETTINGS_FIELD_V_RESOLUTION, 7, true},     {SETTINGS_FIELD_V_RESOLUTION, 1, false},
        {SETTINGS_FIELD_V_RESOLUTION, 8, false},    {SETTINGS_FIELD_V_PORT, 1, true},
        {SETTINGS_FIELD_V_PORT, 65535, true},       {SETTINGS_FIELD_V_PORT, 4999, true},
        {SETTINGS_FIELD_V_PORT, 5016, true},        {SETTINGS_FIELD_V_PORT, 0, false},
        {SETTINGS_FIELD_V_PORT, 5000, false},       {SETTINGS_FIELD_V_PORT, 5015, false},
        {SETTINGS_FIELD_V_PORT, 7008, false},       {SETTINGS_FIELD_V_PORT, 65536, false},
        {SETTINGS_FIELD_V_PORT, 8000, false},       {SETTINGS_FIELD_V_PORT, 8080, false},
        {SETTINGS_FIELD_V_PORT, 7999, true},        {SETTINGS_FIELD_V_PORT, 8001, true},
        {SETTINGS_FIELD_WIFI_MODE, 3, true},        {SETTINGS_FIELD_WIFI_MODE, 4, false},
        {SETTINGS_FIELD_V_BITRATE, 1LL << 40, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings_field_accepts(c.id, c.n), c.bAccepted) << settings_field(c.id).szName << " " << c.n;

    // The refusal text names the reason, and it is null for an accepted value such as 8557.
    EXPECT_STREQ("out of range", settings_field_refusal(SETTINGS_FIELD_V_PORT, 0));
    EXPECT_STREQ("an RTP server port", settings_field_refusal(SETTINGS_FIELD_V_PORT, 5000));
    EXPECT_STREQ("the web back-end's port", settings_field_refusal(SETTINGS_FIELD_V_PORT, 8000));
    EXPECT_STREQ("the web server's port", settings_field_refusal(SETTINGS_FIELD_V_PORT, 8080));
    EXPECT_EQ(nullptr, settings_field_refusal(SETTINGS_FIELD_V_PORT, 8557));
    EXPECT_STREQ("out of range", settings_field_refusal(SETTINGS_FIELD_V_BITRATE, 2500));
    // The HTTP server's port is the board's.
    board.configure("web.port = 9090");
    // Once the board's web port is 9090, 8080 becomes an ordinary accepted port and 9090 is
    // refused instead.
    EXPECT_TRUE(settings_field_accepts(SETTINGS_FIELD_V_PORT, 8080));
    EXPECT_STREQ("the web server's port", settings_field_refusal(SETTINGS_FIELD_V_PORT, 9090));
}

// The stored defaults must equal each field's table default, and each must pass that field's own
// rule.
TEST_F(SettingsAccess, DefaultsAreValuesTheirFieldsAccept) {
    const SettingsRecord& r = settings_live();
    const std::pair<SettingsFieldId, int> stored[] = {
        {SETTINGS_FIELD_V_BITRATE, r.media.nVBitrate},   {SETTINGS_FIELD_V_FRAME_RATE, r.media.nVFrameRate},
        {SETTINGS_FIELD_V_RESOLUTION, r.media.nVResolution}, {SETTINGS_FIELD_V_PORT, r.network.nVPort},
        {SETTINGS_FIELD_WIFI_MODE, r.apWifi.nWifiMode},
    };
    for (const auto& [id, n] : stored) {
        EXPECT_EQ(n, settings_field(id).nDefault) << settings_field(id).szName;
        EXPECT_TRUE(settings_field_accepts(id, n)) << settings_field(id).szName;
    }
}

TEST_F(SettingsAccess, TextWithControlCharactersIsRefusedEverywhere) {
    using Setter = int (*)(const char*);
    // Every text setter in this list gets the same bad inputs, including a null pointer, and each
    // must return the refusal code.
    const Setter setters[] = {
        settings_set_ess_2_4g,  settings_set_ess_5g,      settings_set_pri_com_key, settings_set_ap_pin,
        settings_set_ess_cm,    settings_set_pri_com_key_cm, settings_set_psk_cm,   settings_set_ip_add,
        settings_set_net_mas,   settings_set_dhcp_add01,  settings_set_dhcp_add02,  settings_set_dhcp_subnet,
        settings_set_dev_name,  settings_set_user_pas1,   settings_set_user_pas2,
    };
    // The inputs hold a newline, a carriage return, a tab, an escape and a delete character.
    const char* bad[] = {"net\nwpa=0", "net\rx", "a\tb", "esc\x1b", "del\x7f", nullptr};
    for (Setter set : setters) {
        for (const char* v : bad) EXPECT_EQ(set(v), SETTINGS_ERR_REFUSED) << (v ? v : "(null)");
    }
    EXPECT_EQ(settings_set_wep_key(0, "0A1B\n"), SETTINGS_ERR_REFUSED);
    EXPECT_EQ(settings_set_wep_key_cm(0, "0A1B\n"), SETTINGS_ERR_REFUSED);
    // The record is serialized before and after every setter is given a value with a newline;
    // equal bytes show that no field changed.
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> before{}, after{};
    settings_load_defaults();
    settings_serialize_record(settings_live(), before);
    for (Setter set : setters) set("x\ny");
    settings_serialize_record(settings_live(), after);
    EXPECT_EQ(before, after) << "a refused value leaves the field alone";

    // Quotes, backslashes and non-ASCII names are fine; the daemon files write them safely.
    EXPECT_EQ(settings_set_ess_2_4g("Caf\xc3\xa9 \"A\\B\""), SETTINGS_OK);
}

// Text that is too long is handled in two ways: a 40-character network name is refused and the
// default stays, while a 200-character device name is stored cut to 128 characters.
TEST_F(SettingsAccess, TextIsCutToItsLengthOrRefusedByItsRuleAndIndexesAreChecked) {
    // A name or key that would not fit whole is refused (test_rules.cpp); the device name is cut.
    EXPECT_EQ(settings_set_ess_2_4g("0123456789012345678901234567890123456789"), SETTINGS_ERR_REFUSED);
    EXPECT_STREQ(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko");
    settings_set_dev_name(std::string(200, 'n').c_str());
    EXPECT_EQ(std::strlen(settings_get_dev_name()), 128u);

    // Setting the passphrase after a 64-character key must leave the key empty.
    settings_set_psk_cm(std::string(64, 'a').c_str());
    settings_set_pri_com_key_cm("passphrase");
    EXPECT_STREQ(settings_get_psk_cm(), "") << "a new passphrase clears the learned key";

    // WEP key index 4 and the largest unsigned index are both refused, and the getter at index 4
    // returns an empty string.
    EXPECT_EQ(settings_set_wep_key(4, "x"), SETTINGS_ERR_REFUSED);
    EXPECT_EQ(settings_set_wep_key(0xFFFFFFFFu, "x"), SETTINGS_ERR_REFUSED);
    EXPECT_STREQ(settings_get_wep_key(4), "");
    // User indexes 8 and the wrapped -1 give null, while 7 is valid.
    EXPECT_EQ(settings_get_user(8), nullptr);
    EXPECT_EQ(settings_get_user(static_cast<unsigned>(-1)), nullptr);
    EXPECT_NE(settings_get_user(7), nullptr);
    // Index 16 of the control options reads as 0, and a staged write there has no effect.
    EXPECT_EQ(settings_get_ctrl_option(16), 0);
    settings_set_staged_ctrl_option(5, 16);
    EXPECT_EQ(settings_get_staged_ctrl_option(16), 0);
    std::array<std::uint8_t, SETTINGS_BLOCK_SIZE> block{};
    // Block 4 and a null destination both return 1 from the recorder block calls.
    EXPECT_EQ(settings_set_recorder_block(4, block), 1);
    EXPECT_EQ(settings_get_recorder_block(4, block.data()), 1);
    EXPECT_EQ(settings_get_recorder_block(0, nullptr), 1);
    EXPECT_EQ(settings_count_active_users(), 2);
}

// The save writes the current record to the board's flash image, which is then edited byte by byte
// and reloaded by restart.
TEST_F(SettingsAccess, ClampingGettersStoreTheFallback) {
    settings_save();
    std::string img = board.read("/dev/mtd5");
    // Each write stores a 32-bit value little-endian, low byte first, starting at the given
    // offset.
    const auto put = [&](std::size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) img[off + i] = static_cast<char>(v >> (8 * i));
    };
    put(328 + 4 * 22, 20);
    put(328 + 4 * 23, 0xFFFFFFFFu);
    put(328 + 4 * 28, 12);
    put(328 + 4 * 29, 4);
    put(296, 10000);
    // The checksum word at 1880 is recomputed over the first 1880 bytes after the edits, so the
    // edited image carries a checksum that matches its contents.
    put(1880, crc32(0xA55A5AA5u, img.data(), 1880));
    board.write("/dev/mtd5", img);
    restart();

    // Each stored value is out of range and the getter returns a fallback: 20 becomes 9,
    // 0xFFFFFFFF becomes 7, 12 becomes 11, 4 becomes 0, and 10000 becomes 0.
    EXPECT_EQ(settings_get_ctrl_option22(), 9);
    EXPECT_EQ(settings_get_ctrl_option23(), 7);
    EXPECT_EQ(settings_get_ctrl_option28(), 11);
    EXPECT_EQ(settings_get_ctrl_option29(), 0);
    EXPECT_EQ(settings_get_recorder_int296(), 0);
    // The live record's array already holds the fallbacks, so a getter's clamp also writes the
    // value back into the record.
    const auto& opt = settings_live().recorder.anCtrlOption;
    EXPECT_EQ(opt[22], 9);
    EXPECT_EQ(opt[23], 7);
    EXPECT_EQ(opt[28], 11);
    EXPECT_EQ(opt[29], 0);
    EXPECT_EQ(settings_get_ctrl_interval(), 0);
    EXPECT_EQ(settings_get_language(), 1);
    EXPECT_EQ(settings_get_prerecord_depth(), 0);
    EXPECT_EQ(settings_get_trigger_hold(), 3);
}

TEST_F(SettingsAccess, CommitStagedKeepsLiveChangesMadeMeanwhile) {
    // With equal staged and live copies, the commit returns 0 and the flash operation count stays
    // at 0.
    plat_flash_set_power_cut(0);
    EXPECT_EQ(settings_commit_staged(), 0);
    EXPECT_EQ(plat_flash_get_op_count(), 0) << "equal copies write nothing";

    // The staged change and the two live changes touch different fields. The commit returns 1,
    // applies the staged auto-record value and keeps both live changes.
    settings_set_staged_auto_record(0);            // the controller stages a change
    settings_set_ess_2_4g("Set_From_Web");         // the web page changes the live copy
    settings_set_enc(4);
    EXPECT_EQ(settings_staged_differs(), 1);
    EXPECT_EQ(settings_commit_staged(), 1);
    EXPECT_EQ(settings_get_auto_record(), 0);
    EXPECT_STREQ(settings_get_ess_2_4g(), "Set_From_Web");
    EXPECT_EQ(settings_get_enc(), 4);
    EXPECT_EQ(settings_staged_differs(), 0);

    // Only a live change since the last commit: nothing to commit, and nothing is reverted.
    settings_set_ess_2_4g("Later");
    // A live change alone leaves the copies with no staged difference, so the commit returns 0 and
    // "Later" stays.
    EXPECT_EQ(settings_commit_staged(), 0);
    EXPECT_STREQ(settings_get_ess_2_4g(), "Later");

    // After restart, "Set_From_Web" comes back and not "Later", showing that the earlier commit
    // stored the record while the live-only change was never saved.
    restart();
    EXPECT_EQ(settings_get_auto_record(), 0);
    EXPECT_STREQ(settings_get_ess_2_4g(), "Set_From_Web");
}

// The backup taken after "Kept" is set survives the defaults load once it is restored, and the
// following save stores it together with the new address.
TEST_F(SettingsAccess, FactoryPageSequenceReplacesOnlyTheFactoryRecord) {
    settings_set_ess_2_4g("Kept");
    settings_backup();
    settings_load_defaults();
    settings_restore_backup();
    ASSERT_EQ(settings_set_eth0_ip("192.168.66.151"), SETTINGS_OK);
    settings_save();
    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Kept");
    EXPECT_STREQ(settings_get_eth0_ip(), "192.168.66.151");
}

// Suspending makes the getter report 0; resuming brings back the committed value 1.
TEST_F(SettingsAccess, RecordTriggerSuspendAndResume) {
    settings_set_staged_record_trigger(1);
    settings_commit_staged();
    settings_suspend_record_trigger();
    EXPECT_EQ(settings_get_record_trigger(), 0);
    settings_resume_record_trigger();
    EXPECT_EQ(settings_get_record_trigger(), 1);
}

// Without its provisioning values the board has no passwords to give its defaults: it runs on
// them, says so, and stores nothing, so putting the file back later gives the right defaults.
TEST_F(SettingsAccess, DefaultsWithoutProvisioningValuesAreNeverSaved) {
    // The three cases are a removed secrets file, a file with a control character and an overlong
    // PIN, and a file whose values, as the expectations show, still count as missing or invalid.
    for (const char* szSecrets : {"", "wifi.passphrase = has\x01control\nwps.ap_pin = 111111111111111111111111111111111111111111111111111111111111111111111\n",
                                  "wifi.passphrase = knownpassphr\nwps.ap_pin = 12345670\nwifi.wep_key = 0A1B2C3D4E\n"
                                  "user.admin.password = 4321\n"}) {
        ::unlink(board.path("/dev/mtd5").c_str());
        // An empty string stands for the case with no secrets file at all.
        if (*szSecrets == '\0') ::unlink(board.path(SETTINGS_SECRETS_FILE).c_str());
        else board.write(SETTINGS_SECRETS_FILE, szSecrets);
        plat_flash_set_power_cut(0);
        testing::internal::CaptureStdout();
        restart();
        EXPECT_STREQ(settings_get_ess_2_4g(), "Quarno_Wireless_Vasko");
        settings_set_ess_2_4g("Changed");
        EXPECT_EQ(settings_save(), SETTINGS_SAVE_ERR_UNPROVISIONED);
        const std::string out = testing::internal::GetCapturedStdout();
        // The warning must appear at least twice during the restart and the refused save, while
        // the passphrase itself must never be printed.
        EXPECT_GE(count_in(out, "provisioning values missing or invalid in /etc/doccam/secrets"), 2u) << out;
        EXPECT_EQ(out.find("knownpassphr"), std::string::npos) << "no value on the console";
        EXPECT_EQ(plat_flash_get_op_count(), 0) << szSecrets;
        // The flash image is either absent or all 0xFF bytes; both leave the image with nothing
        // but erased bytes.
        EXPECT_TRUE(board.read("/dev/mtd5").find_first_not_of('\xFF') == std::string::npos) << "nothing stored";
    }

    // With a valid secrets file, the first restart stores the defaults and the second restart
    // loads the same passphrase back from flash.
    board.write(SETTINGS_SECRETS_FILE, kTestSecrets);
    restart();
    EXPECT_STREQ(settings_get_pri_com_key(), "knownpassphr");
    restart();
    EXPECT_STREQ(settings_get_pri_com_key(), "knownpassphr") << "the defaults were stored this time";
}

// The record saved while the secrets existed keeps working after the file is removed: saves
// succeed, but the defaults reset is refused.
TEST_F(SettingsAccess, StoredSettingsRunAndSaveWithoutProvisioningValuesButAreNotReset) {
    settings_set_ess_2_4g("Stored_Net");
    ASSERT_EQ(settings_save(), 0);
    ::unlink(board.path(SETTINGS_SECRETS_FILE).c_str());
    testing::internal::CaptureStdout();
    restart();
    settings_set_dev_name("Desk 2");
    EXPECT_EQ(settings_save(), 0) << "the stored record has its own passwords";
    settings_restore_defaults();  // the reset key: refused, the settings stay
    settings_save();
    const std::string out = testing::internal::GetCapturedStdout();
    // The kept-settings warning must appear exactly once for the refused reset.
    EXPECT_EQ(count_in(out, "provisioning values missing or invalid in /etc/doccam/secrets: the settings are kept"), 1u)
        << out;
    restart();
    EXPECT_STREQ(settings_get_ess_2_4g(), "Stored_Net");
    EXPECT_STREQ(settings_get_dev_name(), "Desk 2");
    EXPECT_STREQ(settings_get_pri_com_key(), "knownpassphr");
}

// What a getter returns is always one whole value, however fast setters on another thread change
// the field (and the sanitizer of the threaded build sees no race).
TEST_F(SettingsAccess, TextGettersNeverReturnATornValue) {
    const std::string a(32, 'A');
    const std::string b = "b";
    settings_set_ess_2_4g(b.c_str());
    settings_set_dev_name(b.c_str());
    settings_set_eth0_mac("02:11:22:33:44:55");
    std::atomic<bool> stop{false};
    std::jthread setter([&] {
        for (unsigned i = 0; !stop; ++i) {
            settings_set_ess_2_4g(i % 2 ? a.c_str() : b.c_str());
            settings_set_dev_name(i % 2 ? b.c_str() : a.c_str());
            settings_set_eth0_mac(i % 2 ? "02:11:22:33:44:55" : "02:AA:BB:CC:DD:EE");
        }
    });
    // The stopper is declared after the thread, so it is destroyed first. An early return from a
    // failed ASSERT therefore sets stop before the jthread joins, and the join does not wait
    // forever.
    struct Stop {
        std::atomic<bool>& b;
        ~Stop() { b = true; }
    } stopper{stop};
    for (int i = 0; i < 20000; ++i) {
        // Each getter result is copied into a std::string at once, so the comparison checks
        // exactly what the getter returned.
        const std::string ess = settings_get_ess_2_4g();
        const std::string name = settings_get_dev_name();
        const std::string mac = settings_get_eth0_mac();
        ASSERT_TRUE(ess == a || ess == b) << ess;
        ASSERT_TRUE(name == a || name == b) << name;
        ASSERT_TRUE(mac == "02:11:22:33:44:55" || mac == "02:AA:BB:CC:DD:EE") << mac;
        // User 1's level must stay 1 throughout, even while the setter thread is changing other
        // fields.
        ASSERT_EQ(settings_get_users()[1].nLevel, 1);
    }
    stop = true;
}
