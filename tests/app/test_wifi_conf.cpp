// The daemon files written from the settings, WPS pairing, and the settings and network steps
// of start-up run in this process (the real binary runs in tests/e2e).
#include "settings_fixture.h"

#include "boot_net_internal.h"
#include "crc32.h"
#include "settings_internal.h"
#include "wifi.h"
#include "sys_boot.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The whole hostapd file expected from the default settings: 2.4 GHz mode g on channel 6 with WPS
// lines and the WPA block at the end. The test compares it byte for byte, so every line and every
// blank line counts.
constexpr const char* kDefaultHostapd =
    "driver=nl80211\nlogger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\nlogger_stdout_level=2\n"
    "dump_file=/tmp/hostapd.dump\nctrl_interface=/var/run/hostapd\n"
    "beacon_int=100\ndtim_period=1\nmax_num_sta=10\nrts_threshold=2346\n"
    "fragm_threshold=2346\npreamble=1\nignore_broadcast_ssid=0\nwpa_group_rekey=0\nwpa_gmk_rekey=0\n"
    "wpa_ptk_rekey=0\ninterface=wlan0\nmacaddr_acl=0\nwep_rekey_period=0\nown_ip_addr=127.0.0.1\n"
    "ap_table_max_size=255\nap_table_expiration_time=60\n"
    "supported_rates=10 20 55 110 60 90 120 180 240 360 480 540\nbasic_rates=60 120 240\n"
    "wmm_enabled=1\nwmm_ac_bk_cwmin=4\nwmm_ac_bk_cwmax=10\nwmm_ac_bk_aifs=7\nwmm_ac_bk_txop_limit=0\n"
    "wmm_ac_bk_acm=0\nwmm_ac_be_aifs=3\nwmm_ac_be_cwmin=4\nwmm_ac_be_cwmax=10\nwmm_ac_be_txop_limit=0\n"
    "wmm_ac_be_acm=0\nwmm_ac_vi_aifs=2\nwmm_ac_vi_cwmin=3\nwmm_ac_vi_cwmax=4\nwmm_ac_vi_txop_limit=94\n"
    "wmm_ac_vi_acm=0\nwmm_ac_vo_aifs=2\nwmm_ac_vo_cwmin=2\nwmm_ac_vo_cwmax=3\nwmm_ac_vo_txop_limit=47\n"
    "wmm_ac_vo_acm=0\n"
    "wps_state=2\nap_setup_locked=1\nuuid=5a0e7c31-2d94-4f6b-8e1a-3c7d9b2f4e60\neap_server=1\n"
    "disassoc_low_ack=1\nap_max_inactivity=10000\nieee80211n=1\ndevice_name=KT-R38\n"
    "manufacturer=Quarno Technology Corp.\nmodel_name=KT-R38\nmodel_number=wl1803\nserial_number=38105\n"
    "device_type=6-0050F204-1\nos_version=02060037\nap_pin=12345670\n\n\n"
    "ht_capab=[SHORT-GI-20]\nhw_mode=g\nchannel=6\n"
    "ssid=Quarno_Wireless_Vasko\n\n\n"
    "auth_algs=3\nwpa=3\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=CCMP TKIP\nrsn_pairwise=CCMP TKIP\n"
    "wpa_passphrase=knownpassphr\n\n\n";

// The fixed head of the client file, before its network block. ClientFileWithPassphrasePskOrWep
// appends the expected block to it and compares the whole file.
constexpr const char* kWpaHead =
    "ctrl_interface=/var/run/wpa_supplicant\neapol_version=1\nap_scan=1\nupdate_config=1\nfast_reauth=1\n"
    "device_name=KT-R38\nmanufacturer=Quarno Technology Corp.\nmodel_name=KT-R38\nmodel_number=KT-R38.wlan0\n"
    "serial_number=4471203856\ndevice_type=1-0050F204-1\nos_version=01020300\n"
    "config_methods=virtual_push_button\nwps_cred_processing=0\nbss_max_count=16\n\n\n";

// Compares whole lines, not substrings. "wps_state=2" therefore does not match "wps_state=20", and
// a value in the middle of a longer line is not found.
bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::ranges::find(lines, line) != lines.end();
}

// Makes the live copy the boot snapshot, as a restart would.
void take_boot_snapshot() {
    // The backup is written first so that the restore has a copy of the current settings to load.
    // Tests call this after changing the wireless mode, frequency, channel or WPS mode, but not
    // after changing only the encryption.
    settings_backup();
    settings_restore_backup();
}

