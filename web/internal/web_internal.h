// The web back-end's own parts: its state block, the dispatcher, the page writers, the form
// decoder and the handlers of the pages, forms, camera controls and upload.
#pragma once

#include "osa.h"
#include "settings.h"
#include "settings_fields.h"
#include "web.h"

#include <fcgiapp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct MsgQ;

// The line the create-failure message names.
inline constexpr int WEB_CREATE_LINE = 1236;
inline constexpr int WEB_LEVEL_COUNT = 12;
inline constexpr std::size_t WEB_USER_MAX = 19;
// Beyond the partition's size an upload is not stored any further.
inline constexpr std::uint64_t WEB_UPLOAD_SLACK = 64 * 1024;

// The record in MOD_SLOT_WEB.
struct WebModuleCtx {
    MsgQ* hWdt;
};

struct WebState {
    OSA_ThrHndl hThread{};
    WebModuleCtx* pCtx = nullptr;
    std::int64_t nLastTick = 0;
    int nLoopCount = 0;
    int nListenFd = -1;
    // A socket that could not be opened is tried again once a second; its line is printed once.
    bool bSocketDown = false;
    std::chrono::steady_clock::time_point tNextSocketTry{};
    FCGX_Request request{};
    // The account table as it was at start: the level test and the digest file both use it.
    SettingsUsers aUsers{};
    std::uint8_t* pReadBuf = nullptr;  // WEB_BUF_SIZE bytes
    std::atomic<int> nError{0};
    std::atomic<int> nRebootCountdown{0};
};

WebState& web_state();
// Tests: the state cleared as web_create leaves it, without a thread (buffers not allocated).
void web_reset_state();
// Allocates the module's buffer; false when the allocator has none.
bool web_alloc_buffers();
void web_set_error(int nError);
// The heartbeat and reboot countdown step of the loop (also run inside the upload's loops).
void web_heartbeat_step();
// Opens the FastCGI socket (see platform/httpd.h); the error word tells a failure, and one console
// line the first failure in a row and the success after it.
void web_open_socket();
// In the loop: a socket not yet open is tried again once a second.
void web_retry_socket();

// ---- requests ----
// What the query string held: present at all, and the numbers of "id=%d,value=%d".
struct WebQuery {
    const char* szText = nullptr;  // nullptr: no QUERY_STRING parameter
    int nItems = 0;
    int nId = 0;
    int nValue = 0;
    bool has_numbers() const { return nItems >= 1; }
};
WebQuery web_parse_query(const char* szQuery);
// A decimal number as "%d" reads it (blanks, a sign, digits; beyond the int range it stops at the
// limits) and a literal text; both move p past what they read and return false when it is not there.
bool web_scan_int(const char*& p, int& nOut);
bool web_scan_literal(const char*& p, const char* szLit);
// The verified user name of a request (REMOTE_USER, at most 19 characters; empty without one).
std::array<char, WEB_USER_MAX + 1> web_request_user(const FCGX_Request* pReq);
// Everything of one accepted request up to its answer (the caller finishes it).
void web_handle_request(FCGX_Request* pReq);
// Reads the input to its end and drops it.
void web_drain_input(FCGX_Request* pReq);

// ---- page writers ----
void web_put(FCGX_Request* pReq, std::string_view sz);
// A value as it may stand in an XML attribute or text: & < > " ' as entities; control
// characters other than tab and line ends, and bytes that are not UTF-8, as '?'.
std::string web_xml_escape(std::string_view sz);
void web_put_xml_head(FCGX_Request* pReq);
void web_put_entry(FCGX_Request* pReq, const char* szKind, const char* szName, std::string_view szValue);
void web_put_entry(FCGX_Request* pReq, const char* szKind, const char* szName, long nValue);
// The hidden-kind hAdminUser line for level index 0 (the hidden page's first entry), and the
// basic-kind Wi-Fi mode line, which nothing calls.
void web_put_hidden_admin_user(FCGX_Request* pReq, const char* szUser);
void web_put_basic_wifi_mode(FCGX_Request* pReq);
void web_put_dev_name(FCGX_Request* pReq);
void web_put_admin_user(FCGX_Request* pReq, const char* szUser);
void web_send_reset_main(FCGX_Request* pReq);
void web_send_redirect(FCGX_Request* pReq);
// The pages and forms number the output modes from 0: a page value is the mode code less this.
inline constexpr int WEB_FIRST_MODE = settings_field(SETTINGS_FIELD_V_RESOLUTION).nMin;
// Output mode 3..7 as 1..5, every other mode as 0; a frame rate above 1 as 2.
int web_resolution_index(int nMode);
int web_frame_rate_index(int nRate);

