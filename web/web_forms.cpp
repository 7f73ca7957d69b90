// The URL-encoded Save forms, the API set requests and the form-field decoder.
#include "settings.h"
#include "settings_fields.h"
#include "settings_rules.h"
#include "sys_boot.h"
#include "web_internal.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Built at compile time. '0'-'9' map to 0-9, 'A'-'F' and 'a'-'f' to 10-15, and every other byte to
// 0. Indexing by a uint8_t keeps every byte in range.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
}();

// A field's decoded text, at most nLimit bytes (empty when the field is missing).
std::string text_of(const char* szBody, const char* szName, int nLimit) {
    // The buffer is zero-filled with one byte beyond nLimit. web_get_form_field writes no
    // terminator, so this zero ends the text. A missing field leaves it all zero and gives "". A
    // decoded %00 also ends the text there.
    std::vector<char> buf(static_cast<std::size_t>(nLimit) + 1, '\0');
    web_get_form_field(szBody, szName, buf.data(), nLimit);
    return buf.data();
}

// A field's decoded text read one byte past its limit: a value that does not fit reaches its
// setter as it is and is refused there whole, never stored cut (inside a character, even).
std::string whole_text_of(const char* szBody, const char* szName, int nLimit) {
    // Example: with limit 32, a 40-byte name gives 33 bytes, so the setter sees a value over its
    // limit rather than 32 bytes that look valid.
    return text_of(szBody, szName, nLimit + 1);
}

// A field's decimal number; 0 when it is missing or no number.
long number_of(const char* szBody, const char* szName, int nLimit) {
    // strtol reads leading digits and stops at the first other char: "12ab" gives 12, and "" or
    // "x" gives 0. nLimit counts decoded bytes, so with limit 2 a field of "123" gives 12.
    return std::strtol(text_of(szBody, szName, nLimit).c_str(), nullptr, 10);
}

// The security mode a form value stands for: open, WEP or WPA; -1 for a value not offered.
int enc_mode(long n) {
    // Worked values: 0 or less gives 0 and 1 gives 1; 2, 3 or 4 give 9, and 5 or more gives -1. A
    // missing field reads as 0, which means open.
    if (n < 1) return 0;
    if (n == 1) return 1;
    if (n <= 4) return 9;
    return -1;
}

// web_check_level gives 0 when the login may not use nLevel. The main page reset is then sent, and
// true tells the handler to store nothing.
bool refused(FCGX_Request* pReq, int nLevel, const char* szUser) {
    if (web_check_level(nLevel, szUser) != 0) return false;
    web_send_reset_main(pReq);
    return true;
}

void save_and_return(FCGX_Request* pReq, const SettingsChange& change, const char* szRequest) {
    // The redirect is sent only when web_save_change reports success.
    if (web_save_change(pReq, change, szRequest)) web_send_redirect(pReq);
}

// The single number of an API query, or false.
bool query_number(const char* szQuery, int& n) {
    // The number must start the query, so "5" works but "n=5" does not. A null query gives false.
    const char* p = szQuery;
    return p != nullptr && web_scan_int(p, n);
}

// The API setters' common frame: level, value, a save only when a value was stored, read page.
template <class Store>
int api_set(FCGX_Request* pReq, const char* szQuery, const char* szUser, const char* szRequest,
            void (*pPage)(FCGX_Request*), int nNoNumber, Store store) {
    // nCode starts at nNoNumber, so a refused login and a query with no number give the same code.
    // The change begins before store runs, so the save covers what it set. Only code 0 saves, and
    // a failed save returns WEB_API_NOT_SAVED before any page is sent. Otherwise the current-value
    // page is sent, even on refusal.
    int nCode = nNoNumber;
    const SettingsChange change = settings_change_begin();
    if (web_check_level(WEB_LEVEL_MEDIA, szUser) != 0) {
        int n = 0;
        if (query_number(szQuery, n)) nCode = store(n);
    }
    if (nCode == 0 && !web_save_change(pReq, change, szRequest)) return WEB_API_NOT_SAVED;
    pPage(pReq);
    return nCode;
}

} // namespace

