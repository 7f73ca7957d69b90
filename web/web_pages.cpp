// The XML pages the browser application fills its forms from, the status and control requests,
// the diagnostics and discovery pages, and the two HTML redirect pages.
#include "board.h"
#include "discover.h"
#include "file_bits_uvc.h"
#include "plat_fd.h"
#include "settings.h"
#include "settings_rules.h"
#include "shell.h"
#include "sys.h"
#include "sys_boot.h"
#include "wdt.h"
#include "wdt_msg.h"
#include "web_internal.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char* kWlFwVersionFile = "/sys/devices/platform/mmci-omap-hs.0/mmc_host/mmc0/mmc0:0001/mmc0:0001:2/wl18xx/fw_ver";
constexpr std::array<std::string_view, 3> kDfFiles = {"ifconfig.4008.txt", "lsmod.4008.txt", "v4l2-ctl.info.txt"};

// Opens the path that plat_path gives for a board path, read-only; O_NOFOLLOW makes the open fail
// when the last path part is a symbolic link. Returns an empty PlatFile on any failure, which
// callers test as false.
PlatFile open_board_file(const std::string& szBoardPath) {
    const std::string path = plat_path(szBoardPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "r");
    // When fdopen fails, the descriptor is closed here so it does not leak, and PlatFile is built
    // from the null pointer.
    if (f == nullptr) ::close(fd);
    return PlatFile(f);
}

// The rest of a file as text, escaped (whole, so that no character is cut between two reads).
void put_file_text(FCGX_Request* pReq, std::FILE* f) {
    std::string text;
    std::array<char, 256> buf{};
    // Reads until fread returns 0, at end of file or on a read error, so the text holds everything
    // that could be read.
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) text.append(buf.data(), n);
    web_put(pReq, web_xml_escape(text));
}

void open_root(FCGX_Request* pReq, const char* szRoot) {
    web_put_xml_head(pReq);
    web_put(pReq, std::string("<") + szRoot + ">\n");
}

void close_root(FCGX_Request* pReq, const char* szRoot) { web_put(pReq, std::string("</") + szRoot + ">\n"); }

// The length of the UTF-8 sequence at s[i] that XML may carry, 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Past the end of s this gives 0, which is never a continuation byte, so a sequence cut off at
    // the end of the text gets length 0.
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0u) == 0x80u; };
    const unsigned c = b(0);
    // C0 and C1 are left out because they could only start overlong two-byte forms; for example C3
    // A9 gives 2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // E0 with a second byte below A0 would be an overlong form, and ED above 9F would encode
        // the surrogates U+D800 to U+DFFF, which XML does not allow.
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
        if (c == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) return 0;  // U+FFFE, U+FFFF
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // F0 below 90 would be overlong, and F4 above 8F would go past U+10FFFF.
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
        return 4;
    }
    // ASCII, lone continuation bytes, C0, C1 and F5 to FF all fall here.
    return 0;
}

// Writes a whole response: its own XML head and one root element holding a single number, such as
// <Port>80</Port> for 80.
void put_api_line(FCGX_Request* pReq, const char* szTag, long nValue) {
    web_put_xml_head(pReq);
    web_put(pReq, std::string("<") + szTag + ">" + std::to_string(nValue) + "</" + szTag + ">\n");
}

void put_control_page(FCGX_Request* pReq, const char* szName) {
    open_root(pReq, WEB_REALM);
    web_put_entry(pReq, "basic", szName, 1);
    close_root(pReq, WEB_REALM);
}

void put_redirect(FCGX_Request* pReq, const std::string& szTarget) {
    web_put(pReq, "Content-type: text/html\r\n\r\n");
    web_put(pReq, "<HTML><HEAD>\n");
    web_put(pReq, "<TITLE>Control</TITLE></HEAD>\n");
    web_put(pReq, "<Script Language=\"JavaScript\">\n");
    // The target path is joined to the host the browser already used, so the redirect keeps
    // whatever address and port the page was loaded from.
    web_put(pReq, "window.location.href = \"http://\"+window.location.host+\"" + szTarget + "\";\n");
    web_put(pReq, "</Script>\n");
    web_put(pReq, "<BODY>\n");
    web_put(pReq, "</BODY></HTML>\n");
}

// Only 1 counts as set; 0, 2 or -1 all give 0.
int flag_of(int n) { return n == 1 ? 1 : 0; }
// Security modes 2..10 are all shown as WPA.
int enc_shown(int n) { return n >= 2 && n <= 10 ? 2 : n; }

