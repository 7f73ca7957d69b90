// The records, their stored form, defaults and persistence.
#include "settings_state.h"

#include "board.h"
#include "crc32.h"
#include "flash_io_internal.h"
#include "oballoc.h"
#include "settings_fields.h"
#include "settings_rules.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

const std::array<const char*, SETTINGS_COUNTRY_COUNT + 1> countryNames = {
    "United States", "Argentina", "Australia", "Bahrain", "Brazil", "Brunei Darussalam", "Canada", "Chile",
    "Colombia", "Costa Rica", "Dominican Republic", "Ecuador", "El Salvador", "Guatemala", "Honduras", "Hong Kong",
    "India", "Macau", "Malaysia", "Mexico", "Morocco", "Oman", "Panama", "Peru", "Philippines", "Puerto Rico",
    "Saudi Arabia", "Singapore", "South Africa", "Thailand", "Trinidad & Tobago", "Ukraine", "Uruguay",
    "Uzbekistan", "Venezuela", "North Korea", "Korea Republic", "Russia", "Taiwan", "Belize", "Bolivia", "China",
    "Iran", "Lebanon", "Pakistan", "Qatar", "Indonesia", "Armenia", "Austria", "Azerbaijan", "Belarus", "Belgium",
    "Bulgaria", "Croatia", "Cyprus", "Czech Republic", "Denmark", "Egypt", "Estonia", "Finland", "France",
    "Georgia", "Germany", "Greece", "Hungary", "Iceland", "Ireland", "Israel", "Italy", "Japan", "Jordan",
    "Kuwait", "Latvia", "Liechtenstein", "Luxembourg", "Macedonia", "Malta", "Monaco", "Netherlands",
    "New Zealand", "Norway", "Poland", "Portugal", "Romania", "Slovak Republic", "Slovenia", "Spain", "Sweden",
    "Switzerland", "Tunisia", "Turkey", "United Arab Emirates", "United Kingdom", "Viet Nam", "",
};

const std::array<std::array<int, 3>, 8> frameRateTable = {{
    {-1, -1, -1}, {-1, -1, -1}, {5, 15, 30}, {5, 15, 30}, {6, 10, 20}, {6, 10, 20}, {6, 10, 20}, {6, 10, 20},
}};

