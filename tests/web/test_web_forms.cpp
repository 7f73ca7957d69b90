// The Save forms and the API set requests: the form-field decoder, each form's effect on the live
// record and on the image saved to the settings partition, the level each one needs, and the API
// setters' answers and saves.
#include "web_test_util.h"

#include "flash.h"
#include "settings_internal.h"

#include <gtest/gtest.h>

#include <functional>

using namespace webtest;

namespace {

// Serializes into a fixed array of SETTINGS_RECORD_SIZE bytes, so two records compare byte for
// byte, every field included, instead of field by field.
std::string record_bytes(const SettingsRecord& r) {
    std::array<std::uint8_t, SETTINGS_RECORD_SIZE> a{};
    settings_serialize_record(r, a);
    return {a.begin(), a.end()};
}

// Does the same for the factory record, so a test can show that a failed save left the factory
// values untouched.
std::string factory_bytes(const SettingsFactory& f) {
    std::array<std::uint8_t, SETTINGS_FACTORY_SIZE> a{};
    settings_serialize_factory(f, a);
    return {a.begin(), a.end()};
}

// The buffer is one byte longer than nLimit and starts all zero. All nLimit bytes are returned,
// not only up to the first zero, so a case can check what the decoder wrote and what it left zero.
std::string field(const char* szBody, const char* szName, int nLimit) {
    std::vector<char> buf(static_cast<std::size_t>(nLimit) + 1, '\0');
    web_get_form_field(szBody, szName, buf.data(), nLimit);
    return std::string(buf.data(), static_cast<std::size_t>(nLimit));
}

TEST(WebFormField, DecodesAndMatchesWholeNamesOnly) {
    struct Case {
        const char* szBody;
        const char* szName;
        int nLimit;
        std::string expected;  // all nLimit bytes of the buffer
    };
    // Each expected string is exactly nLimit bytes long. For example "a%20b+c%41" decodes to "a b
    // cA", and the two zero bytes after it prove nothing else was written.
    const Case cases[] = {
        {"v=a%20b+c%41", "v", 8, std::string("a b cA\0\0", 8)},
        {"v=ab%4&w=1", "v", 4, std::string("ab\0\0", 4)},     // an escape cut by & writes nothing
        {"v=ab%4", "v", 4, std::string("ab\0\0", 4)},         // ... and by the end
        {"v=%zzq", "v", 3, std::string("\0q\0", 3)},          // non-hex digits count as 0
        {"v=%6a%6A", "v", 2, "jj"},
        {"v=abcdef", "v", 3, "abc"},                           // cut at the limit
        {"nEnc_CM=3&nEnc=1", "nEnc", 2, std::string("1\0", 2)}, // a longer name does not match
        {"xnEnc=3&nEnc=2", "nEnc", 2, std::string("2\0", 2)},   // nor one inside another name
        {"a=nEnc=5&nEnc=4", "nEnc", 2, std::string("4\0", 2)},  // nor one inside a value
        {"nEnc&nEnc=6", "nEnc", 2, std::string("6\0", 2)},      // a name needs its '='
        {"nEnc", "nEnc", 2, std::string("\0\0", 2)},
        {"szPriComKey_CM=x&y=1", "szPriComKey", 4, std::string("\0\0\0\0", 4)},
        {"a=1&b=", "b", 2, std::string("\0\0", 2)},
        {"", "a", 2, std::string("\0\0", 2)},
    };
    // The trace carries both the body and the name, so a failing case can be found without its
    // index.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.szBody) + " / " + c.szName);
        EXPECT_EQ(c.expected, field(c.szBody, c.szName, c.nLimit));
    }
}

// The decoder is fed one character at a time. '%' and the first hex digit return false while the
// accumulator fills, and the second digit completes the byte: 'f' then 'F' gives 0xFF, since case
// does not matter. A '+' completes a space at once, and afterwards the state is back to 0, ready
// for the next escape.
TEST(WebFormField, EscapeStateMachine) {
    int nState = 0;
    int nAccu = 0;
    std::uint8_t b = 0;
    EXPECT_FALSE(web_decode_escape(b, '%', nState, nAccu));
    EXPECT_FALSE(web_decode_escape(b, 'f', nState, nAccu));
    EXPECT_TRUE(web_decode_escape(b, 'F', nState, nAccu));
    EXPECT_EQ(0xFF, b);
    EXPECT_TRUE(web_decode_escape(b, '+', nState, nAccu));
    EXPECT_EQ(' ', b);
    EXPECT_EQ(0, nState);
}

// Every check below goes through saved(), the bytes on the settings partition, instead of the live
// record. A value counts as stored only if the save wrote it.
class WebForms : public WebTest {
protected:
    // The record as the settings partition holds it after the save.
    SettingsRecord saved() const {
        // The record is deserialized from the start of the flash image, and only
        // SETTINGS_RECORD_SIZE bytes are taken.
        const auto bytes = flash_bytes();
        SettingsRecord rec;
        settings_deserialize_record(std::span<const std::uint8_t, SETTINGS_RECORD_SIZE>(bytes.data(), SETTINGS_RECORD_SIZE), rec);
        return rec;
    }
};

