// A datagram as the discovery socket receives it (at most 1399 bytes, NULs and all): classified,
// its tags read, a set request's container opened, the settings of a decrypted text tested.
// Nothing reads beyond the datagram, every value read stays terminated inside its field, an
// accepted set request leaves a terminated text inside the payload area, and a datagram that
// carries an answer's header is never taken as a request.
#include "discover_internal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

template <std::size_t N>
void require_terminated(const std::array<char, N>& field) {
    if (std::memchr(field.data(), '\0', field.size()) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    const std::size_t n = std::min(nSize, DISCOVER_BUF_SIZE - 1);
    // Exactly the datagram's size on the heap, so the sanitizer sees any read beyond it.
    const std::vector<char> in(pData, pData + n);
    const DiscoverIdentity id{[] { return std::string("02:00:00:00:00:01"); }, "02:00:00:00:00:01",
                              "02:00:00:00:00:01@127.0.0.1@255.0.0.0@127.0.0.1"};
    DiscoverRequest req;
    std::vector<char> payload(DISCOVER_BUF_SIZE);
    const int nKind = discover_parse_request(in, id, req, payload);
    if (nKind < DISCOVER_REQ_NONE || nKind > DISCOVER_REQ_SET) std::abort();
    const std::string_view text(in.data(), in.size());
    // An answer's action ends where its name does: "action=pong_responses" names another action.
    for (const std::string_view szAnswer : {"action=pong_response", "action=auth_response"}) {
        for (auto at = text.find(szAnswer); at != std::string_view::npos; at = text.find(szAnswer, at + 1)) {
            const std::size_t nEnd = at + szAnswer.size();
            const bool bWhole = nEnd == text.size() || !(std::isalnum(static_cast<unsigned char>(text[nEnd])) || text[nEnd] == '_');
            if (bWhole && nKind != DISCOVER_REQ_NONE) std::abort();
        }
    }
    require_terminated(req.szFromMac);
    require_terminated(req.szToMac);
    require_terminated(req.szUser);
    if (nKind == DISCOVER_REQ_SET) {
        if (req.nPayloadLen < 0 || static_cast<std::size_t>(req.nPayloadLen) >= payload.size() ||
            payload[static_cast<std::size_t>(req.nPayloadLen)] != '\0')
            std::abort();
        discover_parse_settings(payload.data());
    }
    for (const std::size_t nCap : {std::size_t{1}, std::size_t{2}, std::size_t{30}}) {
        std::vector<char> out(nCap, 'x');
        for (const char* szName : {"from Mac", "user", "encrypt length=", ""}) {
            if (discover_get_tag(text, szName, out.data(), out.size()) == 1 && std::memchr(out.data(), '\0', out.size()) == nullptr)
                std::abort();
        }
    }
    discover_parse_settings(text);
    return 0;
}
