/*
 * Writes the access-point and client configuration files for hostapd and wpa_supplicant from the
 * settings, and runs WPS push-button pairing. wifi_wps_start starts a run with wpa_cli in client
 * mode (boot wireless mode 1) or with hostapd_cli otherwise, marks g_wps active and blinks the red
 * LED. wifi_wps_poll, called repeatedly, ends the run and puts the LEDs back to blue. In client
 * mode the poll reads wpa_cli status; on COMPLETED it saves the supplicant configuration and has
 * wifi_wps_import_credentials copy the SSID and key from WIFI_WPA_CONF into the settings.
 */
#include "wifi.h"

#include "board.h"
#include "gpio_internal.h"
#include "settings.h"
#include "shell.h"
#include "sys_boot.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// bActive is set by wifi_wps_start and cleared by wifi_wps_poll. nFailCount counts bad client-mode
// polls in a row, and nStepCount counts AP-mode polls.
struct WpsState {
    std::atomic<int> bActive{0};
    std::atomic<int> nFailCount{0};
    std::atomic<int> nStepCount{0};
};
WpsState g_wps;

// These files hold the passphrase, PIN and keys: created for the owner only, whatever umask
// and whatever mode an older file had.
std::FILE* create_private(const char* szBoardPath) {
    const std::string path = plat_path(szBoardPath);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) ::close(fd);
    return f;
}

void put(std::FILE* f, const char* sz) { std::fputs(sz, f); }

// Values go out unquoted and unescaped, exactly as the settings hold them.
void put_value(std::FILE* f, const char* szKey, const char* szValue) {
    std::fprintf(f, "%s%s\n", szKey, szValue);
}

void put_int(std::FILE* f, const char* szKey, int n) { std::fprintf(f, "%s%d\n", szKey, n); }

constexpr const char* kWmmBlock[] = {
    "wmm_enabled=1\n",          "wmm_ac_bk_cwmin=4\n",      "wmm_ac_bk_cwmax=10\n",    "wmm_ac_bk_aifs=7\n",
    "wmm_ac_bk_txop_limit=0\n", "wmm_ac_bk_acm=0\n",        "wmm_ac_be_aifs=3\n",      "wmm_ac_be_cwmin=4\n",
    "wmm_ac_be_cwmax=10\n",     "wmm_ac_be_txop_limit=0\n", "wmm_ac_be_acm=0\n",       "wmm_ac_vi_aifs=2\n",
    "wmm_ac_vi_cwmin=3\n",      "wmm_ac_vi_cwmax=4\n",      "wmm_ac_vi_txop_limit=94\n", "wmm_ac_vi_acm=0\n",
    "wmm_ac_vo_aifs=2\n",       "wmm_ac_vo_cwmin=2\n",      "wmm_ac_vo_cwmax=3\n",     "wmm_ac_vo_txop_limit=47\n",
    "wmm_ac_vo_acm=0\n",
};

struct WpaBlock {
    int nWpa;
    const char* szPairwise;
};

// nEnc 2..10: the wpa= value and the cipher list.
constexpr WpaBlock kWpaBlocks[] = {
    {1, "TKIP"}, {1, "CCMP TKIP"}, {1, "CCMP"}, {2, "TKIP"}, {2, "CCMP TKIP"},
    {2, "CCMP"}, {3, "TKIP"},      {3, "CCMP TKIP"}, {3, "CCMP"},
};

// 5 GHz channels written with [HT40+]; the next list gets [HT40-]. Any other channel gets no HT40
// flag.
bool is_upper_ht40(int ch) {
    for (int c : {36, 44, 60, 149, 157})
        if (c == ch) return true;
    return false;
}

bool is_lower_ht40(int ch) {
    for (int c : {40, 48, 56, 64, 153, 161})
        if (c == ch) return true;
    return false;
}