// Besides the stored values, the first post checks that the answer page holds kLocalUpdate.
TEST_F(WebForms, MediaForm) {
    EXPECT_NE(std::string::npos, post_form("cgiMediaSave.cgi", "Quarno", "nVResolution=3&nVFrameRate=7&nVBitrate=2500&nVPort=70000")
                                     .find(kLocalUpdate));
    // The port is reduced modulo 65536: 70000 - 65536 = 4464. The posted bitrate 2500 does not
    // appear, and 5000 is what remains.
    EXPECT_EQ(5, settings_get_v_resolution());
    EXPECT_EQ(2, settings_get_v_frame_rate());
    EXPECT_EQ(5000, settings_get_v_bitrate());
    EXPECT_EQ(4464, settings_get_v_port());
    // The saved record must agree with the live getters, so the form saved right after it set the
    // values.
    const SettingsRecord rec = saved();
    EXPECT_EQ(5, rec.media.nVResolution);
    EXPECT_EQ(4464, rec.network.nVPort);

    struct Case {
        const char* szBody;
        int nBitrate;
        int nPort;
        int nMode;
        int nRate;
    };
    // The cases run in order on one record, and each expected value assumes the cases before it.
    // In the "missing field" case, nVPort=7015 is refused, the port stays 65535, and the missing
    // frame rate is stored as 0.
    const Case cases[] = {
        {"nVBitrate=2000&nVPort=5008&nVResolution=0&nVFrameRate=0", 2000, 4464, 2, 0},
        {"nVBitrate=4000&nVPort=0&nVResolution=5&nVFrameRate=1", 4000, 4464, 7, 1},
        {"nVPort=65535&nVResolution=9&nVFrameRate=5", 4000, 65535, 2, 2},
        {"nVPort=7015&nVBitrate=1000", 1000, 65535, 2, 0},  // a missing field reads as 0
        {"nVPort=7016&nVBitrate=1001", 1000, 7016, 2, 0},
        // The HTTP server's port (this board's web.port, 8080), also reduced from 73616, and the
        // web back-end's.
        {"nVPort=8080&nVBitrate=2000", 2000, 7016, 2, 0},
        {"nVPort=73616&nVBitrate=3000", 3000, 7016, 2, 0},
        {"nVPort=8000&nVBitrate=4000", 4000, 7016, 2, 0},
        {"nVPort=8081&nVBitrate=4000", 4000, 8081, 2, 0},
    };
    // Each expectation calls saved() again, so every field is read back from the flash after that
    // post.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szBody);
        post_form("cgiMediaSave.cgi", "Admin", c.szBody);
        EXPECT_EQ(c.nBitrate, saved().media.nVBitrate);
        EXPECT_EQ(c.nPort, saved().network.nVPort);
        EXPECT_EQ(c.nMode, saved().media.nVResolution);
        EXPECT_EQ(c.nRate, saved().media.nVFrameRate);
    }
}

// The form posts nFrequency=1, so the 5 GHz SSID and channel are taken and the 2.4 GHz pair keeps
// its defaults. The client side posts WEP (nEnc_CM=1), so its key is stored and its passphrase
// field is ignored.
TEST_F(WebForms, WirelessForm) {
    post_form("cgiWirelessSave.cgi", "Quarno",
              "szDevName=My+Cam%21&nWPSMode=0&nWirelessMode=1&nFrequency=1&szEss5G=Five&nWirelessCh5G=149"
              "&szEss2_4G=Ignored&nWirelessCh2_4G=3&nEnc_CM=1&szWepKey01_CM=ABCDEF0123&szPriComKey_CM=nope"
              "&nEnc=3&szPriComKey=new+phrase&szEss_CM=Office");
    const SettingsRecord rec = saved();
    EXPECT_STREQ("My Cam!", rec.szDevName.data());
    EXPECT_EQ(0, rec.apWifi.nWPSMode);
    EXPECT_EQ(1, rec.apWifi.nWirelessMode);
    EXPECT_EQ(1, rec.apWifi.nFrequency);
    EXPECT_STREQ("Five", rec.apWifi.szEss5G.data());
    EXPECT_EQ(149, rec.apWifi.nWirelessCh5G);
    EXPECT_STREQ("Quarno_Wireless_Vasko", rec.apWifi.szEss2_4G.data()) << "the other band's pair is not read";
    EXPECT_EQ(6, rec.apWifi.nWirelessCh2_4G);
    // The posted nEnc=3 is stored as 9 in the access point's settings.
    EXPECT_EQ(9, rec.apWifi.nEnc);
    EXPECT_STREQ("new phrase", rec.apWifi.szPriComKey.data());
    EXPECT_STREQ("Office", rec.clientWifi.szEss2_4G.data());
    EXPECT_EQ(1, rec.clientWifi.nEnc);
    EXPECT_STREQ("ABCDEF0123", rec.clientWifi.aszWepKey[0].data());
    EXPECT_EQ(0, rec.clientWifi.nWepKeyIndex);
    EXPECT_STREQ("knownpassphr", rec.clientWifi.szPriComKey.data());

    // A mode not offered leaves the mode and its keys alone; a missing field stores 0 or "",
    // except where the daemons refuse that: an empty SSID, channel 0.
    post_form("cgiWirelessSave.cgi", "Quarno", "nEnc=6&szPriComKey=other&nEnc_CM=0");
    // The second post shows which fields a Save rewrites when they are missing, and which values
    // survive because they would be refused.
    const SettingsRecord after = saved();
    EXPECT_EQ(9, after.apWifi.nEnc);
    EXPECT_STREQ("new phrase", after.apWifi.szPriComKey.data());
    EXPECT_EQ(0, after.clientWifi.nEnc);
    EXPECT_STREQ("", after.szDevName.data());
    EXPECT_EQ(0, after.apWifi.nFrequency);
    EXPECT_STREQ("Quarno_Wireless_Vasko", after.apWifi.szEss2_4G.data());
    EXPECT_EQ(6, after.apWifi.nWirelessCh2_4G);
    EXPECT_STREQ("Office", after.clientWifi.szEss2_4G.data());
}

