// The accessors: one getter and one setter per field, with the few rules the store enforces.
#include "settings_state.h"

#include "settings_fields.h"
#include "settings_rules.h"

#include "httpd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Returns nullptr when the value may be stored, else a reason, testing in this order: the range
// and step, then each reserved range, then the web server's port.
const char* settings_field_refusal(SettingsFieldId id, long long n) {
    const SettingsField& f = settings_field(id);
    // The step is counted from nMin, not from zero. For nVBitrate (min 1000, step 1000), 2500
    // gives (2500 - 1000) % 1000 = 500 and is refused, while 3000 passes.
    if (n < f.nMin || n > f.nMax || (n - f.nMin) % f.nStep != 0) return "out of range";
    for (const SettingsRange& r : f.aReserved) {
        // Each reserved range is tested, not only the first match. Empty ranges such as {1, 0} can
        // match nothing, because no n is both at least 1 and at most 0.
        if (n >= r.nLow && n <= r.nHigh) return r.szWhose != nullptr ? r.szWhose : "reserved";
    }
    // The port is asked of the platform on each call rather than kept in the table.
    if (f.bNotHttpPort && n == plat_httpd_port()) return "the web server's port";
    return nullptr;
}

namespace {

// Takes the store's lock, runs fn on the state and returns whatever fn returns. The lock is
// released when the guard leaves scope, including when fn throws. Every accessor below reads or
// writes the record only through this or through settings_copy.
template <class Fn> auto locked(Fn fn) {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    return fn(s);
}

// Copies at most nMax characters and clears the rest of the field. Text with a control
// character is refused: these values end up in daemon files and shell commands.
template <std::size_t N> int put_text(std::array<char, N>& field, const char* sz, std::size_t nMax) {
    // A null text is refused before anything is cleared, so a refused call leaves the old value in
    // place.
    if (sz == nullptr || settings_has_control_chars(sz)) return SETTINGS_ERR_REFUSED;
    // Zeroing the whole field first removes the tail of a longer earlier value. It also leaves a
    // terminator after the copied bytes.
    field.fill(0);
    // The N - 1 cap keeps the last byte zero even when nMax is as large as the field. A longer
    // text is cut here; only put_whole refuses it instead.
    std::memcpy(field.data(), sz, strnlen(sz, std::min(nMax, N - 1)));
    return SETTINGS_OK;
}

// Stores the text whole or not at all: one that breaks the field's rule (which also bounds its
// length) is refused, never cut to fit.
template <std::size_t N> int put_whole(std::array<char, N>& field, const char* sz, const char* (*pRule)(std::string_view)) {
    // The length is tested against the field before the rule runs, so put_text below never has to
    // cut the text.
    if (sz == nullptr || std::strlen(sz) > N - 1 || pRule(sz) != nullptr) return SETTINGS_ERR_REFUSED;
    return put_text(field, sz, N - 1);
}

// Defines a setter that cuts text longer than max and returns put_text's code. expr is evaluated
// inside the lambda, so it must name the record through s.
#define SETTINGS_TEXT_SETTER(name, expr, max)                                                                   \
    int name(const char* sz) {                                                                                  \
        return locked([&](SettingsState& s) { return put_text(expr, sz, max); });                              \
    }
// Defines a setter that stores the text whole only when the rule accepts it, else returns
// SETTINGS_ERR_REFUSED.
#define SETTINGS_RULED_TEXT_SETTER(name, expr, rule)                                                            \
    int name(const char* sz) {                                                                                  \
        return locked([&](SettingsState& s) { return put_whole(expr, sz, rule); });                            \
    }
// Text is handed out as a per-thread copy taken under the lock, never as a pointer into the record.
#define SETTINGS_TEXT_GETTER(name, expr)                                                                        \
    const char* name() {                                                                                        \
        return settings_copy([](SettingsState& s) -> auto& { return expr; }).data();                            \
    }
// The value is converted to type while the lock is still held.
#define SETTINGS_GETTER(type, name, expr)                                                                       \
    type name() {                                                                                               \
        return locked([](SettingsState& s) { return static_cast<type>(expr); });                               \
    }
// The setter stores n without any check. Callers that need the field's rule test it themselves,
// for example through settings_field_accepts.
#define SETTINGS_INT_PAIR(getter, setter, expr)                                                                 \
    SETTINGS_GETTER(int, getter, expr)                                                                          \
    void setter(int n) {                                                                                        \
        locked([&](SettingsState& s) { expr = n; });                                                            \
    }

// WEP key i (0..3) of one Wi-Fi block of the live copy; each block keeps its own per-thread copy.
template <SettingsWifi SettingsRecord::*Block> const char* get_wep_key(unsigned i) {
    // An index of 4 or more gets an empty literal instead of a copy, so callers never index past
    // the four keys.
    return i < 4 ? settings_copy([](SettingsState& s) -> auto& { return (s.live.*Block).aszWepKey; })[i].data() : "";
}
template <SettingsWifi SettingsRecord::*Block> int set_wep_key(unsigned i, const char* sz) {
    // An out-of-range index is refused before the lock is taken.
    if (i >= 4) return SETTINGS_ERR_REFUSED;
    return locked([&](SettingsState& s) { return put_whole((s.live.*Block).aszWepKey[i], sz, settings_wep_key_refusal); });
}

// A country code outside 0..6 resets the code and the country index; true when it did.
bool reset_bad_country(SettingsFactory& fac) {
    // The cast turns negative codes into very large unsigned values, so this one comparison
    // rejects both ends. For example, -1 becomes 4294967295, which is above 6.
    if (static_cast<std::uint32_t>(fac.nWifiCountry) <= 6) return false;
    fac.nWifiCountry = 0;
    fac.nCountryIndex = 0;
    return true;
}

float valid_time_zone(float& f) {
    // NaN fails both comparisons, so it is tested on its own.
    if (std::isnan(f) || f < -12.0f || f > 14.0f) f = 8.0f;
    return f;
}

} // namespace