// Only the permission bits are kept, so the result compares against 0600. The stat result is not
// checked; the zeroed struct makes a missing file read as 0.
mode_t file_mode(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

using WifiConf = SettingsTest;

// The first write from defaults must give the exact default text and owner-only permissions.
TEST_F(WifiConf, DefaultAccessPointFile) {
    wifi_write_hostapd_conf();
    EXPECT_EQ(board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf"), kDefaultHostapd);
    EXPECT_EQ(file_mode(board.path("/tmp/hostapd.v2.ol_r8.a8.10.conf")), 0600u);
}

// The files already exist with wider modes (0644, 0666) before the writers run. The writers must
// narrow the mode of an existing file, not only set it when they create a file.
TEST_F(WifiConf, SecretFilesAreOwnerOnlyEvenWhenTheyExistedBefore) {
    board.write("/tmp/hostapd.v2.ol_r8.a8.10.conf", "old");
    board.write("/tmp/wpa.v2.ol_r8.a8.10.conf", "old");
    ::chmod(board.path("/tmp/hostapd.v2.ol_r8.a8.10.conf").c_str(), 0644);
    ::chmod(board.path("/tmp/wpa.v2.ol_r8.a8.10.conf").c_str(), 0666);
    wifi_write_hostapd_conf();
    wifi_write_wpa_conf();
    EXPECT_EQ(file_mode(board.path("/tmp/hostapd.v2.ol_r8.a8.10.conf")), 0600u);
    EXPECT_EQ(file_mode(board.path("/tmp/wpa.v2.ol_r8.a8.10.conf")), 0600u);
}

// Wireless mode 3 keeps only the four lowest rates of the default list for both supported and
// basic rates. It turns WMM off and leaves out the WPS state, hw_mode and ht_capab, while the
// channel and SSID stay as in the defaults.
TEST_F(WifiConf, EightOhTwoElevenBOnlyHasNoWpsAndNoBand) {
    settings_set_wifi_mode(3);
    take_boot_snapshot();
    wifi_write_hostapd_conf();
    const std::string f = board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf");
    EXPECT_TRUE(has_line(f, "supported_rates=10 20 55 110"));
    EXPECT_TRUE(has_line(f, "basic_rates=10 20 55 110"));
    EXPECT_TRUE(has_line(f, "wmm_enabled=0"));
    EXPECT_TRUE(has_line(f, "channel=6"));
    EXPECT_FALSE(has_line(f, "wps_state=2"));
    // Searches the whole text, so the key must be absent from every line, not just as a whole
    // line.
    EXPECT_EQ(f.find("hw_mode"), std::string::npos);
    EXPECT_EQ(f.find("ht_capab"), std::string::npos);
    EXPECT_TRUE(has_line(f, "ssid=Quarno_Wireless_Vasko"));
}

// Each case gives a 5 GHz channel, an encryption and a short-GI setting, and expects one ht_capab
// line or none. Channel 40 gets HT40-, 157 and 44 get HT40+, and 165 gets neither. Short GI 0
// drops only SHORT-GI-20, and encryption 0 or 1 gives no line at all.
TEST_F(WifiConf, FiveGigahertzCapabilityBySecondaryChannelAndSecurity) {
    struct Case {
        int nChannel, nEnc, nShortGi;
        const char* szCapab;  // nullptr: no line
    };
    const Case cases[] = {
        {40, 9, 1, "ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40]"},
        {157, 9, 1, "ht_capab=[HT40+][SHORT-GI-20][SHORT-GI-40]"},
        {165, 9, 1, "ht_capab=[SHORT-GI-20][SHORT-GI-40]"},
        {44, 7, 0, "ht_capab=[HT40+][SHORT-GI-40]"},
        {40, 0, 1, nullptr},
        {40, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Defaults are reloaded on each pass, so one case's channel or encryption cannot carry
        // into the next.
        settings_load_defaults();
        settings_set_frequency(1);
        settings_set_wireless_ch_5g(c.nChannel);
        settings_set_enc(c.nEnc);
        settings_set_short_gi(c.nShortGi);
        // Frequency and channel take effect only through the snapshot, so it is taken before each
        // write.
        take_boot_snapshot();
        wifi_write_hostapd_conf();
        const std::string f = board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf");
        if (c.szCapab != nullptr) {
            EXPECT_TRUE(has_line(f, c.szCapab)) << c.nChannel << "/" << c.nEnc;
        } else {
            EXPECT_EQ(f.find("ht_capab"), std::string::npos) << c.nChannel << "/" << c.nEnc;
        }
        EXPECT_TRUE(has_line(f, "hw_mode=a"));
        // The channel line must echo the 5 GHz channel that was set, e.g. "channel=157", in every
        // case.
        EXPECT_TRUE(has_line(f, "channel=" + std::to_string(c.nChannel)));
        EXPECT_TRUE(has_line(f, "ssid=Quarno_Wireless_Vasko_5G"));
    }
    // WEP: the key block.
    const std::string f = board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf");
    EXPECT_NE(f.find("auth_algs=3\nwep_default_key=0\nwep_key0=0A1B2C3D4E\n"), std::string::npos);
}

// Each encryption value selects the wpa number and the cipher list, e.g. 6 gives wpa=2 with "CCMP
// TKIP". The same list is used for both pairwise lines. No snapshot is taken, so the encryption is
// applied straight from the live settings.
TEST_F(WifiConf, SecurityBlockByEncryption) {
    struct Case {
        int nEnc;
        const char* szWpa;
        const char* szPairwise;
    };
    const Case cases[] = {{2, "1", "TKIP"}, {4, "1", "CCMP"}, {6, "2", "CCMP TKIP"}, {8, "3", "TKIP"}, {10, "3", "CCMP"}};
    for (const Case& c : cases) {
        settings_set_enc(c.nEnc);
        wifi_write_hostapd_conf();
        const std::string f = board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf");
        const std::string want = std::string("auth_algs=3\nwpa=") + c.szWpa + "\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=" +
                                 c.szPairwise + "\nrsn_pairwise=" + c.szPairwise + "\nwpa_passphrase=knownpassphr\n\n\n";
        // ends_with also checks that the security block is the last thing in the file.
        EXPECT_TRUE(f.ends_with(want)) << c.nEnc;
    }
    // Encryption 11 gives no security block: the file ends right after the SSID and its blank
    // lines.
    settings_set_enc(11);
    wifi_write_hostapd_conf();
    EXPECT_TRUE(board.read("/tmp/hostapd.v2.ol_r8.a8.10.conf").ends_with("ssid=Quarno_Wireless_Vasko\n\n\n\n\n"));
}

// With defaults the network block carries the passphrase in quotes under psk, with WPA and RSN and
// both ciphers.
TEST_F(WifiConf, ClientFileWithPassphrasePskOrWep) {
    wifi_write_wpa_conf();
    EXPECT_EQ(board.read("/tmp/wpa.v2.ol_r8.a8.10.conf"),
              std::string(kWpaHead) +
                  "network={\nssid=\"Quarno_Wireless_Vasko\"\ndisable_ht=0\ndisable_ht40=0\n"
                  "ht_mcs=\"0xff 00 00 00 00 00 00 00 00 00 \"\n"
                  "proto=WPA RSN\nkey_mgmt=WPA-PSK\npairwise=CCMP TKIP\ngroup=CCMP TKIP\npsk=\"knownpassphr\"\n}\n\n\n");

    // A 64-character key is written unquoted after psk=, unlike a passphrase.
    const std::string psk64(64, 'a');
    settings_set_psk_cm(psk64.c_str());
    wifi_write_wpa_conf();
    EXPECT_TRUE(has_line(board.read("/tmp/wpa.v2.ol_r8.a8.10.conf"), "psk=" + psk64));
    // A key of 63 digits is no key: refused, the learned one stays; a new passphrase clears it.
    EXPECT_EQ(SETTINGS_ERR_REFUSED, settings_set_psk_cm(std::string(63, 'a').c_str()));
    wifi_write_wpa_conf();
    EXPECT_TRUE(has_line(board.read("/tmp/wpa.v2.ol_r8.a8.10.conf"), "psk=" + psk64));
    // Setting a passphrase clears the learned 64-character key, so the quoted passphrase comes
    // back.
    settings_set_pri_com_key_cm("knownpassphr");
    wifi_write_wpa_conf();
    EXPECT_TRUE(has_line(board.read("/tmp/wpa.v2.ol_r8.a8.10.conf"), "psk=\"knownpassphr\""));

    // Client encryption 1 gives key_mgmt NONE and the same WEP key in all four slots, with
    // transmit index 0.
    settings_set_enc_cm(1);
    wifi_write_wpa_conf();
    const std::string f = board.read("/tmp/wpa.v2.ol_r8.a8.10.conf");
    EXPECT_NE(f.find("key_mgmt=NONE\nwep_key0=0A1B2C3D4E\nwep_key1=0A1B2C3D4E\nwep_key2=0A1B2C3D4E\n"
                     "wep_key3=0A1B2C3D4E\nwep_tx_keyidx=0\n}\n"),
              std::string::npos);
}

// The SSID a"b\c holds a quote and a backslash, so it is written as the hex of its bytes without
// quotes. Those bytes are 61 22 62 5c 63, giving ssid=6122625c63, so no character can close a
// quoted value.
TEST_F(WifiConf, QuotesInTheClientSsidCannotEndTheValue) {
    settings_set_ess_cm("a\"b\\c");
    wifi_write_wpa_conf();
    const std::string f = board.read("/tmp/wpa.v2.ol_r8.a8.10.conf");
    EXPECT_TRUE(has_line(f, "ssid=6122625c63")) << f;
}

// With defaults the DHCP server file is written with tab-separated keys. The leases file is
// created holding a single newline.
TEST_F(WifiConf, DhcpServerFileForTheDefaults) {
    sys_write_udhcpd_conf();
    EXPECT_EQ(board.read("/tmp/dhcp.ini"), "start\t\t192.168.1.101\nend\t\t192.168.1.131\ninterface\twlan0\n"
                                           "max_leases\t21\noption\tsubnet\t255.255.255.0\noption\tlease\t864000\n"
                                           "lease_file\t/tmp/udhcpd.leases\npidfile\t/tmp/udhcpd.pid\n"
                                           "option\tdomain\tKT-R38\n");
    EXPECT_EQ(board.read("/tmp/udhcpd.leases"), "\n");
}

// ---- WPS -------------------------------------------------------------------------------------

class Wps : public SettingsTest {
protected:
    // WPS takes the client path only after wireless mode 1 is in the boot snapshot, so the
    // snapshot is taken here.
    void client_mode() {
        settings_set_wireless_mode(1);
        take_boot_snapshot();
    }
    // The simulated wpa_cli prints this text as its status output at the next poll.
    void status(const std::string& text) { board.write("/etc/boardsim/output/wpa_cli", text); }
    // Polls until WPS ends (or the limit), returns the console text and the number of polls.
    std::pair<std::string, int> poll_until_done(int nLimit) {
        testing::internal::CaptureStdout();
        int n = 0;
        while (wifi_wps_is_active() && n < nLimit) {
            wifi_wps_poll();
            ++n;
        }
        return {testing::internal::GetCapturedStdout(), n};
    }
};

// Each case sets the status before starting. COMPLETED ends after 1 poll, while INACTIVE or a
// status without wpa_state ends after 5 polls. The message printed names the reason.
TEST_F(Wps, ClientPollOutcomes) {
    struct Case {
        const char* szStatus;
        int nPolls;
        const char* szMessage;
    };
    const Case cases[] = {
        {"bssid=02:00:00:00:01:00\nwpa_state=COMPLETED\n", 1, "WPS End checking By COMPLETED\r\n"},
        {"wpa_state=INACTIVE\n", 5, "WPS End checking By INACTIVE\r\n"},
        {"address=02:5c:3e:41:7a:91\n", 5, "WPS End checking By no wpa_state\r\n"},
    };
    client_mode();
    for (const Case& c : cases) {
        status(c.szStatus);
        ASSERT_EQ(wifi_wps_start(), 1);
        const auto [out, n] = poll_until_done(20);
        EXPECT_EQ(n, c.nPolls) << c.szMessage;
        EXPECT_NE(out.find(c.szMessage), std::string::npos) << out;
        EXPECT_FALSE(wifi_wps_is_active());
    }
    // Starting client WPS first removes network 4, then runs push-button pairing, in that order.
    EXPECT_NE(board.transcript().find("/usr/sbin/wpa_cli remove_network 4\n/usr/sbin/wpa_cli wps_pbc\n"),
              std::string::npos);
}

// Four INACTIVE polls, one SCANNING poll, and then five more INACTIVE polls are needed to end.
// Without the reset, the fifth failure would come at the first poll after SCANNING and n would be
// 1.
TEST_F(Wps, ScanningStateResetsTheFailureCount) {
    client_mode();
    status("wpa_state=INACTIVE\n");
    ASSERT_EQ(wifi_wps_start(), 1);
    for (int i = 0; i < 4; ++i) wifi_wps_poll();
    status("wpa_state=SCANNING\n");
    wifi_wps_poll();
    status("wpa_state=INACTIVE\n");
    const auto [out, n] = poll_until_done(20);
    EXPECT_EQ(n, 5);
}

// With WEP (encryption 1) the start returns 1 but starts nothing, and hostapd_cli is never run.
// With encryption 9 the access-point pairing runs for WIFI_WPS_AP_STEPS polls and ends on the next
// one. With WPS mode 0 in the boot snapshot the start returns 0.
TEST_F(Wps, AccessPointEndsAfterTwoMinutesAndNotOnWep) {
    settings_set_enc(1);
    EXPECT_EQ(wifi_wps_start(), 1) << "WEP: returns the encryption, starts nothing";
    EXPECT_FALSE(wifi_wps_is_active());
    EXPECT_EQ(board.transcript().find("hostapd_cli"), std::string::npos);
    settings_set_enc(9);
    ASSERT_EQ(wifi_wps_start(), 1);
    EXPECT_NE(board.transcript().find("/usr/sbin/hostapd_cli wps_pbc"), std::string::npos);
    const auto [out, n] = poll_until_done(200);
    EXPECT_EQ(n, WIFI_WPS_AP_STEPS + 1);
    EXPECT_EQ(out, "\r\nhostap WPS end\r\n");

    settings_set_wps_mode(0);
    take_boot_snapshot();
    EXPECT_EQ(wifi_wps_start(), 0);
}

// A quoted psk is a passphrase: it is stored as the passphrase and the key stays empty. An
// unquoted 64-character psk is stored as the key, and the default passphrase stays. Both cases set
// client encryption 9, and restart() checks that the values were saved, not only held in memory.
TEST_F(Wps, ImportedCredentialsAreStoredAndSaved) {
    struct Case {
        const char* szNetwork;
        const char* szSsid;
        const char* szPass;
        const char* szPsk;
    };
    const std::string psk(64, 'c');
    const Case cases[] = {
        {"network={\n\tssid=\"Home Net\"\n\tpsk=\"longsecret1\"\n\tkey_mgmt=WPA-PSK\n}\n", "Home Net", "longsecret1", ""},
        {"network={\n\tssid=\"Office\"\n\tpsk=cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\n}\n", "Office",
         "knownpassphr", psk.c_str()},
    };
    for (const Case& c : cases) {
        settings_load_defaults();
        board.write("/tmp/wpa.v2.ol_r8.a8.10.conf", std::string("ctrl_interface=x\nupdate_config=1\n") + c.szNetwork);
        testing::internal::CaptureStdout();
        EXPECT_EQ(wifi_wps_import_credentials(), 1);
        const std::string out = testing::internal::GetCapturedStdout();
        // The secret searched for is the 64-character key in the second case and the passphrase in
        // the first.
        EXPECT_EQ(out.find(c.szPass == std::string("knownpassphr") ? psk.c_str() : c.szPass), std::string::npos)
            << "the key is never printed";
        restart();
        EXPECT_STREQ(settings_get_ess_cm(), c.szSsid);
        EXPECT_STREQ(settings_get_pri_com_key_cm(), c.szPass);
        EXPECT_STREQ(settings_get_psk_cm(), c.szPsk);
        EXPECT_EQ(settings_get_enc_cm(), 9);
    }
}

// Fixed edge cases (empty, cut-off quotes, a 300-character key, 5000 quotes, partial wpa_state)
// plus 100 pseudo-random 80-character strings. Each is fed to the credential reader and the first
// 20 to the status reader. The readers must not fail, and no control characters may reach the SSID
// or key.
TEST_F(Wps, ReadersSurviveAnyFileContent) {
    const std::string cases[] = {
        "", "network", "network={ssid=\"", "network={ssid=\"x", "network psk=", "network psk=\"", "network psk=\"abc",
        "network ssid=\"\" psk=" + std::string(300, 'f'), std::string(5000, '"'), "wpa_state=", "wpa_state=COMPLETE",
    };
    // A fixed seed makes the random inputs the same on every run, so a failure can be reproduced.
    std::uint32_t seed = 12345;
    std::vector<std::string> inputs(std::begin(cases), std::end(cases));
    for (int i = 0; i < 100; ++i) {
        std::string r;
        const std::string alphabet = "network={}ssid=psk=\"\n\0wpa_state=COMPLETED INACTIVE \x01\xff";
        for (int k = 0; k < 80; ++k) {
            // Linear congruential step. The low bits of such a generator repeat with short
            // periods, so the character is picked from bits 16 and up.
            seed = seed * 1103515245u + 12345u;
            r.push_back(alphabet[(seed >> 16) % alphabet.size()]);
        }
        inputs.push_back(r);
    }
    client_mode();
    testing::internal::CaptureStdout();
    for (const auto& in : inputs) {
        board.write("/tmp/wpa.v2.ol_r8.a8.10.conf", in);
        wifi_wps_import_credentials();
        EXPECT_FALSE(settings_has_control_chars(settings_get_ess_cm()));
        EXPECT_FALSE(settings_has_control_chars(settings_get_psk_cm()));
    }
    // The status reader, with fewer inputs: each new pairing waits a second.
    for (std::size_t i = 0; i < 20; ++i) {
        status(inputs[i]);
        // A pairing that ended is started again, so each status input is read by a poll of an
        // active pairing.
        if (!wifi_wps_is_active()) wifi_wps_start();
        wifi_wps_poll();
    }
    testing::internal::GetCapturedStdout();
}

// ---- start-up steps --------------------------------------------------------------------------

class BootSteps : public SettingsTest {
protected:
    // The boot error bits are global state, so they are cleared before each test; otherwise bits
    // from an earlier test would show up in the masks compared here.
    void SetUp() override {
        SettingsTest::SetUp();
        nBootErrors = 0;
    }
    // Stores a factory text field straight into the image, past the setters' checks.
    void poke_factory(std::size_t nOffset, const char* sz, std::size_t nLen) {
        settings_save();
        std::string img = board.read("/dev/mtd5");
        img.replace(1884 + nOffset, nLen, std::string(sz, nLen));
        board.write("/dev/mtd5", img);
    }
};

// Stored values 3, 5 and 7, and 2, stay as they are. Values 9, 1 and -1 become 2 in the live copy.
// The flag is preset to -5 so the test sees that boot wrote it: 1 with resolution 2 and 0
// otherwise. The boot copy and the image keep the stored value.
TEST_F(BootSteps, OutputResolutionCheck) {
    struct Case {
        int nStored, nLive, nUserPtr;
    };
    for (const Case c : {Case{2, 2, 1}, Case{3, 3, 0}, Case{5, 5, 0}, Case{7, 7, 0}, Case{9, 2, 1}, Case{1, 2, 1},
                         Case{-1, 2, 1}}) {
        settings_load_defaults();
        settings_set_v_resolution(c.nStored);
        settings_save();
        bUvcUserPtr = -5;
        sys_boot_settings();
        EXPECT_EQ(settings_get_v_resolution(), c.nLive) << c.nStored;
        EXPECT_EQ(settings_get_boot_v_resolution(), c.nStored);
        EXPECT_EQ(bUvcUserPtr, c.nUserPtr) << c.nStored;
        const std::string img = board.read("/dev/mtd5");
        std::int32_t stored = 0;
        // The value is read as a native 32-bit integer at offset 1368 of the image, the place
        // where the stored resolution is checked.
        std::memcpy(&stored, img.data() + 1368, 4);
        EXPECT_EQ(stored, c.nStored) << "the correction is not saved";
    }
}

TEST_F(BootSteps, Eth0FromTheFactoryRecord) {
    struct Case {
        std::size_t nOffset;
        const char* szValue;
        const char* szCommand;
    };
    const char* kFixed = "/sbin/ifconfig eth0 192.168.66.148 up > /dev/null";
    const Case cases[] = {
        {34, "02:5c:3e:41:7a:91", "/sbin/ifconfig eth0 192.168.66.148 hw ether 02:5C:3E:41:7A:91 up > /dev/null"},
        {34, "03:5C:3E:41:7A:90", kFixed},   // multicast first octet
        {34, "02:5C:3E:80:7A:90", kFixed},   // fourth octet above 127
        {34, "02:5C:3E:41:7A:9G", kFixed},   // not hexadecimal
        {34, "02:5C:3E:41;reboo", kFixed},
        {0, "224.168.66.14\0\0\0", kFixed},  // above 223
        {0, "192.168.66.255\0\0", kFixed},
        {0, "192.168.066.15\0\0", "/sbin/ifconfig eth0 192.168.66.15 hw ether 02:5C:3E:41:7A:90 up > /dev/null"},
    };
    for (const Case& c : cases) {
        settings_load_defaults();
        poke_factory(c.nOffset, c.szValue, 17);
        // The command log is emptied so the exact comparison below sees only this boot's one
        // command.
        board.write("/var/log/commands.log", "");
        sys_boot_settings();
        EXPECT_EQ(board.transcript(), std::string(c.szCommand) + "\n") << c.szValue;
    }
}

// The wireless module load and the DHCP server are made to fail, and the address holds shell text.
// The bits must be WIFI and DHCP server. The address never reaches a command, and wlan0 is never
// configured, yet hostapd is still started.
TEST_F(BootSteps, ErrorBitsOfTheNetworkSteps) {
    board.configure("shell.fail = /sbin/insmod /lib/modules/2.6.37_DM385_IPNC_3.50.00/updates/drivers/net/wireless/ti/wl18xx\n"
                    "shell.fail = /usr/sbin/udhcpd");
    settings_set_ip_add("192.168.1.1 ; reboot");
    sys_boot_wifi();
    sys_boot_dhcp();
    EXPECT_EQ(sys_get_boot_errors(), BOOT_ERR_WIFI | BOOT_ERR_DHCP_SERVER);
    const std::string t = board.transcript();
    EXPECT_EQ(t.find("reboot"), std::string::npos) << "an address that does not parse never reaches a command";
    EXPECT_EQ(t.find("ifconfig wlan0"), std::string::npos);
    EXPECT_NE(t.find("/usr/sbin/hostapd -B"), std::string::npos);

    // Both the bits and the settings are reset, so the client-mode run starts clean. Its failures
    // of wpa_supplicant and udhcpc add the supplicant and DHCP client bits to WIFI.
    nBootErrors = 0;
    settings_load_defaults();
    settings_set_wireless_mode(1);
    board.configure("shell.fail = /usr/sbin/wpa_supplicant\nshell.fail = /sbin/udhcpc");
    sys_boot_wifi();
    sys_boot_dhcp();
    EXPECT_EQ(sys_get_boot_errors(), BOOT_ERR_WIFI | BOOT_ERR_WPA_SUPPLICANT | BOOT_ERR_DHCP_CLIENT);
}

// sys_boot_wifi does not return when hostapd fails, so it runs in a forked child with stdout piped
// to the parent. The parent reads without blocking until the wait line appears twice or 15 seconds
// pass. It then checks that the child is still alive, kills it and reaps it.
TEST_F(BootSteps, FailedHostapdWaitsForTheBoardReset) {
    board.configure("shell.fail = /usr/sbin/hostapd");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        sys_boot_wifi();
        ::_exit(3);  // never reached
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const std::string waitLine = "HostAp error wait reboot\r\n";
    auto count = [&](const std::string& s) {
        int n = 0;
        // The search moves on one character past each match, so matches are counted even where
        // they overlap.
        for (auto p = out.find(s); p != std::string::npos; p = out.find(s, p + 1)) ++n;
        return n;
    };
    while (count(waitLine) < 2 && std::chrono::steady_clock::now() < until) {
        char buf[256];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still waiting for the reset";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);

    // Three plain error lines come before the first wait line, which shows three tries before
    // waiting.
    EXPECT_TRUE(out.starts_with("HostAp error\r\nHostAp error\r\nHostAp error\r\nHostAp error wait reboot\r\n")) << out;
    EXPECT_GE(count(waitLine), 2);
    const std::string t = board.transcript();
    // After the failed hostapd start, the interface list and module list are run in that order,
    // and no route is ever added.
    EXPECT_NE(t.find("/usr/sbin/hostapd -B /tmp/hostapd.v2.ol_r8.a8.10.conf -P /tmp/hostapd.pid > /dev/null\n"
                     "/sbin/ifconfig -a\n/sbin/lsmod\n"),
              std::string::npos);
    EXPECT_EQ(t.find("route add"), std::string::npos);
    // The GPIO 52 value file must start with 0 once the pulse is done.
    EXPECT_EQ(board.read("/sys/class/gpio/gpio52/value").substr(0, 1), "0") << "the pulse ended low";
}