// A value hostapd or wpa_supplicant refuses is not stored, and the field keeps its value: every
// edge of the rules as the form delivers it (one byte past a limit included, never cut to fit).
TEST_F(WebForms, WirelessValuesTheDaemonsRefuseAreNotStored) {
    // These lengths are the edges of the SSID and passphrase checks. s32 is the longest SSID
    // accepted, and p63 is the longest passphrase accepted.
    const std::string s32(32, 's');
    const std::string p63(63, 'p');
    struct Case {
        const char* szWhat;
        std::string body;
        int nClass;
        // The stored record after the post.
        std::function<bool(const SettingsRecord&)> bExpected;
    };
    // These small getters let each case's check pick the access point or client settings and read
    // the SSID or key as a string.
    const auto ap = [](const SettingsRecord& r) -> const SettingsWifi& { return r.apWifi; };
    const auto cm = [](const SettingsRecord& r) -> const SettingsWifi& { return r.clientWifi; };
    const auto ssid = [](const SettingsWifi& w) { return std::string(w.szEss2_4G.data()); };
    const auto key = [](const SettingsWifi& w) { return std::string(w.szPriComKey.data()); };
    // These are the default SSID and passphrase. A refused value leaves them in the record, so a
    // case proves a refusal by finding them unchanged.
    const std::string kSsid = "Quarno_Wireless_Vasko";
    const std::string kKey = "knownpassphr";
    // Each case gets fresh defaults first, so a refusal can be told apart from a value a case
    // before it stored. The WEP cases expect the default key "0A1B2C3D4E" whenever the posted key
    // is refused.
    const Case cases[] = {
        {"the issue's Save", "szEss2_4G=&nWirelessCh2_4G=0&nEnc=2&szPriComKey=1234567", 0, [&](const SettingsRecord& r) {
             return ssid(ap(r)) == kSsid && r.apWifi.nWirelessCh2_4G == 6 && key(ap(r)) == kKey && r.apWifi.nEnc == 9;
         }},
        {"32-byte SSID", "szEss2_4G=" + s32 + "&nWirelessCh2_4G=1", 0,
         [&](const SettingsRecord& r) { return ssid(ap(r)) == s32 && r.apWifi.nWirelessCh2_4G == 1; }},
        {"33-byte SSID", "szEss2_4G=" + s32 + "t&nWirelessCh2_4G=11", 0,
         [&](const SettingsRecord& r) { return ssid(ap(r)) == kSsid && r.apWifi.nWirelessCh2_4G == 11; }},
        {"channel 12 in class 0", "szEss2_4G=Net&nWirelessCh2_4G=12", 0,
         [&](const SettingsRecord& r) { return ssid(ap(r)) == "Net" && r.apWifi.nWirelessCh2_4G == 6; }},
        {"channel 13 in class 6", "szEss2_4G=Net&nWirelessCh2_4G=13", 6,
         [](const SettingsRecord& r) { return r.apWifi.nWirelessCh2_4G == 13; }},
        {"channel 200", "szEss2_4G=Net&nWirelessCh2_4G=200", 6,
         [](const SettingsRecord& r) { return r.apWifi.nWirelessCh2_4G == 6; }},
        {"empty 5 GHz SSID", "nFrequency=1&szEss5G=&nWirelessCh5G=36", 0,
         [](const SettingsRecord& r) { return std::string(r.apWifi.szEss5G.data()) == "Quarno_Wireless_Vasko_5G"; }},
        {"8-character passphrase", "nEnc=4&szPriComKey=12345678", 0,
         [&](const SettingsRecord& r) { return key(ap(r)) == "12345678"; }},
        {"63 characters", "nEnc=4&szPriComKey=" + p63, 0, [&](const SettingsRecord& r) { return key(ap(r)) == p63; }},
        {"64 characters", "nEnc=4&szPriComKey=" + p63 + "p", 0, [&](const SettingsRecord& r) { return key(ap(r)) == kKey; }},
        {"65 characters, once cut to 64", "nEnc=4&szPriComKey=" + p63 + "pp", 0,
         [&](const SettingsRecord& r) { return key(ap(r)) == kKey; }},
        {"a character that is not ASCII", "nEnc=4&szPriComKey=p%C3%A4sswort1", 0,
         [&](const SettingsRecord& r) { return key(ap(r)) == kKey; }},
        {"10-digit WEP key", "nEnc=1&szWepKey01=0a1b2c3d4f", 0,
         [](const SettingsRecord& r) { return std::string(r.apWifi.aszWepKey[0].data()) == "0a1b2c3d4f" && r.apWifi.nEnc == 1; }},
        {"9 digits", "nEnc=1&szWepKey01=0a1b2c3d4", 0,
         [](const SettingsRecord& r) { return std::string(r.apWifi.aszWepKey[0].data()) == "0A1B2C3D4E"; }},
        {"12 digits, the form's limit", "nEnc=1&szWepKey01=0a1b2c3d4f5a", 0,
         [](const SettingsRecord& r) { return std::string(r.apWifi.aszWepKey[0].data()) == "0A1B2C3D4E"; }},
        {"WEP key as text", "nEnc=1&szWepKey01=abcdefghij", 0,
         [](const SettingsRecord& r) { return std::string(r.apWifi.aszWepKey[0].data()) == "0A1B2C3D4E"; }},
        {"empty client SSID and short client passphrase", "szEss_CM=&nEnc_CM=3&szPriComKey_CM=short", 0,
         [&](const SettingsRecord& r) { return ssid(cm(r)) == kSsid && key(cm(r)) == kKey && r.clientWifi.nEnc == 9; }},
        {"client values that fit", "szEss_CM=Office&nEnc_CM=3&szPriComKey_CM=" + p63, 0,
         [&](const SettingsRecord& r) { return ssid(cm(r)) == "Office" && key(cm(r)) == p63; }},
        {"client WEP key of 11 digits", "szEss_CM=Office&nEnc_CM=1&szWepKey01_CM=0a1b2c3d4f5", 0,
         [](const SettingsRecord& r) { return std::string(r.clientWifi.aszWepKey[0].data()) == "0A1B2C3D4E"; }},
    };
    // Every case starts from the defaults and the case's country class. The class decides the 2.4
    // GHz channels: in class 0, 12 is refused; in class 6, 13 is kept; 200 is refused in any
    // class.
    for (const Case& c : cases) {
        settings_load_defaults();
        settings_set_wifi_country(c.nClass);
        // "szDevName=Cam&" goes before each body, so every post also carries a valid device name.
        const std::string answer = post_form("cgiWirelessSave.cgi", "Quarno", "szDevName=Cam&" + c.body);
        // A refused value still answers with the local update page. The refusal shows only in what
        // the record holds.
        EXPECT_NE(std::string::npos, answer.find(kLocalUpdate)) << c.szWhat;
        EXPECT_TRUE(c.bExpected(saved())) << c.szWhat;
    }
}