// ---- stored form ----------------------------------------------------------------------------
namespace {

// Visits every stored field of a record in flash order. The visitor has i32, u16, f32 and
// bytes(pointer, stored size, is text) members; S may be const.
template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsRecorder>
constexpr void fields(S& r, F& f) {
    f.i32(r.nUnused0), f.i32(r.nFontIndex), f.i32(r.nUnused8), f.i32(r.nUnused12), f.i32(r.nAutoRecord);
    f.i32(r.nRecordTrigger), f.i32(r.nUnused24);
    for (auto& b : r.aBlocks) f.bytes(b.data(), b.size(), false);
    f.i32(r.nLoopRecord), f.i32(r.nUnused224), f.i32(r.nUnused228), f.i32(r.nUnused232), f.i32(r.nUnused236);
    f.i32(r.nAudioMute), f.i32(r.nUnused244), f.i32(r.nGpsAntenna), f.i32(r.nSpeedUnit), f.i32(r.nGpsTimeSync);
    f.i32(r.nGpsSyncInterval), f.f32(r.fTimeZone), f.i32(r.nReserveSpace), f.i32(r.nUnused272);
    f.i32(r.nUnused276), f.i32(r.nUnused280), f.i32(r.nUnused284), f.i32(r.nUnused288), f.i32(r.nUnused292);
    f.i32(r.nUnused296), f.i32(r.nPowerOffDelay), f.i32(r.nGsensorMode1), f.i32(r.nGsensorMode2);
    f.i32(r.nGsensorMode3), f.i32(r.nGsensorOffsetX), f.i32(r.nGsensorOffsetY), f.i32(r.nGsensorOffsetZ);
    for (auto& n : r.anCtrlOption) f.i32(n);
    for (auto& n : r.anPair) f.i32(n);
}

template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsNetwork>
constexpr void fields(S& n, F& f) {
    f.bytes(n.szIpAdd.data(), n.szIpAdd.size(), true);
    f.bytes(n.szNetMas.data(), n.szNetMas.size(), true);
    f.bytes(n.szMulticastAddr.data(), n.szMulticastAddr.size(), true);
    f.u16(n.nPort508), f.u16(n.nPort510), f.u16(n.nPort512), f.u16(n.nVPort), f.i32(n.nDhcpEnable);
    f.bytes(n.szDhcpAdd01.data(), n.szDhcpAdd01.size(), true);
    f.bytes(n.szDhcpAdd02.data(), n.szDhcpAdd02.size(), true);
    f.bytes(n.szDhcpSubnet.data(), n.szDhcpSubnet.size(), true);
}

template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsWifi>
constexpr void fields(S& w, F& f) {
    f.bytes(w.szEss2_4G.data(), w.szEss2_4G.size(), true);
    f.i32(w.nWirelessCh2_4G);
    f.bytes(w.szEss5G.data(), w.szEss5G.size(), true);
    f.i32(w.nWirelessCh5G), f.i32(w.nFrequency), f.i32(w.nWifiMode), f.i32(w.nUnused88), f.i32(w.nWmmEnable);
    f.i32(w.nShortGi), f.i32(w.nWirelessMode), f.i32(w.nDtimPeriod), f.i32(w.nBeaconInterval);
    f.i32(w.nRtsThreshold), f.i32(w.nEnc);
    f.bytes(w.szPriComKey.data(), w.szPriComKey.size(), true);
    f.bytes(w.szPsk.data(), w.szPsk.size(), true);
    f.bytes(w.abPad250.data(), w.abPad250.size(), false);
    f.i32(w.nWPSMode);
    f.bytes(w.szApPin.data(), w.szApPin.size(), true);
    for (auto& k : w.aszWepKey) f.bytes(k.data(), k.size(), true);
    f.bytes(w.abPad389.data(), w.abPad389.size(), false);
    f.i32(w.nWepKeyIndex);
}

template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsMedia>
constexpr void fields(S& m, F& f) {
    f.i32(m.nUnused1364), f.i32(m.nVResolution), f.i32(m.nVFrameRate), f.i32(m.nUnused1376), f.i32(m.nVBitrate);
    for (auto& n : m.anUnused1384) f.i32(n);
}

template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsUser>
constexpr void fields(S& u, F& f) {
    f.bytes(u.szUserId.data(), u.szUserId.size(), true);
    f.bytes(u.szUserPas.data(), u.szUserPas.size(), true);
    f.bytes(u.abPad34.data(), u.abPad34.size(), false);
    f.i32(u.nLevel), f.i32(u.bActive);
}

template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsRecord>
constexpr void fields(S& r, F& f) {
    fields(r.recorder, f);
    fields(r.network, f);
    fields(r.apWifi, f);
    fields(r.clientWifi, f);
    fields(r.media, f);
    for (auto& u : r.users) fields(u, f);
    // 128 bytes stored; the in-memory terminator is not.
    f.bytes(r.szDevName.data(), 128, false);
    f.i32(r.nSpare);
}

template <class S, class F>
    requires std::same_as<std::remove_const_t<S>, SettingsFactory>
constexpr void fields(S& fac, F& f) {
    f.bytes(fac.szEth0Ip.data(), fac.szEth0Ip.size(), true);
    f.bytes(fac.szEth0Gateway.data(), fac.szEth0Gateway.size(), true);
    f.bytes(fac.szEth0Mac.data(), fac.szEth0Mac.size(), true);
    f.i32(fac.nWifiCountry), f.i32(fac.nCountryIndex);
}

struct Sizer {
    std::size_t n = 0;
    constexpr void i32(const std::int32_t&) { n += 4; }
    constexpr void u16(const std::uint16_t&) { n += 2; }
    constexpr void f32(const float&) { n += 4; }
    template <class T> constexpr void bytes(const T*, std::size_t len, bool) { n += len; }
};

template <class S> constexpr std::size_t stored_size() {
    const S s{};
    Sizer z;
    fields(s, z);
    return z.n;
}

static_assert(stored_size<SettingsRecorder>() == SETTINGS_RECORDER_SIZE);
static_assert(stored_size<SettingsNetwork>() == SETTINGS_NETWORK_SIZE);
static_assert(stored_size<SettingsWifi>() == SETTINGS_WIFI_SIZE);
static_assert(stored_size<SettingsMedia>() == SETTINGS_MEDIA_SIZE);
static_assert(stored_size<SettingsUser>() == SETTINGS_USER_SIZE);
static_assert(stored_size<SettingsRecord>() == SETTINGS_RECORD_SIZE);
static_assert(stored_size<SettingsFactory>() == SETTINGS_FACTORY_SIZE);
static_assert(SETTINGS_IMAGE_FACTORY_OFFSET + SETTINGS_FACTORY_SIZE == SETTINGS_IMAGE_READ_SIZE);

struct Writer {
    std::uint8_t* p;
    void put32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void i32(const std::int32_t& v) { put32(static_cast<std::uint32_t>(v)); }
    void u16(const std::uint16_t& v) {
        *p++ = static_cast<std::uint8_t>(v);
        *p++ = static_cast<std::uint8_t>(v >> 8);
    }
    void f32(const float& v) { put32(std::bit_cast<std::uint32_t>(v)); }
    template <class T> void bytes(const T* src, std::size_t len, bool) {
        std::memcpy(p, src, len);
        p += len;
    }
};

struct Reader {
    const std::uint8_t* p;
    std::uint32_t get32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(*p++) << (8 * i);
        return v;
    }
    void i32(std::int32_t& v) { v = static_cast<std::int32_t>(get32()); }
    void u16(std::uint16_t& v) {
        v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        p += 2;
    }
    void f32(float& v) { v = std::bit_cast<float>(get32()); }
    template <class T> void bytes(T* dst, std::size_t len, bool bText) {
        std::memcpy(dst, p, len);
        p += len;
        // Text read from flash is always terminated inside its field.
        if (bText) dst[len - 1] = 0;
    }
};

// Offsets and sizes of the stored fields, for merging copies field by field; the text fields
// among them are listed apart as well.
struct Spans {
    std::vector<std::pair<std::size_t, std::size_t>> v;
    std::vector<std::pair<std::size_t, std::size_t>> text;
    std::size_t n = 0;
    void add(std::size_t len) {
        v.emplace_back(n, len);
        n += len;
    }
    void i32(const std::int32_t&) { add(4); }
    void u16(const std::uint16_t&) { add(2); }
    void f32(const float&) { add(4); }
    template <class T> void bytes(const T*, std::size_t len, bool bText) {
        if (bText) text.emplace_back(n, len);
        add(len);
    }
};

const Spans& record_spans() {
    static const Spans spans = [] {
        Spans s;
        const SettingsRecord r{};
        fields(r, s);
        return s;
    }();
    return spans;
}

} // namespace

void settings_serialize_record(const SettingsRecord& rec, std::span<std::uint8_t, SETTINGS_RECORD_SIZE> out) {
    Writer w{out.data()};
    fields(rec, w);
}

void settings_deserialize_record(std::span<const std::uint8_t, SETTINGS_RECORD_SIZE> in, SettingsRecord& rec) {
    Reader r{in.data()};
    fields(rec, r);
    rec.szDevName[128] = 0;
}