// Decodes one byte of URL encoding, with nState holding the position: 0 plain, 1 after '%', 2
// after the first hex digit. It returns true when nOut holds a finished byte, and '+' becomes a
// space. Example "%4a": '%' sets state 1, '4' gives nAccu 64, and 'a' gives 64 + 10 = 74. Callers
// start each field with both state values at 0.
bool web_decode_escape(std::uint8_t& nOut, std::uint8_t nIn, int& nState, int& nAccu) {
    switch (nState) {
    case 0:
        if (nIn == '%') {
            nState = 1;
            return false;
        }
        nOut = nIn == '+' ? ' ' : nIn;
        return true;
    case 1:
        nAccu = kHexValue[nIn] * 16;
        nState = 2;
        return false;
    default:
        nAccu += kHexValue[nIn];
        nOut = static_cast<std::uint8_t>(nAccu & 0xFF);
        nState = 0;
        return true;
    }
}

// Decodes up to nLimit bytes of the named field into pOut, stopping at '&' or the end. No
// terminator is written, and pOut is untouched when the field is missing. Example: in
// "xszIp=1&szIp=2" the first hit follows 'x' and is passed over, giving "2". nLimit counts decoded
// bytes, so "%41%42" with limit 1 gives "A".
void web_get_form_field(const char* szBody, const char* szName, char* pOut, int nLimit) {
    if (szBody == nullptr || szName == nullptr || pOut == nullptr || nLimit <= 0) return;
    const std::size_t nName = std::strlen(szName);
    if (nName == 0) return;
    // Only a whole field name counts: at the start of the body or after '&', followed by '='.
    const char* pValue = nullptr;
    for (const char* p = std::strstr(szBody, szName); p != nullptr; p = std::strstr(p + 1, szName)) {
        if ((p == szBody || p[-1] == '&') && p[nName] == '=') {
            pValue = p + nName + 1;
            break;
        }
    }
    if (pValue == nullptr) return;
    int nState = 0;
    int nAccu = 0;
    int n = 0;
    for (const char* p = pValue; *p != '\0' && *p != '&' && n < nLimit; ++p) {
        std::uint8_t b = 0;
        if (web_decode_escape(b, static_cast<std::uint8_t>(*p), nState, nAccu)) pOut[n++] = static_cast<char>(b);
    }
}

// The chosen band decides which network name and channel fields are read, and the other band's
// stored values are left as they are. Each number field reads at most its limit in digits.
void web_save_wireless(FCGX_Request* pReq, const char* szBody, const char* szUser) {
    if (refused(pReq, WEB_LEVEL_WIRELESS, szUser)) return;
    const SettingsChange change = settings_change_begin();
    settings_set_dev_name(text_of(szBody, "szDevName", 128).c_str());
    // Any nonzero number stores 1, and a missing field stores 0.
    settings_set_wps_mode(number_of(szBody, "nWPSMode", 2) != 0 ? 1 : 0);
    settings_set_wireless_mode(number_of(szBody, "nWirelessMode", 2) != 0 ? 1 : 0);
    // Only "1" selects band 1; any other value, missing included, gives 0.
    const int nBand = number_of(szBody, "nFrequency", 2) == 1 ? 1 : 0;
    settings_set_frequency(nBand);
    if (nBand == 1) {
        settings_set_ess_5g(whole_text_of(szBody, "szEss5G", 32).c_str());
        settings_set_wireless_ch_5g(static_cast<int>(number_of(szBody, "nWirelessCh5G", 5)));
    } else {
        settings_set_ess_2_4g(whole_text_of(szBody, "szEss2_4G", 32).c_str());
        const long nChannel = number_of(szBody, "nWirelessCh2_4G", 5);
        // The channel is stored only when settings_ch_2_4g_refusal returns null for the stored
        // country; otherwise the old channel stays.
        if (settings_ch_2_4g_refusal(static_cast<int>(nChannel), settings_get_wifi_country()) == nullptr)
            settings_set_wireless_ch_2_4g(static_cast<int>(nChannel));
    }
    const int nEnc = enc_mode(number_of(szBody, "nEnc", 2));
    // -1 keeps the old mode. A key is read only for mode 1 or 9, and mode 1 always uses key slot
    // 0.
    if (nEnc >= 0) settings_set_enc(nEnc);
    if (nEnc == 1) {
        settings_set_wep_key(0, whole_text_of(szBody, "szWepKey01", 12).c_str());
        settings_set_wep_key_index(0);
    } else if (nEnc == 9) {
        settings_set_pri_com_key(whole_text_of(szBody, "szPriComKey", 64).c_str());
    }
    // The _CM fields follow the same rules as above, without the band choice.
    settings_set_ess_cm(whole_text_of(szBody, "szEss_CM", 32).c_str());
    const int nEncCm = enc_mode(number_of(szBody, "nEnc_CM", 2));
    if (nEncCm >= 0) settings_set_enc_cm(nEncCm);
    if (nEncCm == 1) {
        settings_set_wep_key_cm(0, whole_text_of(szBody, "szWepKey01_CM", 12).c_str());
        settings_set_wep_key_index_cm(0);
    } else if (nEncCm == 9) {
        settings_set_pri_com_key_cm(whole_text_of(szBody, "szPriComKey_CM", 64).c_str());
    }
    save_and_return(pReq, change, "cgiWirelessSave.cgi");
}