// ---- helpers --------------------------------------------------------------------------------
bool settings_has_control_chars(const char* sz) {
    // A null text counts as clean here. The setters reject null before this test.
    if (sz == nullptr) return false;
    for (const char* p = sz; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Accepts exactly four groups of one to three digits, each 0..255, joined by dots, with nothing
// after the fourth. Nothing is read past nMax characters.
bool settings_parse_ipv4(const char* sz, std::size_t nMax, std::array<int, 4>& out) {
    if (sz == nullptr) return false;
    const std::size_t len = strnlen(sz, nMax);
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= len || sz[i] != '.') return false;
            ++i;
        }
        int v = 0;
        int digits = 0;
        // Leading zeros are accepted: "010" reads as 10. Callers that need the plain spelling
        // compare with settings_ipv4_text.
        while (i < len && sz[i] >= '0' && sz[i] <= '9' && digits < 3) {
            v = v * 10 + (sz[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || v > 255) return false;
        // out may be partly written when parsing fails later, so callers should read it only after
        // a true result.
        out[static_cast<std::size_t>(part)] = v;
    }
    return i == len;
}

// Writes each number in plain decimal with no leading zeros, so parsing and then printing exposes
// any other spelling.
std::string settings_ipv4_text(const std::array<int, 4>& a) {
    // The buffer is large enough for four ints, signs included, so snprintf never cuts the text.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buf;
}

// Accepts only the 17-character form of six two-digit hex pairs with colons after the first five.
// Hex digits may be upper or lower case.
bool settings_parse_mac(const char* sz, std::size_t nMax, std::array<int, 6>& out) {
    if (sz == nullptr) return false;
    const std::size_t len = strnlen(sz, nMax);
    if (len != 17) return false;
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < 6; ++k) {
        const char* p = sz + 3 * k;
        const int hi = hex(p[0]);
        const int lo = hex(p[1]);
        if (hi < 0 || lo < 0) return false;
        // Checks the separators at offsets 2, 5, 8, 11 and 14. The last pair has nothing after it
        // to test.
        if (k < 5 && p[2] != ':') return false;
        out[k] = hi * 16 + lo;
    }
    return true;
}

// ---- access-point Wi-Fi block ---------------------------------------------------------------
SETTINGS_TEXT_GETTER(settings_get_ess_2_4g, s.live.apWifi.szEss2_4G)
SETTINGS_RULED_TEXT_SETTER(settings_set_ess_2_4g, s.live.apWifi.szEss2_4G, settings_ssid_refusal)
SETTINGS_INT_PAIR(settings_get_wireless_ch_2_4g, settings_set_wireless_ch_2_4g, s.live.apWifi.nWirelessCh2_4G)
SETTINGS_TEXT_GETTER(settings_get_ess_5g, s.live.apWifi.szEss5G)
SETTINGS_RULED_TEXT_SETTER(settings_set_ess_5g, s.live.apWifi.szEss5G, settings_ssid_refusal)