// The first post stores a /16 netmask and a DHCP pool.
TEST_F(WebForms, NetConForm) {
    post_form("cgiNetConSave.cgi", "Admin",
              "szNetMas=255.255.0.0&nDhcpEnable=1&szDhcpAdd01=192.168.1.10&szDhcpAdd02=192.168.1.20&szIpAdd=192.168.1.1");
    // The whole record is kept, so a refused post can be compared with it byte for byte.
    SettingsRecord rec = saved();
    EXPECT_STREQ("255.255.0.0", rec.network.szNetMas.data());
    EXPECT_EQ(1, rec.network.nDhcpEnable);
    EXPECT_STREQ("192.168.1.10", rec.network.szDhcpAdd01.data());
    EXPECT_STREQ("192.168.1.20", rec.network.szDhcpAdd02.data());

    // The switch is 0 or 1: any other value, which would turn DHCP on without taking the posted
    // pool, is refused with the rest of the form.
    for (const char* szSwitch : {"2", "-1"}) {
        // Each post carries a valid address, netmask and pool, so only the bad switch value can be
        // what refuses it.
        post_form("cgiNetConSave.cgi", "Admin", std::string("nDhcpEnable=") + szSwitch +
                                                     "&szDhcpAdd01=192.168.1.50&szIpAdd=192.168.1.1&szNetMas=255.255.255.0");
        EXPECT_EQ(record_bytes(rec), record_bytes(saved())) << szSwitch;
    }
    post_form("cgiNetConSave.cgi", "Admin", "nDhcpEnable=0&szIpAdd=192.168.1.1&szNetMas=255.255.0.0");
    EXPECT_EQ(0, saved().network.nDhcpEnable);
}

