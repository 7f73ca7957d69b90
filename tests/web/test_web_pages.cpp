// The GET pages against a known settings record, as the HTTP server would forward them: each
// page's whole answer, the value mappings, escaping, the control requests' level rules, the
// diagnostics page's files, the discovery page and the camera replies without a camera.
#include "web_test_util.h"

#include "discover.h"
#include "shell.h"
#include "sys.h"
#include "sys_boot.h"

#include <gtest/gtest.h>

using namespace webtest;

namespace {

class WebPages : public WebTest {
protected:
    // The base SetUp runs first so the board and settings exist before the values are changed.
    void SetUp() override {
        WebTest::SetUp();
        // A record that differs from the defaults wherever a page shows a value.
        settings_set_v_bitrate(3000);
        settings_set_v_frame_rate(1);
        // Stored resolution 7 shows as 5 on the media page and the resolution API, by the mapping
        // tested below.
        settings_set_v_resolution(7);
        settings_set_v_port(8554);
        settings_set_dev_name("Desk Cam");
        settings_set_frequency(1);
        // Wi-Fi mode 3 is what the hidden2 page reports.
        settings_set_wifi_mode(3);
        settings_set_wireless_mode(1);
        settings_set_dhcp_enable(0);
        settings_set_ess_cm("Office");
        settings_set_enc_cm(0);
        settings_set_wifi_country(4);
    }
};

// szBody is compared with everything after kXmlHead, so it holds the whole rest of the page.
struct PageCase {
    const char* szScript;
    const char* szUser;
    const char* szBody;  // after the header and the declaration
};

// Password fields are always empty, even for Admin. Only cgiAdmSet shows 0 for the user account,
// and "Nobody" still gets the who-am-I page with value 0.
const PageCase kPages[] = {
    {"cgiWhoAmI.cgi", "Admin",
     "<user>\n<admin name=\"hAdminUser\" value=\"1\"/>\n<admin name=\"hszFwVersion\" value=\"QPF101\"/>\n</user>\n"},
    {"cgiWhoAmI.cgi", "Nobody",
     "<user>\n<admin name=\"hAdminUser\" value=\"0\"/>\n<admin name=\"hszFwVersion\" value=\"QPF101\"/>\n</user>\n"},
    {"cgiMedia.cgi", "Quarno",
     "<system>\n<media name=\"hAdminUser\" value=\"1\"/>\n<media name=\"hnVBitrate\" value=\"3000\"/>\n"
     "<media name=\"hnVFrameRate\" value=\"1\"/>\n<media name=\"hnVResolution\" value=\"5\"/>\n"
     "<media name=\"hnVPort\" value=\"8554\"/>\n</system>\n"},
    {"cgiAdmSet.cgi", "Quarno",
     "<system>\n<account name=\"hAdminUser\" value=\"0\"/>\n<account name=\"hszAdmPas\" value=\"\"/>\n"
     "<account name=\"hszAdmPasCon\" value=\"\"/>\n</system>\n"},
    {"cgiAdmSet.cgi", "Admin",
     "<system>\n<account name=\"hAdminUser\" value=\"1\"/>\n<account name=\"hszAdmPas\" value=\"\"/>\n"
     "<account name=\"hszAdmPasCon\" value=\"\"/>\n</system>\n"},
    {"cgiHidden2.cgi", "Admin",
     "<system>\n<hidden name=\"hAdminUser\" value=\"1\"/>\n<hidden name=\"hnFrequency\" value=\"1\"/>\n"
     "<hidden name=\"hnWifiMode\" value=\"3\"/>\n<hidden name=\"hszUserId1\" value=\"Admin\"/>\n"
     "<hidden name=\"hszUserId2\" value=\"Quarno\"/>\n<hidden name=\"hszUserPas1\" value=\"\"/>\n"
     "<hidden name=\"hszUserPas2\" value=\"\"/>\n<hidden name=\"hszUserPasConf1\" value=\"\"/>\n"
     "<hidden name=\"hszUserPasConf2\" value=\"\"/>\n</system>\n"},
    {"cgiHidden.cgi", "Quarno",
     "<system>\n<hidden name=\"hAdminUser\" value=\"1\"/>\n<hidden name=\"hszEth0Ip\" value=\"192.168.66.148\"/>\n"
     "<hidden name=\"hszEth0Gateway\" value=\"192.168.66.20\"/>\n<hidden name=\"hszEth0Mac\" value=\"02:5C:3E:41:7A:90\"/>\n"
     "<hidden name=\"hnWifiCountry\" value=\"4\"/>\n</system>\n"},
    {"cgiNetCon.cgi", "Admin",
     "<system>\n<lan name=\"hAdminUser\" value=\"1\"/>\n<lan name=\"hnWirelessMode\" value=\"1\"/>\n"
     "<lan name=\"szIpAdd\" value=\"192.168.1.1\"/>\n<lan name=\"szNetMas\" value=\"255.255.255.0\"/>\n"
     "<lan name=\"nDhcpEnable\" value=\"0\"/>\n<lan name=\"szDhcpAdd01\" value=\"192.168.1.101\"/>\n"
     "<lan name=\"szDhcpAdd02\" value=\"192.168.1.131\"/>\n</system>\n"},
    {"cgiWireless.cgi", "Quarno",
     "<wireless>\n<basic name=\"hAdminUser\" value=\"1\"/>\n<basic name=\"hszCountryCode\" value=\"4\"/>\n"
     "<basic name=\"hsz2_4GValidCh\" value=\"1,2,3,4,5,6,7,8,9,10,11\"/>\n"
     "<basic name=\"hsz5GValidCh\" value=\"36,40,44,48\"/>\n<basic name=\"hszDevName\" value=\"Desk Cam\"/>\n"
     "<basic name=\"hszWPSMode\" value=\"1\"/>\n<basic name=\"hnWirelessMode\" value=\"1\"/>\n"
     "<basic name=\"hnFrequency\" value=\"1\"/>\n<basic name=\"hszEss2_4G\" value=\"Quarno_Wireless_Vasko\"/>\n"
     "<basic name=\"hszEss5G\" value=\"Quarno_Wireless_Vasko_5G\"/>\n<basic name=\"hnWirelessCh2_4G\" value=\"6\"/>\n"
     "<basic name=\"hnWirelessCh5G\" value=\"40\"/>\n<basic name=\"hnEnc\" value=\"2\"/>\n"
     "<basic name=\"hszWepKey01\" value=\"0A1B2C3D4E\"/>\n<basic name=\"hszPriComKey\" value=\"knownpassphr\"/>\n"
     "<basic name=\"hszEss_CM\" value=\"Office\"/>\n<basic name=\"hnEnc_CM\" value=\"0\"/>\n"
     "<basic name=\"hszWepKey01_CM\" value=\"0A1B2C3D4E\"/>\n<basic name=\"hszPriComKey_CM\" value=\"knownpassphr\"/>\n"
     "</wireless>\n"},
    {"cgiApiVSize.cgi", "Admin", "<Resolution>5</Resolution>\n"},
    {"cgiApiVFRate.cgi", "Admin", "<FrameRate>1</FrameRate>\n"},
    {"cgiApiVBRate.cgi", "Admin", "<Bitrate>3000</Bitrate>\n"},
    {"cgiApiVPort.cgi", "Admin", "<Port>8554</Port>\n"},
};

TEST_F(WebPages, EachPageShowsTheRecord) {
    for (const auto& c : kPages) {
        SCOPED_TRACE(std::string(c.szScript) + " as " + c.szUser);
        EXPECT_EQ(std::string(kXmlHead) + c.szBody, get_page(c.szScript, c.szUser));
    }
}

// The two entry lines that stand on their own: the hidden page's level line and the Wi-Fi mode.
TEST_F(WebPages, SingleEntryLines) {
    // Mode 2 differs from the fixture's 3, so the Wi-Fi line shows that it reads the current
    // record.
    settings_set_wifi_mode(2);
    struct Case {
        const char* szUser;
        // Each writer gets the request and a user name; the capture-free lambda converts to this
        // pointer and ignores the name, since the Wi-Fi line does not depend on a user.
        void (*pWrite)(FCGX_Request*, const char*);
        const char* szLine;
    };
    const Case cases[] = {
        {"Admin", web_put_hidden_admin_user, "<hidden name=\"hAdminUser\" value=\"1\"/>\n"},
        {"Nobody", web_put_hidden_admin_user, "<hidden name=\"hAdminUser\" value=\"0\"/>\n"},
        {"", [](FCGX_Request* r, const char*) { web_put_basic_wifi_mode(r); }, "<basic name=\"hnWifiMode\" value=\"2\"/>\n"},
    };
    for (const auto& c : cases) {
        // A fresh request per case, so the output holds only the one line written.
        FakeRequest req({});
        c.pWrite(req.get(), c.szUser);
        EXPECT_EQ(c.szLine, req.output()) << c.szUser;
    }
}

TEST_F(WebPages, ValuesAreMappedForThePages) {
    struct Case {
        int nStored;
        int nShown;
    };
    // Frame rates 0..2 show as stored and 7 shows as 2, on both the media page and the API page.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{7, 2}}) {
        settings_set_v_frame_rate(c.nStored);
        EXPECT_NE(std::string::npos, get_page("cgiMedia.cgi", "Admin").find("hnVFrameRate\" value=\"" + std::to_string(c.nShown)));
        EXPECT_EQ(std::string(kXmlHead) + "<FrameRate>" + std::to_string(c.nShown) + "</FrameRate>\n", get_page("cgiApiVFRate.cgi", "Admin"));
    }
    // Resolutions 2..7 show as the stored value minus 2 (3 -> 1, 7 -> 5); 8 and -1, outside that
    // range, show as 0.
    for (const Case c : {Case{2, 0}, Case{3, 1}, Case{7, 5}, Case{8, 0}, Case{-1, 0}}) {
        settings_set_v_resolution(c.nStored);
        EXPECT_EQ(std::string(kXmlHead) + "<Resolution>" + std::to_string(c.nShown) + "</Resolution>\n", get_page("cgiApiVSize.cgi", "Admin"));
    }
    // Encryption 0..2 and 11 show as stored, while 9 and 10 show as 2.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{9, 2}, Case{10, 2}, Case{11, 11}}) {
        settings_set_enc(c.nStored);
        EXPECT_NE(std::string::npos, get_page("cgiWireless.cgi", "Admin").find("\"hnEnc\" value=\"" + std::to_string(c.nShown) + "\""));
    }
    // Country 6 widens the 2.4 GHz list to channel 13 and adds the upper 5 GHz channels.
    settings_set_wifi_country(6);
    const std::string page = get_page("cgiWireless.cgi", "Admin");
    EXPECT_NE(std::string::npos, page.find("value=\"1,2,3,4,5,6,7,8,9,10,11,12,13\""));
    EXPECT_NE(std::string::npos, page.find("\"hsz5GValidCh\" value=\"36,40,44,48,149,153,157,161,165\""));
}