int settings_get_wireless_ch_5g() {
    // This getter repairs the record. If the country code was bad or the channel is not valid for
    // the country class, the channel is rewritten before it is returned.
    return locked([](SettingsState& s) {
        auto& ch = s.live.apWifi.nWirelessCh5G;
        auto& fac = s.factory;
        // reset_bad_country runs first on every call, so the channel is judged against the
        // repaired country.
        if (!reset_bad_country(fac) && settings_is_valid_ch_5g(ch, fac.nWifiCountry)) return ch;
        // 40 is a channel of class 4. 157 is a channel of every other class that
        // settings_is_valid_ch_5g lists, so the stored value is valid after this.
        ch = fac.nWifiCountry == 4 ? 40 : 157;
        return ch;
    });
}
void settings_set_wireless_ch_5g(int n) {
    // Stores any channel; the next read through the getter replaces one the country does not
    // allow.
    locked([&](SettingsState& s) { s.live.apWifi.nWirelessCh5G = n; });
}
SETTINGS_INT_PAIR(settings_get_frequency, settings_set_frequency, s.live.apWifi.nFrequency)
SETTINGS_GETTER(int, settings_get_wifi_mode, s.live.apWifi.nWifiMode)
void settings_set_wifi_mode(int n) {
    // An out-of-range mode is stored as the field's default. With the range 0..3, an input of 5 is
    // stored as 0.
    locked([&](SettingsState& s) { s.live.apWifi.nWifiMode = settings_field_or_default(SETTINGS_FIELD_WIFI_MODE, n); });
}
SETTINGS_INT_PAIR(settings_get_wmm_enable, settings_set_wmm_enable, s.live.apWifi.nWmmEnable)
SETTINGS_INT_PAIR(settings_get_short_gi, settings_set_short_gi, s.live.apWifi.nShortGi)
SETTINGS_INT_PAIR(settings_get_wireless_mode, settings_set_wireless_mode, s.live.apWifi.nWirelessMode)
SETTINGS_INT_PAIR(settings_get_dtim_period, settings_set_dtim_period, s.live.apWifi.nDtimPeriod)
SETTINGS_INT_PAIR(settings_get_beacon_interval, settings_set_beacon_interval, s.live.apWifi.nBeaconInterval)
SETTINGS_INT_PAIR(settings_get_rts_threshold, settings_set_rts_threshold, s.live.apWifi.nRtsThreshold)
SETTINGS_INT_PAIR(settings_get_enc, settings_set_enc, s.live.apWifi.nEnc)
int settings_get_current_enc() { return settings_get_enc(); }
// Accepts only a passphrase that passes settings_passphrase_refusal; any other text leaves the
// stored key as it was.
SETTINGS_TEXT_GETTER(settings_get_pri_com_key, s.live.apWifi.szPriComKey)
SETTINGS_RULED_TEXT_SETTER(settings_set_pri_com_key, s.live.apWifi.szPriComKey, settings_passphrase_refusal)
SETTINGS_INT_PAIR(settings_get_wps_mode, settings_set_wps_mode, s.live.apWifi.nWPSMode)
SETTINGS_TEXT_GETTER(settings_get_ap_pin, s.live.apWifi.szApPin)
SETTINGS_TEXT_SETTER(settings_set_ap_pin, s.live.apWifi.szApPin, 64)

const char* settings_get_wep_key(unsigned i) { return get_wep_key<&SettingsRecord::apWifi>(i); }
// Both WEP wrappers pass the access-point block; the client wrappers below pass clientWifi
// instead.
int settings_set_wep_key(unsigned i, const char* sz) { return set_wep_key<&SettingsRecord::apWifi>(i, sz); }
// The key index is stored unchecked, even though only keys 0..3 exist.
SETTINGS_INT_PAIR(settings_get_wep_key_index, settings_set_wep_key_index, s.live.apWifi.nWepKeyIndex)

