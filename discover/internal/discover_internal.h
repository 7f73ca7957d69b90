// The discovery module's own parts: its state block, the steps of its thread, the request
// parser and the single-field getters of the pong.
#pragma once

#include "discover.h"
#include "osa.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>

struct MsgQ;

inline constexpr std::size_t DISCOVER_BUF_SIZE = 1400;
// Datagrams served per wake: more than a pass of the loop brings at a flood of 2,000 a second,
// and few enough that a flood cannot hold the heartbeat back.
inline constexpr int DISCOVER_MAX_PER_WAKE = 256;
// The socket's receive buffer asked for. A flood of 2,000 datagrams a second, one in ten of tens of
// kilobytes, fills the kernel's default (about 208 KB) within the loop's 50 ms sleep, and a
// companion application's ping behind it is lost; with the kernel's doubling this holds a quarter
// second of such a flood.
inline constexpr int DISCOVER_RCVBUF_SIZE = 1 << 20;
// The line the create-failure message names.
inline constexpr int DISCOVER_CREATE_LINE = 1718;

// The record in MOD_SLOT_DISCOVER.
struct DiscoverModuleCtx {
    MsgQ* hWdt;
};

struct DiscoverState {
    OSA_ThrHndl hThread{};
    DiscoverModuleCtx* pCtx = nullptr;
    std::int64_t nLastTick = 0;
    int nLoops = 0;
    std::atomic<int> nStatus{0};
    int nSocket = -1;  // -1: none
    int nBeaconCount = 0;
    // The interface is named ("wlan0") once the socket is ready.
    std::atomic<bool> bIfName{false};
    std::string szOwnMac;
    std::string szPassPhrase;
    std::array<char, DISCOVER_BUF_SIZE> szRecv{};
    std::array<char, DISCOVER_BUF_SIZE> szPayload{};
    int nPayloadLen = 0;
    // The frame-rate text of the last pong, as its number (0: none yet, -1: "Unknown").
    std::atomic<int> nLastFrameRate{0};
    // The last attempt to open the socket, and whether the console was told that it failed.
    std::chrono::steady_clock::time_point tLastOpen{};
    bool bOpenFailReported = false;
};

DiscoverState& discover_state();
void discover_set_status(int nStatus);

// ---- the thread and its steps ----
void* discover_thread(void* pArg);
void discover_open_socket();
void discover_reopen_socket();
void discover_close_socket();  // tests: a fresh start
// In the loop: a socket that could not be opened is tried again once a second.
void discover_retry_socket();
// Waits up to 50 ms for the socket, then serves every datagram waiting, at most
// DISCOVER_MAX_PER_WAKE of them.
void discover_wait_socket();
// Serves one datagram: 1 when one was taken from the socket, 0 when none was waiting.
int discover_handle_request();
void discover_send_pong(int nSocket, std::string_view szToMac, in_addr to);
void discover_send_beacon();
// The beacon text: "KT-R38 00.07.0033 WL18xx/R8.4".
std::string discover_beacon_text();
// A request from this address may be answered: not 0.0.0.0, a broadcast or a multicast address.
bool discover_source_ok(in_addr from);

// ---- requests ----
enum DiscoverRequestKind : int {
    DISCOVER_REQ_NONE = 0,
    DISCOVER_REQ_PING = 1,
    DISCOVER_REQ_AUTH = 2,
    DISCOVER_REQ_GET_SETTING = 3,
    DISCOVER_REQ_SET = 4,
};

struct DiscoverRequest {
    std::array<char, 30> szFromMac{};
    std::array<char, 30> szToMac{};
    std::array<char, 32> szUser{};
    int nPayloadLen = -1;  // decrypted bytes of an accepted set request
};

// What the device holds a request against: its MAC text now (asked only of a request that names a
// device, so a malformed datagram costs no interface query), the MAC text and the pass phrase
// taken when the socket opened.
struct DiscoverIdentity {
    std::string (*pMacNow)();
    std::string_view szOwnMac;
    std::string_view szPassPhrase;
};

// Classifies one received datagram (its bytes, NULs included). An accepted set request leaves its
// decrypted text in payload, terminated. A datagram that carries an answer's header (any
// "action=..._response") is no request, whatever else it holds. Never answers, never logs.
int discover_parse_request(std::span<const char> datagram, const DiscoverIdentity& id, DiscoverRequest& req,
                           std::span<char> payload);
// The encrypted part of a set request: the user value must be szOwnMac, "<encrypt length=N>" must
// be followed by at least N bytes, and the container must open with the pass phrase. 1 with the
// plaintext in area (terminated, nLen bytes before the terminator), else 0.
int discover_decrypt_payload(std::span<const char> datagram, std::string_view szOwnMac, std::string_view szPassPhrase,
                             std::span<char> area, int& nLen);

// The answer to an authentication request; nothing calls it.
void discover_send_auth_response(int nSocket, std::span<const char> request, std::string_view szToMac, in_addr to);
// The settings of a set request's decrypted text, tested and never stored; nothing calls it.
int discover_parse_settings(std::string_view szText);

// ---- the pong's fields ----
std::string discover_pong_text(std::string_view szToMac, bool bShowPassword);
std::string discover_get_mac();
std::string discover_get_netmask();
std::string discover_get_broadcast();
std::string discover_get_gateway_text();
std::string discover_get_rtsp_port_text();
std::string discover_get_client_count_text();
std::string discover_get_bitrate_text();
std::string discover_get_video_width();
std::string discover_get_video_height();
std::string discover_get_video_frame_rate();
std::string discover_get_account_name();
std::string discover_get_account_password();

// The value of <name> in a request text: after the tag and its leading blanks, up to the next
// '<' or the end, trailing blanks removed, at most nCap - 1 characters. 1 when the tag was found.
int discover_get_tag(std::string_view szText, std::string_view szName, char* szOut, std::size_t nCap);

// wlan0's address as dotted text ("0.0.0.0" when unknown) and the default gateway (network byte
// order, 0 when none).
std::string discover_get_ip();
std::uint32_t discover_get_gateway();
