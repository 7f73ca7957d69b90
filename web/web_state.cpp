// The web back-end's state block and what its handlers share: the account-level test, the
// heartbeat and the reboot countdown, reading a request to its end, and the number scanner.
#include "web_internal.h"

#include "msgq.h"
#include "sys.h"
#include "sys_boot.h"
#include "wdt_msg.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// The minimum account level for each page index: an entry of 2 needs level 2 or more, and an entry
// of 1 needs level 1 or more.
constexpr std::array<int, WEB_LEVEL_COUNT> kPageLevel = {1, 1, 1, 1, 1, 2, 1, 2, 2, 1, 2, 2};

MsgQ* wdt_queue() {
    const WebState& st = web_state();
    // Uses the context's watchdog queue when one is set, and otherwise looks up the MSGQ_WDT
    // queue.
    return st.pCtx != nullptr && st.pCtx->hWdt != nullptr ? st.pCtx->hWdt : msgq_lookup(MSGQ_WDT);
}

}  // namespace

WebState& web_state() {
    // One state block for the whole process, built on first use.
    static WebState s;
    return s;
}

void web_set_error(int nError) { web_state().nError = nError; }

int web_check_level(int nIndex, const char* szUser) {
    // An out-of-range index, a null user or an empty user always fails.
    if (nIndex < 0 || nIndex >= WEB_LEVEL_COUNT || szUser == nullptr || szUser[0] == '\0') return 0;
    int nLevel = 0;
    // The first active account with exactly that name decides. With no match the level stays 0,
    // which is below every entry in kPageLevel.
    for (const auto& u : web_state().aUsers) {
        // The name is the one the HTTP server verified: it must be the account's whole name.
        const std::string_view szId(u.szUserId.data(), strnlen(u.szUserId.data(), u.szUserId.size()));
        if (u.bActive != 0 && szId == szUser) {
            nLevel = u.nLevel;
            break;
        }
    }
    return nLevel >= kPageLevel[static_cast<std::size_t>(nIndex)] ? 1 : 0;
}

// The extra 1 means n decrements happen before the reboot: 4 is stored as 5, becomes 1 after four
// successful heartbeats, and the fifth sends the reboot.
void web_set_reboot_countdown(int n) { web_state().nRebootCountdown = n + 1; }

void web_send_reboot() { wdtSendRebootCommand(wdt_queue(), WDT_ID_WEB, web_state().nLoopCount); }

void web_heartbeat_step() {
    auto& st = web_state();
    // Until the system reports started, neither the heartbeat nor the countdown moves.
    if (sys_is_started() != 1) return;
    if (!wdt_heartbeat(wdt_queue(), WDT_ID_WEB, st.nLastTick, st.nLoopCount)) return;
    const int n = st.nRebootCountdown;
    if (n > 1) {
        st.nRebootCountdown = n - 1;
    } else if (n == 1) {
        sys_print("Web Reboot\r\n");
        wdtSendRebootCommand(wdt_queue(), WDT_ID_WEB, st.nLoopCount);
    }
}

void web_drain_input(FCGX_Request* pReq) {
    std::array<char, 4096> buf{};
    // Reads and discards until FCGX_GetStr returns 0.
    while (FCGX_GetStr(buf.data(), static_cast<int>(buf.size()), pReq->in) > 0) {
    }
}

bool web_scan_int(const char*& p, int& nOut) {
    const char* s = p;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool bNeg = false;
    if (*s == '+' || *s == '-') bNeg = *s++ == '-';
    // A sign with no digit after it, or any non-digit, fails and leaves p unchanged.
    if (*s < '0' || *s > '9') return false;
    long long v = 0;
    // v stops growing at 2^32, so long digit strings cannot overflow. The clamp then gives
    // INT32_MAX for "99999999999" and INT32_MIN for "-5000000000".
    for (; *s >= '0' && *s <= '9'; ++s) v = std::min<long long>(v * 10 + (*s - '0'), 1LL << 32);
    v = bNeg ? -v : v;
    nOut = static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    p = s;
    return true;
}

bool web_scan_literal(const char*& p, const char* szLit) {
    const std::size_t n = std::strlen(szLit);
    // On a mismatch p is left where it was, so the caller can try another literal at the same
    // place.
    if (std::strncmp(p, szLit, n) != 0) return false;
    p += n;
    return true;
}