// ---- client Wi-Fi block ---------------------------------------------------------------------
SETTINGS_TEXT_GETTER(settings_get_ess_cm, s.live.clientWifi.szEss2_4G)
SETTINGS_RULED_TEXT_SETTER(settings_set_ess_cm, s.live.clientWifi.szEss2_4G, settings_ssid_refusal)
SETTINGS_INT_PAIR(settings_get_enc_cm, settings_set_enc_cm, s.live.clientWifi.nEnc)
SETTINGS_TEXT_GETTER(settings_get_pri_com_key_cm, s.live.clientWifi.szPriComKey)
int settings_set_pri_com_key_cm(const char* sz) {
    // The passphrase and the PSK change under one lock, so no reader sees one without the other.
    return locked([&](SettingsState& s) {
        const int rc = put_whole(s.live.clientWifi.szPriComKey, sz, settings_passphrase_refusal);
        // The client PSK is cleared only when the passphrase is accepted. A refused passphrase
        // leaves both fields as they were.
        if (rc == SETTINGS_OK) std::memset(s.live.clientWifi.szPsk.data(), 0, 64);
        return rc;
    });
}
// Its setter accepts an empty PSK or exactly 64 hex digits.
SETTINGS_TEXT_GETTER(settings_get_psk_cm, s.live.clientWifi.szPsk)
SETTINGS_RULED_TEXT_SETTER(settings_set_psk_cm, s.live.clientWifi.szPsk, settings_psk_refusal)
const char* settings_get_wep_key_cm(unsigned i) { return get_wep_key<&SettingsRecord::clientWifi>(i); }
// Passes the client block, which has its own per-thread copy separate from the access-point keys.
int settings_set_wep_key_cm(unsigned i, const char* sz) { return set_wep_key<&SettingsRecord::clientWifi>(i, sz); }
SETTINGS_INT_PAIR(settings_get_wep_key_index_cm, settings_set_wep_key_index_cm, s.live.clientWifi.nWepKeyIndex)

// ---- network, media, users, device ----------------------------------------------------------
SETTINGS_TEXT_GETTER(settings_get_ip_add, s.live.network.szIpAdd)

namespace {

// Stores the address and gives the pool the new address's network part, each end keeping its
// host part; the pool stays when a value does not parse or the netmask is not /8, /16 or /24.
int put_ip_add(SettingsNetwork& n, const char* sz) {
    // The address is stored before it is parsed. An address that stores but does not parse stays
    // stored, and the call still succeeds with the pool unchanged.
    if (put_text(n.szIpAdd, sz, 16) != SETTINGS_OK) return SETTINGS_ERR_REFUSED;
    const auto parse = [](const auto& field, std::array<int, 4>& out) { return settings_parse_ipv4(field.data(), 16, out); };
    std::array<int, 4> ip{}, mask{}, a1{}, a2{};
    if (!parse(n.szIpAdd, ip) || !parse(n.szNetMas, mask) || !parse(n.szDhcpAdd01, a1) || !parse(n.szDhcpAdd02, a2))
        return SETTINGS_OK;
    // nNet is the number of leading octets that make up the network part under the netmask.
    int nNet = 0;
    if (mask == std::array<int, 4>{255, 255, 255, 0}) nNet = 3;
    else if (mask == std::array<int, 4>{255, 255, 0, 0}) nNet = 2;
    else if (mask == std::array<int, 4>{255, 0, 0, 0}) nNet = 1;
    else return SETTINGS_OK;
    const auto move = [&](auto& field, std::array<int, 4> a) {
        std::copy_n(ip.begin(), nNet, a.begin());
        // The return code is ignored: text printed from numbers holds no control character.
        put_text(field, settings_ipv4_text(a).c_str(), 16);
    };
    move(n.szDhcpAdd01, a1);
    move(n.szDhcpAdd02, a2);
    return SETTINGS_OK;
}

// A pool end posted as an address in another spelling ("10.0.0.050"): the rule refuses it, but
// the address's move would rewrite it from its numbers before the rule sees it.
bool spelt_otherwise(const char* sz) {
    std::array<int, 4> a{};
    return sz != nullptr && settings_parse_ipv4(sz, 16, a) && settings_ipv4_text(a) != sz;
}

} // namespace

int settings_set_ip_add(const char* sz) {
    // Unlike settings_set_network, this writes the live block directly and does not run
    // settings_network_refusal.
    return locked([&](SettingsState& s) { return put_ip_add(s.live.network, sz); });
}