// Any code not listed, including unknown ones, is reported as the out-of-memory case.
const char* save_failure(int nResult) {
    switch (nResult) {
    case SETTINGS_SAVE_ERR_ERASE: return "flash erase failed";
    case SETTINGS_SAVE_ERR_WRITE: return "flash write failed";
    case SETTINGS_SAVE_ERR_UNPROVISIONED: return "the board has no provisioning values";
    default: return "no memory for the image";
    }
}

} // namespace

bool web_save_change(FCGX_Request* pReq, const SettingsChange& change, const char* szRequest) {
    // On any result other than SETTINGS_SAVE_OK, this writes a complete 500 response with its own
    // header, so callers write their reply only when it returns true.
    const int r = settings_change_save(change);
    if (r == SETTINGS_SAVE_OK) return true;
    const std::string szReason = save_failure(r);
    sys_print((std::string(szRequest) + ": settings not saved, " + szReason + "\r\n").c_str());
    web_put(pReq, "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\nSettings not saved: " + szReason + "\n");
    return false;
}

// ---- writers ----
void web_put(FCGX_Request* pReq, std::string_view sz) {
    // Empty views are skipped; the length is cast to int for FCGX_PutStr.
    if (!sz.empty()) FCGX_PutStr(sz.data(), static_cast<int>(sz.size()), pReq->out);
}

std::string web_xml_escape(std::string_view sz) {
    std::string out;
    out.reserve(sz.size());
    // i moves by the whole length of a valid UTF-8 sequence and by 1 otherwise, so an invalid byte
    // is replaced by one '?' each. For example, "a<" followed by byte 0x01 becomes "a&lt;?".
    for (std::size_t i = 0; i < sz.size();) {
        const auto c = static_cast<unsigned char>(sz[i]);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c >= 0x80) {
                const std::size_t n = utf8_length(sz, i);
                if (n > 0) {
                    out.append(sz.substr(i, n));
                    i += n;
                    continue;
                }
                out.push_back('?');
            } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                out.push_back('?');
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    return out;
}

void web_put_xml_head(FCGX_Request* pReq) {
    web_put(pReq, "Content-type: text/xml\r\n\r\n");
    web_put(pReq, "<?xml version=\"1.0\" ?>\n");
}

void web_put_entry(FCGX_Request* pReq, const char* szKind, const char* szName, std::string_view szValue) {
    // Only the value is escaped. Kind and name go in as given, and every caller in this file
    // passes literals.
    web_put(pReq, std::string("<") + szKind + " name=\"" + szName + "\" value=\"" + web_xml_escape(szValue) + "\"/>\n");
}

void web_put_entry(FCGX_Request* pReq, const char* szKind, const char* szName, long nValue) {
    web_put_entry(pReq, szKind, szName, std::to_string(nValue));
}

void web_put_dev_name(FCGX_Request* pReq) { web_put_entry(pReq, "basic", "hszDevName", settings_get_dev_name()); }

void web_put_admin_user(FCGX_Request* pReq, const char* szUser) {
    web_put_entry(pReq, "admin", "hAdminUser", web_check_level(WEB_LEVEL_WHOAMI, szUser));
}

void web_send_reset_main(FCGX_Request* pReq) { put_redirect(pReq, "/admin/reset_main.html"); }

void web_send_redirect(FCGX_Request* pReq) {
    // Seeding with the current second makes the rnd value in the query the same for calls within
    // one second and different across seconds.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    put_redirect(pReq, "/admin/localupdate_return.html?rnd=" + std::to_string(std::rand()));
}

int web_resolution_index(int nMode) {
    // A mode the resolution rule rejects is shown as index 0; an accepted mode becomes its offset
    // from WEB_FIRST_MODE.
    return settings_field_accepts(SETTINGS_FIELD_V_RESOLUTION, nMode) ? nMode - WEB_FIRST_MODE : 0;
}
int web_frame_rate_index(int nRate) { return settings_field_or_default(SETTINGS_FIELD_V_FRAME_RATE, nRate); }

// ---- settings pages ----
void web_page_admset(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "system");
    web_put_entry(pReq, "account", "hAdminUser", web_check_level(WEB_LEVEL_ADMSET, szUser));
    // Password fields are always sent empty, so stored passwords never reach the form.
    web_put_entry(pReq, "account", "hszAdmPas", "");
    web_put_entry(pReq, "account", "hszAdmPasCon", "");
    close_root(pReq, "system");
}