TEST_F(WebPages, EveryValueIsEscaped) {
    // All five XML-special characters in one value must come back as entities, on two different
    // fields.
    settings_set_dev_name("a\"b<c>&d'e");
    settings_set_ess_cm("<x>");
    const std::string page = get_page("cgiWireless.cgi", "Admin");
    EXPECT_NE(std::string::npos, page.find("\"hszDevName\" value=\"a&quot;b&lt;c&gt;&amp;d&apos;e\""));
    EXPECT_NE(std::string::npos, page.find("\"hszEss_CM\" value=\"&lt;x&gt;\""));
    // Control characters and bytes that are no UTF-8 character (here a UTF-16 surrogate) would make
    // the page unreadable as XML.
    EXPECT_EQ("caf\xC3\xA9 ? ?\t\n???", web_xml_escape("caf\xC3\xA9 \x01 \xFF\t\n\xED\xA0\x80"));
}

TEST_F(WebPages, ReadStatusShowsTheStatusTextToEveryone) {
    // The status page runs with an empty user name and still shows hAdminUser 1 along with the
    // status text.
    const std::string page = get_page("cgiReadStatus.cgi", "");
    EXPECT_EQ(std::string(kXmlHead) + "<user>\n<admin name=\"hAdminUser\" value=\"1\"/>\n<admin name=\"hnErrCode\" value=\"" +
                  sys_get_status_text() + "\"/>\n</user>\n",
              page);
}