int settings_set_network(const SettingsNetworkChange& c) {
    // Any early return discards the working copy n, so a refused change leaves the live network
    // untouched.
    return locked([&](SettingsState& s) {
        // Worked out on a copy: the live block changes only to a network the device can bring up.
        SettingsNetwork n = s.live.network;
        // The DHCP clients get the device's own netmask: under any other subnet the device's
        // address can be outside a client's subnet, or its network or broadcast address.
        if (put_text(n.szNetMas, c.szNetMas, 16) != SETTINGS_OK || put_text(n.szDhcpSubnet, c.szNetMas, 16) != SETTINGS_OK)
            return SETTINGS_ERR_REFUSED;
        // Any other switch would turn the server on without taking the posted pool.
        if (c.nDhcpEnable != 0 && c.nDhcpEnable != 1) return SETTINGS_ERR_REFUSED;
        // When DHCP is switched off, the stored pool is kept but is not checked by the network
        // rule.
        n.nDhcpEnable = c.nDhcpEnable;
        if (c.nDhcpEnable == 1) {
            // This check has to come before the pool is stored, because put_ip_add would reprint
            // the pool from its numbers.
            if (spelt_otherwise(c.szDhcpAdd01) || spelt_otherwise(c.szDhcpAdd02)) return SETTINGS_ERR_REFUSED;
            // A null pool end keeps the end already in the copy.
            if (c.szDhcpAdd01 != nullptr && put_text(n.szDhcpAdd01, c.szDhcpAdd01, 16) != SETTINGS_OK)
                return SETTINGS_ERR_REFUSED;
            if (c.szDhcpAdd02 != nullptr && put_text(n.szDhcpAdd02, c.szDhcpAdd02, 16) != SETTINGS_OK)
                return SETTINGS_ERR_REFUSED;
        }
        if (put_ip_add(n, c.szIpAdd) != SETTINGS_OK || settings_network_refusal(n)) return SETTINGS_ERR_REFUSED;
        // This is the only point where the live network block changes.
        s.live.network = n;
        return SETTINGS_OK;
    });
}

// settings_set_net_mas below does not copy the mask into szDhcpSubnet, unlike
// settings_set_network.
SETTINGS_TEXT_GETTER(settings_get_net_mas, s.live.network.szNetMas)
SETTINGS_TEXT_SETTER(settings_set_net_mas, s.live.network.szNetMas, 16)
SETTINGS_INT_PAIR(settings_get_dhcp_enable, settings_set_dhcp_enable, s.live.network.nDhcpEnable)
SETTINGS_TEXT_GETTER(settings_get_dhcp_add01, s.live.network.szDhcpAdd01)
SETTINGS_TEXT_SETTER(settings_set_dhcp_add01, s.live.network.szDhcpAdd01, 16)
SETTINGS_TEXT_GETTER(settings_get_dhcp_add02, s.live.network.szDhcpAdd02)
SETTINGS_TEXT_SETTER(settings_set_dhcp_add02, s.live.network.szDhcpAdd02, 16)
SETTINGS_TEXT_GETTER(settings_get_dhcp_subnet, s.live.network.szDhcpSubnet)
SETTINGS_TEXT_SETTER(settings_set_dhcp_subnet, s.live.network.szDhcpSubnet, 16)
SETTINGS_GETTER(std::uint16_t, settings_get_v_port, s.live.network.nVPort)
void settings_set_v_port(std::uint16_t n) {
    // Any port is stored; settings_field_refusal with SETTINGS_FIELD_V_PORT holds the rule for
    // callers.
    locked([&](SettingsState& s) { s.live.network.nVPort = n; });
}
SETTINGS_INT_PAIR(settings_get_v_resolution, settings_set_v_resolution, s.live.media.nVResolution)
SETTINGS_INT_PAIR(settings_get_v_frame_rate, settings_set_v_frame_rate, s.live.media.nVFrameRate)
SETTINGS_INT_PAIR(settings_get_v_bitrate, settings_set_v_bitrate, s.live.media.nVBitrate)
SETTINGS_INT_PAIR(settings_get_media_unused0, settings_set_media_unused0, s.live.media.nUnused1364)
SETTINGS_INT_PAIR(settings_get_media_unused3, settings_set_media_unused3, s.live.media.nUnused1376)
SETTINGS_GETTER(int, settings_get_staged_media_unused0, s.staged.media.nUnused1364)
SETTINGS_GETTER(int, settings_get_staged_media_unused3, s.staged.media.nUnused1376)
SETTINGS_GETTER(int, settings_get_staged_v_resolution, s.staged.media.nVResolution)
SETTINGS_GETTER(int, settings_get_staged_v_frame_rate, s.staged.media.nVFrameRate)
SETTINGS_TEXT_GETTER(settings_get_dev_name, s.live.szDevName)
SETTINGS_TEXT_SETTER(settings_set_dev_name, s.live.szDevName, 128)
SETTINGS_TEXT_GETTER(settings_get_user_id1, s.live.users[0].szUserId)
SETTINGS_TEXT_GETTER(settings_get_user_id2, s.live.users[1].szUserId)
SETTINGS_RULED_TEXT_SETTER(settings_set_user_pas1, s.live.users[0].szUserPas, settings_password_refusal)
SETTINGS_RULED_TEXT_SETTER(settings_set_user_pas2, s.live.users[1].szUserPas, settings_password_refusal)
const SettingsUsers& settings_get_users() {
    // Returns a reference to the calling thread's copy, not to the record.
    return settings_copy([](SettingsState& s) -> auto& { return s.live.users; });
}
// An index outside the user count gets nullptr, not a copy.
const SettingsUser* settings_get_user(unsigned i) {
    if (i >= static_cast<unsigned>(SETTINGS_USER_COUNT)) return nullptr;
    return &settings_copy([](SettingsState& s) -> auto& { return s.live.users; })[i];
}
// Only users whose bActive is exactly 1 are counted.
int settings_count_active_users() {
    return locked([](SettingsState& s) {
        int n = 0;
        for (const auto& u : s.live.users) n += u.bActive == 1 ? 1 : 0;
        return n;
    });
}