void settings_serialize_factory(const SettingsFactory& fac, std::span<std::uint8_t, SETTINGS_FACTORY_SIZE> out) {
    Writer w{out.data()};
    fields(fac, w);
}

void settings_deserialize_factory(std::span<const std::uint8_t, SETTINGS_FACTORY_SIZE> in, SettingsFactory& fac) {
    Reader r{in.data()};
    fields(fac, r);
}

void settings_build_image(const SettingsRecord& rec, const SettingsFactory& fac,
                          std::span<std::uint8_t, SETTINGS_IMAGE_SIZE> out) {
    std::fill(out.begin(), out.end(), 0);
    settings_serialize_record(rec, out.subspan<0, SETTINGS_RECORD_SIZE>());
    const std::uint32_t crc = crc32(SETTINGS_CRC_SEED, out.data(), SETTINGS_RECORD_SIZE);
    Writer{out.data() + SETTINGS_IMAGE_CRC_OFFSET}.put32(crc);
    settings_serialize_factory(fac, out.subspan<SETTINGS_IMAGE_FACTORY_OFFSET, SETTINGS_FACTORY_SIZE>());
}

namespace {

bool records_equal(const SettingsRecord& a, const SettingsRecord& b) {
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> ia{};
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> ib{};
    settings_serialize_record(a, ia);
    settings_serialize_record(b, ib);
    return ia == ib;
}

bool factories_equal(const SettingsFactory& a, const SettingsFactory& b) {
    std::array<std::uint8_t, SETTINGS_FACTORY_SIZE> ia{};
    std::array<std::uint8_t, SETTINGS_FACTORY_SIZE> ib{};
    settings_serialize_factory(a, ia);
    settings_serialize_factory(b, ib);
    return ia == ib;
}

// live with every field that differs between base and staged taken from staged.
SettingsRecord merge(const SettingsRecord& base, const SettingsRecord& live, const SettingsRecord& staged) {
    const Spans& spans = record_spans();
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> ibase{};
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> ilive{};
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> istaged{};
    settings_serialize_record(base, ibase);
    settings_serialize_record(live, ilive);
    settings_serialize_record(staged, istaged);
    for (const auto& [off, len] : spans.v) {
        if (std::memcmp(&ibase[off], &istaged[off], len) != 0) std::memcpy(&ilive[off], &istaged[off], len);
    }
    SettingsRecord out;
    settings_deserialize_record(ilive, out);
    return out;
}

} // namespace