TEST_F(WebPages, ControlRequestsNeedAnAdministrator) {
    // A user gets the reset_main page; nothing starts.
    for (const char* szScript : {"cgiReboot.cgi", "cgiResDefault.cgi", "cgiForceRecover.cgi", "cgiForceDropVideo.cgi"}) {
        SCOPED_TRACE(szScript);
        const std::string page = get_page(szScript, "Quarno");
        EXPECT_EQ(0u, page.find("Content-type: text/html\r\n\r\n"));
        EXPECT_NE(std::string::npos, page.find(kResetMain));
    }
    // Neither the reboot countdown nor the bitrate changed, so none of the four actions ran for
    // the user.
    EXPECT_EQ(0, web_state().nRebootCountdown.load());
    EXPECT_EQ(3000, settings_get_v_bitrate());

    // The administrator's reboot is answered with nothing and starts the countdown.
    EXPECT_EQ("", get_page("cgiReboot.cgi", "Admin"));
    // The countdown is set to 5 by the administrator's reboot request.
    EXPECT_EQ(5, web_state().nRebootCountdown.load());

    // The factory defaults: the record back to its defaults, on flash too.
    const std::string page = get_page("cgiResDefault.cgi", "Admin");
    EXPECT_NE(std::string::npos, page.find(kLocalUpdate));
    EXPECT_EQ(5000, settings_get_v_bitrate());
    // The bitrate is still the default 5000 after a restart, so the defaults were also written to
    // flash, not only to the live record.
    restart();
    EXPECT_EQ(5000, settings_get_v_bitrate());
    EXPECT_STREQ("Wireless Document Camera-1", settings_get_dev_name());
}