// ---- factory record -------------------------------------------------------------------------
namespace {

bool factory_ip_ok(const char* sz) {
    std::array<int, 4> a{};
    return settings_parse_ipv4(sz, 16, a) && a[0] == 192 && a[1] == 168 && a[2] <= 254 && a[3] >= 1 && a[3] <= 254;
}

} // namespace

SETTINGS_TEXT_GETTER(settings_get_eth0_ip, s.factory.szEth0Ip)
int settings_set_eth0_ip(const char* sz) {
    // The check reads only the argument, so it runs before the lock is taken.
    if (!factory_ip_ok(sz)) return SETTINGS_ERR_REFUSED;
    return locked([&](SettingsState& s) { return put_text(s.factory.szEth0Ip, sz, 16); });
}
SETTINGS_TEXT_GETTER(settings_get_eth0_gateway, s.factory.szEth0Gateway)
int settings_set_eth0_gateway(const char* sz) {
    if (!factory_ip_ok(sz)) return SETTINGS_ERR_REFUSED;
    return locked([&](SettingsState& s) { return put_text(s.factory.szEth0Gateway, sz, 16); });
}
SETTINGS_TEXT_GETTER(settings_get_eth0_mac, s.factory.szEth0Mac)
int settings_set_eth0_mac(const char* sz) {
    std::array<int, 6> m{};
    // The text is stored as given, including its letter case, once it parses as a MAC.
    if (!settings_parse_mac(sz, 17, m)) return SETTINGS_ERR_REFUSED;
    return locked([&](SettingsState& s) { return put_text(s.factory.szEth0Mac, sz, 17); });
}
int settings_get_wifi_country() {
    return locked([](SettingsState& s) {
        // Like the 5 GHz channel getter, this repairs a bad code in the factory record as it reads
        // it.
        reset_bad_country(s.factory);
        return s.factory.nWifiCountry;
    });
}
void settings_set_wifi_country(int n) {
    locked([&](SettingsState& s) {
        // A code outside 0..6 (for example 7) ends up stored as 0, and it also clears the country
        // index.
        s.factory.nWifiCountry = n;
        reset_bad_country(s.factory);
    });
}
int settings_factory_is_valid() {
    // Converts the result to 1 or 0 for callers that expect an int.
    return locked([](SettingsState& s) { return settings_factory_ok_locked(s) ? 1 : 0; });
}

// ---- boot snapshot --------------------------------------------------------------------------
SETTINGS_TEXT_GETTER(settings_get_boot_dev_name, s.boot.szDevName)
// The boot copy is rewritten by a factory reset on another thread, so its words are read under the lock.
SETTINGS_GETTER(std::uint16_t, settings_get_boot_v_port, s.boot.network.nVPort)
SETTINGS_GETTER(int, settings_get_boot_v_resolution, s.boot.media.nVResolution)
const SettingsUsers& settings_get_boot_users() {
    // Hands out a per-thread copy of the boot users, separate from the live copy.
    return settings_copy([](SettingsState& s) -> auto& { return s.boot.users; });
}
SETTINGS_GETTER(int, settings_get_boot_wireless_mode, s.boot.apWifi.nWirelessMode)
SETTINGS_GETTER(int, settings_get_boot_wifi_mode, s.boot.apWifi.nWifiMode)
SETTINGS_GETTER(int, settings_get_boot_frequency, s.boot.apWifi.nFrequency)
SETTINGS_GETTER(int, settings_get_boot_v_bitrate, s.boot.media.nVBitrate)
const SettingsWifi& settings_get_boot_client_wifi() {
    // Returns the whole client block of the boot copy as a per-thread copy.
    return settings_copy([](SettingsState& s) -> auto& { return s.boot.clientWifi; });
}
SETTINGS_GETTER(int, settings_get_boot_wps_mode, s.boot.apWifi.nWPSMode)

