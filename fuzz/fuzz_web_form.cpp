// A form body or query text as the web server forwards it: every field the Save forms read,
// decoded into buffers of exactly their limit, the query's numbers, the camera group's numbers,
// and the XML escaping of the text. Nothing is written beyond a field's limit, and the escaped
// text holds no character that could end an attribute or start an element.
#include "web_internal.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::array<const char*, 12> kNames = {"szDevName", "nEnc", "nEnc_CM", "szPriComKey", "szPriComKey_CM", "nVPort",
                                                "szAdmPas", "szIpAdd", "a", "=", "&", "%"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    const std::string body(reinterpret_cast<const char*>(pData), nSize);
    for (const char* szName : kNames) {
        for (const int nLimit : {1, 2, 5, 16, 128}) {
            // Exactly the limit on the heap: the sanitizer sees a byte written beyond it.
            std::vector<char> out(static_cast<std::size_t>(nLimit));
            web_get_form_field(body.c_str(), szName, out.data(), nLimit);
        }
    }
    const WebQuery q = web_parse_query(body.c_str());
    if (q.nItems < 0 || q.nItems > 2) std::abort();
    const char* p = body.c_str();
    int n = 0;
    while (web_scan_int(p, n) || web_scan_literal(p, ",value=")) {
    }
    const std::string esc = web_xml_escape(body);
    for (std::size_t i = 0; i < esc.size(); ++i) {
        const char c = esc[i];
        if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
        if (c == '&' && esc.compare(i, 4, "&lt;") != 0 && esc.compare(i, 4, "&gt;") != 0 && esc.compare(i, 5, "&amp;") != 0 &&
            esc.compare(i, 6, "&quot;") != 0 && esc.compare(i, 6, "&apos;") != 0)
            std::abort();
    }
    return 0;
}