// ---- secrets --------------------------------------------------------------------------------
namespace {

// Provisioning values of the board (empty when not provisioned).
struct SettingsSecrets {
    std::string szPassphrase;
    std::string szApPin;
    std::string szWepKey;
    std::string szAdminPassword;
    std::string szUserPassword;
    bool complete() const {
        return !szPassphrase.empty() && !szApPin.empty() && !szWepKey.empty() && !szAdminPassword.empty() &&
               !szUserPassword.empty();
    }
};

// Says (without a value) that the board's provisioning values are missing.
void report_unprovisioned(const char* szWhat) {
    std::printf("settings: provisioning values missing or invalid in %s: %s\r\n", SETTINGS_SECRETS_FILE, szWhat);
    std::fflush(stdout);
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

SettingsSecrets read_secrets() {
    SettingsSecrets sec;
    std::string text;
    if (!plat_read_file(SETTINGS_SECRETS_FILE, text)) return sec;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = trim(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = trim(std::string_view(line).substr(0, eq));
        const std::string v = trim(std::string_view(line).substr(eq + 1));
        if (settings_has_control_chars(v.c_str())) continue;
        // A value its setter would refuse counts as missing: defaults the daemons refuse would
        // be no better than none.
        const auto take = [&](std::string& dst, const char* (*pRule)(std::string_view)) {
            if (pRule(v) == nullptr) dst = v;
        };
        if (k == "wifi.passphrase") take(sec.szPassphrase, settings_passphrase_refusal);
        else if (k == "wps.ap_pin") take(sec.szApPin, [](std::string_view s) { return s.size() <= 64 ? nullptr : "too long"; });
        else if (k == "wifi.wep_key") take(sec.szWepKey, settings_wep_key_refusal);
        else if (k == "user.admin.password") take(sec.szAdminPassword, settings_password_refusal);
        else if (k == "user.quarno.password") take(sec.szUserPassword, settings_password_refusal);
    }
    return sec;
}

// ---- defaults -------------------------------------------------------------------------------

template <std::size_t N> void put_text(std::array<char, N>& field, std::string_view text) {
    field.fill(0);
    std::memcpy(field.data(), text.data(), std::min(text.size(), N - 1));
}

// The access point's 5 GHz name has its own suffix; the client block repeats the 2.4 GHz name.
constexpr std::string_view kEss = "Quarno_Wireless_Vasko";
constexpr std::string_view kApEss5G = "Quarno_Wireless_Vasko_5G";

void default_wifi(SettingsWifi& w, const SettingsSecrets& sec, std::string_view ess5g) {
    w = SettingsWifi{};
    put_text(w.szEss2_4G, kEss);
    w.nWirelessCh2_4G = 6;
    put_text(w.szEss5G, ess5g);
    w.nWirelessCh5G = 157;
    w.nWmmEnable = 1;
    w.nShortGi = 1;
    w.nDtimPeriod = 1;
    w.nBeaconInterval = 100;
    w.nRtsThreshold = 2346;
    w.nEnc = 9;
    put_text(w.szPriComKey, sec.szPassphrase);
    w.nWPSMode = 1;
    put_text(w.szApPin, sec.szApPin);
    for (auto& k : w.aszWepKey) put_text(k, sec.szWepKey);
}

void default_factory(SettingsFactory& f) {
    f = SettingsFactory{};
    put_text(f.szEth0Ip, "192.168.66.148");
    put_text(f.szEth0Gateway, "192.168.66.20");
    put_text(f.szEth0Mac, "02:5C:3E:41:7A:90");
}

void default_user1(SettingsUser& u, const SettingsSecrets& sec) {
    put_text(u.szUserId, "Quarno");
    put_text(u.szUserPas, sec.szUserPassword);
    u.nLevel = 1;
    u.bActive = 1;
}

SettingsRecord default_record(const SettingsSecrets& sec) {
    SettingsRecord r{};
    auto& rc = r.recorder;
    rc.nAutoRecord = 1;
    rc.nUnused24 = 1;
    rc.nLoopRecord = 1;
    rc.nUnused228 = rc.nUnused232 = rc.nUnused236 = 1;
    rc.nGpsAntenna = 1;
    rc.nGpsSyncInterval = 3600;
    rc.fTimeZone = 8.0f;
    rc.nReserveSpace = 5;
    rc.nUnused272 = rc.nUnused276 = 1;
    rc.nUnused280 = 128;
    rc.nUnused288 = rc.nUnused292 = 128;
    rc.nUnused296 = 30;
    rc.nGsensorOffsetZ = -32;
    rc.anCtrlOption[20] = 3;
    rc.anCtrlOption[21] = 2;
    rc.anCtrlOption[22] = 9;
    rc.anCtrlOption[23] = 7;
    for (int i = 24; i <= 27; ++i) rc.anCtrlOption[i] = 1;
    rc.anCtrlOption[28] = 11;

    auto& n = r.network;
    put_text(n.szIpAdd, "192.168.1.1");
    put_text(n.szNetMas, "255.255.255.0");
    put_text(n.szMulticastAddr, "239.1.1.1");
    n.nPort508 = 80;
    n.nPort510 = 5000;
    n.nPort512 = 5002;
    n.nVPort = static_cast<std::uint16_t>(settings_field(SETTINGS_FIELD_V_PORT).nDefault);
    n.nDhcpEnable = 1;
    put_text(n.szDhcpAdd01, "192.168.1.101");
    put_text(n.szDhcpAdd02, "192.168.1.131");
    put_text(n.szDhcpSubnet, "255.255.255.0");

    default_wifi(r.apWifi, sec, kApEss5G);
    default_wifi(r.clientWifi, sec, kEss);

    auto& m = r.media;
    m.nUnused1364 = 1;
    m.nVResolution = settings_field(SETTINGS_FIELD_V_RESOLUTION).nDefault;
    m.nVFrameRate = settings_field(SETTINGS_FIELD_V_FRAME_RATE).nDefault;
    m.nUnused1376 = 10002;
    m.nVBitrate = settings_field(SETTINGS_FIELD_V_BITRATE).nDefault;
    m.anUnused1384 = {6, 16000, 32000};

    put_text(r.users[0].szUserId, "Admin");
    put_text(r.users[0].szUserPas, sec.szAdminPassword);
    r.users[0].nLevel = 2;
    r.users[0].bActive = 1;
    default_user1(r.users[1], sec);

    put_text(r.szDevName, "Wireless Document Camera-1");
    return r;
}

// The staged copy starts again from the live copy.
void restage_locked(SettingsState& s) {
    s.staged = s.live;
    s.stagedBase = s.live;
}

// live := defaults, then boot and staged follow it.
void defaults_into_copies_locked(SettingsState& s, const SettingsSecrets& sec) {
    s.live = default_record(sec);
    s.bUnprovisioned = !sec.complete();
    s.boot = s.live;
    restage_locked(s);
}

} // namespace

void settings_default_ap_wifi(SettingsWifi& wifi) { default_wifi(wifi, read_secrets(), kApEss5G); }

void settings_default_client_wifi(SettingsWifi& wifi) { default_wifi(wifi, read_secrets(), kEss); }

void settings_load_defaults() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    s.countryInfo = SettingsCountryInfo{};
    int n = 0;
    for (; countryNames[static_cast<std::size_t>(n)][0] != '\0'; ++n) {
        const std::string_view name = countryNames[static_cast<std::size_t>(n)];
        if (name == "United States") s.countryInfo.nUnitedStates = n;
        else if (name == "North Korea") s.countryInfo.nNorthKorea = n;
        else if (name == "Taiwan") s.countryInfo.nTaiwan = n;
        else if (name == "Indonesia") s.countryInfo.nIndonesia = n;
        else if (name == "Armenia") s.countryInfo.nArmenia = n;
    }
    s.countryInfo.nCountryCount = n;
    default_factory(s.factory);
    const SettingsSecrets sec = read_secrets();
    // The copies need some value to run on; without the provisioning values they are never saved.
    if (!sec.complete()) report_unprovisioned("the defaults are not saved");
    defaults_into_copies_locked(s, sec);
}

void settings_restore_defaults() {
    const SettingsSecrets sec = read_secrets();
    if (!sec.complete()) {
        report_unprovisioned("the settings are kept");
        return;
    }
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    defaults_into_copies_locked(s, sec);
}

void settings_load_staged_defaults() {
    const SettingsSecrets sec = read_secrets();
    if (!sec.complete()) {
        report_unprovisioned("the staged settings are kept");
        return;
    }
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    s.staged = default_record(sec);
    s.staged.recorder.nGpsAntenna = 0;
    s.staged.recorder.anCtrlOption[21] = 0;
}