void web_page_hidden2(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "system");
    web_put_entry(pReq, "hidden", "hAdminUser", web_check_level(WEB_LEVEL_HIDDEN2, szUser));
    web_put_entry(pReq, "hidden", "hnFrequency", flag_of(settings_get_frequency()));
    web_put_entry(pReq, "hidden", "hnWifiMode", settings_get_wifi_mode());
    web_put_entry(pReq, "hidden", "hszUserId1", settings_get_user_id1());
    web_put_entry(pReq, "hidden", "hszUserId2", settings_get_user_id2());
    for (const char* szName : {"hszUserPas1", "hszUserPas2", "hszUserPasConf1", "hszUserPasConf2"})
        web_put_entry(pReq, "hidden", szName, "");
    close_root(pReq, "system");
}

void web_put_hidden_admin_user(FCGX_Request* pReq, const char* szUser) {
    web_put_entry(pReq, "hidden", "hAdminUser", web_check_level(WEB_LEVEL_WIRELESS, szUser));
}

void web_put_basic_wifi_mode(FCGX_Request* pReq) { web_put_entry(pReq, "basic", "hnWifiMode", settings_get_wifi_mode()); }

void web_page_hidden(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "system");
    web_put_hidden_admin_user(pReq, szUser);
    // The IP, gateway and MAC texts are cut to 16, 16 and 17 characters; shorter values are sent
    // whole.
    web_put_entry(pReq, "hidden", "hszEth0Ip", std::string_view(settings_get_eth0_ip()).substr(0, 16));
    web_put_entry(pReq, "hidden", "hszEth0Gateway", std::string_view(settings_get_eth0_gateway()).substr(0, 16));
    web_put_entry(pReq, "hidden", "hszEth0Mac", std::string_view(settings_get_eth0_mac()).substr(0, 17));
    web_put_entry(pReq, "hidden", "hnWifiCountry", settings_get_wifi_country());
    close_root(pReq, "system");
}

void web_page_media(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "system");
    web_put_entry(pReq, "media", "hAdminUser", web_check_level(WEB_LEVEL_MEDIA, szUser));
    web_put_entry(pReq, "media", "hnVBitrate", settings_get_v_bitrate());
    web_put_entry(pReq, "media", "hnVFrameRate", web_frame_rate_index(settings_get_v_frame_rate()));
    web_put_entry(pReq, "media", "hnVResolution", web_resolution_index(settings_get_v_resolution()));
    web_put_entry(pReq, "media", "hnVPort", settings_get_v_port());
    close_root(pReq, "system");
}

void web_page_netcon(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "system");
    web_put_entry(pReq, "lan", "hAdminUser", web_check_level(WEB_LEVEL_NETCON, szUser));
    web_put_entry(pReq, "lan", "hnWirelessMode", flag_of(settings_get_wireless_mode()));
    web_put_entry(pReq, "lan", "szIpAdd", settings_get_ip_add());
    web_put_entry(pReq, "lan", "szNetMas", settings_get_net_mas());
    web_put_entry(pReq, "lan", "nDhcpEnable", flag_of(settings_get_dhcp_enable()));
    web_put_entry(pReq, "lan", "szDhcpAdd01", settings_get_dhcp_add01());
    web_put_entry(pReq, "lan", "szDhcpAdd02", settings_get_dhcp_add02());
    close_root(pReq, "system");
}

