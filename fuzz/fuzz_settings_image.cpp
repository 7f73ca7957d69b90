// Start-up takes the settings partition's bytes: both stored copies, their CRCs, the record's
// values and the factory record. Whatever they hold, the live record that results keeps its text
// terminated and free of control characters, a port and a wifi mode inside their rules, no value
// a Wi-Fi daemon or the network bring-up refuses, the netmask as the DHCP clients' subnet, a
// pool of host addresses only, and a factory record in range. The first
// input byte's low bits give the copies a correct CRC, so the fuzzer reaches past the check.
#include "board.h"
#include "crc32.h"
#include "oballoc.h"
#include "settings.h"
#include "settings_rules.h"
#include "settings_state.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fstream>
#include <span>
#include <unistd.h>

namespace {

// The board root the target works on, removed when the fuzzer exits.
struct ScratchRoot {
    std::string szPath;
    ScratchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-settings-image-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) szPath = tmpl;
    }
    ~ScratchRoot() {
        std::error_code ec;
        if (!szPath.empty()) std::filesystem::remove_all(szPath, ec);
    }
};

using Image = std::array<std::uint8_t, SETTINGS_IMAGE_READ_SIZE>;

void fix_crc(Image& img) {
    const std::uint32_t c = crc32(SETTINGS_CRC_SEED, img.data(), SETTINGS_RECORD_SIZE);
    for (std::size_t i = 0; i < 4; ++i) img[SETTINGS_IMAGE_CRC_OFFSET + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

template <std::size_t N> void check_text(const std::array<char, N>& a) {
    if (strnlen(a.data(), N) >= N) std::abort();
}

// A stored address as a number; the network rule has passed, so anything else is a fault.
template <std::size_t N> std::uint32_t address(const std::array<char, N>& a) {
    std::array<int, 4> n{};
    if (!settings_parse_ipv4(a.data(), N - 1, n)) std::abort();
    return static_cast<std::uint32_t>(n[0]) << 24 | static_cast<std::uint32_t>(n[1]) << 16 |
           static_cast<std::uint32_t>(n[2]) << 8 | static_cast<std::uint32_t>(n[3]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const ScratchRoot root;
    if (root.szPath.empty()) std::abort();
    plat_set_root(root.szPath);
    plat_write_file(SETTINGS_SECRETS_FILE, "wifi.passphrase = fuzzpassphra\nwps.ap_pin = 12345670\n"
                                           "wifi.wep_key = 0A1B2C3D4E\nuser.admin.password = 4321\n"
                                           "user.quarno.password = abcdef\n");
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    if (oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 1 || nSize > 1 + 2 * SETTINGS_IMAGE_READ_SIZE) return 0;
    const std::uint8_t nFlags = pData[0];
    ++pData;
    --nSize;
    // Bytes the input does not reach read as erased flash.
    Image first;
    Image second;
    first.fill(0xFF);
    second.fill(0xFF);
    const std::size_t n1 = std::min(nSize, first.size());
    std::memcpy(first.data(), pData, n1);
    const std::size_t n2 = nSize - n1;
    std::memcpy(second.data(), pData + n1, n2);
    if (nFlags & 1) fix_crc(first);
    if (nFlags & 2) fix_crc(second);

    settings_load_defaults();
    settings_adopt_image(first, (nFlags & 4) ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(second));
    settings_terminate_factory_strings();

    const SettingsRecord& r = settings_live();
    const SettingsFactory& f = settings_factory();
    if (r.network.nVPort == 0) std::abort();
    if (r.apWifi.nWifiMode < 0 || r.apWifi.nWifiMode > 3) std::abort();
    const float tz = r.recorder.fTimeZone;
    if (std::isnan(tz) || tz < -12.0f || tz > 14.0f) std::abort();
    check_text(r.apWifi.szEss2_4G);
    check_text(r.apWifi.szPriComKey);
    check_text(r.network.szIpAdd);
    check_text(r.szDevName);
    for (const auto& u : r.users) check_text(u.szUserPas);
    if (settings_has_control_chars(r.apWifi.szEss2_4G.data()) || settings_has_control_chars(r.szDevName.data()) ||
        settings_has_control_chars(r.network.szIpAdd.data()) || settings_has_control_chars(r.users[0].szUserPas.data()))
        std::abort();
    if (static_cast<std::uint32_t>(f.nWifiCountry) > 6 || f.nCountryIndex < 0 || f.nCountryIndex >= 94) std::abort();
    // Nothing hostapd, wpa_supplicant or the network bring-up would refuse.
    for (const SettingsWifi* w : {&r.apWifi, &r.clientWifi}) {
        if (settings_ssid_refusal(w->szEss2_4G.data()) || settings_passphrase_refusal(w->szPriComKey.data())) std::abort();
        for (const auto& k : w->aszWepKey)
            if (settings_wep_key_refusal(k.data())) std::abort();
    }
    if (settings_ssid_refusal(r.apWifi.szEss5G.data()) || settings_psk_refusal(r.clientWifi.szPsk.data())) std::abort();
    if (settings_ch_2_4g_refusal(r.apWifi.nWirelessCh2_4G, f.nWifiCountry) || settings_network_refusal(r.network)) std::abort();
    // ... nor a subnet option under which a DHCP client cannot reach the device: it is the netmask
    // itself; nor a served pool end at the subnet's network or broadcast address (checked here
    // apart from the rules, which might share a fault with the repair).
    if (settings_dhcp_subnet_refusal(r.network)) std::abort();
    check_text(r.network.szNetMas);
    check_text(r.network.szDhcpSubnet);
    if (std::strcmp(r.network.szDhcpSubnet.data(), r.network.szNetMas.data()) != 0) std::abort();
    if (r.network.nDhcpEnable == 1) {
        const std::uint32_t nHost = ~address(r.network.szNetMas);
        for (const std::uint32_t nEnd : {address(r.network.szDhcpAdd01), address(r.network.szDhcpAdd02)})
            if ((nEnd & nHost) == 0 || (nEnd & nHost) == nHost) std::abort();
    }
    check_text(f.szEth0Mac);
    // The getters work on what was loaded.
    if (std::strlen(settings_get_eth0_mac()) > 17 || std::strlen(settings_get_dev_name()) > 128) std::abort();
    settings_get_wireless_ch_5g();
    settings_get_time_zone();
    return 0;
}
