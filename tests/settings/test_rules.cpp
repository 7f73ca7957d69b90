// The rules of the values that, wrong, leave the device out of reach: every accepted and refused
// edge of the Wi-Fi names, channels and keys, the passwords and the wlan0 network, the setters
// that store such a value whole or not at all, and the network form's change judged as a whole.
#include "settings_fixture.h"

#include "settings_internal.h"
#include "settings_rules.h"

#include <cstring>
#include <string>

using SettingsRules = SettingsTest;

namespace {

// Six CJK characters of three bytes each: 18 bytes, six characters as a person counts them.
const std::string kSixCjk = "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81";

// One text rule case: a label for the failure message, the value tried, and the exact refusal text
// expected, or nullptr when the value must pass.
struct TextCase {
    const char* szWhat;
    std::string value;
    const char* szWhy;  // nullptr: accepted
};

// Runs pRule on the value. An expected pass needs a null result; an expected refusal must match
// the rule's text exactly, not merely be non-null.
void expect_rule(const char* (*pRule)(std::string_view), const TextCase& c) {
    const char* szWhy = pRule(c.value);
    if (c.szWhy == nullptr) EXPECT_EQ(szWhy, nullptr) << c.szWhat << ": " << szWhy;
    else EXPECT_STREQ(szWhy, c.szWhy) << c.szWhat;
}

SettingsNetwork network(const char* szIp, const char* szMask, int nDhcp, const char* szStart, const char* szEnd,
                        const char* szSubnet = "255.255.255.0") {
    SettingsNetwork n;
    std::strncpy(n.szIpAdd.data(), szIp, 16);
    std::strncpy(n.szNetMas.data(), szMask, 16);
    n.nDhcpEnable = nDhcp;
    std::strncpy(n.szDhcpAdd01.data(), szStart, 16);
    std::strncpy(n.szDhcpAdd02.data(), szEnd, 16);
    std::strncpy(n.szDhcpSubnet.data(), szSubnet, 16);
    return n;
}

} // namespace

// The SSID rule counts bytes, not characters. One to 32 bytes pass whatever they hold, so blanks,
// quotes, a backslash and multi-byte UTF-8 are accepted; an empty name and 33 bytes are refused
// with different texts.
TEST(SettingsRuleEdges, TextRules) {
    const std::string s32(32, 's');
    // The 18 bytes of kSixCjk, its first 12 bytes and two ASCII letters make 32 bytes.
    const std::string cjk32 = kSixCjk + kSixCjk.substr(0, 12) + "ab";  // 10 characters, 32 bytes
    for (const TextCase& c : std::initializer_list<TextCase>{
             {"empty", "", "is empty"},
             {"one byte", "a", nullptr},
             {"32 bytes", s32, nullptr},
             {"32 bytes of UTF-8", cjk32, nullptr},
             {"33 bytes", s32 + "s", "is longer than 32 bytes"},
             {"blanks and quotes", " \"Caf\xc3\xa9\\\" ", nullptr},
         })
        expect_rule(settings_ssid_refusal, c);

    // The passphrase needs 8 to 63 characters of printable ASCII, the blank through the tilde. An
    // empty one is reported as too short, not as empty. DEL, and a byte above it, are refused as
    // not printable.
    const std::string p63(63, 'p');
    for (const TextCase& c : std::initializer_list<TextCase>{
             {"empty", "", "is shorter than 8 characters"},
             {"7", "1234567", "is shorter than 8 characters"},
             {"8", "12345678", nullptr},
             {"63", p63, nullptr},
             {"64", p63 + "p", "is longer than 63 characters"},
             {"blank and tilde, the printable edges", " pass phrase~", nullptr},
             {"UTF-8", "p\xc3\xa4sswort1", "holds a character that is not printable ASCII"},
             {"DEL", "passphrase\x7f", "holds a character that is not printable ASCII"},
         })
        expect_rule(settings_passphrase_refusal, c);

    // The PSK is either empty, when none has been learned, or exactly 64 hexadecimal digits in
    // either case. 63 or 65 digits, or a non-digit among 64, all get the same text.
    const std::string h64 = std::string(32, 'a') + std::string(32, 'F');
    for (const TextCase& c : std::initializer_list<TextCase>{
             {"none learned", "", nullptr},
             {"64 hex digits", h64, nullptr},
             {"63", h64.substr(1), "is not 64 hexadecimal digits"},
             {"65", h64 + "0", "is not 64 hexadecimal digits"},
             {"a g among 64", "g" + h64.substr(1), "is not 64 hexadecimal digits"},
         })
        expect_rule(settings_psk_refusal, c);

    // A WEP key must be exactly 10 hexadecimal digits in either case, and length is judged before
    // the characters. "abcde" and the 26-digit key get the length text; only "0A1B2C3D4G", which
    // is 10 long, gets the character text.
    for (const TextCase& c : std::initializer_list<TextCase>{
             {"10 digits", "0A1b2C3d4E", nullptr},
             {"9", "0A1B2C3D4", "is not 10 hexadecimal digits"},
             {"11", "0A1B2C3D4E5", "is not 10 hexadecimal digits"},
             {"26, too long for the field", std::string(26, 'A'), "is not 10 hexadecimal digits"},
             {"empty", "", "is not 10 hexadecimal digits"},
             {"a G", "0A1B2C3D4G", "holds a character that is not a hexadecimal digit"},
             {"5 characters as text", "abcde", "is not 10 hexadecimal digits"},
         })
        expect_rule(settings_wep_key_refusal, c);

    // Passwords take 0 to 16 bytes, counted in bytes. The first 15 bytes of kSixCjk plus "x" make
    // 16 and pass, while all 18 bytes of it fail.
    for (const TextCase& c : std::initializer_list<TextCase>{
             {"empty", "", nullptr},
             {"16 ASCII", std::string(16, 'w'), nullptr},
             {"17 ASCII", std::string(17, 'w'), "is longer than 16 bytes"},
             {"five CJK and one ASCII: 16 bytes", kSixCjk.substr(0, 15) + "x", nullptr},
             {"six CJK: 18 bytes", kSixCjk, "is longer than 16 bytes"},
             {"28 ASCII", std::string(28, 'w'), "is longer than 16 bytes"},
         })
        expect_rule(settings_password_refusal, c);
}

