// The discovery thread: its socket on the board's own address, the requests it receives, the pong
// it answers a ping with and the beacon it broadcasts as access point.
#include "board.h"
#include "discover_internal.h"
#include "msgq.h"
#include "net.h"
#include "passcrypt.h"
#include "process.h"
#include "settings.h"
#include "sys.h"
#include "wdt_msg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

// The module context has to fit in the slot that sys_get_module_ctx hands out.
static_assert(sizeof(DiscoverModuleCtx) <= MOD_CTX_SIZE);

namespace {

// Request headers are matched as substrings anywhere in the datagram.
constexpr std::string_view kPingRequest = "<discover version=doccam1.3 action=ping_request>";
constexpr std::string_view kAuthRequest = "<discover version=doccam1.3 action=auth_request>";
constexpr std::string_view kGetSettingRequest = "<discover version=doccam1.3 action=get_setting_request>";
constexpr std::string_view kSetRequest = "<discover version=doccam1.3 action=set_request>";
constexpr std::string_view kEncryptTag = "<encrypt length=";
constexpr int kSelectTimeoutUs = 50000;
constexpr int kLoopSleepUs = 50000;
// A beacon goes out on one heartbeat in ten, and only in wireless mode 0.
constexpr int kBeaconEvery = 10;
constexpr auto kRetryEvery = std::chrono::seconds(1);

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

constexpr bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when the datagram is itself an answer: an action whose name ends in "_response" anywhere in
// it (pong_response, auth_response). Such a datagram is never answered, whatever else it holds: a
// pong carries the device name, which may hold a ping's header, and two devices that answered
// each other's answers would never stop.
bool carries_answer(std::string_view text) {
    constexpr std::string_view kAction = "action=";
    constexpr std::string_view kAnswer = "_response";
    // Every "action=" is examined, and each name runs up to the first character that is not a name
    // character. For example, "action=auth_response 200 OK" yields auth_response and counts as an
    // answer, while "action=ping_request>" does not.
    for (auto at = text.find(kAction); at != std::string_view::npos; at = text.find(kAction, at + 1)) {
        const std::size_t nStart = at + kAction.size();
        std::size_t nEnd = nStart;
        while (nEnd < text.size() && is_name_char(text[nEnd])) ++nEnd;
        if (text.substr(nStart, nEnd - nStart).ends_with(kAnswer)) return true;
    }
    return false;
}

template <std::size_t N>
bool read_tag(std::string_view text, std::string_view name, std::array<char, N>& out) {
    // True only when the tag is found; the value is cut to N−1 characters.
    return discover_get_tag(text, name, out.data(), N) == 1;
}

// Compares without stopping at the first difference: the time taken tells nothing of the text.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // The differences are gathered in one byte over the whole length; any nonzero bit means a
    // mismatch.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

sockaddr_in discover_address(in_addr a) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVER_PORT);
    to.sin_addr = a;
    return to;
}