// The address, netmask and pool are stored together or not at all; a refused Save keeps them all
// and the DHCP switch.
TEST_F(WebForms, NetConFormStoresOnlyANetworkTheDeviceCanBringUp) {
    // bStored tells whether the address, netmask and pool from the post must appear in the saved
    // record, or whether the record must stay as it was.
    struct Case {
        const char* szBody;
        bool bStored;
    };
    const Case cases[] = {
        {"szNetMas=255.255.255.0&nDhcpEnable=0&szIpAdd=300.1.1.1", false},
        {"szNetMas=255.255.255.0&nDhcpEnable=0&szIpAdd=0.0.0.0", false},
        {"szNetMas=255.255.255.0&nDhcpEnable=0&szIpAdd=255.255.255.255", false},
        {"szNetMas=255.0.255.0&nDhcpEnable=0&szIpAdd=10.0.0.1", false},
        {"szNetMas=255.255.255.0&nDhcpEnable=1&szDhcpAdd01=10.0.1.5&szDhcpAdd02=10.0.1.9&szIpAdd=10.0.0.1", true},
        {"szNetMas=255.255.255.128&nDhcpEnable=1&szDhcpAdd01=10.0.0.200&szDhcpAdd02=10.0.0.210&szIpAdd=10.0.0.1", false},
        {"szNetMas=255.255.255.0&nDhcpEnable=1&szDhcpAdd01=10.0.0.60&szDhcpAdd02=10.0.0.50&szIpAdd=10.0.0.1", false},
        {"nDhcpEnable=0&szIpAdd=10.0.0.1", false},  // no netmask
        // Read as 16 by the rule but as octal 14 by the DHCP server: one spelling only.
        {"szNetMas=255.255.255.0&nDhcpEnable=1&szDhcpAdd01=10.0.0.050&szDhcpAdd02=10.0.0.60&szIpAdd=10.0.0.1", false},
        {"szNetMas=255.255.255.0&nDhcpEnable=0&szIpAdd=10.0.0.01", false},
        {"szNetMas=255.255.255.0&nDhcpEnable=1&szDhcpAdd01=10.0.0.50&szDhcpAdd02=10.0.0.60&szIpAdd=10.0.0.1", true},
        {"szNetMas=255.255.0.0&nDhcpEnable=1&szDhcpAdd01=10.0.0.50&szDhcpAdd02=10.0.0.60&szIpAdd=10.0.0.1", true},
    };
    // DHCP is turned off before each post, so an accepted post must be what turns it on.
    for (const Case& c : cases) {
        settings_load_defaults();
        settings_set_dhcp_enable(0);
        // This baseline is the live record before the post. A refused post must leave the saved
        // record equal to it.
        const std::string before = record_bytes(settings_live());
        EXPECT_NE(std::string::npos, post_form("cgiNetConSave.cgi", "Quarno", c.szBody).find(kLocalUpdate)) << c.szBody;
        const SettingsRecord rec = saved();
        if (!c.bStored) {
            EXPECT_EQ(before, record_bytes(rec)) << c.szBody;
            continue;
        }
        EXPECT_STREQ("10.0.0.1", rec.network.szIpAdd.data()) << c.szBody;
        EXPECT_STREQ(rec.network.szNetMas.data(), rec.network.szDhcpSubnet.data()) << c.szBody << ": the clients get the netmask";
        EXPECT_EQ(1, rec.network.nDhcpEnable) << c.szBody;
        // The new address moves the posted pool into its network (a /24 keeps the pool's host part).
        EXPECT_STREQ("10.0.0.", std::string(rec.network.szDhcpAdd01.data()).substr(0, 7).c_str()) << c.szBody;
        EXPECT_STREQ("10.0.0.", std::string(rec.network.szDhcpAdd02.data()).substr(0, 7).c_str()) << c.szBody;
    }
}

// A password that does not fit its 16 bytes whole is not stored, on every form that sets one.
TEST_F(WebForms, PasswordsThatDoNotFitAreNotStored) {
    // The escapes are multi-byte characters. Six of them come to 18 bytes and are refused. Five
    // and one ASCII letter come to exactly 16 bytes and are stored.
    const std::string kSixCjk = "%E5%AF%86%E7%A0%81%E5%AF%86%E7%A0%81%E5%AF%86%E7%A0%81";  // 18 bytes
    const std::string kFiveCjkAndOne = "%E5%AF%86%E7%A0%81%E5%AF%86%E7%A0%81%E5%AF%86x";    // 16 bytes
    const std::string s16(16, 'a');
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=" + kSixCjk);
    EXPECT_STREQ("4321", saved().users[0].szUserPas.data());
    // Plain ASCII is refused at 28 and at 17 characters, so the limit is counted in bytes, not
    // characters.
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=" + std::string(28, 'a'));
    EXPECT_STREQ("4321", saved().users[0].szUserPas.data());
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=" + s16 + "a");
    EXPECT_STREQ("4321", saved().users[0].szUserPas.data());
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=" + kFiveCjkAndOne);
    // The 16-byte value is stored as the raw decoded bytes.
    EXPECT_STREQ("\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86x", saved().users[0].szUserPas.data());
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=" + s16);
    EXPECT_EQ(s16, saved().users[0].szUserPas.data());

    // On the second hidden form, each password is checked on its own. Both are too long here, so
    // both stored passwords stay.
    post_form("cgiHidden2Save.cgi", "Admin", "szUserPas1=" + kSixCjk + "&szUserPas2=" + s16 + "b");
    EXPECT_EQ(s16, saved().users[0].szUserPas.data());
    EXPECT_STREQ("abcdef", saved().users[1].szUserPas.data());
    // These call the single-field setters directly, with no save. The live record must also refuse
    // a 17-byte password and an 18-byte one.
    const std::string body = "szUserPas1=" + std::string(17, 'c') + "&szUserPas2=" + kSixCjk;
    web_form_user_pas1(body.c_str(), "Admin");
    web_form_user_pas2(body.c_str(), "Admin");
    EXPECT_EQ(s16, settings_live().users[0].szUserPas.data());
    EXPECT_STREQ("abcdef", settings_live().users[1].szUserPas.data());
}