// Each case checks only whether the channel passes under the class. The two lines after the loop
// check the refusal text, which names the class's range: 1 to 11 under class 0, 1 to 13 under
// class 6.
TEST(SettingsRuleEdges, ChannelsOfTheCountryClass) {
    struct Case {
        int nChannel;
        int nClass;
        bool bAccepted;
    };
    for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{11, 0, true}, Case{12, 0, false}, Case{13, 0, false},
                          Case{11, 4, true}, Case{12, 5, false}, Case{13, 6, true}, Case{14, 6, false}, Case{-1, 6, false},
                          Case{200, 0, false}}) {
        EXPECT_EQ(settings_ch_2_4g_refusal(c.nChannel, c.nClass) == nullptr, c.bAccepted) << c.nChannel << " in " << c.nClass;
    }
    EXPECT_STREQ("is not a channel of the country class (1 to 11)", settings_ch_2_4g_refusal(12, 0));
    EXPECT_STREQ("is not a channel of the country class (1 to 13)", settings_ch_2_4g_refusal(14, 6));
}

TEST(SettingsRuleEdges, TheNetworkAsAWhole) {
    struct Case {
        const char* szWhat;
        SettingsNetwork net;
        const char* szField;  // nullptr: accepted
        const char* szWhy = nullptr;
    };
    const char* kUni = "is not a unicast address";
    const char* kMask = "is not a contiguous netmask of /8 to /30";
    const char* kZero = "has a number written with a leading zero";
    const Case cases[] = {
        {"the defaults", network("192.168.1.1", "255.255.255.0", 1, "192.168.1.101", "192.168.1.131"), nullptr},
        {"octet above 255", network("300.1.1.1", "255.255.255.0", 0, "", ""), "wlan0 address", "is not a dotted quad"},
        {"three numbers", network("10.0.1", "255.255.255.0", 0, "", ""), "wlan0 address", "is not a dotted quad"},
        {"empty", network("", "255.255.255.0", 0, "", ""), "wlan0 address", "is not a dotted quad"},
        {"0.x", network("0.1.2.3", "255.0.0.0", 0, "", ""), "wlan0 address", kUni},
        {"loopback", network("127.0.0.1", "255.0.0.0", 0, "", ""), "wlan0 address", kUni},
        {"multicast", network("224.0.0.1", "255.255.255.0", 0, "", ""), "wlan0 address", kUni},
        {"class E", network("240.0.0.1", "255.255.255.0", 0, "", ""), "wlan0 address", kUni},
        {"limited broadcast", network("255.255.255.255", "255.255.255.0", 0, "", ""), "wlan0 address", kUni},
        {"1.x, the lowest unicast", network("1.0.0.1", "255.0.0.0", 0, "", ""), nullptr},
        {"223.x, the highest", network("223.255.255.1", "255.255.255.0", 0, "", ""), nullptr},
        {"netmask with a hole", network("10.0.0.1", "255.0.255.0", 0, "", ""), "netmask", kMask},
        {"/7", network("10.0.0.1", "254.0.0.0", 0, "", ""), "netmask", kMask},
        {"/8", network("10.0.0.1", "255.0.0.0", 0, "", ""), nullptr},
        {"/30", network("10.0.0.1", "255.255.255.252", 0, "", ""), nullptr},
        {"/31", network("10.0.0.1", "255.255.255.254", 0, "", ""), "netmask", kMask},
        {"/32", network("10.0.0.1", "255.255.255.255", 0, "", ""), "netmask", kMask},
        {"no netmask", network("10.0.0.1", "", 0, "", ""), "netmask", "is not a dotted quad"},
        {"network address", network("192.168.1.0", "255.255.255.0", 0, "", ""), "wlan0 address", "is the subnet's network address"},
        {"broadcast address", network("192.168.1.255", "255.255.255.0", 0, "", ""), "wlan0 address",
         "is the subnet's broadcast address"},
        {"network address of a /25", network("10.0.0.128", "255.255.255.128", 0, "", ""), "wlan0 address",
         "is the subnet's network address"},
        {"broadcast address of a /30", network("10.0.0.3", "255.255.255.252", 0, "", ""), "wlan0 address",
         "is the subnet's broadcast address"},
        {"host of a /30", network("10.0.0.2", "255.255.255.252", 1, "10.0.0.1", "10.0.0.2"), nullptr},
        {"pool start outside", network("10.0.0.1", "255.255.255.0", 1, "10.0.1.5", "10.0.0.9"), "DHCP pool start",
         "is outside the subnet"},
        {"pool end outside", network("10.0.0.1", "255.255.255.0", 1, "10.0.0.5", "10.0.1.9"), "DHCP pool end",
         "is outside the subnet"},
        {"pool reversed", network("10.0.0.1", "255.255.255.0", 1, "10.0.0.50", "10.0.0.49"), "DHCP pool end",
         "comes before the pool's start"},
        {"pool of one", network("10.0.0.1", "255.255.255.0", 1, "10.0.0.50", "10.0.0.50"), nullptr},
        {"pool not an address", network("10.0.0.1", "255.255.255.0", 1, "", "10.0.0.50"), "DHCP pool start",
         "is not a dotted quad"},
        {"pool outside with DHCP off", network("10.0.0.1", "255.255.255.0", 0, "192.168.1.101", "192.168.1.131"), nullptr},
        // One spelling only: the DHCP server reads 016 as octal 14, the start-up's commands as 16.
        {"a sign", network("+10.0.0.1", "255.255.255.0", 0, "", ""), "wlan0 address", "is not a dotted quad"},
        {"something after it", network("10.0.0.1 ", "255.255.255.0", 0, "", ""), "wlan0 address", "is not a dotted quad"},
        {"address with a leading zero", network("10.1.016.1", "255.255.240.0", 0, "", ""), "wlan0 address", kZero},
        {"netmask with a leading zero", network("10.0.0.1", "255.255.255.000", 0, "", ""), "netmask", kZero},
        {"pool start with a leading zero", network("10.1.16.1", "255.255.240.0", 1, "10.1.016.100", "10.1.16.200"),
         "DHCP pool start", kZero},
        {"pool end of four digits", network("10.1.16.1", "255.255.240.0", 1, "10.1.16.100", "10.1.16.0200"),
         "DHCP pool end", "is not a dotted quad"},
        {"pool end 00", network("10.1.16.1", "255.255.240.0", 1, "10.1.16.100", "10.1.16.00"), "DHCP pool end", kZero},
        {"0 alone is plain", network("10.0.0.1", "255.255.255.0", 1, "10.0.0.10", "10.0.0.20"), nullptr},
        // A pool holds host addresses only: the server would hand a client the network's own.
        {"pool start at the network address (/24)", network("10.0.0.1", "255.255.255.0", 1, "10.0.0.0", "10.0.0.50"),
         "DHCP pool start", "is the subnet's network address"},
        {"pool end at the broadcast address (/24)", network("10.0.0.1", "255.255.255.0", 1, "10.0.0.50", "10.0.0.255"),
         "DHCP pool end", "is the subnet's broadcast address"},
        {"pool start at the broadcast address (/30)", network("192.168.7.1", "255.255.255.252", 1, "192.168.7.3", "192.168.7.3"),
         "DHCP pool start", "is the subnet's broadcast address"},
        {"pool end at the broadcast address (/30)", network("192.168.7.1", "255.255.255.252", 1, "192.168.7.2", "192.168.7.3"),
         "DHCP pool end", "is the subnet's broadcast address"},
        {"the whole /8", network("10.0.0.1", "255.0.0.0", 1, "10.0.0.0", "10.255.255.255"), "DHCP pool start",
         "is the subnet's network address"},
        {"the /8's host addresses", network("10.0.0.1", "255.0.0.0", 1, "10.0.0.1", "10.255.255.254"), nullptr},
        {"a /25's broadcast address inside a /24's range", network("10.0.0.1", "255.255.255.128", 1, "10.0.0.100", "10.0.0.127"),
         "DHCP pool end", "is the subnet's broadcast address"},
        {"network and broadcast with DHCP off", network("10.0.0.1", "255.255.255.0", 0, "10.0.0.0", "10.0.0.255"), nullptr},
    };
    for (const Case& c : cases) {
        const SettingsNetworkRefusal r = settings_network_refusal(c.net);
        if (c.szField == nullptr) {
            EXPECT_FALSE(r) << c.szWhat << ": " << r.szField << " " << r.szWhy;
            continue;
        }
        // ASSERT stops the test at an unexpected acceptance instead of comparing the fields of a
        // refusal that did not happen.
        ASSERT_TRUE(r) << c.szWhat;
        EXPECT_STREQ(r.szField, c.szField) << c.szWhat;
        EXPECT_STREQ(r.szWhy, c.szWhy) << c.szWhat;
    }
}