// Sends a text with its terminating NUL, as the companion applications read it. True when it all went.
bool send_text_with_nul(int nSocket, const char* pText, std::size_t nLen, in_addr to) {
    const sockaddr_in addr = discover_address(to);
    // pText[nLen] must be readable, because the terminator is sent too.
    return plat_sendto(nSocket, pText, nLen + 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
           static_cast<ssize_t>(nLen + 1);
}

void send_beacon_to(int nSocket, const std::string& szText, const char* szAddr) {
    in_addr a{};
    // An address that does not parse sends nothing; the beacon goes without a terminator and its
    // send result is ignored.
    if (inet_pton(AF_INET, szAddr, &a) != 1) return;
    const sockaddr_in to = discover_address(a);
    plat_sendto(nSocket, szText.data(), szText.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void console_line(const std::string& szLine) {
    std::fputs(szLine.c_str(), stdout);
    std::fflush(stdout);
}

// A socket that could not be opened: the status word, and one console line per outage.
void open_failed(int nStatus, int nErrno) {
    auto& st = discover_state();
    discover_set_status(nStatus);
    st.bIfName = false;
    if (st.bOpenFailReported) return;
    // The flag is cleared again by a successful open, so the next outage is reported afresh.
    st.bOpenFailReported = true;
    console_line("Discovery socket not open on port " + std::to_string(DISCOVER_PORT) + " (" + std::strerror(nErrno) +
                 "), trying again every second\r\n");
}

MsgQ* wdt_queue() {
    const DiscoverState& st = discover_state();
    // Prefers the queue stored in the module context and falls back to a lookup on every call when
    // there is none.
    return st.pCtx != nullptr && st.pCtx->hWdt != nullptr ? st.pCtx->hWdt : msgq_lookup(MSGQ_WDT);
}

}  // namespace

int discover_get_tag(std::string_view szText, std::string_view szName, char* szOut, std::size_t nCap) {
    if (szOut == nullptr || nCap == 0) return 0;
    // The tag is built literally, so names that contain spaces, such as "from Mac", work; only the
    // first occurrence counts.
    const std::string tag = '<' + std::string(szName) + '>';
    const auto nPos = szText.find(tag);
    if (nPos == std::string_view::npos) return 0;
    std::size_t i = nPos + tag.size();
    while (i < szText.size() && szText[i] == ' ') ++i;
    std::size_t n = 0;
    while (i < szText.size() && szText[i] != '<' && szText[i] != '\0' && n < nCap - 1) szOut[n++] = szText[i++];
    while (n > 0 && szOut[n - 1] == ' ') --n;
    szOut[n] = '\0';
    return 1;
}

int discover_decrypt_payload(std::span<const char> datagram, std::string_view szOwnMac, std::string_view szPassPhrase,
                             std::span<char> area, int& nLen) {
    const std::string_view text(datagram.data(), datagram.size());
    std::array<char, 32> szUser{};
    // The user tag must equal this device's MAC before anything is decrypted; an empty area is
    // refused.
    if (area.empty() || !read_tag(text, "user", szUser) || std::string_view(szUser.data()) != szOwnMac) return 0;
    const auto nTag = text.find(kEncryptTag);
    if (nTag == std::string_view::npos) return 0;
    const char* pEnd = text.data() + text.size();
    int nCipher = -1;
    const auto [pNext, ec] = std::from_chars(text.data() + nTag + kEncryptTag.size(), pEnd, nCipher);
    // The length is decimal and must be followed directly by '>'; from_chars accepts a sign, so a
    // negative length is refused here.
    if (ec != std::errc{} || pNext == pEnd || *pNext != '>' || nCipher < 0) return 0;
    const auto nStart = static_cast<std::size_t>(pNext + 1 - text.data());
    // Checked against the bytes that remain rather than by adding to nStart, so a huge length
    // cannot wrap. For example, "<encrypt length=16>" needs 16 bytes after the '>'.
    if (static_cast<std::size_t>(nCipher) > text.size() - nStart) return 0;
    const std::span<const std::uint8_t> cipher(reinterpret_cast<const std::uint8_t*>(text.data()) + nStart,
                                               static_cast<std::size_t>(nCipher));
    // One byte stays free for the terminator.
    const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(area.data()), area.size() - 1);
    int nOut = 0;
    if (passcrypt_decrypt_buffer(cipher, out, nOut, szPassPhrase) != PASSCRYPT_OK) {
        // On failure the whole area is zeroed and nLen is left untouched.
        std::fill(area.begin(), area.end(), '\0');
        return 0;
    }
    area[static_cast<std::size_t>(nOut)] = '\0';
    nLen = nOut;
    return 1;
}

int discover_parse_request(std::span<const char> datagram, const DiscoverIdentity& id, DiscoverRequest& req,
                           std::span<char> payload) {
    const std::string_view text(datagram.data(), datagram.size());
    // Reset first, so no field survives from an earlier datagram.
    req = DiscoverRequest{};
    if (carries_answer(text)) return DISCOVER_REQ_NONE;
    const bool bFrom = read_tag(text, "from Mac", req.szFromMac);
    const bool bTo = read_tag(text, "to Mac", req.szToMac);
    const bool bUser = read_tag(text, "user", req.szUser);
    // A ping needs only a from Mac; it is answered whatever the to Mac says.
    if (contains(text, kPingRequest) && bFrom) return DISCOVER_REQ_PING;
    const bool bAuth = contains(text, kAuthRequest);
    const bool bGetSetting = contains(text, kGetSettingRequest);
    const bool bSet = contains(text, kSetRequest);
    // Every other request comes from someone and goes to this device.
    if (!(bAuth || bGetSetting || bSet) || !bFrom || !bTo || std::string_view(req.szToMac.data()) != id.pMacNow())
        return DISCOVER_REQ_NONE;
    // Priority order is auth, then get-setting (which needs a user tag), then set (which needs a
    // successful decrypt); a get-setting without a user that also carries the set header is
    // treated as a set.
    if (bAuth) return DISCOVER_REQ_AUTH;
    if (bGetSetting && bUser) return DISCOVER_REQ_GET_SETTING;
    if (bSet) {
        int nLen = 0;
        if (discover_decrypt_payload(datagram, id.szOwnMac, id.szPassPhrase, payload, nLen) == 1) {
            req.nPayloadLen = nLen;
            return DISCOVER_REQ_SET;
        }
    }
    return DISCOVER_REQ_NONE;
}

bool discover_source_ok(in_addr from) {
    const std::uint32_t h = ntohl(from.s_addr);
    if (h == INADDR_ANY || h == INADDR_BROADCAST || IN_MULTICAST(h)) return false;
    in_addr bcast{};
    return !(inet_pton(AF_INET, discover_get_broadcast().c_str(), &bcast) == 1 && bcast.s_addr == from.s_addr);
}

void discover_close_socket() {
    auto& st = discover_state();
    if (st.nSocket >= 0) ::close(st.nSocket);
    st.nSocket = -1;
}

void discover_open_socket() {
    auto& st = discover_state();
    // Any earlier socket is closed first, so a reopen never leaks one.
    discover_close_socket();
    // The time is recorded before the attempt, so retries stay a second apart even after a
    // failure.
    st.tLastOpen = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        open_failed(DISCOVER_ERR_SOCKET, errno);
        return;
    }
    // The board's own address, never the wildcard.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DISCOVER_PORT);
    // When the configuration has no address, the socket binds to the loopback address.
    const std::string szAddr = plat_config_get("net.address", "127.0.0.1");
    int nError = 0;
    int nErrno = 0;
    int nOn = 1;
    // Parse, bind and non-blocking mode are tried in order; the first failure closes the
    // descriptor and sets its status.
    if (inet_pton(AF_INET, szAddr.c_str(), &addr.sin_addr) != 1) {
        nError = DISCOVER_ERR_BIND;
        nErrno = EADDRNOTAVAIL;
    } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        nError = DISCOVER_ERR_BIND;
        nErrno = errno;
    } else if (::ioctl(fd, FIONBIO, &nOn) != 0) {
        nError = DISCOVER_ERR_NONBLOCK;
        nErrno = errno;
    }
    if (nError != 0) {
        ::close(fd);
        open_failed(nError, nErrno);
        return;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof nOn);
    // Like broadcast, a smaller buffer than asked for is no reason to run without a socket.
    plat_net_set_rcvbuf(fd, DISCOVER_RCVBUF_SIZE);
    st.nSocket = fd;
    st.bIfName = true;
    st.szOwnMac = discover_get_mac();
    // Built from the interface's own values; it stays as built until the process ends.
    st.szPassPhrase = discover_get_mac() + '@' + discover_get_ip() + '@' + discover_get_netmask() + '@' +
                      discover_get_gateway_text();
    if (st.bOpenFailReported) {
        st.bOpenFailReported = false;
        // Printed only after a reported failure, so a first clean start is silent.
        console_line("Discovery socket open on port " + std::to_string(DISCOVER_PORT) + "\r\n");
    }
}