// ---- persistence ----------------------------------------------------------------------------
namespace {

struct OballocDeleter {
    void operator()(void* p) const { oballoc_free(p); }
};
using OballocPtr = std::unique_ptr<std::uint8_t, OballocDeleter>;

OballocPtr take_buffer(std::size_t n) { return OballocPtr(static_cast<std::uint8_t*>(oballoc_malloc(n))); }

void say(const char* szFormat, const char* szArg) {
    std::printf(szFormat, szArg);
    std::fflush(stdout);
}

// Erases the block at nOffset and writes the image into it.
int write_copy(std::uint32_t nOffset, const std::uint8_t* pImage) {
    if (flash_erase_block(SETTINGS_PARTITION, nOffset) != 0) return SETTINGS_SAVE_ERR_ERASE;
    std::uint32_t offset = nOffset;
    return flash_write_partition(SETTINGS_PARTITION, pImage, SETTINGS_IMAGE_SIZE, &offset) == 0 ? SETTINGS_SAVE_OK
                                                                                                 : SETTINGS_SAVE_ERR_WRITE;
}

bool loads_as(const std::uint8_t* pImage);

// Writes the image of the given copies; the caller holds the flash lock.
//
// The partition keeps the image twice, in its first two good erase blocks, and a save rewrites
// the second before it erases the first: whenever the power goes, one of them holds a whole
// image, the old one or the new one (start-up reads the first and falls back on the second). A
// partition with a single good block keeps the single image.
int save_image(const SettingsRecord& rec, const SettingsFactory& fac) {
    OballocPtr buf = take_buffer(SETTINGS_IMAGE_SIZE);
    if (!buf) return SETTINGS_SAVE_ERR_MEMORY;
    settings_build_image(rec, fac, std::span<std::uint8_t, SETTINGS_IMAGE_SIZE>(buf.get(), SETTINGS_IMAGE_SIZE));
    flash_set_write_protect(0);
    std::uint32_t nFirst = 0, nSecond = 0, nEraseSize = 0;
    int rc = SETTINGS_SAVE_ERR_ERASE;
    if (flash_find_good_block(SETTINGS_PARTITION, 0, &nFirst, &nEraseSize) == 0 &&
        nEraseSize >= SETTINGS_IMAGE_SIZE && flash_find_good_block(SETTINGS_PARTITION, 1, &nSecond, nullptr) == 0) {
        // The first copy is touched only once the second is whole.
        rc = write_copy(nSecond, buf.get());
        if (rc == SETTINGS_SAVE_OK) rc = write_copy(nFirst, buf.get());
    } else if (flash_erase_partition(SETTINGS_PARTITION) == 0) {
        std::uint32_t offset = 0;
        rc = flash_write_partition(SETTINGS_PARTITION, buf.get(), SETTINGS_IMAGE_SIZE, &offset) == 0
                 ? SETTINGS_SAVE_OK
                 : SETTINGS_SAVE_ERR_WRITE;
    }
    if (rc == SETTINGS_SAVE_ERR_WRITE) {
        std::printf("Write partition fail\r\n");
        std::fflush(stdout);
    }
    flash_set_write_protect(1);
    // A step failed after the second copy was whole (the first block wore out, or its write was
    // cut): what counts is what the next start will load.
    if (rc != SETTINGS_SAVE_OK && loads_as(buf.get())) rc = SETTINGS_SAVE_OK;
    return rc;
}

std::uint32_t stored_crc(const std::uint8_t* pImage) { return Reader{pImage + SETTINGS_IMAGE_CRC_OFFSET}.get32(); }

// True when a start would load exactly this image: the first good block's copy when its CRC holds,
// else the second's (as settings_load reads them).
bool loads_as(const std::uint8_t* pImage) {
    for (int nIndex = 0; nIndex < 2; ++nIndex) {
        std::uint32_t nOffset = 0;
        if (flash_find_good_block(SETTINGS_PARTITION, nIndex, &nOffset, nullptr) != 0) return false;
        std::array<std::uint8_t, SETTINGS_IMAGE_READ_SIZE> img{};
        if (flash_read_partition(SETTINGS_PARTITION, img.data(), img.size(), nOffset) != 0) return false;
        if (settings_image_crc_ok(img)) return std::memcmp(img.data(), pImage, img.size()) == 0;
    }
    return false;
}

// An RTSP port the web forms refuse gets the default, with a console line that says why: 0 would
// be a port of the kernel's choice, and one of the device's other servers' ports would shut that
// server out (the web pages, on the HTTP server's port). True when it was replaced.
bool repair_port(SettingsRecord& r, const SettingsRecord& d) {
    const char* szWhy = settings_field_refusal(SETTINGS_FIELD_V_PORT, r.network.nVPort);
    if (szWhy == nullptr) return false;
    std::printf("[%s] stored RTSP port %u is %s, the default %u used\r\n", SETTINGS_PARTITION,
                static_cast<unsigned>(r.network.nVPort), szWhy, static_cast<unsigned>(d.network.nVPort));
    std::fflush(stdout);
    r.network.nVPort = d.network.nVPort;
    return true;
}

// Puts the default into every field of a stored record that its setter would refuse; returns how
// many it replaced. Values that their users check at start-up (the resolution, the frame rate, the
// bit rate, the addresses, the factory record's address and MAC) are left to them.
int repair_record(SettingsRecord& r, const SettingsRecord& d) {
    int n = 0;
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> ir{};
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> id{};
    settings_serialize_record(r, ir);
    settings_serialize_record(d, id);
    // Text with a control character: these values end up in daemon files and commands.
    for (const auto& [off, len] : record_spans().text) {
        const char* p = reinterpret_cast<const char*>(&ir[off]);
        const std::string text(p, strnlen(p, len));
        if (settings_has_control_chars(text.c_str())) {
            std::memcpy(&ir[off], &id[off], len);
            ++n;
        }
    }
    if (n > 0) settings_deserialize_record(ir, r);
    if (settings_has_control_chars(r.szDevName.data())) {
        r.szDevName = d.szDevName;
        ++n;
    }
    const auto check = [&n](auto& v, const auto& def, bool bOk) {
        if (!bOk) {
            v = def;
            ++n;
        }
    };
    check(r.apWifi.nWifiMode, d.apWifi.nWifiMode, settings_field_accepts(SETTINGS_FIELD_WIFI_MODE, r.apWifi.nWifiMode));
    auto& tz = r.recorder.fTimeZone;
    check(tz, d.recorder.fTimeZone, !std::isnan(tz) && tz >= -12.0f && tz <= 14.0f);
    return n;
}

// "[partition] stored <field> [<value>] <why>, <what is used instead> used"; a null value is left
// out (a secret is never shown).
void say_repair(const char* szField, const char* szValue, const char* szWhy, const std::string& szInstead) {
    std::string line = std::string("stored ") + szField;
    if (szValue != nullptr) line += std::string(" ") + (*szValue != '\0' ? szValue : "(empty)");
    line += std::string(" ") + szWhy + ", " + szInstead;
    std::printf("[%s] %s used\r\n", SETTINGS_PARTITION, line.c_str());
    std::fflush(stdout);
}

template <std::size_t N> std::string text_of(const std::array<char, N>& field) { return {field.data(), strnlen(field.data(), N)}; }

// A text that breaks its rule gets the default, unless the default breaks it too (a board
// without its provisioning values). The value may be a secret: the line names the field only.
template <std::size_t N>
int repair_text(std::array<char, N>& v, const std::array<char, N>& def, const char* szField,
                const char* (*pRule)(std::string_view)) {
    const char* szWhy = pRule(std::string_view(v.data(), strnlen(v.data(), N)));
    if (szWhy == nullptr || pRule(def.data()) != nullptr) return 0;
    say_repair(szField, nullptr, szWhy, "the default");
    v = def;
    return 1;
}

// An address written with a leading zero ("10.1.016.100") was read as decimal by the start-up's
// commands and by the rules, but as octal by the DHCP server: it is written plain, as they read
// it, which keeps the device where it was. Returns how many it rewrote.
int repair_spelling(SettingsNetwork& net) {
    int n = 0;
    const auto plain = [&n]<std::size_t N>(std::array<char, N>& v, const char* szField) {
        std::array<int, 4> a{};
        if (!settings_parse_ipv4(v.data(), N - 1, a)) return;
        const std::string szPlain = settings_ipv4_text(a);
        if (szPlain == text_of(v)) return;
        say_repair(szField, text_of(v).c_str(), "has a number written with a leading zero", "the plain " + szPlain);
        v.fill(0);
        std::ranges::copy(szPlain, v.begin());
        ++n;
    };
    plain(net.szIpAdd, "wlan0 address");
    plain(net.szNetMas, "netmask");
    plain(net.szDhcpAdd01, "DHCP pool start");
    plain(net.szDhcpAdd02, "DHCP pool end");
    plain(net.szDhcpSubnet, "DHCP subnet");
    return n;
}

// A pool end at the subnet's network or broadcast address, stored before the network rule
// refused it, hands a client an address it cannot use: the pool keeps the host addresses it
// holds. The device's address and netmask stay, as its user knows it by them; a pool with no
// host address left, or a network refused for anything else, is left to the network's repair.
// Returns 1 when it narrowed the pool.
int narrow_pool(SettingsNetwork& net) {
    std::array<int, 4> mask{};
    std::array<int, 4> start{};
    std::array<int, 4> end{};
    if (net.nDhcpEnable != 1 || !settings_parse_ipv4(net.szNetMas.data(), 16, mask) ||
        !settings_parse_ipv4(net.szDhcpAdd01.data(), 16, start) || !settings_parse_ipv4(net.szDhcpAdd02.data(), 16, end))
        return 0;
    const auto number = [](const std::array<int, 4>& a) {
        return static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
               static_cast<std::uint32_t>(a[2]) << 8 | static_cast<std::uint32_t>(a[3]);
    };
    const auto put = [](std::array<char, 17>& field, std::uint32_t n) {
        const std::string sz = settings_ipv4_text({static_cast<int>(n >> 24), static_cast<int>(n >> 16 & 0xFF),
                                                   static_cast<int>(n >> 8 & 0xFF), static_cast<int>(n & 0xFF)});
        field.fill(0);
        std::ranges::copy(sz, field.begin());
    };
    const std::uint32_t nHost = ~number(mask);
    const std::uint32_t nStart = number(start);
    const std::uint32_t nEnd = number(end);
    const bool bStart = (nStart & nHost) == 0;
    const bool bEnd = (nEnd & nHost) == nHost;
    if (!bStart && !bEnd) return 0;
    SettingsNetwork narrowed = net;
    if (bStart) put(narrowed.szDhcpAdd01, nStart + 1);
    if (bEnd) put(narrowed.szDhcpAdd02, nEnd - 1);
    if (settings_network_refusal(narrowed)) return 0;
    const char* szWhy = !bEnd    ? "starts at the subnet's network address"
                        : !bStart ? "ends at the subnet's broadcast address"
                                  : "starts at the subnet's network address and ends at its broadcast address";
    say_repair("DHCP pool", (text_of(net.szDhcpAdd01) + " to " + text_of(net.szDhcpAdd02)).c_str(), szWhy,
               "the host addresses " + text_of(narrowed.szDhcpAdd01) + " to " + text_of(narrowed.szDhcpAdd02));
    net = narrowed;
    return 1;
}

// Puts the default into every stored value a Wi-Fi daemon or the network bring-up would refuse,
// with one line for each: the board would otherwise come up out of reach (hostapd not started
// ends the start-up in the wait for a reset, for good, since the next start finds the same
// record). Returns how many it replaced.
int repair_reach(SettingsRecord& r, const SettingsRecord& d, int nClass) {
    int n = 0;
    struct Block {
        SettingsWifi SettingsRecord::*pBlock;
        const char* szSsid;
        const char* szPassphrase;
        const char* szWep;
    };
    for (const Block& b : {Block{&SettingsRecord::apWifi, "access point's 2.4 GHz SSID", "access point's WPA passphrase",
                                 "access point's WEP key"},
                           Block{&SettingsRecord::clientWifi, "client SSID", "client WPA passphrase", "client WEP key"}}) {
        SettingsWifi& w = r.*b.pBlock;
        const SettingsWifi& dw = d.*b.pBlock;
        n += repair_text(w.szEss2_4G, dw.szEss2_4G, b.szSsid, settings_ssid_refusal);
        n += repair_text(w.szPriComKey, dw.szPriComKey, b.szPassphrase, settings_passphrase_refusal);
        for (std::size_t i = 0; i < w.aszWepKey.size(); ++i) {
            const std::string szName = std::string(b.szWep) + " " + std::to_string(i);
            n += repair_text(w.aszWepKey[i], dw.aszWepKey[i], szName.c_str(), settings_wep_key_refusal);
        }
    }
    n += repair_text(r.apWifi.szEss5G, d.apWifi.szEss5G, "access point's 5 GHz SSID", settings_ssid_refusal);
    n += repair_text(r.clientWifi.szPsk, d.clientWifi.szPsk, "client WPA key", settings_psk_refusal);
    if (const char* szWhy = settings_ch_2_4g_refusal(r.apWifi.nWirelessCh2_4G, nClass)) {
        say_repair("2.4 GHz channel", std::to_string(r.apWifi.nWirelessCh2_4G).c_str(), szWhy,
                   "the default " + std::to_string(d.apWifi.nWirelessCh2_4G));
        r.apWifi.nWirelessCh2_4G = d.apWifi.nWirelessCh2_4G;
        ++n;
    }
    n += repair_spelling(r.network);
    n += narrow_pool(r.network);
    // The address, netmask and pool make one network: a part replaced alone could leave the rest
    // outside it, so all of them get their defaults, which always fit together.
    if (const SettingsNetworkRefusal why = settings_network_refusal(r.network)) {
        using Field = std::array<char, 17> SettingsNetwork::*;
        const std::pair<const char*, Field> fields[] = {{"wlan0 address", &SettingsNetwork::szIpAdd},
                                                        {"netmask", &SettingsNetwork::szNetMas},
                                                        {"DHCP pool start", &SettingsNetwork::szDhcpAdd01},
                                                        {"DHCP pool end", &SettingsNetwork::szDhcpAdd02}};
        const std::string szAlong = std::string("goes with the refused ") + why.szField;
        for (const auto& [szName, pField] : fields) {
            auto& v = r.network.*pField;
            const auto& def = d.network.*pField;
            if (std::strcmp(v.data(), def.data()) == 0) continue;
            const bool bAtFault = std::string_view(szName) == why.szField;
            say_repair(szName, text_of(v).c_str(), bAtFault ? why.szWhy : szAlong.c_str(), "the default " + text_of(def));
            v = def;
            ++n;
        }
    }
    // The clients' subnet is the netmask in force, also one the repair above has just put back.
    if (const char* szWhy = settings_dhcp_subnet_refusal(r.network)) {
        say_repair("DHCP subnet", text_of(r.network.szDhcpSubnet).c_str(), szWhy,
                   "the wlan0 netmask " + text_of(r.network.szNetMas));
        r.network.szDhcpSubnet.fill(0);
        std::ranges::copy(text_of(r.network.szNetMas), r.network.szDhcpSubnet.begin());
        ++n;
    }
    return n;
}

} // namespace