// An empty password field leaves the stored password as it was, and escapes are decoded before
// storing: "n%3Aw" becomes "n:w".
TEST_F(WebForms, PasswordFormsKeepPasswordsLeftEmpty) {
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=&szAdmPasCon=");
    EXPECT_STREQ("4321", saved().users[0].szUserPas.data());
    post_form("cgiAdmSetSave.cgi", "Admin", "szAdmPas=n%3Aw&szAdmPasCon=n%3Aw");
    EXPECT_STREQ("n:w", saved().users[0].szUserPas.data());

    // The second hidden form reads the Wi-Fi mode from the field for the band in use. With
    // frequency 0 it takes nWifiMode2_4G=2 and ignores the 5 GHz field.
    post_form("cgiHidden2Save.cgi", "Admin", "nWifiMode2_4G=2&nWifiMode5G=1&szUserPas1=&szUserPas2=qq");
    SettingsRecord rec = saved();
    EXPECT_STREQ("n:w", rec.users[0].szUserPas.data());
    EXPECT_STREQ("qq", rec.users[1].szUserPas.data());
    EXPECT_EQ(2, rec.apWifi.nWifiMode) << "the live band is 2.4 GHz";
    // After switching to the 5 GHz band, the 5 GHz field is read. The posted 9 ends up as 0 in the
    // saved record.
    settings_set_frequency(1);
    post_form("cgiHidden2Save.cgi", "Admin", "nWifiMode2_4G=2&nWifiMode5G=9");
    rec = saved();
    EXPECT_EQ(0, rec.apWifi.nWifiMode);
    EXPECT_STREQ("qq", rec.users[1].szUserPas.data());
}

// These live changes are made before the post, so the test can show which ones the hidden form
// overwrites.
TEST_F(WebForms, HiddenFormResetsTheFactoryRecordFirst) {
    settings_set_eth0_ip("192.168.5.5");
    settings_set_v_bitrate(2000);
    post_form("cgiHiddenSave.cgi", "Quarno", "szEth0Ip=10.0.0.1&szEth0Gateway=192.168.66.1&szEth0Mac=02:00:00:00:00:AA&nWifiCountry=3");
    EXPECT_STREQ("192.168.66.148", settings_get_eth0_ip()) << "an address refused leaves the default";
    EXPECT_STREQ("192.168.66.1", settings_get_eth0_gateway());
    EXPECT_STREQ("02:00:00:00:00:AA", settings_get_eth0_mac());
    EXPECT_EQ(3, settings_get_wifi_country());
    EXPECT_EQ(2000, settings_get_v_bitrate()) << "the live settings stay";
    // After a restart, the values are reloaded from flash and the factory fields the form set are
    // still there.
    restart();
    EXPECT_STREQ("192.168.66.1", settings_get_eth0_gateway());
    EXPECT_EQ(3, settings_get_wifi_country());
}