// ---- recorder and control fields ------------------------------------------------------------
// The live getter and the staged setter of a recorder field.
#define SETTINGS_RECORDER_FIELD(name, field)                                                                    \
    SETTINGS_GETTER(int, settings_get_##name, s.live.recorder.field)                                            \
    void settings_set_staged_##name(int n) {                                                                    \
        locked([&](SettingsState& s) { s.staged.recorder.field = n; });                                         \
    }

SETTINGS_RECORDER_FIELD(auto_record, nAutoRecord)
SETTINGS_RECORDER_FIELD(record_trigger, nRecordTrigger)
SETTINGS_RECORDER_FIELD(loop_record, nLoopRecord)
SETTINGS_RECORDER_FIELD(audio_mute, nAudioMute)
SETTINGS_GETTER(int, settings_get_speed_unit, s.live.recorder.nSpeedUnit)
SETTINGS_RECORDER_FIELD(gps_time_sync, nGpsTimeSync)
SETTINGS_GETTER(int, settings_get_gps_sync_interval, s.live.recorder.nGpsSyncInterval)
SETTINGS_RECORDER_FIELD(reserve_space, nReserveSpace)
SETTINGS_RECORDER_FIELD(power_off_delay, nPowerOffDelay)
SETTINGS_RECORDER_FIELD(gsensor_mode1, nGsensorMode1)
SETTINGS_RECORDER_FIELD(gsensor_mode2, nGsensorMode2)
SETTINGS_RECORDER_FIELD(gsensor_mode3, nGsensorMode3)
SETTINGS_RECORDER_FIELD(gsensor_offset_x, nGsensorOffsetX)
SETTINGS_RECORDER_FIELD(gsensor_offset_y, nGsensorOffsetY)
SETTINGS_RECORDER_FIELD(gsensor_offset_z, nGsensorOffsetZ)

void settings_suspend_record_trigger() {
    locked([](SettingsState& s) {
        // The saved trigger and the zeroed live trigger change under one lock. A second suspend
        // before a resume would save the 0.
        s.nSuspendedTrigger = s.live.recorder.nRecordTrigger;
        s.live.recorder.nRecordTrigger = 0;
    });
}
void settings_resume_record_trigger() {
    // Restores whatever the last suspend saved.
    locked([](SettingsState& s) { s.live.recorder.nRecordTrigger = s.nSuspendedTrigger; });
}

SETTINGS_INT_PAIR(settings_get_gps_antenna, settings_set_gps_antenna, s.live.recorder.nGpsAntenna)

float settings_get_time_zone() {
    // Both time-zone getters repair an out-of-range stored zone to 8.0 when they read it.
    return locked([](SettingsState& s) { return valid_time_zone(s.live.recorder.fTimeZone); });
}
float settings_get_staged_time_zone() {
    return locked([](SettingsState& s) { return valid_time_zone(s.staged.recorder.fTimeZone); });
}
void settings_set_staged_time_zone(float f) {
    locked([&](SettingsState& s) {
        s.staged.recorder.fTimeZone = f;
        // The setter stores the raw value first and then lets valid_time_zone replace it. -13 is
        // stored as 8.0.
        valid_time_zone(s.staged.recorder.fTimeZone);
    });
}

int settings_get_recorder_int296() {
    return locked([](SettingsState& s) {
        auto& v = s.live.recorder.nUnused296;
        // A value of 10000 or more is reset to 0 in the record itself.
        if (v >= 10000) v = 0;
        return v;
    });
}