TEST_F(WebPages, DropVideoAnswersWithItsPage) {
    EXPECT_EQ(std::string(kXmlHead) + "<KT-R38>\n<basic name=\"ForceDropVideo\" value=\"1\"/>\n</KT-R38>\n",
              get_page("cgiForceDropVideo.cgi", "Admin"));
}

TEST_F(WebPages, DiagnosticsPageShowsOnlyItsOwnFilesToAnAdministrator) {
    board.write("/tmp/lsmod.4008.txt", "wl18xx 1 <2>\n");
    board.write("/tmp/hostapd.v2.ol_r8.a8.10.conf", "wpa_passphrase=secret\n");
    board.write("/etc/shadow", "root:x\n");
    const auto content = [](const std::string& page) {
        const std::string open = "<df name=\"Content\" value=\"\n";
        const auto b = page.find(open);
        const auto e = page.find("\n\"/>\n", b);
        return b == std::string::npos || e == std::string::npos ? std::string("<none>") : page.substr(b + open.size(), e - b - open.size());
    };
    const std::string page = get_page("cgiDf.cgi", "Admin", "lsmod.4008.txt");
    // File content is escaped like any other value.
    EXPECT_EQ("wl18xx 1 &lt;2&gt;\n", content(page));
    EXPECT_NE(std::string::npos, page.find("<df name=\"FileReq\" value=\"/tmp/lsmod.4008.txt\"/>"));
    EXPECT_NE(std::string::npos, page.find("<df name=\"hszFwVersion\" value=\"00.07.0033  Build on:[Jan  6 2015 18:35:51]\"/>"));
    EXPECT_NE(std::string::npos, page.find("<df name=\"WlanMode\" value=\"" + discover_get_wlan_mode() + "\"/>"));
    EXPECT_NE(std::string::npos, page.find("<df name=\"hszWlFwVersion\" value=\"N/A\"/>"));
    EXPECT_NE(std::string::npos, page.find("<df name=\"FileEnd\" value=\"true\"/>\n</KT-R38>\n"));

    EXPECT_EQ("", content(get_page("cgiDf.cgi", "Quarno", "lsmod.4008.txt"))) << "a user sees no file";
    // Other /tmp files, the digest file, path traversal, "." and ".." and an empty name all give
    // empty content. FileReq still echoes "/tmp/" plus the query as sent.
    for (const char* szQuery : {"hostapd.v2.ol_r8.a8.10.conf", "lighttpd.pw", "../etc/shadow", "..", ".", "", "x/../lsmod.4008.txt"}) {
        SCOPED_TRACE(szQuery);
        const std::string other = get_page("cgiDf.cgi", "Admin", szQuery);
        EXPECT_EQ("", content(other));
        EXPECT_NE(std::string::npos, other.find("<df name=\"FileReq\" value=\"/tmp/" + std::string(szQuery) + "\"/>"));
    }
    // A request with no QUERY_STRING gets no response at all, unlike an empty query.
    EXPECT_EQ("", get_page("cgiDf.cgi", "Admin")) << "no QUERY_STRING at all: no answer";
    // Without a boot error the page runs no ifconfig dump.
    EXPECT_EQ(std::string::npos, board.transcript().find("ifconfig"));

    // After a hostapd failure the page has the two dumps made for the next requests.
    sys_add_boot_error(BOOT_ERR_HOSTAPD);
    get_page("cgiDf.cgi", "Admin", "x");
    EXPECT_NE(std::string::npos, board.transcript().find("/sbin/ifconfig -a > /tmp/ifconfig.4008.txt\nlsmod > /tmp/lsmod.4008.txt\n"));
    // The boot error count is reset so this error does not reach later tests.
    nBootErrors = 0;
}

