// A form body or query text as the web server forwards it: every field the Save forms read,
// decoded into buffers of exactly their limit, the rules the Saves judge the values by, the
// query's numbers, the camera group's numbers, and the XML escaping of the text. Nothing is
// written beyond a field's limit, and the escaped text holds no character that could end an
// attribute or start an element.
#include "settings_rules.h"
#include "web_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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
    // The rules every Save applies to what it decoded: any bytes get an answer, and the network's
    // rule only ever names one of its four fields.
    std::array<std::array<char, 17>, 4> net{};
    const char* const szNet[] = {"szIpAdd", "szNetMas", "szDhcpAdd01", "szDhcpAdd02"};
    for (std::size_t i = 0; i < net.size(); ++i) web_get_form_field(body.c_str(), szNet[i], net[i].data(), 16);
    for (const auto& f : net) {
        const std::string_view v(f.data());
        settings_ssid_refusal(v);
        settings_passphrase_refusal(v);
        settings_psk_refusal(v);
        settings_wep_key_refusal(v);
        settings_password_refusal(v);
    }
    SettingsNetwork wlan0;
    wlan0.szIpAdd = net[0];
    wlan0.szNetMas = net[1];
    wlan0.szDhcpAdd01 = net[2];
    wlan0.szDhcpAdd02 = net[3];
    wlan0.nDhcpEnable = nSize % 2 == 0 ? 1 : 0;
    const SettingsNetworkRefusal r = settings_network_refusal(wlan0);
    if (r && (r.szField == nullptr || std::string_view(r.szField).empty())) std::abort();
    // The Save gives the clients the netmask as their subnet, which the subnet's rule takes.
    std::copy(net[1].begin(), net[1].end(), wlan0.szDhcpSubnet.begin());
    if (!r && settings_dhcp_subnet_refusal(wlan0) != nullptr) std::abort();
    // A network the rule passes serves host addresses only: no pool end is the subnet's network
    // or broadcast address.
    if (!r && wlan0.nDhcpEnable == 1) {
        const auto number = [](const std::array<char, 17>& a) {
            std::array<int, 4> n{};
            if (!settings_parse_ipv4(a.data(), 16, n)) std::abort();
            return static_cast<std::uint32_t>(n[0]) << 24 | static_cast<std::uint32_t>(n[1]) << 16 |
                   static_cast<std::uint32_t>(n[2]) << 8 | static_cast<std::uint32_t>(n[3]);
        };
        const std::uint32_t nHost = ~number(net[1]);
        for (const std::uint32_t nEnd : {number(net[2]), number(net[3])})
            if ((nEnd & nHost) == 0 || (nEnd & nHost) == nHost) std::abort();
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