// The flash image is taken before any post. After every refused form it must be identical.
TEST_F(WebForms, FormsBelowTheirLevelChangeNothing) {
    const auto before = flash_bytes();
    struct Case {
        const char* szScript;
        const char* szUser;
        const char* szBody;
    };
    // Each user is below the level its form needs. The empty user and the lowercase "admin" are
    // included to show that the user name is compared exactly.
    const Case cases[] = {
        {"cgiAdmSetSave.cgi", "Quarno", "szAdmPas=hacked"},
        {"cgiHidden2Save.cgi", "Quarno", "szUserPas1=hacked&nWifiMode2_4G=3"},
        {"cgiMediaSave.cgi", "Nobody", "nVBitrate=1000"},
        {"cgiWirelessSave.cgi", "", "szDevName=x"},
        {"cgiNetConSave.cgi", "admin", "szNetMas=255.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szScript);
        const std::string page = post_form(c.szScript, c.szUser, c.szBody);
        // A refused form answers with the kResetMain page.
        EXPECT_NE(std::string::npos, page.find(kResetMain));
    }
    EXPECT_EQ(before, flash_bytes());
    EXPECT_STREQ("4321", settings_live().users[0].szUserPas.data());
    EXPECT_EQ(5000, settings_get_v_bitrate());
}

TEST_F(WebForms, PostsThatNameNoFormAreReadAndUnanswered) {
    const auto before = flash_bytes();
    // The body arrives in two chunks, and input_left() shows that the handler read both. The
    // script names no form, so nothing is written.
    FakeRequest req({{"REQUEST_METHOD", "POST"}, {"SCRIPT_NAME", "/cgi-bin/admin/cgiWhoAmI.cgi"}, {"REMOTE_USER", "Admin"}},
                    {"nVBitrate=", "1000"});
    web_handle_request(req.get());
    EXPECT_EQ("", req.output());
    EXPECT_EQ(0u, req.input_left());
    EXPECT_EQ(before, flash_bytes());
}

TEST_F(WebForms, ApiSetters) {
    struct Case {
        const char* szScript;
        const char* szQuery;
        const char* szUser;
        const char* szAnswer;
        bool bSaved;
    };
    // Every answer reports the current value after the request, whether or not the value was
    // taken. A refused or empty query gives back the stored value and causes no flash write.
    const Case cases[] = {
        {"cgiApiVSize.cgi", "7", "Quarno", "<Resolution>0</Resolution>\n", false},
        {"cgiApiVSize.cgi", "4", "Quarno", "<Resolution>4</Resolution>\n", true},
        {"cgiApiVSize.cgi", "", "Quarno", "<Resolution>4</Resolution>\n", false},
        {"cgiApiVFRate.cgi", "3", "Admin", "<FrameRate>2</FrameRate>\n", false},
        {"cgiApiVFRate.cgi", "0", "Admin", "<FrameRate>0</FrameRate>\n", true},
        {"cgiApiVBRate.cgi", "2500", "Admin", "<Bitrate>5000</Bitrate>\n", false},
        {"cgiApiVBRate.cgi", "2000", "Admin", "<Bitrate>2000</Bitrate>\n", true},
        {"cgiApiVBRate.cgi", "1000", "Nobody", "<Bitrate>2000</Bitrate>\n", false},
        {"cgiApiVPort.cgi", "5010", "Admin", "<Port>8557</Port>\n", false},
        {"cgiApiVPort.cgi", "65536", "Admin", "<Port>8557</Port>\n", false},
        {"cgiApiVPort.cgi", "x", "Admin", "<Port>8557</Port>\n", false},
        {"cgiApiVPort.cgi", "8080", "Admin", "<Port>8557</Port>\n", false},  // the HTTP server's
        {"cgiApiVPort.cgi", "8000", "Admin", "<Port>8557</Port>\n", false},  // the web back-end's
        {"cgiApiVPort.cgi", "8554", "Admin", "<Port>8554</Port>\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.szScript) + "?" + c.szQuery + " as " + c.szUser);
        // The power-cut fault is cleared before each case, and the flash operation count is taken.
        // Any increase afterwards means this request saved.
        plat_flash_set_power_cut(0);
        const long nOps = plat_flash_get_op_count();
        EXPECT_EQ(std::string(kXmlHead) + c.szAnswer, get_page(c.szScript, c.szUser, c.szQuery));
        EXPECT_EQ(c.bSaved, plat_flash_get_op_count() > nOps);
    }
    // The API answered <Resolution>4</Resolution>, and the saved record holds 6.
    EXPECT_EQ(6, saved().media.nVResolution);
    EXPECT_EQ(8554, saved().network.nVPort);
    // The direct calls show the return codes: 0 when a value is taken, 254 when a port is refused,
    // 255 when the size query is empty, and -2 and -1 from the frame-rate setter for "-1" and "".
    EXPECT_EQ(0, web_api_set_vport(FakeRequest({}).get(), "9000", "Admin"));
    EXPECT_EQ(254, web_api_set_vport(FakeRequest({}).get(), "0", "Admin"));
    EXPECT_EQ(254, web_api_set_vport(FakeRequest({}).get(), "8080", "Admin"));
    EXPECT_EQ(9000, saved().network.nVPort);
    EXPECT_EQ(255, web_api_set_vsize(FakeRequest({}).get(), "", "Admin"));
    EXPECT_EQ(-2, web_api_set_vfrate(FakeRequest({}).get(), "-1", "Admin"));
    EXPECT_EQ(-1, web_api_set_vfrate(FakeRequest({}).get(), "", "Admin"));
}

// Every request that saves, with a change in it, while the flash refuses.
TEST_F(WebForms, ASaveTheFlashDidNotTakeIsNoSuccessAndIsTakenBack) {
    // The image saved here is the state every failed request must leave unchanged: the live
    // record, the factory record and the flash.
    settings_set_v_bitrate(3000);
    ASSERT_EQ(SETTINGS_SAVE_OK, settings_save());
    const auto image = flash_bytes();
    const std::string live = record_bytes(settings_live());
    const std::string factory = factory_bytes(settings_factory());
    struct Case {
        const char* szScript;
        const char* szBody;   // a POST form; nullptr: a GET with this query
        const char* szQuery;
    };
    const Case cases[] = {
        {"cgiWirelessSave.cgi", "szDevName=Changed&nEnc=3&szPriComKey=changed+phrase", nullptr},
        {"cgiNetConSave.cgi", "szNetMas=255.255.0.0&nDhcpEnable=0&szIpAdd=10.0.0.1", nullptr},
        {"cgiMediaSave.cgi", "nVBitrate=2000&nVFrameRate=1&nVResolution=3&nVPort=9000", nullptr},
        {"cgiAdmSetSave.cgi", "szAdmPas=newpass", nullptr},
        {"cgiHiddenSave.cgi", "szEth0Ip=192.168.66.10&szEth0Mac=02:00:00:00:00:DD&nWifiCountry=4", nullptr},
        {"cgiHidden2Save.cgi", "nWifiMode2_4G=2&szUserPas2=qq", nullptr},
        {"cgiApiVSize.cgi", nullptr, "4"},
        {"cgiApiVFRate.cgi", nullptr, "0"},
        {"cgiApiVBRate.cgi", nullptr, "2000"},
        {"cgiApiVPort.cgi", nullptr, "9000"},
        {"cgiResDefault.cgi", nullptr, nullptr},
    };
    // The second copy's first page (block 1) is cut short; then its block also refuses to erase.
    for (const char* szFault : {"mtd5.short_write = 64", "mtd5.erase_fail = 1"}) {
        // The fault stays set for every case in the inner loop. The expected reason and console
        // line depend on which fault was set.
        board.configure(szFault);
        const bool bErase = std::string(szFault).find("erase") != std::string::npos;
        const std::string szReason = bErase ? "flash erase failed" : "flash write failed";
        const std::string szStoreLine = bErase ? "" : "Write partition fail\r\n";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.szScript) + " with " + szFault);
            testing::internal::CaptureStdout();
            // A case with a body is sent as a POST form, and a case without one as a GET with its
            // query.
            const std::string answer = c.szBody != nullptr ? post_form(c.szScript, "Admin", c.szBody) : get_page(c.szScript, "Admin", c.szQuery);
            const std::string console = testing::internal::GetCapturedStdout();
            // A failed save answers 500 with the reason in plain text, instead of the usual page.
            EXPECT_EQ("Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\nSettings not saved: " + szReason + "\n", answer);
            EXPECT_EQ(szStoreLine + c.szScript + ": settings not saved, " + szReason + "\r\n", console);
            // The in-memory changes are rolled back, so the live record still matches what the
            // flash holds.
            EXPECT_EQ(live, record_bytes(settings_live())) << "the live settings hold what the flash holds";
            EXPECT_EQ(factory, factory_bytes(settings_factory()));
            EXPECT_EQ(image, flash_bytes());
        }
    }
    // A direct API call during the fault returns WEB_API_NOT_SAVED and leaves the bitrate at 3000.
    // After a restart, the live record matches the one from before the faults.
    EXPECT_EQ(WEB_API_NOT_SAVED, web_api_set_vbrate(FakeRequest({}).get(), "1000", "Admin"));
    EXPECT_EQ(3000, settings_get_v_bitrate());
    restart();
    EXPECT_EQ(live, record_bytes(settings_live()));
}

