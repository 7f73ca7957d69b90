// Account levels: the page level table for every account kind, the account copy taken at start,
// the user name taken only from what the HTTP server verified, and the digest password file.
#include "web_test_util.h"

#include "settings_internal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace webtest;

namespace {

using WebLevels = WebTest;

// Admin passes every index. The user account passes only where the minimum is 1, so it lacks
// indices 5, 7, 8, 10 and 11.
TEST_F(WebLevels, PageLevelTablePerAccount) {
    // Minimum level per index: 1 1 1 1 1 2 1 2 2 1 2 2.
    const std::array<int, WEB_LEVEL_COUNT> admin = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::array<int, WEB_LEVEL_COUNT> user = {1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0};
    for (int i = 0; i < WEB_LEVEL_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(admin[static_cast<std::size_t>(i)], web_check_level(i, "Admin"));
        EXPECT_EQ(user[static_cast<std::size_t>(i)], web_check_level(i, "Quarno"));
        EXPECT_EQ(0, web_check_level(i, "Nobody"));
        EXPECT_EQ(0, web_check_level(i, ""));
        // "admin" and "Admin2" get 0 because the name must match exactly, with no case folding and
        // no prefix match.
        EXPECT_EQ(0, web_check_level(i, "admin")) << "names are compared exactly";
        EXPECT_EQ(0, web_check_level(i, "Admin2"));
    }
    // Index 12 (one past the table), -1 and a null name all get 0 rather than a lookup.
    EXPECT_EQ(0, web_check_level(12, "Admin"));
    EXPECT_EQ(0, web_check_level(-1, "Admin"));
    EXPECT_EQ(0, web_check_level(0, nullptr));
}

TEST_F(WebLevels, ReportedAndRequiredPagesPerAccount) {
    struct Case {
        const char* szScript;
        // For required pages the check is whether kResetMain appears; for the others it is the
        // hAdminUser value.
        bool bRequired;  // the page acts only at its level; otherwise it reports the test in hAdminUser
        int nAdmin;
        int nUser;
    };
    const Case cases[] = {
        {"cgiWireless.cgi", false, 1, 1}, {"cgiNetCon.cgi", false, 1, 1}, {"cgiMedia.cgi", false, 1, 1},
        {"cgiAdmSet.cgi", false, 1, 0},   {"cgiWhoAmI.cgi", false, 1, 1}, {"cgiHidden.cgi", false, 1, 1},
        {"cgiHidden2.cgi", false, 1, 0},  {"cgiReboot.cgi", true, 1, 0},  {"cgiForceDropVideo.cgi", true, 1, 0},
        {"cgiResDefault.cgi", true, 1, 0},
    };
    for (const auto& c : cases) {
        // "Nobody" expects 0 on every page, so a required page always shows kResetMain to it.
        for (const auto& [szUser, nExpected] : {std::pair{"Admin", c.nAdmin}, std::pair{"Quarno", c.nUser}, std::pair{"Nobody", 0}}) {
            SCOPED_TRACE(std::string(c.szScript) + " as " + szUser);
            const std::string page = get_page(c.szScript, szUser);
            if (c.bRequired) {
                // The reset page must appear exactly when the account lacks the level.
                EXPECT_EQ(nExpected == 0, page.find(kResetMain) != std::string::npos);
            } else {
                EXPECT_NE(std::string::npos, page.find("name=\"hAdminUser\" value=\"" + std::to_string(nExpected) + "\""));
            }
        }
    }
}

TEST_F(WebLevels, TheUserIsWhomTheServerVerifiedNeverAHeader) {
    // Runs cgiAdmSet with the given extra CGI parameters and reports whether the page shows
    // hAdminUser 1.
    const auto admset = [](const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> params = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/admin/cgiAdmSet.cgi"}};
        params.insert(extra.begin(), extra.end());
        FakeRequest req(params);
        web_handle_request(req.get());
        return req.output().find("\"hAdminUser\" value=\"1\"") != std::string::npos;
    };
    const std::string szForged = "Digest username=\"Admin\", realm=\"KT-R38\"";
    // An Authorization header naming Admin changes nothing: only REMOTE_USER, which the HTTP
    // server sets after digest checks, names the user. Without REMOTE_USER the header alone is not
    // enough either.
    EXPECT_FALSE(admset({{"HTTP_AUTHORIZATION", szForged}, {"REMOTE_USER", "Quarno"}}));
    EXPECT_FALSE(admset({{"HTTP_AUTHORIZATION", szForged}}));
    EXPECT_FALSE(admset({{"HTTP_X_HTTP_AUTHORIZATION", "username=\"Admin\""}, {"REMOTE_USER", "Quarno"}}));
    EXPECT_TRUE(admset({{"REMOTE_USER", "Admin"}}));
    // At most 19 characters are taken; a longer verified name is no account of ours.
    EXPECT_FALSE(admset({{"REMOTE_USER", "Admin" + std::string(30, 'x')}}));
    // A 40-character REMOTE_USER whose first 19 characters are distinct comes back as exactly
    // those 19, terminated.
    EXPECT_STREQ("0123456789012345678", web_request_user(FakeRequest({{"REMOTE_USER", std::string(40, '0').replace(0, 19, "0123456789012345678")}}).get()).data());
}

TEST_F(WebLevels, InactiveAndDuplicateEntries) {
    // This edits the web module's own copy of the accounts, not the settings record.
    auto& users = web_state().aUsers;
    std::strcpy(users[2].szUserId.data(), "Ghost");
    users[2].nLevel = 2;
    users[2].bActive = 0;
    std::strcpy(users[3].szUserId.data(), "Quarno");
    users[3].nLevel = 2;
    users[3].bActive = 1;
    // Ghost has level 2 but is inactive, so it gets nothing.
    EXPECT_EQ(0, web_check_level(0, "Ghost"));
    // Slot 3 repeats the user name with level 2, yet ADMSET is still refused, because the earlier
    // active entry is found first.
    EXPECT_EQ(0, web_check_level(WEB_LEVEL_ADMSET, "Quarno")) << "the first active entry decides";
}

TEST_F(WebLevels, TheAccountCopyIsTakenAtStart) {
    // After the start the live settings change: the flash now holds "Admin" as a user, and its
    // password changes too.
    SettingsRecord rec = settings_live();
    // Lowers the first account's level in a new record, writes it to the settings partition and
    // reloads it, so the live settings now differ from the web state's start copy.
    rec.users[0].nLevel = 1;
    std::array<std::uint8_t, SETTINGS_IMAGE_SIZE> image{};
    settings_build_image(rec, settings_factory(), image);
    board.write(SETTINGS_PARTITION, std::string(image.begin(), image.end()));
    settings_load();
    // The password change also happens after the start, so the digest file written at the start
    // must not follow it.
    settings_set_user_pas1("changed");
    ASSERT_EQ(1, settings_get_users()[0].nLevel);
    // The level test still knows the administrator of the start.
    EXPECT_EQ(1, web_check_level(WEB_LEVEL_ADMSET, "Admin"));
    EXPECT_EQ(1, web_check_level(WEB_LEVEL_CONTROL, "Admin"));
    // The digest file keeps the password of the start until the next start.
    EXPECT_NE(std::string::npos, board.read(WEB_HTDIGEST_FILE).find("9ce3995913c7eda9ac23c389264a9dbc"));
}

// One line per active account, as user:realm:hash, in account order.
TEST_F(WebLevels, DigestFileHoldsOneLinePerActiveAccountOwnerOnly) {
    EXPECT_EQ("Admin:KT-R38:9ce3995913c7eda9ac23c389264a9dbc\nQuarno:KT-R38:522c9794e0e3dce8fd985bf11d70b434\n",
              board.read(WEB_HTDIGEST_FILE));
    struct stat st {};
    ASSERT_EQ(0, ::stat(board.path(WEB_HTDIGEST_FILE).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    // A file left readable by others is made owner-only; an account without a password gets no line.
    ::chmod(board.path(WEB_HTDIGEST_FILE).c_str(), 0644);
    // The secrets file is in place before the defaults load. With the defaults, only the first
    // account has a password, so only the Admin line is written, with the same hash as before.
    board.write("/etc/doccam/secrets", "user.admin.password = 4321\n");
    settings_load_defaults();
    web_write_htdigest();
    EXPECT_EQ("Admin:KT-R38:9ce3995913c7eda9ac23c389264a9dbc\n", board.read(WEB_HTDIGEST_FILE));
    ASSERT_EQ(0, ::stat(board.path(WEB_HTDIGEST_FILE).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// The generated lighttpd.conf is compared byte for byte, comments and indentation included, so any
// change to its text must be made here too.
TEST_F(WebLevels, LighttpdConfigurationHasItsFifteenEntriesAndTheLimits) {
    web_write_lighttpd_conf();
    const std::string conf = board.read(WEB_LIGHTTPD_CONF);
    const std::string expected =
        "server.document-root = \"/opt/ipnc/web/htdocs/\"\n\n"
        "server.port = 80\n\n"
        "server.max-request-size = 2097152\n\n"
        "  server.kbytes-per-second = 1000\n"
        "server.modules = (\n  \"mod_expire\",\n  \"mod_auth\",\n  \"mod_fastcgi\",\n  \"mod_proxy\",\n  \"mod_fd_transfer\",\n)\n\n"
        "server.reject-expect-100-with-417=\"disable\"\n\n"
        "  expire.url = ( \"\" => \"access plus 1 minutes\" )\n"
        "fastcgi.server = (\n  \"/cgi-bin/admin/\" => ((\n    \"host\" => \"127.0.0.1\",\n    \"port\" => 8000,\n"
        "    \"check-local\" => \"disable\",\n  )),\n)\n\n"
        "proxy.server = (\n    \"/onvif/\" => ((\n    \"host\" => \"127.0.0.1\",\n    \"port\" => 8002,\n  )),\n)\n\n"
        "fd_transfer.services = (\n"
        "  \"/onvif-media\" => (\n    \"socket\" => \"/tmp/tunnel.socket\",\n    \"bin-path\" => \"\",\n  ),\n"
        "  \"/rest/upgrade.cgi\" => (\n    \"socket\" => \"/tmp/upgrade.socket\",\n    \"bin-path\" => \"\",\n  ),\n"
        "  \"/bin/websocket\" => (\n    \"socket\" => \"/tmp/web.socket\",\n    \"bin-path\" => \"\",\n  ),\n)\n\n"
        "mimetype.assign = (\n  \".html\" => \"text/html\",\n  \".txt\" => \"text/plain\",\n  \".jpg\" => \"image/jpeg\",\n"
        "  \".png\" => \"image/png\",\n  \".gif\" => \"image/gif\",\n  \".css\" => \"text/css\",\n"
        "  \".class\" => \"application/octet-stream\",\n  \".js\" => \"text/javascript\",\n)\n\n"
        "index-file.names = ( \"/index.html\" )\n\n"
        "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"/tmp/lighttpd.pw\"\nauth.require = (\n"
        "                 \"/cgi-bin/admin/\" =>\n                   (\n                     \"method\"  => \"digest\",\n"
        "                     \"realm\"   => \"KT-R38\",\n                     \"require\" => \"valid-user\"\n"
        "                   ),\n"
        "                 \"/admin/\" =>\n                   (\n                     \"method\"  => \"digest\",\n"
        "                     \"realm\"   => \"KT-R38\",\n                     \"require\" => \"valid-user\"\n"
        "                   ),\n"
        "                )\n\n"
        "server.upload-dirs = ( \"/tmp/\" )\n"
        "server.network-backend = \"writev\"\n"
        "# A request is dropped when no byte of it came for max-read-idle seconds, but a client\n"
        "# that sends a byte every few seconds keeps its connection as long as it likes. Up to\n"
        "# 2048 connections leave room for logins beside 1500 such connections, from one address\n"
        "# or many. Each takes about 6 KB of memory, up to 10 KB as its request head nears the\n"
        "# 8 KB limit (20 MB with all held): with less memory, lower max-connections (about 100 a\n"
        "# megabyte) and keep max-fds at twice it. More connections than the limit\n"
        "# still fill the server, and there is no limit per address. Started as root the server\n"
        "# raises its descriptor limit to max-fds; as another user only where the hard limit\n"
        "# (ulimit -Hn) allows it, else it keeps the limit it was given and runs out of\n"
        "# descriptors before it reaches max-connections.\n"
        "server.max-fds = 4096\n"
        "server.max-connections = 2048\n"
        "server.max-read-idle = 5\n"
        "server.max-write-idle = 60\n"
        "server.max-keep-alive-idle = 5\n"
        "server.max-keep-alive-requests = 100\n";
    EXPECT_EQ(expected, conf);
}

}  // namespace