// Identical to a fresh open, including closing the current socket.
void discover_reopen_socket() { discover_open_socket(); }

void discover_retry_socket() {
    const auto& st = discover_state();
    // Retries only when there is no socket and at least a second has passed since the last
    // attempt.
    if (st.nSocket >= 0 || std::chrono::steady_clock::now() - st.tLastOpen < kRetryEvery) return;
    discover_open_socket();
}

void discover_wait_socket() {
    const auto& st = discover_state();
    if (st.nSocket < 0) return;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(st.nSocket, &rd);
    timeval tv{0, kSelectTimeoutUs};
    // Waits at most 50 ms.
    const int r = ::select(st.nSocket + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
        discover_set_status(DISCOVER_ERR_SELECT);
    } else if (r > 0 && FD_ISSET(st.nSocket, &rd)) {
        // Everything that waits, so that a flood cannot crowd a companion application's ping out
        // of the socket's queue.
        int nServed = 0;
        while (nServed < DISCOVER_MAX_PER_WAKE && discover_handle_request() == 1) ++nServed;
    }
}

int discover_handle_request() {
    auto& st = discover_state();
    // Cleared on every call, so no tail of a longer earlier datagram remains after a shorter one.
    st.szRecv.fill('\0');
    sockaddr_in from{};
    socklen_t nFromLen = sizeof from;
    // One byte short of the buffer, so that the text stays terminated. A longer datagram leaves the
    // queue whole all the same; its first bytes are read.
    const ssize_t n = ::recvfrom(st.nSocket, st.szRecv.data(), st.szRecv.size() - 1, 0,
                                 reinterpret_cast<sockaddr*>(&from), &nFromLen);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n <= 0) {
        discover_set_status(DISCOVER_ERR_RECV);
        // An empty datagram counts as consumed, so draining continues; any other error stops it.
        return n == 0 ? 1 : 0;
    }
    DiscoverRequest req;
    // The current MAC is read through discover_get_mac on each request, while the decrypt test
    // uses the MAC stored when the socket opened.
    int nKind = discover_parse_request(std::span<const char>(st.szRecv.data(), static_cast<std::size_t>(n)),
                                       DiscoverIdentity{discover_get_mac, st.szOwnMac, st.szPassPhrase}, req, st.szPayload);
    // The sender is examined only once the datagram is a request: a malformed one costs its parse.
    if (nKind != DISCOVER_REQ_NONE && (from.sin_family != AF_INET || !discover_source_ok(from.sin_addr))) {
        // Refused like a set request that fails its test: its text does not stay.
        if (nKind == DISCOVER_REQ_SET) st.szPayload.fill('\0');
        // The refused request then falls to the default case and sets the unknown-request status.
        nKind = DISCOVER_REQ_NONE;
    }
    switch (nKind) {
    case DISCOVER_REQ_PING: discover_send_pong(st.nSocket, req.szFromMac.data(), from.sin_addr); break;
    case DISCOVER_REQ_SET: st.nPayloadLen = req.nPayloadLen; break;  // validated only: nothing is applied
    case DISCOVER_REQ_AUTH:
    // Auth and get-setting requests are recognised, but no answer is sent here.
    case DISCOVER_REQ_GET_SETTING: break;
    default: discover_set_status(DISCOVER_ERR_UNKNOWN_REQUEST); break;
    }
    return 1;
}