bool settings_image_crc_ok(std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> img) {
    return crc32(SETTINGS_CRC_SEED, img.data(), SETTINGS_RECORD_SIZE) == stored_crc(img.data());
}

bool settings_adopt_image(std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> first,
                          std::span<const std::uint8_t> second) {
    auto& s = settings_state();
    const SettingsRecord defaults = default_record(read_secrets());
    std::lock_guard g(s.lock);
    bool bSave = false;
    std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> img = first;
    if (!settings_image_crc_ok(first) && second.size() >= SETTINGS_IMAGE_READ_SIZE &&
        settings_image_crc_ok(second.first<SETTINGS_IMAGE_READ_SIZE>())) {
        // A save was cut while it rewrote the first copy: the second is whole, and the first is
        // written again from it.
        img = second.first<SETTINGS_IMAGE_READ_SIZE>();
        say("[%s] settings restored from the second copy\r\n", SETTINGS_PARTITION);
        bSave = true;
    }
    settings_deserialize_factory(img.subspan<SETTINGS_IMAGE_FACTORY_OFFSET, SETTINGS_FACTORY_SIZE>(), s.factory);
    // The factory record first: its country class decides which channels the record may hold.
    if (!settings_factory_ok_locked(s)) {
        default_factory(s.factory);
        bSave = true;
    }
    if (settings_image_crc_ok(img)) {
        settings_deserialize_record(img.subspan<0, SETTINGS_RECORD_SIZE>(), s.live);
        s.bUnprovisioned = false;
        if (repair_port(s.live, defaults)) bSave = true;
        if (const int n = repair_record(s.live, defaults); n > 0) {
            std::printf("[%s] %d stored settings out of range, their defaults used\r\n", SETTINGS_PARTITION, n);
            std::fflush(stdout);
            bSave = true;
        }
        if (repair_reach(s.live, defaults, s.factory.nWifiCountry) > 0) bSave = true;
        restage_locked(s);
    } else {
        say("[%s] no valid settings stored, the defaults used\r\n", SETTINGS_PARTITION);
        bSave = true;
    }
    return bSave;
}