void web_save_netcon(FCGX_Request* pReq, const char* szBody, const char* szUser) {
    if (refused(pReq, WEB_LEVEL_NETCON, szUser)) return;
    const SettingsChange change = settings_change_begin();
    // Address, netmask and pool are judged together, as the Save would leave them: a network the
    // device cannot bring up is not stored at all, and the old one stays.
    const std::string szMask = text_of(szBody, "szNetMas", 20);
    const std::string szStart = text_of(szBody, "szDhcpAdd01", 20);
    const std::string szEnd = text_of(szBody, "szDhcpAdd02", 20);
    const std::string szIp = text_of(szBody, "szIpAdd", 20);
    // The strings live in locals because net keeps only their c_str pointers, which must stay
    // valid until settings_set_network returns.
    SettingsNetworkChange net;
    net.szNetMas = szMask.c_str();
    net.nDhcpEnable = static_cast<int>(number_of(szBody, "nDhcpEnable", 2));
    net.szDhcpAdd01 = szStart.c_str();
    net.szDhcpAdd02 = szEnd.c_str();
    net.szIpAdd = szIp.c_str();
    settings_set_network(net);
    save_and_return(pReq, change, "cgiNetConSave.cgi");
}

void web_save_media(FCGX_Request* pReq, const char* szBody, const char* szUser) {
    if (refused(pReq, WEB_LEVEL_MEDIA, szUser)) return;
    const SettingsChange change = settings_change_begin();
    // Bitrate and port are stored only when accepted and otherwise keep their old value. Frame
    // rate and resolution always get a value: the default when the given one is not accepted.
    const long nRate = number_of(szBody, "nVBitrate", 12);
    if (settings_field_accepts(SETTINGS_FIELD_V_BITRATE, nRate)) settings_set_v_bitrate(static_cast<int>(nRate));
    const long nFrame = number_of(szBody, "nVFrameRate", 2);
    settings_set_v_frame_rate(settings_field_or_default(SETTINGS_FIELD_V_FRAME_RATE, nFrame));
    // The form counts modes from 0 and stored modes start at WEB_FIRST_MODE, so form value 2
    // becomes WEB_FIRST_MODE + 2.
    const long long nMode = number_of(szBody, "nVResolution", 2) + static_cast<long long>(WEB_FIRST_MODE);
    settings_set_v_resolution(settings_field_or_default(SETTINGS_FIELD_V_RESOLUTION, nMode));
    // Only the low 16 bits are checked and stored, so 66090 becomes 554.
    const long nPort = number_of(szBody, "nVPort", 10) & 0xFFFF;
    if (settings_field_accepts(SETTINGS_FIELD_V_PORT, nPort)) settings_set_v_port(static_cast<std::uint16_t>(nPort));
    save_and_return(pReq, change, "cgiMediaSave.cgi");
}