int settings_set_recorder_block(unsigned i, std::span<const std::uint8_t, SETTINGS_BLOCK_SIZE> data) {
    // The fixed-extent span makes the block size part of the type. Only the index is checked, and
    // 1 means refused.
    if (i >= static_cast<unsigned>(SETTINGS_BLOCK_COUNT)) return 1;
    locked([&](SettingsState& s) {
        // The same bytes go to the live and the staged copies under one lock, so the two never
        // differ after this call.
        std::memcpy(s.live.recorder.aBlocks[i].data(), data.data(), SETTINGS_BLOCK_SIZE);
        std::memcpy(s.staged.recorder.aBlocks[i].data(), data.data(), SETTINGS_BLOCK_SIZE);
    });
    return 0;
}
int settings_get_recorder_block(unsigned i, std::uint8_t* pBuf) {
    // A bad index or a null buffer returns 1 without touching the buffer.
    if (i >= static_cast<unsigned>(SETTINGS_BLOCK_COUNT) || pBuf == nullptr) return 1;
    locked([&](SettingsState& s) { std::memcpy(pBuf, s.live.recorder.aBlocks[i].data(), SETTINGS_BLOCK_SIZE); });
    return 0;
}

int settings_get_ctrl_option(unsigned i) {
    // Only entries 0..15 can be read here; any other index returns 0 without taking the lock.
    return i <= 15 ? locked([&](SettingsState& s) { return s.live.recorder.anCtrlOption[i]; }) : 0;
}
int settings_get_staged_ctrl_option(unsigned i) {
    return i <= 15 ? locked([&](SettingsState& s) { return s.staged.recorder.anCtrlOption[i]; }) : 0;
}
void settings_set_staged_ctrl_option(int nValue, unsigned i) {
    // An index above 15 is ignored without any error code.
    if (i <= 15) locked([&](SettingsState& s) { s.staged.recorder.anCtrlOption[i] = nValue; });
}

namespace {

int live_opt(std::size_t i) {
    return locked([&](SettingsState& s) { return s.live.recorder.anCtrlOption[i]; });
}
// A live entry at or above the limit (unsigned) is stored as the fallback.
int clamp_opt(std::size_t i, std::uint32_t nLimit, int nFallback) {
    return locked([&](SettingsState& s) {
        auto& n = s.live.recorder.anCtrlOption[i];
        // The unsigned cast catches negatives as well. For option 22 (limit 16, fallback 9), both
        // 20 and -1 are stored as 9.
        if (static_cast<std::uint32_t>(n) >= nLimit) n = nFallback;
        return n;
    });
}

} // namespace

// These three getters return fixed values regardless of the record.
int settings_get_prerecord_depth() { return 0; }
int settings_get_trigger_hold() { return 3; }
int settings_get_ctrl_option21() { return live_opt(21); }
int settings_get_ctrl_option22() { return clamp_opt(22, 16, 9); }
int settings_get_ctrl_option23() { return clamp_opt(23, 16, 7); }
int settings_get_language() { return 1; }
int settings_get_ctrl_option25() { return clamp_opt(25, 2, 1); }
int settings_get_ctrl_option28() { return clamp_opt(28, 12, 11); }
int settings_get_ctrl_option29() { return clamp_opt(29, 4, 0); }
// Option 29 is clamped to 0..3 first, so only four cases reach the switch: 1→5, 2→10, 3→20, and
// 0→0.
int settings_get_ctrl_interval() {
    switch (settings_get_ctrl_option29()) {
    case 1: return 5;
    case 2: return 10;
    case 3: return 20;
    default: return 0;
    }
}

// ---- derived --------------------------------------------------------------------------------
int settings_lookup_frame_rate(int nResolution, int nIndex) {
    // Both codes are tested against the field table (resolution 2..7, index 0..2), and -1 is
    // returned when either is refused.
    if (!settings_field_accepts(SETTINGS_FIELD_V_RESOLUTION, nResolution) ||
        !settings_field_accepts(SETTINGS_FIELD_V_FRAME_RATE, nIndex))
        return -1;
    // The resolution code indexes the row directly, so rows 0 and 1 are never read through this
    // function.
    return frameRateTable[static_cast<std::size_t>(nResolution)][static_cast<std::size_t>(nIndex)];
}

// Returns 1 when the channel belongs to the country class, else 0. Any class not listed accepts no
// channel.
int settings_is_valid_ch_5g(int nChannel, int nClass) {
    const auto in = [&](std::initializer_list<int> list) {
        return std::ranges::find(list, nChannel) != list.end() ? 1 : 0;
    };
    switch (nClass) {
    case 0:
    // Classes 0 and 6 share the widest list, which includes 165.
    case 6: return in({36, 40, 44, 48, 149, 153, 157, 161, 165});
    case 1: return in({36, 40, 44, 48, 149, 153, 157, 161});
    case 2: return in({149, 153, 157, 161, 165});
    case 3: return in({149, 153, 157, 161});
    case 4: return in({36, 40, 44, 48});
    default: return 0;
    }
}