// Exactly 64 hexadecimal digits, the raw PSK form that wpa_supplicant takes unquoted.
bool is_hex64(const char* sz) {
    if (std::strlen(sz) != 64) return false;
    for (const char* p = sz; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// wpa_supplicant reads an SSID either quoted or as hex; a quote or backslash in the name goes
// out as hex so it cannot end the value early.
void put_wpa_ssid(std::FILE* f, const char* szSsid) {
    if (std::strpbrk(szSsid, "\"\\") == nullptr) {
        std::fprintf(f, "ssid=\"%s\"\n", szSsid);
        return;
    }
    put(f, "ssid=");
    // Each byte becomes two lowercase hex digits: the name a"b goes out as ssid=612262.
    for (const char* p = szSsid; *p; ++p) std::fprintf(f, "%02x", static_cast<unsigned char>(*p));
    put(f, "\n");
}

} // namespace

// Rewrites the hostapd file from the current settings on every call. Boot WiFi mode 3 writes an
// 802.11b-only set on the 2.4 GHz channel without WMM or WPS. Other modes add the OFDM rates, WMM,
// the WPS lines and, in mode 0 only, ieee80211n=1. They use 5 GHz when the boot frequency is
// nonzero and 2.4 GHz otherwise.
void wifi_write_hostapd_conf() {
    std::FILE* f = create_private(WIFI_HOSTAPD_CONF);
    if (f == nullptr) return;
    for (const char* line : {"driver=nl80211\n", "logger_syslog=-1\n", "logger_syslog_level=2\n", "logger_stdout=-1\n",
                             "logger_stdout_level=2\n", "dump_file=/tmp/hostapd.dump\n",
                             "ctrl_interface=/var/run/hostapd\n"})
        put(f, line);
    put_int(f, "beacon_int=", settings_get_beacon_interval());
    put_int(f, "dtim_period=", settings_get_dtim_period());
    put(f, "max_num_sta=10\n");
    put_int(f, "rts_threshold=", settings_get_rts_threshold());
    for (const char* line : {"fragm_threshold=2346\n", "preamble=1\n", "ignore_broadcast_ssid=0\n", "wpa_group_rekey=0\n",
                             "wpa_gmk_rekey=0\n", "wpa_ptk_rekey=0\n", "interface=wlan0\n", "macaddr_acl=0\n",
                             "wep_rekey_period=0\n", "own_ip_addr=127.0.0.1\n", "ap_table_max_size=255\n",
                             "ap_table_expiration_time=60\n"})
        put(f, line);

    const int nEnc = settings_get_enc();
    const char* szSsid = settings_get_ess_2_4g();
    if (settings_get_boot_wifi_mode() == 3) {
        // hostapd rates in 100 kbit/s units: 1, 2, 5.5 and 11 Mbit/s.
        put(f, "supported_rates=10 20 55 110\n");
        put(f, "basic_rates=10 20 55 110\n");
        put(f, "wmm_enabled=0\n");
        put_int(f, "channel=", settings_get_wireless_ch_2_4g());
    } else {
        put(f, "supported_rates=10 20 55 110 60 90 120 180 240 360 480 540\n");
        put(f, "basic_rates=60 120 240\n");
        if (settings_get_wmm_enable() == 1) {
            for (const char* line : kWmmBlock) put(f, line);
        } else {
            put(f, "wmm_enabled=0\n");
        }
        put(f, "wps_state=2\n");
        put(f, "ap_setup_locked=1\n");
        put(f, "uuid=5a0e7c31-2d94-4f6b-8e1a-3c7d9b2f4e60\n");
        put(f, "eap_server=1\n");
        put(f, "disassoc_low_ack=1\n");
        put(f, "ap_max_inactivity=10000\n");
        if (settings_get_boot_wifi_mode() == 0) put(f, "ieee80211n=1\n");
        for (const char* line : {"device_name=KT-R38\n", "manufacturer=Quarno Technology Corp.\n", "model_name=KT-R38\n",
                                 "model_number=wl1803\n", "serial_number=38105\n", "device_type=6-0050F204-1\n",
                                 "os_version=02060037\n"})
            put(f, line);
        put_value(f, "ap_pin=", settings_get_ap_pin());
        put(f, "\n\n");
        if (settings_get_boot_frequency() != 0) {
            const int ch = settings_get_wireless_ch_5g();
            // HT capabilities are written only for nEnc above 1, so open and WEP networks get
            // none.
            if (nEnc > 1) {
                const bool gi = settings_get_short_gi() == 1;
                if (is_upper_ht40(ch))
                    put(f, gi ? "ht_capab=[HT40+][SHORT-GI-20][SHORT-GI-40]\n" : "ht_capab=[HT40+][SHORT-GI-40]\n");
                else if (is_lower_ht40(ch))
                    put(f, gi ? "ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40]\n" : "ht_capab=[HT40-][SHORT-GI-40]\n");
                else
                    put(f, gi ? "ht_capab=[SHORT-GI-20][SHORT-GI-40]\n" : "ht_capab=[SHORT-GI-40]\n");
            }
            put(f, "hw_mode=a\n");
            put_int(f, "channel=", ch);
            // On 5 GHz the 5 GHz SSID replaces the 2.4 GHz one chosen above.
            szSsid = settings_get_ess_5g();
        } else {
            if (nEnc > 1) put(f, "ht_capab=[SHORT-GI-20]\n");
            put(f, "hw_mode=g\n");
            put_int(f, "channel=", settings_get_wireless_ch_2_4g());
        }
    }
    put_value(f, "ssid=", szSsid);
    put(f, "\n\n");

    // nEnc 0 is open, 1 is WEP with key 0, and 2..10 is WPA from kWpaBlocks. Any other value
    // writes no security lines.
    if (nEnc == 0) {
        put(f, "auth_algs=3\n");
    } else if (nEnc == 1) {
        put(f, "auth_algs=3\n");
        put_int(f, "wep_default_key=", 0);
        put_value(f, "wep_key0=", settings_get_wep_key(0));
    } else if (nEnc >= 2 && nEnc <= 10) {
        const WpaBlock& b = kWpaBlocks[nEnc - 2];
        put(f, "auth_algs=3\n");
        put_int(f, "wpa=", b.nWpa);
        put(f, "wpa_key_mgmt=WPA-PSK\n");
        put_value(f, "wpa_pairwise=", b.szPairwise);
        put_value(f, "rsn_pairwise=", b.szPairwise);
        put_value(f, "wpa_passphrase=", settings_get_pri_com_key());
    }
    put(f, "\n\n");
    std::fflush(f);
    std::fclose(f);
}

// Writes the client-mode supplicant file: the global lines, then one network block for the client
// SSID.
void wifi_write_wpa_conf() {
    std::FILE* f = create_private(WIFI_WPA_CONF);
    if (f == nullptr) return;
    for (const char* line :
         {"ctrl_interface=/var/run/wpa_supplicant\n", "eapol_version=1\n", "ap_scan=1\n", "update_config=1\n",
          "fast_reauth=1\n", "device_name=KT-R38\n", "manufacturer=Quarno Technology Corp.\n", "model_name=KT-R38\n",
          "model_number=KT-R38.wlan0\n", "serial_number=4471203856\n", "device_type=1-0050F204-1\n",
          "os_version=01020300\n", "config_methods=virtual_push_button\n", "wps_cred_processing=0\n",
          "bss_max_count=16\n", "\n\n"})
        put(f, line);
    put(f, "network={\n");
    put_wpa_ssid(f, settings_get_ess_cm());
    put(f, "disable_ht=0\n");
    put(f, "disable_ht40=0\n");
    put(f, "ht_mcs=\"0xff 00 00 00 00 00 00 00 00 00 \"\n");
    const int nEnc = settings_get_enc_cm();
    // Every nEnc from 2 to 10 writes the same WPA/RSN block with both ciphers. Any other value
    // beyond 1 leaves the block without key_mgmt.
    if (nEnc == 0) {
        put(f, "key_mgmt=NONE\n");
    } else if (nEnc == 1) {
        put(f, "key_mgmt=NONE\n");
        // All four slots get the client's key 0, and key 0 is the one sent.
        for (const char* key : {"wep_key0=", "wep_key1=", "wep_key2=", "wep_key3="})
            put_value(f, key, settings_get_wep_key_cm(0));
        put_int(f, "wep_tx_keyidx=", 0);
    } else if (nEnc >= 2 && nEnc <= 10) {
        put(f, "proto=WPA RSN\n");
        put(f, "key_mgmt=WPA-PSK\n");
        put(f, "pairwise=CCMP TKIP\n");
        put(f, "group=CCMP TKIP\n");
        const char* szPsk = settings_get_psk_cm();
        // A 64-digit hex PSK goes unquoted as the raw key; otherwise the passphrase goes quoted.
        if (is_hex64(szPsk))
            put_value(f, "psk=", szPsk);
        else
            std::fprintf(f, "psk=\"%s\"\n", settings_get_pri_com_key_cm());
    }
    put(f, "}\n");
    put(f, "\n\n");
    std::fflush(f);
    std::fclose(f);
}

int wifi_wps_is_active() { return g_wps.bActive; }

// Returns 0 when the boot WPS mode is off, and nEnc (0 or 1) for an open or WEP access point.
// Returns 1 once pairing has started. Client mode first removes networks 0 to 4 and waits a
// second.
int wifi_wps_start() {
    if (settings_get_boot_wps_mode() == 0) return 0;
    if (settings_get_boot_wireless_mode() == 1) {
        char cmd[64];
        for (int i = 0; i < 5; ++i) {
            std::snprintf(cmd, sizeof cmd, "/usr/sbin/wpa_cli remove_network %d", i);
            plat_system(cmd);
        }
        ::sleep(1);
        plat_system("/usr/sbin/wpa_cli wps_pbc");
        g_wps.bActive = 1;
    } else {
        const int nEnc = settings_get_enc();
        if (nEnc == 0 || nEnc == 1) return nEnc;  // no WPS on open or WEP networks
        plat_system("/usr/sbin/hostapd_cli wps_pbc");
        g_wps.bActive = 1;
    }
    // Each start resets both counters and shows red blinking, with blue off, until wifi_wps_poll
    // ends the run.
    g_wps.nFailCount = 0;
    led_set_wps_blue(LED_MODE_OFF, 0);
    led_set_wps_red(LED_MODE_BLINK, 2);
    g_wps.nStepCount = 0;
    return 1;
}

// One progress step. In client mode, COMPLETED ends the run and imports the credentials. INACTIVE,
// or no state at all, ends it after WIFI_WPS_CLIENT_TRIES such polls in a row, and any other state
// resets that count. In AP mode the run simply ends after WIFI_WPS_AP_STEPS polls.
void wifi_wps_poll() {
    const bool bWasActive = g_wps.bActive != 0;
    if (settings_get_boot_wireless_mode() == 1) {
        if (g_wps.bActive) {
            char cmd[64];
            std::snprintf(cmd, sizeof cmd, "/usr/sbin/wpa_cli status > %s", WIFI_WPA_STATUS);
            plat_system(cmd);
            std::string status;
            // An unreadable status file leaves the run and the counters as they are for the next
            // poll.
            if (!plat_read_file(WIFI_WPA_STATUS, status)) return;
            if (status.size() > 2047) status.resize(2047);
            const auto at = status.find("wpa_state=");
            if (at == std::string::npos) {
                if (++g_wps.nFailCount >= WIFI_WPS_CLIENT_TRIES) {
                    g_wps.bActive = 0;
                    sys_print("WPS End checking By no wpa_state\r\n");
                }
            } else {
                const std::string_view state = std::string_view(status).substr(at + 10);
                if (state.starts_with("COMPLETED")) {
                    plat_system("/usr/sbin/wpa_cli save_config");
                    g_wps.bActive = 0;
                    sys_print("WPS End checking By COMPLETED\r\n");
                    wifi_wps_import_credentials();
                } else if (state.starts_with("INACTIVE")) {
                    if (++g_wps.nFailCount >= WIFI_WPS_CLIENT_TRIES) {
                        g_wps.bActive = 0;
                        sys_print("WPS End checking By INACTIVE\r\n");
                    }
                } else {
                    g_wps.nFailCount = 0;
                }
            }
            if (g_wps.bActive) return;
        }
    } else if (g_wps.bActive) {
        // With WIFI_WPS_AP_STEPS at N, polls 1 to N return here and poll N+1 ends the run.
        if (++g_wps.nStepCount <= WIFI_WPS_AP_STEPS) return;
        g_wps.bActive = 0;
        g_wps.nStepCount = 0;
        sys_print("\r\nhostap WPS end\r\n");
    }
    // Only a run that ended during this call turns blue on and red off.
    if (bWasActive && !g_wps.bActive) {
        led_set_wps_blue(LED_MODE_ON, 0);
        led_set_wps_red(LED_MODE_OFF, 0);
    }
}

// Reads the first 4095 bytes of the supplicant file and takes the SSID and key after the first
// "network". Returns 1 and saves the settings when either is found; otherwise returns 0 and
// changes no setting.
int wifi_wps_import_credentials() {
    std::string text;
    if (!plat_read_file(WIFI_WPA_CONF, text)) return 0;
    if (text.size() > 4095) text.resize(4095);
    const auto net = text.find("network");
    if (net == std::string::npos) return 0;
    bool bFound = false;
    const auto ssidAt = text.find("ssid=", net);
    const auto ssidEnd = ssidAt == std::string::npos ? std::string::npos : text.find('"', ssidAt + 6);
    // Only a quoted SSID counts: ssid="home" gives home, while a hex-form SSID reports not found.
    if (ssidEnd != std::string::npos && text[ssidAt + 5] == '"') {
        const std::string ssid = text.substr(ssidAt + 6, ssidEnd - ssidAt - 6);
        std::printf("ssid found [%s]\r\n", ssid.c_str());
        std::fflush(stdout);
        settings_set_ess_cm(ssid.c_str());
        bFound = true;
    } else {
        sys_print("ssid NOT found\r\n");
    }
    const auto pskAt = text.find("psk=", net);
    if (pskAt != std::string::npos && pskAt + 4 < text.size()) {
        const auto start = pskAt + 4;
        // An unquoted psk is a raw key of up to 64 characters, ending before whitespace or the
        // closing brace. A quoted one, psk="abc", is the passphrase abc. Both set the client
        // encryption to 9.
        if (text[start] != '"') {
            const auto end = text.find_first_of(" \t\r\n}", start);
            const std::string key = text.substr(start, std::min<std::size_t>((end == std::string::npos ? text.size() : end) - start, 64));
            settings_set_enc_cm(9);
            settings_set_psk_cm(key.c_str());
            sys_print("psk found\r\n");
            bFound = true;
        } else if (const auto end = text.find('"', start + 1); end != std::string::npos) {
            const std::string pass = text.substr(start + 1, end - start - 1);
            settings_set_enc_cm(9);
            settings_set_pri_com_key_cm(pass.c_str());
            sys_print("passphrase found\r\n");
            bFound = true;
        }
    }
    if (!bFound) return 0;
    settings_save();
    return 1;
}