int settings_save() {
    auto& s = settings_state();
    std::lock_guard fl(flash_lock());
    SettingsRecord rec;
    SettingsFactory fac;
    {
        // The image is built from a copy, so a setter on another thread cannot make the stored
        // record disagree with its CRC.
        std::lock_guard g(s.lock);
        if (s.bUnprovisioned) {
            report_unprovisioned("the settings are not saved");
            return SETTINGS_SAVE_ERR_UNPROVISIONED;
        }
        if (static_cast<std::uint32_t>(s.factory.nWifiCountry) > 6) default_factory(s.factory);
        rec = s.live;
        fac = s.factory;
    }
    return save_image(rec, fac);
}

SettingsChange settings_change_begin() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    return {s.live, s.factory};
}

int settings_change_save(const SettingsChange& change) {
    auto& s = settings_state();
    SettingsRecord after;
    SettingsFactory factoryAfter;
    {
        std::lock_guard g(s.lock);
        after = s.live;
        factoryAfter = s.factory;
    }
    const int rc = settings_save();
    if (rc == SETTINGS_SAVE_OK) return rc;
    std::lock_guard g(s.lock);
    s.live = merge(after, s.live, change.before);
    if (factories_equal(s.factory, factoryAfter)) s.factory = change.factoryBefore;
    return rc;
}