void web_save_admset(FCGX_Request* pReq, const char* szBody, const char* szUser) {
    if (refused(pReq, WEB_LEVEL_ADMSET, szUser)) return;
    const SettingsChange change = settings_change_begin();
    // The page always shows an empty box: left empty, it keeps the password.
    const std::string szPas = whole_text_of(szBody, "szAdmPas", 16);
    if (!szPas.empty()) settings_set_user_pas1(szPas.c_str());
    save_and_return(pReq, change, "cgiAdmSetSave.cgi");
}

// Uses the wireless page's level. Backup, defaults and restore run in this order before any field
// is set. The four fields are read with text_of, so a long value is cut to its limit instead of
// being refused.
void web_save_hidden(FCGX_Request* pReq, const char* szBody, const char* szUser) {
    if (refused(pReq, WEB_LEVEL_WIRELESS, szUser)) return;
    const SettingsChange change = settings_change_begin();
    settings_backup();
    settings_load_defaults();
    settings_restore_backup();
    settings_set_eth0_ip(text_of(szBody, "szEth0Ip", 20).c_str());
    settings_set_eth0_gateway(text_of(szBody, "szEth0Gateway", 20).c_str());
    settings_set_eth0_mac(text_of(szBody, "szEth0Mac", 20).c_str());
    settings_set_wifi_country(static_cast<int>(number_of(szBody, "nWifiCountry", 5)));
    save_and_return(pReq, change, "cgiHiddenSave.cgi");
}

void web_save_hidden2(FCGX_Request* pReq, const char* szBody, const char* szUser) {
    if (refused(pReq, WEB_LEVEL_HIDDEN2, szUser)) return;
    const SettingsChange change = settings_change_begin();
    // The field read depends on the stored band, not on this form: band 0 reads nWifiMode2_4G.
    const char* szMode = settings_get_frequency() != 0 ? "nWifiMode5G" : "nWifiMode2_4G";
    settings_set_wifi_mode(static_cast<int>(number_of(szBody, szMode, 5)));
    // Empty boxes keep the passwords, as on the administrator page.
    const std::string szPas1 = whole_text_of(szBody, "szUserPas1", 16);
    if (!szPas1.empty()) settings_set_user_pas1(szPas1.c_str());
    const std::string szPas2 = whole_text_of(szBody, "szUserPas2", 16);
    if (!szPas2.empty()) settings_set_user_pas2(szPas2.c_str());
    save_and_return(pReq, change, "cgiHidden2Save.cgi");
}

namespace {

// Returns -1 and stores nothing when the login lacks nLevel. Otherwise it stores and returns the
// number, which is at most five digits and 0 for a missing field.
int form_number(const char* szBody, const char* szUser, int nLevel, const char* szName, void (*pSet)(int)) {
    if (web_check_level(nLevel, szUser) == 0) return -1;
    const auto n = static_cast<int>(number_of(szBody, szName, 5));
    pSet(n);
    return n;
}

// pRead is whole_text_of for a value that is stored whole or not at all.
template <class Set>
void form_text(const char* szBody, const char* szUser, int nLevel, const char* szName, int nLimit, Set set,
               std::string (*pRead)(const char*, const char*, int) = text_of) {
    // A refused login is silent: nothing is stored and nothing is reported.
    if (web_check_level(nLevel, szUser) == 0) return;
    set(pRead(szBody, szName, nLimit).c_str());
}

} // namespace

// Reads nWifiMode2_4G into the same setter web_form_wifi_mode_5g uses; the result is -1 when the
// level is refused.
int web_form_wifi_mode_2_4g(const char* szBody, const char* szUser) {
    return form_number(szBody, szUser, WEB_LEVEL_HIDDEN2, "nWifiMode2_4G", [](int n) { settings_set_wifi_mode(n); });
}

int web_form_wifi_mode_5g(const char* szBody, const char* szUser) {
    return form_number(szBody, szUser, WEB_LEVEL_HIDDEN2, "nWifiMode5G", [](int n) { settings_set_wifi_mode(n); });
}