void discover_send_pong(int nSocket, std::string_view szToMac, in_addr to) {
    std::array<char, DISCOVER_BUF_SIZE> buf{};
    const int n = discover_build_pong(buf, szToMac, false);
    // A negative length from the builder, or a short send, sets the send status.
    if (n < 0 || !send_text_with_nul(nSocket, buf.data(), static_cast<std::size_t>(n), to))
        discover_set_status(DISCOVER_ERR_SEND);
}

std::string discover_beacon_text() {
    std::array<char, 64> sz{};
    // Carries the same version digits as sys_format_version and the same name text as
    // SYS_HOST_NAME.
    std::snprintf(sz.data(), sz.size(), "KT-R38 %02d.%02d.%04d WL18xx/R8.4", 0, 7, 33);
    return sz.data();
}

void discover_send_beacon() {
    auto& st = discover_state();
    // Sends when the counter is a multiple of ten and then resets it, so starting from 0 the 1st,
    // 11th and 21st calls send. The counter keeps running in other modes.
    if (settings_get_boot_wireless_mode() == 0 && st.nBeaconCount % kBeaconEvery == 0) {
        const std::string szText = discover_beacon_text();
        st.nBeaconCount = 0;
        if (st.nSocket >= 0) {
            // Sent twice: once to the subnet broadcast and once to the limited broadcast.
            send_beacon_to(st.nSocket, szText, discover_get_broadcast().c_str());
            send_beacon_to(st.nSocket, szText, "255.255.255.255");
        }
    }
    ++st.nBeaconCount;
}