void settings_load() {
    auto& s = settings_state();
    // A start after a cut in the middle of a flash write finds the protection off; the board
    // powers up protected, so the first flash access of a start puts it back.
    flash_set_write_protect(1);
    bool bSave = false;
    if (OballocPtr buf = take_buffer(SETTINGS_IMAGE_READ_SIZE); buf) {
        std::memset(buf.get(), 0, SETTINGS_IMAGE_READ_SIZE);
        if (flash_read_partition(SETTINGS_PARTITION, buf.get(), SETTINGS_IMAGE_READ_SIZE, 0) != 0) {
            say("[%s] read fail\n\r", SETTINGS_PARTITION);
        } else {
            const std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> first(buf.get(), SETTINGS_IMAGE_READ_SIZE);
            // The second copy is read only when the first fails its check.
            OballocPtr second;
            std::uint32_t nSecond = 0;
            if (!settings_image_crc_ok(first) && flash_find_good_block(SETTINGS_PARTITION, 1, &nSecond, nullptr) == 0) {
                second = take_buffer(SETTINGS_IMAGE_READ_SIZE);
                if (second) {
                    std::memset(second.get(), 0, SETTINGS_IMAGE_READ_SIZE);
                    if (flash_read_partition(SETTINGS_PARTITION, second.get(), SETTINGS_IMAGE_READ_SIZE, nSecond) != 0)
                        second.reset();
                }
            }
            bSave = settings_adopt_image(
                first, second ? std::span<const std::uint8_t>(second.get(), SETTINGS_IMAGE_READ_SIZE)
                              : std::span<const std::uint8_t>());
        }
    }
    if (bSave) settings_save();

    bool bRepair = false;
    {
        const SettingsSecrets sec = read_secrets();
        std::lock_guard g(s.lock);
        SettingsUser& u = s.live.users[1];
        if (u.bActive == 0 || u.nLevel != 1 || std::strcmp(u.szUserId.data(), "Quarno") != 0) {
            if (sec.complete()) {
                default_user1(u, sec);
                bRepair = true;
            } else {
                report_unprovisioned("user entry 1 is not repaired");
            }
        }
    }
    if (bRepair) settings_save();
    std::lock_guard g(s.lock);
    s.boot = s.live;
}

void settings_terminate_factory_strings() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    s.factory.szEth0Ip.back() = 0;
    s.factory.szEth0Gateway.back() = 0;
    s.factory.szEth0Mac.back() = 0;
}

void settings_backup() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    s.backup = s.live;
    s.bBackupUnprovisioned = s.bUnprovisioned;
}

void settings_restore_backup() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    s.live = s.backup;
    s.bUnprovisioned = s.bBackupUnprovisioned;
    s.boot = s.live;
    restage_locked(s);
}

int settings_commit_staged() {
    auto& s = settings_state();
    {
        std::lock_guard g(s.lock);
        // Only the fields changed in the staged copy since it was taken go into the live copy;
        // a change made to the live copy meanwhile stays.
        const SettingsRecord merged = merge(s.stagedBase, s.live, s.staged);
        s.staged = merged;
        s.stagedBase = merged;
        if (records_equal(merged, s.live)) return 0;
        s.live = merged;
    }
    settings_save();
    return 1;
}

int settings_staged_differs() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    return records_equal(s.staged, s.live) ? 0 : 1;
}

int settings_staged_resolution_differs() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    return s.staged.media.nVResolution != s.live.media.nVResolution ? 1 : 0;
}

void settings_discard_staged() {
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    restage_locked(s);
}

const SettingsRecord& settings_live() {
    return settings_copy([](SettingsState& s) -> auto& { return s.live; });
}
const SettingsRecord& settings_boot() {
    return settings_copy([](SettingsState& s) -> auto& { return s.boot; });
}
const SettingsRecord& settings_staged() {
    return settings_copy([](SettingsState& s) -> auto& { return s.staged; });
}
const SettingsFactory& settings_factory() {
    return settings_copy([](SettingsState& s) -> auto& { return s.factory; });
}
const SettingsCountryInfo& settings_country_info() {
    return settings_copy([](SettingsState& s) -> auto& { return s.countryInfo; });
}