void web_page_wireless(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "wireless");
    const int nCountry = settings_get_wifi_country();
    web_put_entry(pReq, "basic", "hAdminUser", web_check_level(WEB_LEVEL_WIRELESS, szUser));
    web_put_entry(pReq, "basic", "hszCountryCode", nCountry);
    // The channels the Save accepts for the class.
    std::string sz2_4G = "1";
    // Builds "1,2,…,top" from the country's top 2.4 GHz channel. For a top of 11 this gives
    // "1,2,3,4,5,6,7,8,9,10,11", and for a top below 2 it gives just "1".
    for (int ch = 2; ch <= settings_top_ch_2_4g(nCountry); ++ch) sz2_4G.append(",").append(std::to_string(ch));
    web_put_entry(pReq, "basic", "hsz2_4GValidCh", sz2_4G);
    // Countries 1 to 4 get their own 5 GHz lists; any other value keeps this full list.
    const char* sz5G = "36,40,44,48,149,153,157,161,165";
    switch (nCountry) {
    case 1: sz5G = "36,40,44,48,149,153,157,161"; break;
    case 2: sz5G = "149,153,157,161,165"; break;
    case 3: sz5G = "149,153,157,161"; break;
    case 4: sz5G = "36,40,44,48"; break;
    default: break;
    }
    web_put_entry(pReq, "basic", "hsz5GValidCh", sz5G);
    web_put_dev_name(pReq);
    web_put_entry(pReq, "basic", "hszWPSMode", flag_of(settings_get_wps_mode()));
    web_put_entry(pReq, "basic", "hnWirelessMode", flag_of(settings_get_wireless_mode()));
    web_put_entry(pReq, "basic", "hnFrequency", flag_of(settings_get_frequency()));
    web_put_entry(pReq, "basic", "hszEss2_4G", settings_get_ess_2_4g());
    web_put_entry(pReq, "basic", "hszEss5G", settings_get_ess_5g());
    web_put_entry(pReq, "basic", "hnWirelessCh2_4G", settings_get_wireless_ch_2_4g());
    web_put_entry(pReq, "basic", "hnWirelessCh5G", settings_get_wireless_ch_5g());
    // enc_shown turns modes 2 to 10 into 2, so the form sees 5 as 2, while 1 and 11 pass through
    // unchanged.
    web_put_entry(pReq, "basic", "hnEnc", enc_shown(settings_get_enc()));
    web_put_entry(pReq, "basic", "hszWepKey01", settings_get_wep_key(0));
    web_put_entry(pReq, "basic", "hszPriComKey", settings_get_pri_com_key());
    web_put_entry(pReq, "basic", "hszEss_CM", settings_get_ess_cm());
    web_put_entry(pReq, "basic", "hnEnc_CM", enc_shown(settings_get_enc_cm()));
    web_put_entry(pReq, "basic", "hszWepKey01_CM", settings_get_wep_key_cm(0));
    web_put_entry(pReq, "basic", "hszPriComKey_CM", settings_get_pri_com_key_cm());
    close_root(pReq, "wireless");
}

void web_page_whoami(FCGX_Request* pReq, const char* szUser) {
    open_root(pReq, "user");
    web_put_admin_user(pReq, szUser);
    std::array<char, 16> szVersion{};
    std::snprintf(szVersion.data(), szVersion.size(), "QPF%03d", 101);
    web_put_entry(pReq, "admin", "hszFwVersion", szVersion.data());
    close_root(pReq, "user");
}

void web_page_read_status(FCGX_Request* pReq) {
    open_root(pReq, "user");
    // This page always reports hAdminUser as 1, whoever asks.
    web_put_entry(pReq, "admin", "hAdminUser", 1);
    web_put_entry(pReq, "admin", "hnErrCode", sys_get_status_text());
    close_root(pReq, "user");
}

// ---- control requests ----
void web_do_reboot(FCGX_Request* pReq, const char* szUser) {
    // Every control request answers an account below the page's level with the reset redirect and
    // does nothing else.
    if (web_check_level(WEB_LEVEL_CONTROL, szUser) == 0) {
        web_send_reset_main(pReq);
        return;
    }
    // Stored as 5. The reboot itself is sent later by web_heartbeat_step once the countdown
    // reaches 1.
    web_set_reboot_countdown(4);
}

void web_do_res_default(FCGX_Request* pReq, const char* szUser) {
    if (web_check_level(WEB_LEVEL_RESET_DEFAULT, szUser) == 0) {
        web_send_reset_main(pReq);
        return;
    }
    // The change is taken before the defaults are written, and that change is what web_save_change
    // then saves.
    const SettingsChange change = settings_change_begin();
    settings_restore_defaults();
    // The redirect is written only after a successful save, because a failed save has already
    // written its own 500 response.
    if (web_save_change(pReq, change, "cgiResDefault.cgi")) web_send_redirect(pReq);
}

void web_do_force_recover(FCGX_Request* pReq, const char* szUser) {
    if (web_check_level(WEB_LEVEL_CONTROL, szUser) == 0) {
        web_send_reset_main(pReq);
        return;
    }
    // The page is written before the action runs.
    put_control_page(pReq, "ForceRecover");
    sys_usb_force_recover(1);
}

void web_do_force_drop_video(FCGX_Request* pReq, const char* szUser) {
    if (web_check_level(WEB_LEVEL_CONTROL, szUser) == 0) {
        web_send_reset_main(pReq);
        return;
    }
    put_control_page(pReq, "ForceDropVideo");
    file_bits_drop_video();
}

// ---- API read pages ----
void web_api_get_vsize(FCGX_Request* pReq) { put_api_line(pReq, "Resolution", web_resolution_index(settings_get_v_resolution())); }
void web_api_get_vfrate(FCGX_Request* pReq) { put_api_line(pReq, "FrameRate", web_frame_rate_index(settings_get_v_frame_rate())); }
void web_api_get_vbrate(FCGX_Request* pReq) { put_api_line(pReq, "Bitrate", settings_get_v_bitrate()); }
void web_api_get_vport(FCGX_Request* pReq) { put_api_line(pReq, "Port", settings_get_v_port()); }