// ---- GET pages ----
void web_page_wireless(FCGX_Request* pReq, const char* szUser);
void web_page_netcon(FCGX_Request* pReq, const char* szUser);
void web_page_media(FCGX_Request* pReq, const char* szUser);
void web_page_admset(FCGX_Request* pReq, const char* szUser);
void web_page_whoami(FCGX_Request* pReq, const char* szUser);
void web_page_hidden(FCGX_Request* pReq, const char* szUser);
void web_page_hidden2(FCGX_Request* pReq, const char* szUser);
void web_page_read_status(FCGX_Request* pReq);
void web_do_reboot(FCGX_Request* pReq, const char* szUser);
void web_do_res_default(FCGX_Request* pReq, const char* szUser);
void web_do_force_recover(FCGX_Request* pReq, const char* szUser);
void web_do_force_drop_video(FCGX_Request* pReq, const char* szUser);
void web_page_df(FCGX_Request* pReq, const char* szQuery, const char* szUser);
void web_page_discover(FCGX_Request* pReq, const char* szUser);
void web_api_get_vsize(FCGX_Request* pReq);
void web_api_get_vfrate(FCGX_Request* pReq);
void web_api_get_vbrate(FCGX_Request* pReq);
void web_api_get_vport(FCGX_Request* pReq);
// The diagnostics files a page may show: the two dumps of a hostapd failure and the camera's
// control list.
bool web_df_file_allowed(std::string_view szName);

// ---- forms ----
// One step of the %XX and + decoder: state 0 plain, 1 after %, 2 after the first hex digit;
// true when a byte was produced in nOut.
bool web_decode_escape(std::uint8_t& nOut, std::uint8_t nIn, int& nState, int& nAccu);
// Finds the field "name=" at the start of the body or right after an '&' and writes its decoded
// value (at most nLimit bytes, no terminator added) to pOut; writes nothing when it is missing.
void web_get_form_field(const char* szBody, const char* szName, char* pOut, int nLimit);
void web_save_wireless(FCGX_Request* pReq, const char* szBody, const char* szUser);
void web_save_netcon(FCGX_Request* pReq, const char* szBody, const char* szUser);
void web_save_media(FCGX_Request* pReq, const char* szBody, const char* szUser);
void web_save_admset(FCGX_Request* pReq, const char* szBody, const char* szUser);
void web_save_hidden(FCGX_Request* pReq, const char* szBody, const char* szUser);
void web_save_hidden2(FCGX_Request* pReq, const char* szBody, const char* szUser);
// One field of a hidden form stored through its setter, without a save or an answer. Nothing
// calls them; each takes its form's level test first (a user who may not use the form stores
// nothing). The numeric ones return the number read, -1 when refused.
int web_form_wifi_mode_2_4g(const char* szBody, const char* szUser);
int web_form_wifi_mode_5g(const char* szBody, const char* szUser);
void web_form_user_pas1(const char* szBody, const char* szUser);
void web_form_user_pas2(const char* szBody, const char* szUser);
void web_form_eth0_ip(const char* szBody, const char* szUser);
void web_form_eth0_gateway(const char* szBody, const char* szUser);
void web_form_eth0_mac(const char* szBody, const char* szUser);
int web_form_wifi_country(const char* szBody, const char* szUser);
// Saves what a request changed since the change was taken. When the flash did not take it, the
// change is undone, one console line names the request and the failure, and the answer is HTTP
// 500 with a one-line reason instead of the request's page. True when saved.
bool web_save_change(FCGX_Request* pReq, const SettingsChange& change, const char* szRequest);
// The API setters' code for a value stored but not saved (and so put back).
inline constexpr int WEB_API_NOT_SAVED = 253;
// The API setters: 0 when they stored a value, else their code; the read page, unless the value
// could not be saved.
int web_api_set_vsize(FCGX_Request* pReq, const char* szQuery, const char* szUser);
int web_api_set_vfrate(FCGX_Request* pReq, const char* szQuery, const char* szUser);
int web_api_set_vbrate(FCGX_Request* pReq, const char* szQuery, const char* szUser);
int web_api_set_vport(FCGX_Request* pReq, const char* szQuery, const char* szUser);

// ---- camera controls ----
inline constexpr std::uint32_t WEB_CID_USER = 0x00980001;
void web_ioctl_set(FCGX_Request* pReq, std::uint32_t nId, int nValue, const char* szText);
void web_ioctl_report(FCGX_Request* pReq, std::uint32_t nId);
void web_dcctrl_set(FCGX_Request* pReq, int nCommand, int nValue);
void web_dcctrl_report(FCGX_Request* pReq, int nCommand);
void web_page_v4lctl(FCGX_Request* pReq);

// ---- firmware upload ----
// A multipart POST: the file part stored as /tmp/upload.img, checked and written to the firmware
// partition; an account below the administrator level is refused. Answers the request.
void web_upload(FCGX_Request* pReq, const char* szUser);

// ---- the module thread and what it serves ----
void* web_thread(void* pArg);
// Serves at most one waiting request.
void web_process_request();
// 1 when the account named szUser (as the HTTP server verified it) has at least the level the
// page level table asks at nIndex; 0 otherwise and for an index above 11.
int web_check_level(int nIndex, const char* szUser);
// The reboot countdown: the reboot request goes out at the (n + 1)-th watchdog second from now
// and is repeated every second after it.
void web_set_reboot_countdown(int n);
void web_send_reboot();
// Writes lighttpd's configuration file and the digest password file (taking the account table
// copy that the level test reads).
void web_write_lighttpd_conf();
void web_write_htdigest();