TEST_F(WebPages, CameraRepliesWithoutACamera) {
    struct Case {
        const char* szScript;
        const char* szQuery;
        const char* szBody;
    };
    // Without a camera each page answers one error element per control, tagged with that control's
    // id. DcCtrl with no query uses id 0, and the CidUser request with six values gets seven
    // lines.
    const Case cases[] = {
        {"cgiIoctlFocusAuto.cgi", nullptr, "<10094860>error</10094860>\n"},
        {"cgiIoctlBrightness.cgi", "id=1,value=128", "<9963776>error</9963776>\n"},
        {"cgiIoctlWB.cgi", "id=5", "<9963802>error</9963802>\n"},
        {"cgiIoctlPropietary.cgi", "id=9963776", "<9963776>error</9963776>\n"},
        {"cgiIoctlPropietary.cgi", "id=9963777,value=3", "<9963777>error</9963777>\n"},
        {"cgiIoctlDcCtrl.cgi", "id=3,value=7", "<3>error</3>\n"},
        {"cgiIoctlDcCtrl.cgi", nullptr, "<0>error</0>\n"},
        {"cgiIoctlCidUser.cgi", "id=1,value=1,value=2,value=3,value=4,value=5,value=6",
         "<9963776>error</9963776>\n<10094858>error</10094858>\n<10094860>error</10094860>\n<10094849>error</10094849>\n"
         "<9963788>error</9963788>\n<9963777>error</9963777>\n<9963778>error</9963778>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szScript);
        EXPECT_EQ(std::string(kXmlHead) + c.szBody, get_page(c.szScript, "Quarno", c.szQuery));
    }
}

TEST_F(WebPages, CameraControlListComesFromTheUtility) {
    // The text written for v4l2-ctl.exe under the board's output path is what the page places
    // inside its element. The transcript shows the command that lists the controls into
    // /tmp/v4l2-ctl.info.txt.
    board.write("/etc/boardsim/output/v4l2-ctl.exe", "brightness (int) : min=-64 max=64 value=0\n");
    EXPECT_EQ(std::string(kXmlHead) + "<KT-R38>\nbrightness (int) : min=-64 max=64 value=0\n</KT-R38>\n",
              get_page("cgiV4lCtl.cgi", "Quarno"));
    EXPECT_NE(std::string::npos, board.transcript().find("/opt/ipnc/bin/v4l2-ctl.exe -l > /tmp/v4l2-ctl.info.txt\n"));
}

TEST_F(WebPages, RequestsThatMatchNothingGetNoAnswer) {
    // An unknown script, a request without SCRIPT_NAME and a PUT request all get an empty
    // response.
    EXPECT_EQ("", get_page("cgiUnknown.cgi", "Admin"));
    FakeRequest noScript(WebParams{{"REQUEST_METHOD", "GET"}, {"REMOTE_USER", "Admin"}});
    web_handle_request(noScript.get());
    EXPECT_EQ("", noScript.output());
    FakeRequest put(WebParams{{"REQUEST_METHOD", "PUT"}, {"SCRIPT_NAME", "/cgi-bin/admin/cgiWhoAmI.cgi"}});
    web_handle_request(put.get());
    EXPECT_EQ("", put.output());
    // A script name holding two names takes the first of the table.
    EXPECT_NE(std::string::npos, get_page("cgiMedia.cgi/cgiWireless.cgi", "Admin").find("<wireless>"));
}

}  // namespace