// ---- diagnostics and discovery ----
bool web_df_file_allowed(std::string_view szName) {
    // Only an exact match with one of the three dump names passes; a name like "../x" or
    // "/tmp/lsmod.4008.txt" does not.
    for (const auto& f : kDfFiles)
        if (f == szName) return true;
    return false;
}

void web_page_df(FCGX_Request* pReq, const char* szQuery, const char* szUser) {
    // The path is built from the query even when the file is refused, and it is still returned,
    // escaped, as FileReq.
    const std::string szReq = std::string("/tmp/") + szQuery;
    // Only the diagnostics dumps, and only for an administrator: /tmp also holds the daemons'
    // files with the Wi-Fi keys and the password digests.
    PlatFile file;
    // The file is opened only when both the level test and the name test pass; otherwise the page
    // is sent with an empty Content.
    if (web_check_level(WEB_LEVEL_ADMSET, szUser) != 0 && web_df_file_allowed(szQuery)) file = open_board_file(szReq);

    open_root(pReq, WEB_REALM);
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Despite the field name, this is the current time of day in seconds from gettimeofday.
    web_put_entry(pReq, "df", "szBootTime", static_cast<long>(tv.tv_sec));
    // Four watchdog values joined by dots in this order: tick, reboot request, reboot start,
    // reboot done.
    web_put_entry(pReq, "df", "szWdtTime",
                  std::to_string(wdt_get_tick()) + "." + std::to_string(wdt_get_reboot_request_time()) + "." +
                      std::to_string(wdt_get_reboot_start_time()) + "." + std::to_string(wdt_get_reboot_done_time()));
    std::string szWlFw = "N/A";
    if (PlatFile fw = open_board_file(kWlFwVersionFile)) {
        std::array<char, 128> buf{};
        // A single fread of at most 128 bytes; if it reads nothing, the text is empty rather than
        // "N/A".
        szWlFw.assign(buf.data(), std::fread(buf.data(), 1, buf.size(), fw.get()));
    }
    web_put_entry(pReq, "df", "hszWlFwVersion", szWlFw);
    std::array<char, 64> szFw{};
    std::snprintf(szFw.data(), szFw.size(), "%02d.%02d.%04d  Build on:[%s %s]", 0, 7, 33, "Jan  6 2015", "18:35:51");
    web_put_entry(pReq, "df", "hszFwVersion", szFw.data());
    web_put_entry(pReq, "df", "WlanMode", discover_get_wlan_mode());
    web_put_entry(pReq, "df", "WlanSpeed", discover_get_wlan_speed());
    web_put_entry(pReq, "df", "SignalStrength", discover_get_signal_strength());
    web_put_entry(pReq, "df", "FileReq", szReq);
    // The Content attribute is written by hand around the file text. Because put_file_text escapes
    // quotes, the text cannot end the attribute early.
    web_put(pReq, "<df name=\"Content\" value=\"\n");
    if (file) put_file_text(pReq, file.get());
    web_put(pReq, "\n\"/>\n");
    web_put_entry(pReq, "df", "FileEnd", "true");
    close_root(pReq, WEB_REALM);
    // The dumps are rewritten after the page is sent, so in the hostapd boot-error state a request
    // shows the files left from before, and the next request reads the new ones.
    if (sys_get_boot_errors() == BOOT_ERR_HOSTAPD) {
        plat_system("/sbin/ifconfig -a > /tmp/ifconfig.4008.txt");
        plat_system("lsmod > /tmp/lsmod.4008.txt");
    }
}

void web_page_discover(FCGX_Request* pReq, const char* szUser) {
    std::array<char, 2048> buf{};
    // The first account's password is shown to an administrator only.
    const int n = discover_build_pong(buf, "FF:FF:FF:FF:FF:FF", web_check_level(WEB_LEVEL_ADMSET, szUser) != 0);
    open_root(pReq, WEB_REALM);
    // The pong is escaped whole; when discover_build_pong returns 0 or less, the root is sent
    // empty.
    if (n > 0) web_put(pReq, web_xml_escape(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    close_root(pReq, WEB_REALM);
}

void web_page_v4lctl(FCGX_Request* pReq) {
    // The dump is recreated on each call, and then the same file is read back.
    plat_system("/opt/ipnc/bin/v4l2-ctl.exe -l > /tmp/v4l2-ctl.info.txt");
    open_root(pReq, WEB_REALM);
    if (PlatFile f = open_board_file("/tmp/v4l2-ctl.info.txt")) put_file_text(pReq, f.get());
    close_root(pReq, WEB_REALM);
}