void discover_send_auth_response(int nSocket, std::span<const char> request, std::string_view szToMac, in_addr to) {
    const auto& st = discover_state();
    std::array<char, DISCOVER_BUF_SIZE> area{};
    int nLen = 0;
    // 200 OK only when the payload decrypts and the clear text holds "<text>Auth</text>"; every
    // other case answers 401. The send result is ignored.
    const bool bAuth = discover_decrypt_payload(request, st.szOwnMac, st.szPassPhrase, area, nLen) == 1 &&
                       std::strstr(area.data(), "<text>Auth</text>") != nullptr;
    std::string text = bAuth ? "<discover version=doccam1.3 action=auth_response 200 OK>\r\n"
                             : "<discover version=doccam1.3 action=auth_response 401 Unauthorized>\r\n";
    text += "<from Mac>" + discover_get_mac() + "</from Mac>\r\n";
    text += "<to Mac>" + std::string(szToMac) + "</to Mac>\r\n";
    text += "</discover>\r\n\r\n";
    send_text_with_nul(nSocket, text.c_str(), text.size(), to);
}

int discover_parse_settings(std::string_view szText) {
    const auto& st = discover_state();
    std::array<char, 32> szUser{};
    std::array<char, 128> szPassword{};
    // The user must be the current MAC, and the password must equal the stored pass phrase.
    if (!read_tag(szText, "user", szUser) || std::string_view(szUser.data()) != discover_get_mac()) return 0;
    if (!read_tag(szText, "Ppassword", szPassword) || !same_secret(szPassword.data(), st.szPassPhrase)) return 0;
    std::array<char, 128> szMac{}, szIp{}, szMask{}, szGateway{};
    read_tag(szText, "MAC address", szMac);
    read_tag(szText, "ip address", szIp);
    read_tag(szText, "netmask", szMask);
    read_tag(szText, "gateway", szGateway);
    std::array<unsigned, 6> o{};
    char cExtra = 0;
    // Exactly 17 characters are required, and the %c catches any trailing character, which makes 7
    // fields and a refusal.
    if (std::strlen(szMac.data()) != 17 ||
        std::sscanf(szMac.data(), "%02x:%02x:%02x:%02x:%02x:%02x%c", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &cExtra) != 6)
        return 0;
    // Refuses a first octet with its low bit set and the all-FF address.
    if (std::any_of(o.begin(), o.end(), [](unsigned v) { return v > 255; }) || (o[0] & 1U) != 0 ||
        std::all_of(o.begin(), o.end(), [](unsigned v) { return v == 255; }))
        return 0;
    const std::size_t nIpLen = std::strlen(szIp.data());
    // An ip text longer than 15 characters, or exactly 4, is refused before parsing.
    if (nIpLen > 15 || nIpLen == 4) return 0;
    in_addr a{};
    // The ip, netmask and gateway must each parse as dotted IPv4; a only receives the parse
    // results. A result of 1 only validates the text; nothing is applied.
    return inet_pton(AF_INET, szIp.data(), &a) == 1 && inet_pton(AF_INET, szMask.data(), &a) == 1 &&
                   inet_pton(AF_INET, szGateway.data(), &a) == 1
               ? 1
               : 0;
}

void* discover_thread(void* /*pArg*/) {
    auto& st = discover_state();
    // The socket opens only once the system is live.
    sys_wait_running();
    discover_open_socket();
    for (;;) {
        discover_retry_socket();
        discover_wait_socket();
        ++st.nLoops;
        sys_sleep_us(kLoopSleepUs);
        // A pass takes about 50–100 ms: up to 50 ms in select plus the 50 ms sleep. The beacon is
        // tried only when the heartbeat reports true.
        if (wdt_heartbeat(wdt_queue(), WDT_ID_DISCOVER, st.nLastTick, st.nLoops)) discover_send_beacon();
    }
    return nullptr;
}

int discover_create() {
    auto& st = discover_state();
    st.hThread = OSA_ThrHndl{};
    st.nStatus = 0;
    st.nLastTick = 0;
    st.nLoops = 0;
    st.pCtx = static_cast<DiscoverModuleCtx*>(sys_get_module_ctx(MOD_SLOT_DISCOVER));
    if (st.pCtx != nullptr) {
        *st.pCtx = DiscoverModuleCtx{};
        st.pCtx->hWdt = msgq_lookup(MSGQ_WDT);
    }
    const int r = sys_thread_create(&st.hThread, discover_thread, 1, st.pCtx, "discover", "discover_create",
                                    DISCOVER_CREATE_LINE, "discover_thread");
    // Returns 0 when thread creation gives OSA_SOK, and the creation code otherwise.
    return r != OSA_SOK ? r : 0;
}