TEST_F(WebForms, ATooLongBodyIsCutAndStillUsed) {
    std::string body = "nVBitrate=3000&pad=";
    // The body is made exactly WEB_BODY_MAX + 10 bytes long, since the padding adds WEB_BODY_MAX
    // minus the prefix length, plus 10.
    body.append(WEB_BODY_MAX - body.size() + 10, 'x');
    FakeRequest req({{"REQUEST_METHOD", "POST"}, {"SCRIPT_NAME", "/cgi-bin/admin/cgiMediaSave.cgi"}, {"REMOTE_USER", "Admin"}},
                    {body.substr(0, body.size() / 2), body.substr(body.size() / 2)});
    web_handle_request(req.get());
    // The error is recorded, but the field at the start of the body lies inside the kept part and
    // is still applied.
    EXPECT_EQ(WEB_ERR_BODY_TOO_LONG, web_get_error());
    EXPECT_EQ(3000, settings_get_v_bitrate());
}

}  // namespace

// The single-field forms store their one field through its setter, without a save, and only for
// a user whose level lets them use the form.
TEST_F(WebForms, SingleFieldFormsStoreOneFieldForAPermittedUser) {
    const auto before = flash_bytes();
    // One body carries every field, so each single-field setter picks out only its own field.
    const char* szBody = "nWifiMode2_4G=2&nWifiMode5G=1&szUserPas1=p%3A1&szUserPas2=p2&szEth0Ip=192.168.66.20"
                         "&szEth0Gateway=192.168.66.2&szEth0Mac=02:00:00:00:00:BB&nWifiCountry=4";
    // A user below a form's level gets -1, or no change in the live record or the settings.
    EXPECT_EQ(-1, web_form_wifi_mode_2_4g(szBody, "Quarno")) << "a user may not use the second hidden form";
    web_form_user_pas1(szBody, "Quarno");
    EXPECT_STREQ("4321", settings_live().users[0].szUserPas.data());
    web_form_eth0_mac(szBody, "Nobody");
    EXPECT_STRNE("02:00:00:00:00:BB", settings_get_eth0_mac());

    // The setters return the value they stored. Setting the 5 GHz mode afterwards overwrites the
    // same nWifiMode field.
    EXPECT_EQ(2, web_form_wifi_mode_2_4g(szBody, "Admin"));
    EXPECT_EQ(2, settings_live().apWifi.nWifiMode);
    EXPECT_EQ(1, web_form_wifi_mode_5g(szBody, "Admin"));
    EXPECT_EQ(1, settings_live().apWifi.nWifiMode);
    web_form_user_pas1(szBody, "Admin");
    web_form_user_pas2(szBody, "Admin");
    EXPECT_STREQ("p:1", settings_live().users[0].szUserPas.data());
    EXPECT_STREQ("p2", settings_live().users[1].szUserPas.data());
    web_form_eth0_ip(szBody, "Quarno");
    web_form_eth0_gateway(szBody, "Quarno");
    web_form_eth0_mac(szBody, "Quarno");
    EXPECT_STREQ("192.168.66.20", settings_get_eth0_ip());
    EXPECT_STREQ("192.168.66.2", settings_get_eth0_gateway());
    EXPECT_STREQ("02:00:00:00:00:BB", settings_get_eth0_mac());
    EXPECT_EQ(4, web_form_wifi_country(szBody, "Quarno"));
    EXPECT_EQ(4, settings_get_wifi_country());
    // None of these setters saves, so the flash image is the one taken at the start.
    EXPECT_EQ(before, flash_bytes()) << "nothing is saved";
}