// Read with whole_text_of, so a value over 16 bytes reaches the setter whole. Unlike in
// web_save_hidden2, an empty field is passed on too.
void web_form_user_pas1(const char* szBody, const char* szUser) {
    form_text(szBody, szUser, WEB_LEVEL_HIDDEN2, "szUserPas1", 16, [](const char* s) { settings_set_user_pas1(s); },
              whole_text_of);
}

void web_form_user_pas2(const char* szBody, const char* szUser) {
    form_text(szBody, szUser, WEB_LEVEL_HIDDEN2, "szUserPas2", 16, [](const char* s) { settings_set_user_pas2(s); },
              whole_text_of);
}

// Read with text_of, so a longer value is cut to 20 bytes.
void web_form_eth0_ip(const char* szBody, const char* szUser) {
    form_text(szBody, szUser, WEB_LEVEL_WIRELESS, "szEth0Ip", 20, [](const char* s) { settings_set_eth0_ip(s); });
}

void web_form_eth0_gateway(const char* szBody, const char* szUser) {
    form_text(szBody, szUser, WEB_LEVEL_WIRELESS, "szEth0Gateway", 20, [](const char* s) { settings_set_eth0_gateway(s); });
}

void web_form_eth0_mac(const char* szBody, const char* szUser) {
    form_text(szBody, szUser, WEB_LEVEL_WIRELESS, "szEth0Mac", 20, [](const char* s) { settings_set_eth0_mac(s); });
}

int web_form_wifi_country(const char* szBody, const char* szUser) {
    return form_number(szBody, szUser, WEB_LEVEL_WIRELESS, "nWifiCountry", [](int n) { settings_set_wifi_country(n); });
}

// The query number counts modes from 0, shifted by WEB_FIRST_MODE as in web_save_media; "1" checks
// WEB_FIRST_MODE + 1. The result is 255 for no number or a refused login and 254 for a mode not
// accepted.
int web_api_set_vsize(FCGX_Request* pReq, const char* szQuery, const char* szUser) {
    return api_set(pReq, szQuery, szUser, "cgiApiVSize.cgi", web_api_get_vsize, 255, [](int n) {
        const long long nMode = static_cast<long long>(n) + WEB_FIRST_MODE;
        if (!settings_field_accepts(SETTINGS_FIELD_V_RESOLUTION, nMode)) return 254;
        settings_set_v_resolution(static_cast<int>(nMode));
        return 0;
    });
}

// Uses -1 and -2 where the other setters use 255 and 254, and checks and stores the number as
// given.
int web_api_set_vfrate(FCGX_Request* pReq, const char* szQuery, const char* szUser) {
    return api_set(pReq, szQuery, szUser, "cgiApiVFRate.cgi", web_api_get_vfrate, -1, [](int n) {
        if (!settings_field_accepts(SETTINGS_FIELD_V_FRAME_RATE, n)) return -2;
        settings_set_v_frame_rate(n);
        return 0;
    });
}

// Returns 255 for no number or a refused login and 254 for a rate not accepted.
int web_api_set_vbrate(FCGX_Request* pReq, const char* szQuery, const char* szUser) {
    return api_set(pReq, szQuery, szUser, "cgiApiVBRate.cgi", web_api_get_vbrate, 255, [](int n) {
        if (!settings_field_accepts(SETTINGS_FIELD_V_BITRATE, n)) return 254;
        settings_set_v_bitrate(n);
        return 0;
    });
}

// The port is checked as an int before the cast to 16 bits, so only an accepted value is narrowed,
// unlike the mask in web_save_media.
int web_api_set_vport(FCGX_Request* pReq, const char* szQuery, const char* szUser) {
    return api_set(pReq, szQuery, szUser, "cgiApiVPort.cgi", web_api_get_vport, 255, [](int n) {
        if (!settings_field_accepts(SETTINGS_FIELD_V_PORT, n)) return 254;
        settings_set_v_port(static_cast<std::uint16_t>(n));
        return 0;
    });
}