// The subnet option the DHCP server hands out is the device's netmask and nothing else: under a
// narrower one the device can be a client's broadcast or network address, under a wider one
// outside the clients' network, and with the server off the next Save that turns it on serves it.
TEST(SettingsRuleEdges, TheDhcpClientsSubnet) {
    // One case: a network whose sixth argument is the DHCP subnet, and the text expected from
    // settings_dhcp_subnet_refusal, or nullptr.
    struct Case {
        const char* szWhat;
        SettingsNetwork net;
        const char* szWhy;  // nullptr: accepted
    };
    const char* kNot = "is not the wlan0 netmask";
    const Case cases[] = {
        {"the defaults", network("192.168.1.1", "255.255.255.0", 1, "192.168.1.101", "192.168.1.131"), nullptr},
        {"a /8 network under the default /24", network("10.1.2.3", "255.0.0.0", 1, "10.1.5.100", "10.1.5.200"), kNot},
        {"the same under its own netmask", network("10.1.2.3", "255.0.0.0", 1, "10.1.5.100", "10.1.5.200", "255.0.0.0"),
         nullptr},
        {"a /16 whose pool shares the device's /24", network("10.1.2.3", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200"), kNot},
        {"the device at the broadcast address of the /24", network("10.1.2.255", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200"),
         kNot},
        {"a subnet wider than the netmask", network("10.1.2.3", "255.255.255.0", 1, "10.1.2.100", "10.1.2.200", "255.255.0.0"),
         kNot},
        {"a subnet with a hole", network("192.168.1.1", "255.255.255.0", 1, "192.168.1.101", "192.168.1.131", "255.0.255.0"),
         kNot},
        {"a subnet with a leading zero",
         network("192.168.1.1", "255.255.255.0", 1, "192.168.1.101", "192.168.1.131", "255.255.255.000"),
         "has a number written with a leading zero"},
        {"no subnet", network("192.168.1.1", "255.255.255.0", 1, "192.168.1.101", "192.168.1.131", ""), "is not a dotted quad"},
        {"DHCP off: still the netmask", network("10.1.2.3", "255.255.0.0", 0, "192.168.1.101", "192.168.1.131"), kNot},
        {"DHCP off, the netmask", network("10.1.2.3", "255.255.0.0", 0, "", "", "255.255.0.0"), nullptr},
    };
    for (const Case& c : cases) {
        const char* szWhy = settings_dhcp_subnet_refusal(c.net);
        if (c.szWhy == nullptr) EXPECT_EQ(szWhy, nullptr) << c.szWhat << ": " << szWhy;
        else EXPECT_STREQ(szWhy, c.szWhy) << c.szWhat;
    }
}

// Each ruled setter stores a value whole or leaves the field as it was; nothing is cut to fit.
TEST_F(SettingsRules, SettersStoreWholeOrNothing) {
    using Setter = int (*)(const char*);
    using Getter = const char* (*)();
    // A text setter with its getter, a value it must take and one it must refuse.
    struct Case {
        const char* szWhat;
        Setter set;
        Getter get;
        std::string good;
        std::string bad;
    };
    // The two password cases read back through captureless lambdas, which convert to Getter,
    // reading entry 0 and entry 1 of settings_get_users().
    const Case cases[] = {
        {"2.4 GHz SSID", settings_set_ess_2_4g, settings_get_ess_2_4g, std::string(32, 's'), std::string(33, 's')},
        {"2.4 GHz SSID, empty", settings_set_ess_2_4g, settings_get_ess_2_4g, "x", ""},
        {"5 GHz SSID", settings_set_ess_5g, settings_get_ess_5g, "Five", ""},
        {"client SSID", settings_set_ess_cm, settings_get_ess_cm, "Office", std::string(40, 'o')},
        {"passphrase", settings_set_pri_com_key, settings_get_pri_com_key, "12345678", "1234567"},
        {"passphrase, 64", settings_set_pri_com_key, settings_get_pri_com_key, std::string(63, 'p'), std::string(64, 'p')},
        {"client passphrase", settings_set_pri_com_key_cm, settings_get_pri_com_key_cm, "client-pass", std::string(65, 'c')},
        {"client key", settings_set_psk_cm, settings_get_psk_cm, std::string(64, 'a'), std::string(63, 'a')},
        {"administrator", settings_set_user_pas1, [] { return settings_get_users()[0].szUserPas.data(); },
         kSixCjk.substr(0, 15) + "x", kSixCjk},
        {"user", settings_set_user_pas2, [] { return settings_get_users()[1].szUserPas.data(); }, std::string(16, 'u'),
         std::string(28, 'u')},
    };
    // The good value goes in first so the refused one has something to leave alone. After
    // SETTINGS_ERR_REFUSED the getter must still return the good value: the passphrase stays
    // "12345678" when "1234567" is refused.
    for (const Case& c : cases) {
        EXPECT_EQ(SETTINGS_OK, c.set(c.good.c_str())) << c.szWhat;
        EXPECT_EQ(c.good, c.get()) << c.szWhat;
        EXPECT_EQ(SETTINGS_ERR_REFUSED, c.set(c.bad.c_str())) << c.szWhat;
        EXPECT_EQ(c.good, c.get()) << c.szWhat << ": the old value stays";
    }
    using WepSet = int (*)(unsigned, const char*);
    using WepGet = const char* (*)(unsigned);
    // Both WEP setters take a key index. Key 1 takes 10 digits, refuses 9 and 11, and keeps
    // "abcdef0123".
    for (const auto& [set, get] : {std::pair<WepSet, WepGet>{settings_set_wep_key, settings_get_wep_key},
                                   std::pair<WepSet, WepGet>{settings_set_wep_key_cm, settings_get_wep_key_cm}}) {
        EXPECT_EQ(SETTINGS_OK, set(1, "abcdef0123"));
        EXPECT_EQ(SETTINGS_ERR_REFUSED, set(1, "abcdef012"));
        EXPECT_EQ(SETTINGS_ERR_REFUSED, set(1, "abcdef01234"));
        EXPECT_STREQ("abcdef0123", get(1));
    }
}

// The network form's values are stored together or not at all, judged as the Save would leave
// them, after the new address has moved the pool.
TEST_F(SettingsRules, TheNetworkChangeIsStoredWholeOrNotAtAll) {
    struct Case {
        const char* szWhat;
        // As the cases fill it, the change's order is netmask, DHCP switch, pool start, pool end,
        // address; a null pool end means none was posted.
        SettingsNetworkChange change;
        bool bStored;
        const char* szStart;  // the pool after the change
        const char* szEnd;
    };
    const Case cases[] = {
        {"a new network with its pool", {"255.255.255.0", 1, "10.0.0.50", "10.0.0.60", "10.0.0.1"}, true, "10.0.0.50", "10.0.0.60"},
        {"the address moves the pool along (/24)", {"255.255.255.0", 0, "1.1.1.1", "1.1.1.2", "10.0.0.1"}, true, "10.0.0.101",
         "10.0.0.131"},
        {"a /25 does not move it, and the old pool is outside", {"255.255.255.128", 1, nullptr, nullptr, "10.0.0.1"}, false,
         "192.168.1.101", "192.168.1.131"},
        {"the same with DHCP off", {"255.255.255.128", 0, nullptr, nullptr, "10.0.0.1"}, true, "192.168.1.101", "192.168.1.131"},
        {"octet above 255", {"255.255.255.0", 0, nullptr, nullptr, "300.1.1.1"}, false, "192.168.1.101", "192.168.1.131"},
        {"the subnet's broadcast address", {"255.255.255.0", 1, "192.168.1.5", "192.168.1.9", "192.168.1.255"}, false,
         "192.168.1.101", "192.168.1.131"},
        {"a pool in reverse", {"255.255.255.0", 1, "192.168.1.9", "192.168.1.5", "192.168.1.1"}, false, "192.168.1.101",
         "192.168.1.131"},
        {"no netmask", {"", 0, nullptr, nullptr, "192.168.1.1"}, false, "192.168.1.101", "192.168.1.131"},
        {"a /8 network, its pool outside the device's /24", {"255.0.0.0", 1, "10.1.5.100", "10.1.5.200", "10.1.2.3"}, true,
         "10.1.5.100", "10.1.5.200"},
        {"a pool written with leading zeros", {"255.255.240.0", 1, "10.1.016.100", "10.1.016.200", "10.1.16.1"}, false,
         "192.168.1.101", "192.168.1.131"},
        {"the same under a /24, where the address moves the pool", {"255.255.255.0", 1, "10.0.0.050", "10.0.0.60", "10.0.0.1"},
         false, "192.168.1.101", "192.168.1.131"},
        {"an address written with one", {"255.255.255.0", 1, "10.0.0.50", "10.0.0.60", "10.0.00.1"}, false, "192.168.1.101",
         "192.168.1.131"},
    };
    for (const Case& c : cases) {
        settings_load_defaults();
        EXPECT_EQ(c.bStored ? SETTINGS_OK : SETTINGS_ERR_REFUSED, settings_set_network(c.change)) << c.szWhat;
        const SettingsNetwork& n = settings_live().network;
        if (c.bStored) {
            EXPECT_STREQ(c.change.szIpAdd, n.szIpAdd.data()) << c.szWhat;
            EXPECT_STREQ(c.change.szNetMas, n.szNetMas.data()) << c.szWhat;
            // A stored change also sets the clients' subnet to the new netmask.
            EXPECT_STREQ(c.change.szNetMas, n.szDhcpSubnet.data()) << c.szWhat << ": the clients get the device's netmask";
            // The DHCP switch reads back as 0 or 1.
            EXPECT_EQ(c.change.nDhcpEnable == 0 ? 0 : 1, n.nDhcpEnable) << c.szWhat;
        } else {
            EXPECT_STREQ("192.168.1.1", n.szIpAdd.data()) << c.szWhat;
            EXPECT_STREQ("255.255.255.0", n.szNetMas.data()) << c.szWhat;
            EXPECT_STREQ("255.255.255.0", n.szDhcpSubnet.data()) << c.szWhat;
            EXPECT_EQ(1, n.nDhcpEnable) << c.szWhat;
        }
        EXPECT_STREQ(c.szStart, n.szDhcpAdd01.data()) << c.szWhat;
        EXPECT_STREQ(c.szEnd, n.szDhcpAdd02.data()) << c.szWhat;
    }
}

// One rule seen from each side: the clients' subnet is the device's netmask, and a pool holds
// host addresses only. A record stored before the rule starts inside it, each repair said in one
// line, once, and the device keeps the address and netmask its user knows it by; a network Save
// that breaks it, or posts a DHCP switch other than 0 or 1, is not stored.
TEST_F(SettingsRules, TheClientsSubnetIsTheNetmaskAndThePoolHoldsHostsOnly) {
    // A network's six stored values, compared field by field by expect_network.
    struct Net {
        const char* szIp;
        const char* szMask;
        int nDhcp;
        const char* szStart;
        const char* szEnd;
        const char* szSubnet;
    };
    const auto expect_network = [](const Net& want, const char* szWhat) {
        const SettingsNetwork& n = settings_live().network;
        EXPECT_STREQ(want.szIp, n.szIpAdd.data()) << szWhat;
        EXPECT_STREQ(want.szMask, n.szNetMas.data()) << szWhat;
        EXPECT_EQ(want.nDhcp, n.nDhcpEnable) << szWhat;
        EXPECT_STREQ(want.szStart, n.szDhcpAdd01.data()) << szWhat;
        EXPECT_STREQ(want.szEnd, n.szDhcpAdd02.data()) << szWhat;
        EXPECT_STREQ(want.szSubnet, n.szDhcpSubnet.data()) << szWhat;
    };
    const Net kDefaults = {"192.168.1.1", "255.255.255.0", 1, "192.168.1.101", "192.168.1.131", "255.255.255.0"};
    // Every repair line a start prints begins with the partition and "stored".
    const std::string kPre = "[/dev/mtd5] stored ";
    const auto subnet_line = [&](const std::string& szStored, const std::string& szMask) {
        return kPre + "DHCP subnet " + szStored + " is not the wlan0 netmask, the wlan0 netmask " + szMask + " used\r\n";
    };

    struct Stored {
        const char* szWhat;
        Net stored;
        std::string out;
        Net after;
    };
    const Stored stored[] = {
        {"the device at the broadcast address of a narrower stored subnet",
         {"10.1.2.255", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200", "255.255.255.0"}, subnet_line("255.255.255.0", "255.255.0.0"),
         {"10.1.2.255", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200", "255.255.0.0"}},
        {"the device at the network address of a narrower stored subnet",
         {"172.16.4.0", "255.255.0.0", 1, "172.16.4.10", "172.16.4.50", "255.255.255.0"}, subnet_line("255.255.255.0", "255.255.0.0"),
         {"172.16.4.0", "255.255.0.0", 1, "172.16.4.10", "172.16.4.50", "255.255.0.0"}},
        {"the device at the broadcast address of a stored /30",
         {"10.0.0.3", "255.255.255.0", 1, "10.0.0.100", "10.0.0.200", "255.255.255.252"}, subnet_line("255.255.255.252", "255.255.255.0"),
         {"10.0.0.3", "255.255.255.0", 1, "10.0.0.100", "10.0.0.200", "255.255.255.0"}},
        {"a wider stored subnet", {"192.168.7.1", "255.255.255.252", 1, "192.168.7.2", "192.168.7.2", "255.255.255.0"},
         subnet_line("255.255.255.0", "255.255.255.252"),
         {"192.168.7.1", "255.255.255.252", 1, "192.168.7.2", "192.168.7.2", "255.255.255.252"}},
        {"a network reset to its defaults keeps no stored subnet",
         {"192.168.1.1", "255.0.255.0", 1, "192.168.1.101", "192.168.1.131", "255.255.0.0"},
         kPre + "netmask 255.0.255.0 is not a contiguous netmask of /8 to /30, the default 255.255.255.0 used\r\n" +
             subnet_line("255.255.0.0", "255.255.255.0"),
         kDefaults},
        {"a /8 pool from the network to the broadcast address",
         {"10.0.0.1", "255.0.0.0", 1, "10.0.0.0", "10.255.255.255", "255.0.0.0"},
         kPre + "DHCP pool 10.0.0.0 to 10.255.255.255 starts at the subnet's network address and ends at its broadcast "
                "address, the host addresses 10.0.0.1 to 10.255.255.254 used\r\n",
         {"10.0.0.1", "255.0.0.0", 1, "10.0.0.1", "10.255.255.254", "255.0.0.0"}},
        {"a /24 pool from the network address", {"192.168.1.1", "255.255.255.0", 1, "192.168.1.0", "192.168.1.131", "255.255.255.0"},
         kPre + "DHCP pool 192.168.1.0 to 192.168.1.131 starts at the subnet's network address, the host addresses "
                "192.168.1.1 to 192.168.1.131 used\r\n",
         {"192.168.1.1", "255.255.255.0", 1, "192.168.1.1", "192.168.1.131", "255.255.255.0"}},
        {"a /30 pool to the broadcast address, under a wider subnet too",
         {"192.168.7.1", "255.255.255.252", 1, "192.168.7.2", "192.168.7.3", "255.255.255.0"},
         kPre + "DHCP pool 192.168.7.2 to 192.168.7.3 ends at the subnet's broadcast address, the host addresses "
                "192.168.7.2 to 192.168.7.2 used\r\n" +
             subnet_line("255.255.255.0", "255.255.255.252"),
         {"192.168.7.1", "255.255.255.252", 1, "192.168.7.2", "192.168.7.2", "255.255.255.252"}},
        {"a /30 pool of the broadcast address alone holds no host: the network is refused",
         {"192.168.7.1", "255.255.255.252", 1, "192.168.7.3", "192.168.7.3", "255.255.255.252"},
         kPre + "wlan0 address 192.168.7.1 goes with the refused DHCP pool start, the default 192.168.1.1 used\r\n" + kPre +
             "netmask 255.255.255.252 goes with the refused DHCP pool start, the default 255.255.255.0 used\r\n" + kPre +
             "DHCP pool start 192.168.7.3 is the subnet's broadcast address, the default 192.168.1.101 used\r\n" + kPre +
             "DHCP pool end 192.168.7.3 goes with the refused DHCP pool start, the default 192.168.1.131 used\r\n" +
             subnet_line("255.255.255.252", "255.255.255.0"),
         kDefaults},
        {"DHCP off: the pool is not judged, the subnet still the netmask",
         {"10.1.2.3", "255.255.0.0", 0, "10.1.0.0", "10.1.255.255", "255.255.255.0"}, subnet_line("255.255.255.0", "255.255.0.0"),
         {"10.1.2.3", "255.255.0.0", 0, "10.1.0.0", "10.1.255.255", "255.255.0.0"}},
        {"inside the rule already", {"10.1.2.255", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200", "255.255.0.0"}, "",
         {"10.1.2.255", "255.255.0.0", 1, "10.1.2.100", "10.1.2.200", "255.255.0.0"}},
    };
    for (const Stored& c : stored) {
        settings_load_defaults();
        // The record is built with the single-field setters and saved unchanged, so the start
        // after it is the one that finds it.
        settings_set_net_mas(c.stored.szMask);
        settings_set_ip_add(c.stored.szIp);
        settings_set_dhcp_enable(c.stored.nDhcp);
        settings_set_dhcp_add01(c.stored.szStart);
        settings_set_dhcp_add02(c.stored.szEnd);
        settings_set_dhcp_subnet(c.stored.szSubnet);
        ASSERT_EQ(SETTINGS_SAVE_OK, settings_save()) << c.szWhat;
        // Image before the start, to tell whether the start wrote a repair.
        const auto before = flash_bytes();
        testing::internal::CaptureStdout();
        restart();
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout()) << c.szWhat;
        expect_network(c.after, c.szWhat);
        // The flash changes exactly when a repair line was printed: "inside the rule already"
        // prints nothing and leaves the image as saved.
        EXPECT_EQ(c.out.empty(), flash_bytes() == before) << c.szWhat << ": a repair is saved, nothing else";
        testing::internal::CaptureStdout();
        // The second start finds the repaired record and has nothing to say.
        restart();
        EXPECT_EQ("", testing::internal::GetCapturedStdout()) << c.szWhat << ": said once";
        expect_network(c.after, c.szWhat);
    }

    struct Saved {
        const char* szWhat;
        SettingsNetworkChange change;
        bool bStored;
        Net after;  // when stored
    };
    // A pool must hold host addresses: .2 to .3 under a /30 ends on the broadcast address and is
    // refused, while .2 alone passes. With DHCP off the posted pool, though it holds the network
    // and broadcast addresses, is neither judged nor stored, so the default pool stays. Switches 2
    // and -1 are refused.
    const Saved saved[] = {
        {"a /30 pool ending at its broadcast address", {"255.255.255.252", 1, "192.168.7.2", "192.168.7.3", "192.168.7.1"}, false,
         {}},
        {"a /30 pool of its one free host address", {"255.255.255.252", 1, "192.168.7.2", "192.168.7.2", "192.168.7.1"}, true,
         {"192.168.7.1", "255.255.255.252", 1, "192.168.7.2", "192.168.7.2", "255.255.255.252"}},
        {"a /24 pool from the network address", {"255.255.255.0", 1, "10.0.0.0", "10.0.0.50", "10.0.0.1"}, false, {}},
        {"the whole /8", {"255.0.0.0", 1, "10.0.0.0", "10.255.255.255", "10.0.0.1"}, false, {}},
        {"the /8's host addresses", {"255.0.0.0", 1, "10.0.0.1", "10.255.255.254", "10.0.0.1"}, true,
         {"10.0.0.1", "255.0.0.0", 1, "10.0.0.1", "10.255.255.254", "255.0.0.0"}},
        {"DHCP off: the posted pool is neither judged nor taken",
         {"255.255.255.252", 0, "192.168.7.0", "192.168.7.3", "192.168.7.1"}, true,
         {"192.168.7.1", "255.255.255.252", 0, "192.168.1.101", "192.168.1.131", "255.255.255.252"}},
        {"switch 2", {"255.255.255.0", 2, "192.168.1.10", "192.168.1.20", "192.168.1.1"}, false, {}},
        {"switch -1", {"255.255.255.0", -1, "192.168.1.10", "192.168.1.20", "192.168.1.1"}, false, {}},
    };
    for (const Saved& c : saved) {
        settings_load_defaults();
        EXPECT_EQ(c.bStored ? SETTINGS_OK : SETTINGS_ERR_REFUSED, settings_set_network(c.change)) << c.szWhat;
        // A refused change leaves the defaults just loaded.
        expect_network(c.bStored ? c.after : kDefaults, c.szWhat);
    }
}

// The board's provisioning values pass the same rules, or they count as missing.
TEST_F(SettingsRules, ProvisioningValuesTheDaemonsRefuseCountAsMissing) {
    // Each value breaks the rule for its kind: "short" has 5 of the 8 characters a passphrase
    // needs, the WEP key 9 of 10 digits, and the password 17 bytes where 16 is the limit.
    const std::pair<const char*, const char*> bad[] = {
        {"wifi.passphrase", "short"}, {"wifi.wep_key", "0A1B2C3D4"}, {"user.admin.password", "12345678901234567"}};
    for (const auto& [szKey, szValue] : bad) {
        // Replaces the key's line in kTestSecrets, up to its newline, with the bad value, so each
        // case changes that one value.
        std::string secrets = kTestSecrets;
        const auto at = secrets.find(szKey);
        secrets.replace(at, secrets.find('\n', at) - at, std::string(szKey) + " = " + szValue);
        board.write("/etc/doccam/secrets", secrets);
        testing::internal::CaptureStdout();
        settings_load_defaults();
        // The save refuses with SETTINGS_SAVE_ERR_UNPROVISIONED and prints that provisioning
        // values are missing or invalid.
        EXPECT_EQ(SETTINGS_SAVE_ERR_UNPROVISIONED, settings_save()) << szKey;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("provisioning values missing or invalid")) << szKey;
    }
}
