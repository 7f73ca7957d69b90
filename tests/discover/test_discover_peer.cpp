// Discovery against a real UDP peer on loopback: the pong byte for byte, the requests that are
// validated and left unanswered, the status word, the beacon and where it goes, the pong's fields
// by settings and board state, the datagrams one wake serves, and the socket's failures and its
// retry.
#include "discover_test_util.h"

#include "settings_internal.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace discovertest;

namespace {

// Tests the discovery module against real UDP sockets on loopback. DiscoverFixture opens the
// module's socket on the board's address and binds a peer to port 3455 on a 127.89 address with
// the same last two parts. Most tests send from the peer with exchange, which then calls
// discover_wait_socket so the module serves the datagram. They then wait briefly on the peer for
// an answer; none within the limit counts as unanswered. Pong fields are read with the module's
// own tag reader, which yields "<missing>" for an absent tag. Other tests change the board's
// configuration or the files it serves, then read the getters, the status word and the board's
// transcript.
std::string field(const std::string& szPong, const char* szTag) {
    std::array<char, 256> v{};
    return discover_get_tag(szPong, szTag, v.data(), v.size()) == 1 ? std::string(v.data()) : std::string("<missing>");
}

using DiscoverPeer = DiscoverFixture;

TEST_F(DiscoverPeer, PingGetsThePongByteForByteOnPort3455) {
    open();
    // Opening the socket sets the pass phrase: the MAC, address, netmask and gateway joined by
    // '@'.
    EXPECT_EQ(pass_phrase(), discover_state().szPassPhrase);
    exchange(ping("aa:bb:cc:dd:ee:ff"));
    std::string szFrom;
    const auto pong = m_peer->receive(300, &szFrom);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(expected("aa:bb:cc:dd:ee:ff").datagram(), *pong);
    // The pong leaves from the module's bound socket, so its source is the board's address and
    // port 3455.
    EXPECT_EQ(m_szAddr + ":3455", szFrom) << "sent from the board's own address";
    EXPECT_EQ(0, discover_get_status());

    // The answer goes to port 3455 whatever port the request came from.
    UdpPeer other(peer_address(m_szAddr), 40123);
    ASSERT_TRUE(other.bound());
    other.send_to(m_szAddr, ping("11:22:33:44:55:66"));
    discover_wait_socket();
    EXPECT_FALSE(other.receive(100).has_value());
    ASSERT_EQ(expected("11:22:33:44:55:66").datagram(), answer().value_or(""));
}

TEST_F(DiscoverPeer, ToMacIsTheFromMacAsRead) {
    open();
    struct Case {
        std::string szRequest;
        std::string szToMac;
    };
    // The from Mac value is trimmed of surrounding spaces and keeps its case; an empty value is
    // still answered, and 40 characters are cut to 29.
    const std::vector<Case> cases = {
        {ping("   aa:bb:cc:dd:ee:ff   "), "aa:bb:cc:dd:ee:ff"},
        {ping("AA:BB:CC:DD:EE:FF"), "AA:BB:CC:DD:EE:FF"},
        {ping(""), ""},
        {ping(std::string(40, 'm')), std::string(29, 'm')},
        // The tag anywhere in the datagram, the value running to the end of the text.
        {"<from Mac> 01:02:03:04:05:06 \r\n" + kPing, "01:02:03:04:05:06 \r\n"},
        {kPing + "<from Mac>01:02:03:04:05:06  ", "01:02:03:04:05:06"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szRequest);
        exchange(c.szRequest);
        EXPECT_EQ(expected(c.szToMac).datagram(), answer().value_or("<none>"));
    }
    EXPECT_EQ(0, discover_get_status());
}

// Requests that are recognised and validated get no answer; what fails a test sets 264.
TEST_F(DiscoverPeer, RequestsLeftUnansweredAndTheStatusWord) {
    open();
    const std::string szHead = "<discover version=doccam1.3 action=";
    const std::string szMe = std::string("<to Mac>") + kDeviceMac + "</to Mac>";
    const std::string szFrom = "<from Mac>aa:bb:cc:dd:ee:ff</from Mac>";
    struct Case {
        const char* szName;
        std::string szRequest;
        int nStatus;
    };
    // Recognised requests that pass validation leave status 0; the others set
    // DISCOVER_ERR_UNKNOWN_REQUEST. None of them is answered.
    const std::vector<Case> cases = {
        {"ping without from Mac", kPing + "<to Mac>x</to Mac>" + kEnd, DISCOVER_ERR_UNKNOWN_REQUEST},
        {"unknown action", szHead + "pong_response>" + szFrom, DISCOVER_ERR_UNKNOWN_REQUEST},
        {"other version", "<discover version=doccam1.2 action=ping_request>" + szFrom, DISCOVER_ERR_UNKNOWN_REQUEST},
        {"auth", szHead + "auth_request>" + szMe + szFrom, 0},
        {"auth to another MAC", szHead + "auth_request><to Mac>02:00:00:00:00:02</to Mac>" + szFrom,
         DISCOVER_ERR_UNKNOWN_REQUEST},
        {"auth without from Mac", szHead + "auth_request>" + szMe, DISCOVER_ERR_UNKNOWN_REQUEST},
        {"auth without to Mac", szHead + "auth_request>" + szFrom, DISCOVER_ERR_UNKNOWN_REQUEST},
        {"get setting", szHead + "get_setting_request>" + szMe + szFrom + "<user>admin</user>", 0},
        {"get setting without user", szHead + "get_setting_request>" + szMe + szFrom, DISCOVER_ERR_UNKNOWN_REQUEST},
        {"get setting to another MAC", szHead + "get_setting_request><to Mac>02:00:00:00:00:02</to Mac>" + szFrom +
                                           "<user>admin</user>",
         DISCOVER_ERR_UNKNOWN_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The status word otherwise keeps the previous case's error, so it is cleared before each
        // case.
        discover_set_status(0);
        exchange(c.szRequest);
        EXPECT_FALSE(answer(100).has_value());
        EXPECT_EQ(c.nStatus, discover_get_status());
    }
    // The device's MAC in upper case is another MAC.
    board.configure("net.mac = 02:00:00:00:00:0a");
    discover_set_status(0);
    exchange(szHead + "auth_request><to Mac>02:00:00:00:00:0A</to Mac>" + szFrom);
    EXPECT_EQ(DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
}

TEST_F(DiscoverPeer, SetRequestsAreValidatedAndChangeNothing) {
    open();
    const std::string szPlain =
        "<Ppassword>" + pass_phrase() + "</Ppassword><MAC address>02:11:22:33:44:55</MAC address>"
        "<ip address>10.0.0.5</ip address><netmask>255.255.255.0</netmask><gateway>10.0.0.1</gateway>";
    // A container with a NUL byte in it: the ciphertext is counted from the bytes received.
    std::string szGood;
    // Sealing may produce different bytes on each call, so up to 64 attempts are made to get a
    // container holding a NUL. The assertions then stop the test if none did, and fix the overhead
    // at 32 bytes.
    for (int i = 0; i < 64 && szGood.find('\0') == std::string::npos; ++i) szGood = encrypted(szPlain, pass_phrase());
    ASSERT_EQ(szPlain.size() + 32, szGood.size());
    ASSERT_NE(std::string::npos, szGood.find('\0'));
    const std::string n = std::to_string(szGood.size());
    // The same plaintext is sealed under a phrase built from another address and gateway, so it
    // cannot be opened.
    const std::string szWrong = encrypted(szPlain, "02:00:00:00:00:01@10.0.0.9@255.0.0.0@0.0.0.0");
    struct Case {
        const char* szName;
        std::string szRequest;
        bool bAccepted;
    };
    // A set request is accepted only when the announced length is exactly the container's. Extra
    // bytes after it are ignored. Lengths past the datagram, below 32, negative, out of range, or
    // with a leading space are refused, as are a foreign user or to Mac and a missing encrypt tag.
    const std::vector<Case> cases = {
        {"valid", set_request(kDeviceMac, kDeviceMac, szGood, n), true},
        {"valid, bytes behind the container", set_request(kDeviceMac, kDeviceMac, szGood + "tail", n), true},
        {"wrong pass phrase", set_request(kDeviceMac, kDeviceMac, szWrong, n), false},
        {"length beyond the datagram", set_request(kDeviceMac, kDeviceMac, szGood, std::to_string(szGood.size() + 1)), false},
        {"length too short for a header", set_request(kDeviceMac, kDeviceMac, szGood, "31"), false},
        {"negative length", set_request(kDeviceMac, kDeviceMac, szGood, "-5"), false},
        {"length out of range", set_request(kDeviceMac, kDeviceMac, szGood, "99999999999999999999"), false},
        {"length not a number", set_request(kDeviceMac, kDeviceMac, szGood, " 100"), false},
        {"user is not the device", set_request(kDeviceMac, "02:00:00:00:00:02", szGood, n), false},
        {"to another device", set_request("02:00:00:00:00:02", kDeviceMac, szGood, n), false},
        {"no encrypt tag", set_request_head(kDeviceMac, kDeviceMac) + szGood, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        discover_set_status(0);
        // The payload is cleared first, so a refused case shows as empty and an accepted one shows
        // the decrypted plaintext.
        discover_state().szPayload.fill('\0');
        exchange(c.szRequest);
        EXPECT_FALSE(answer(100).has_value());
        EXPECT_EQ(c.bAccepted ? 0 : DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
        const std::string szPayload(discover_state().szPayload.data());
        EXPECT_EQ(c.bAccepted ? szPlain : std::string(), szPayload);
    }
    // Validated only: the settings are what they were.
    EXPECT_STREQ("192.168.1.1", settings_get_ip_add());
    EXPECT_STREQ("255.255.255.0", settings_get_net_mas());
    EXPECT_EQ(std::string("192.168.1.1"), settings_boot().network.szIpAdd.data());
}

// The settings test that nothing calls: it reads and tests, and stores nothing.
TEST_F(DiscoverPeer, SettingsOfASetRequestAreOnlyTested) {
    open();
    // Builds the decrypted text of a set request. Only a text with the device as user, the exact
    // pass phrase, a unicast colon-separated MAC and dotted addresses with each part in range
    // yields 1.
    const auto text = [this](const std::string& szMac, const std::string& szIp, const std::string& szPass) {
        return std::string("<user>") + kDeviceMac + "</user><Ppassword>" + szPass + "</Ppassword><MAC address>" + szMac +
               "</MAC address><ip address>" + szIp + "</ip address><netmask>255.255.255.0</netmask><gateway>10.0.0.1</gateway>";
    };
    struct Case {
        std::string szText;
        int nResult;
    };
    const std::vector<Case> cases = {
        {text("02:11:22:33:44:55", "10.0.0.5", pass_phrase()), 1},
        {text("02:11:22:33:44:55", "10.0.0.5", pass_phrase() + "x"), 0},
        {text("03:11:22:33:44:55", "10.0.0.5", pass_phrase()), 0},   // a multicast MAC
        {text("02:11:22:33:44:5", "10.0.0.5", pass_phrase()), 0},    // 16 characters
        {text("02-11-22-33-44-55", "10.0.0.5", pass_phrase()), 0},
        {text("02:11:22:33:44:55", "10.0.0.256", pass_phrase()), 0},
        {text("02:11:22:33:44:55", "1.2.", pass_phrase()), 0},
        {text("02:11:22:33:44:55", "100.100.100.1000", pass_phrase()), 0},
        {"<Ppassword>" + pass_phrase() + "</Ppassword>", 0},  // no user
    };
    for (const auto& c : cases) EXPECT_EQ(c.nResult, discover_parse_settings(c.szText)) << c.szText;
    EXPECT_STREQ("192.168.1.1", settings_get_ip_add());
}

// A datagram that is itself an answer gets nothing, whatever requests it seems to hold: a device
// name may hold a ping's header, and two devices that answered each other's pongs would never stop.
TEST_F(DiscoverPeer, AnswersAreNeverAnswered) {
    // The device name becomes a ping header without its CRLF, so every pong this board sends holds
    // a request header.
    ASSERT_EQ(0, settings_set_dev_name(kPing.substr(0, kPing.size() - 2).c_str()));
    open();
    const std::string szHead = "<discover version=doccam1.3 action=";
    const std::string szFrom = "<from Mac>aa:bb:cc:dd:ee:ff</from Mac>\r\n";
    const std::string szMe = std::string("<to Mac>") + kDeviceMac + "</to Mac>\r\n";
    PongFields pong = expected("aa:bb:cc:dd:ee:ff");
    pong.szDevName = kPing.substr(0, kPing.size() - 2);
    struct Case {
        const char* szName;
        std::string szDatagram;
    };
    // Each datagram carries an answer's action, before, around or after something that reads as a
    // request, and each must be dropped with the unknown-request status.
    const std::vector<Case> cases = {
        {"a pong whose device name holds a ping's header", pong.datagram()},
        {"an auth answer around a ping", szHead + "auth_response 200 OK>\r\n" + kPing + szFrom + szMe + kEnd},
        {"a ping with an answer's header behind it", ping("aa:bb:cc:dd:ee:ff") + szHead + "pong_response>"},
        {"any action that is an answer", kPing + szFrom + "<x action=get_setting_response/>"},
        {"an answer around an auth request", szHead + "pong_response>" + szHead + "auth_request>" + szMe + szFrom},
        {"an answer around a get-setting request",
         szHead + "get_setting_request>" + szMe + szFrom + "<user>admin</user>action=set_response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        discover_set_status(0);
        exchange(c.szDatagram);
        EXPECT_FALSE(answer(100).has_value());
        EXPECT_EQ(DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
    }
    // Pings as companion applications send them are answered as before, also when a value holds
    // the word.
    for (const std::string& szPing : {ping("aa:bb:cc:dd:ee:ff"), ping("my_response"), ping("action=pong_responses"),
                                      kPing + "<from Mac>aa:bb:cc:dd:ee:ff</from Mac><note>response</note>" + kEnd}) {
        SCOPED_TRACE(szPing);
        discover_set_status(0);
        exchange(szPing);
        const auto got = answer();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(0u, got->find("<discover version=doccam1.3 action=pong_response>\r\n"));
        EXPECT_EQ(0, discover_get_status());
    }

    // The board's own pong, sent back to it from its own address: nothing goes out, not even to
    // itself.
    exchange(ping("aa:bb:cc:dd:ee:ff"));
    const auto own = answer();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(pong.datagram(), *own);
    // Binding to port 0 gives this socket a free port on the board's own address, from which the
    // board's pong is sent back to it.
    UdpPeer self(m_szAddr, 0);
    ASSERT_TRUE(self.bound());
    self.send_to(m_szAddr, *own);
    discover_wait_socket();
    // A pong sent in reply would land on the module's own socket. Nothing waiting there after the
    // wake shows the board did not answer itself.
    pollfd p{discover_state().nSocket, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 200)) << "the board answered itself";
    EXPECT_FALSE(answer(100).has_value());
    EXPECT_FALSE(self.receive(100).has_value());
    EXPECT_EQ(DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
}

TEST_F(DiscoverPeer, OversizedAndEmptyDatagrams) {
    open();
    // Only the first 1399 bytes are read: a ping at the front is answered.
    exchange(ping("aa:bb:cc:dd:ee:ff") + std::string(3000, 'x'));
    EXPECT_EQ(expected("aa:bb:cc:dd:ee:ff").datagram(), answer().value_or("<none>"));
    // A ping beyond them is not seen.
    exchange(std::string(1390, 'x') + ping("aa:bb:cc:dd:ee:ff"));
    EXPECT_FALSE(answer(100).has_value());
    EXPECT_EQ(DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
    // The largest datagram there is.
    discover_set_status(0);
    // 65507 bytes is the largest UDP payload IPv4 allows.
    exchange(std::string(65507, '<'));
    EXPECT_FALSE(answer(100).has_value());
    EXPECT_EQ(DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
    // An empty datagram reads as zero bytes, which sets the receive-error status without stopping
    // the socket.
    exchange("");
    EXPECT_EQ(DISCOVER_ERR_RECV, discover_get_status());
    // The socket still serves.
    exchange(ping("x"));
    EXPECT_TRUE(answer().has_value());
}

TEST_F(DiscoverPeer, SourcesThatGetNoAnswer) {
    open();
    struct Case {
        const char* szAddr;
        bool bOk;
    };
    // Refused sources: the zero address, the limited broadcast, the loopback network's broadcast,
    // and multicast addresses. Ordinary unicast senders are accepted.
    for (const Case& c : {Case{"0.0.0.0", false}, Case{"255.255.255.255", false}, Case{"127.255.255.255", false},
                          Case{"224.0.0.1", false}, Case{"239.1.1.1", false}, Case{"127.0.0.2", true},
                          Case{"192.168.1.20", true}}) {
        in_addr a{};
        inet_pton(AF_INET, c.szAddr, &a);
        EXPECT_EQ(c.bOk, discover_source_ok(a)) << c.szAddr;
    }
}

// In access-point mode a beacon goes to wlan0's broadcast address (a listener on the loopback
// network hears it) and to 255.255.255.255 (recorded, never sent), every tenth tick.
TEST_F(DiscoverPeer, BeaconEveryTenthTickInAccessPointMode) {
    open();
    // bShared sets SO_REUSEADDR so several listeners, one per board on the machine, can bind this
    // broadcast address and port.
    UdpPeer listener("127.255.255.255", DISCOVER_PORT, true);
    ASSERT_TRUE(listener.bound());
    const std::string szBeacon = "KT-R38 00.07.0033 WL18xx/R8.4";
    ASSERT_EQ(szBeacon, discover_beacon_text());
    std::vector<int> sent;
    for (int nTick = 1; nTick <= 21; ++nTick) {
        discover_send_beacon();
        // Beacons of other boards on this machine come from their own addresses.
        std::string szFrom;
        // The first wait is 50 ms and later ones 20 ms, draining everything this tick delivered;
        // datagrams from other boards' addresses are skipped.
        for (auto d = listener.receive(50, &szFrom); d.has_value(); d = listener.receive(20, &szFrom)) {
            if (szFrom != m_szAddr + ":3455") continue;
            EXPECT_EQ(szBeacon, *d) << "no terminating NUL";
            sent.push_back(nTick);
        }
    }
    // Ticks 1, 11 and 21: the first call sends, then every tenth.
    EXPECT_EQ((std::vector<int>{1, 11, 21}), sent);
    EXPECT_EQ(3u, count_in(board.transcript(), "@sendto 255.255.255.255:3455 " + szBeacon + "\n"));
    EXPECT_EQ(3u, count_in(board.transcript(), "@sendto "));
}

TEST_F(DiscoverPeer, BeaconWithoutABroadcastAddressAndInClientMode) {
    board.configure("net.fail = SIOCGIFBRDADDR");
    open();
    discover_send_beacon();
    const std::string t = board.transcript();
    EXPECT_EQ(1u, count_in(t, "@sendto 192.168.1.255:3455 KT-R38 00.07.0033 WL18xx/R8.4\n"));
    EXPECT_EQ(1u, count_in(t, "@sendto 255.255.255.255:3455 KT-R38 00.07.0033 WL18xx/R8.4\n"));

    discover_reset_state();
    settings_set_wireless_mode(1);
    open();
    for (int i = 0; i < 12; ++i) discover_send_beacon();
    // Twelve ticks in client mode leave the transcript exactly as it was.
    EXPECT_EQ(t, board.transcript()) << "a client sends no beacon";
}

TEST_F(DiscoverPeer, VideoFieldsByOutputMode) {
    struct Mode {
        int nMode;
        const char* szWidth;
        const char* szHeight;
        std::array<const char*, 3> aszRates;  // frame-rate setting 0, 1, 2
    };
    const std::vector<Mode> modes = {
        {2, "1920", "1080", {"5", "15", "30"}}, {3, "1280", "720", {"5", "15", "30"}},
        {4, "1280", "960", {"6", "10", "20"}},  {5, "1024", "768", {"6", "10", "20"}},
        {6, "800", "600", {"6", "10", "20"}},   {7, "640", "480", {"6", "10", "20"}},
        {0, "Unknown", "Unknown", {"Unknown", "Unknown", "Unknown"}},
        {1, "Unknown", "Unknown", {"Unknown", "Unknown", "Unknown"}},
        {8, "Unknown", "Unknown", {"Unknown", "Unknown", "Unknown"}},
        {-1, "Unknown", "Unknown", {"Unknown", "Unknown", "Unknown"}},
    };
    open();
    for (const auto& m : modes) {
        // Resolution counts only once boot() makes it part of the snapshot, while the frame rate
        // is read live. Modes 2–3 map rates 0–2 to 5/15/30 and modes 4–7 to 6/10/20; other modes
        // give "Unknown".
        settings_set_v_resolution(m.nMode);
        boot();
        for (int nRate = 0; nRate < 3; ++nRate) {
            SCOPED_TRACE("mode " + std::to_string(m.nMode) + " rate " + std::to_string(nRate));
            settings_set_v_frame_rate(nRate);  // the live setting counts
            const std::string pong = discover_pong_text("x", false);
            EXPECT_EQ(m.szWidth, field(pong, "vidresw"));
            EXPECT_EQ(m.szHeight, field(pong, "vidresh"));
            EXPECT_EQ(m.aszRates[static_cast<std::size_t>(nRate)], field(pong, "vidfrrt"));
        }
    }
}

TEST_F(DiscoverPeer, UnknownFrameRateKeepsTheLastText) {
    open();
    // Rate 7 is outside the table: it gives an empty field before any rate has been shown, and
    // afterwards it repeats the last text ("15"), even after a change of resolution.
    settings_set_v_frame_rate(7);
    EXPECT_EQ("", field(discover_pong_text("x", false), "vidfrrt")) << "nothing before the first pong";
    settings_set_v_frame_rate(1);
    EXPECT_EQ("15", field(discover_pong_text("x", false), "vidfrrt"));
    settings_set_v_frame_rate(7);
    EXPECT_EQ("15", field(discover_pong_text("x", false), "vidfrrt"));
    settings_set_v_resolution(4);
    boot();
    EXPECT_EQ("15", field(discover_pong_text("x", false), "vidfrrt"));
}

TEST_F(DiscoverPeer, BootSnapshotFieldsAndTheFirstAccount) {
    // These are set before open(), whose boot() makes them the snapshot the pong reads.
    settings_set_dev_name("Room 12 camera");
    settings_set_v_port(8600);
    settings_set_v_bitrate(3000);
    open();
    // Changed after start-up: the pong keeps the boot values.
    settings_set_dev_name("Later name");
    settings_set_v_port(9000);
    const std::string pong = discover_pong_text("x", false);
    EXPECT_EQ("Room 12 camera", field(pong, "devname"));
    EXPECT_EQ("8600", field(pong, "rtsport"));
    EXPECT_EQ("3000", field(pong, "vidbtrt"));
    EXPECT_EQ("Admin", field(pong, "acctnam"));
    EXPECT_EQ("", field(pong, "acctpwd")) << "the password never goes out";
}

TEST_F(DiscoverPeer, BuildPongForTheWebPage) {
    open();
    std::array<char, 2048> buf{};
    buf.fill('#');
    // The last argument includes the account password. The text is written NUL-terminated, and
    // every byte after it is cleared.
    const int n = discover_build_pong(buf, "FF:FF:FF:FF:FF:FF", true);
    PongFields f = expected("FF:FF:FF:FF:FF:FF");
    f.szPassword = "4321";
    ASSERT_EQ(static_cast<int>(f.text().size()), n);
    EXPECT_EQ(f.text(), std::string(buf.data()));
    EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](char c) { return c == '\0'; })) << "the buffer is cleared";

    f.szPassword.clear();
    ASSERT_EQ(static_cast<int>(f.text().size()), discover_build_pong(buf, "FF:FF:FF:FF:FF:FF", false));
    EXPECT_EQ(f.text(), std::string(buf.data()));

    std::array<char, 100> small{};
    small.fill('#');
    // A 100-byte buffer cannot hold the pong, so the call returns -1 and leaves the buffer all
    // zeros.
    EXPECT_EQ(-1, discover_build_pong(small, "FF:FF:FF:FF:FF:FF", true));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](char c) { return c == '\0'; }));
}

TEST_F(DiscoverPeer, WifiGetters) {
    open();
    EXPECT_EQ("AP", discover_get_wlan_mode());
    EXPECT_EQ("72.2M", discover_get_wlan_speed());
    EXPECT_EQ("100%", discover_get_signal_strength());
    settings_set_frequency(1);
    boot();
    // With the frequency setting 1 in access-point mode, the reported speed becomes 150M.
    EXPECT_EQ("150M", discover_get_wlan_speed());

    settings_set_wireless_mode(1);
    boot();
    board.configure("net.bitrate = 54000000");
    EXPECT_EQ("STA", discover_get_wlan_mode());
    EXPECT_EQ("54.0M", discover_get_wlan_speed());
    EXPECT_EQ("74.3%", discover_get_signal_strength()) << "quality 52 of 70";
    // Signal strength is the quality on the wlan0 line over 70: 70 gives 100.0%. With no wlan0
    // line, or no file, it is 0.0%.
    board.write("/proc/net/wireless", "Inter-| sta-|   Quality\n face | tus | link level noise\n  wlan0: 0001   70.  -40.  -256\n");
    EXPECT_EQ("100.0%", discover_get_signal_strength());
    board.write("/proc/net/wireless", "Inter-| sta-|   Quality\n eth0: 0000   70.  -40.  -256\n");
    EXPECT_EQ("0.0%", discover_get_signal_strength());
    std::remove(board.path("/proc/net/wireless").c_str());
    EXPECT_EQ("0.0%", discover_get_signal_strength());
    // A failing rate query in client mode reports 0.0M.
    board.configure("net.fail = SIOCGIWRATE");
    EXPECT_EQ("0.0M", discover_get_wlan_speed());
}

TEST_F(DiscoverPeer, GatewayFromTheRoutingTable) {
    // /proc/net/route prints addresses as hexadecimal words in host order, so 0101A8C0 reads as
    // 192.168.1.1. Flags 0003 mark a route that is up and has a gateway; 0002 lacks the up flag.
    const std::string kHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* szName;
        std::string szTable;
        const char* szGateway;
    };
    // The first default route that is up wins, a route that is down is skipped, a short line ends
    // the reading, and a table with no usable default route gives 0.0.0.0.
    const std::vector<Case> cases = {
        {"laid by the simulator", board.read("/proc/net/route"), "127.0.0.1"},
        {"first up default route", kHead + "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                           "eth0\t00000000\t1442A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"a route that is down", kHead + "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                                         "eth0\t00000000\t1442A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "192.168.66.20"},
        {"no default route", kHead + "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "0.0.0.0"},
        {"a short line ends the table", kHead + "wlan0\t0001A8C0\n"
                                                "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "0.0.0.0"},
        {"header only", kHead, "0.0.0.0"},
        {"empty", "", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        board.write("/proc/net/route", c.szTable);
        EXPECT_EQ(c.szGateway, discover_get_gateway_text());
    }
    std::remove(board.path("/proc/net/route").c_str());
    // With no routing table at all, the numeric gateway is 0.
    EXPECT_EQ(0u, discover_get_gateway());
}

// Without its socket the module runs on: the interface is unnamed, so the MAC and netmask read
// as zeros, and nothing is received.
TEST_F(DiscoverPeer, BindFailures) {
    boot();
    UdpPeer squatter(m_szAddr);  // the port is taken on the board's address
    ASSERT_TRUE(squatter.bound());
    discover_open_socket();
    EXPECT_EQ(-1, discover_state().nSocket);
    EXPECT_EQ(DISCOVER_ERR_BIND, discover_get_status());
    const std::string pong = discover_pong_text("x", false);
    EXPECT_EQ("00:00:00:00:00:00", field(pong, "from Mac"));
    EXPECT_EQ("0.0.0.0", field(pong, "netmask"));
    EXPECT_EQ(m_szAddr, field(pong, "ip address")) << "wlan0 is asked directly";
    discover_wait_socket();  // nothing to wait on
    discover_send_beacon();
    EXPECT_EQ(std::string::npos, board.transcript().find("@sendto"));

    discover_set_status(0);
    // The board's address becomes one this machine does not own, so binding fails as well.
    board.configure("net.address = 192.0.2.1");  // not an address of this machine
    discover_open_socket();
    EXPECT_EQ(-1, discover_state().nSocket);
    EXPECT_EQ(DISCOVER_ERR_BIND, discover_get_status());
}

// A port another program holds is tried again once a second until it frees: one console line
// when the socket first fails, one when it is up, and the status word keeps what happened.
TEST_F(DiscoverPeer, TakenPortIsTriedAgainOnceASecondUntilItFrees) {
    boot();
    auto squatter = std::make_unique<UdpPeer>(m_szAddr);
    ASSERT_TRUE(squatter->bound());
    auto& st = discover_state();
    const auto now = [] { return std::chrono::steady_clock::now(); };
    testing::internal::CaptureStdout();
    discover_open_socket();
    EXPECT_EQ(-1, st.nSocket);
    // Attempts a second apart while the port stays taken fail quietly.
    for (int i = 0; i < 3; ++i) {
        // tLastOpen is set 1.1 s back so a retry is due; each attempt moves it to the time of the
        // attempt.
        const auto tBefore = now() - std::chrono::milliseconds(1100);
        st.tLastOpen = tBefore;
        discover_retry_socket();
        EXPECT_EQ(-1, st.nSocket);
        EXPECT_GT(st.tLastOpen, tBefore) << "attempt " << i << " made";
    }
    squatter.reset();
    // Not within a second of the last attempt.
    st.tLastOpen = now() + std::chrono::hours(1);
    discover_retry_socket();
    EXPECT_EQ(-1, st.nSocket);
    st.tLastOpen = now() - std::chrono::milliseconds(1100);
    discover_retry_socket();
    ASSERT_GE(st.nSocket, 0);
    const int nSocket = st.nSocket;
    st.tLastOpen = now() - std::chrono::hours(1);
    discover_retry_socket();
    EXPECT_EQ(nSocket, st.nSocket) << "an open socket stays as it is";
    // Four failed attempts produced only one failure line, and the success produced one more.
    EXPECT_EQ("Discovery socket not open on port 3455 (Address already in use), trying again every second\r\n"
              "Discovery socket open on port 3455\r\n",
              testing::internal::GetCapturedStdout());
    // The socket is now open, but the status word still holds the bind failure.
    EXPECT_EQ(DISCOVER_ERR_BIND, discover_get_status());
    EXPECT_EQ(pass_phrase(), st.szPassPhrase);
    exchange(ping("aa:bb:cc:dd:ee:ff"));
    EXPECT_EQ(expected("aa:bb:cc:dd:ee:ff").datagram(), answer().value_or("<none>"));
}

// Every datagram waiting is served in one wake, malformed ones among them, in the order they came.
TEST_F(DiscoverPeer, OneWakeServesEveryDatagramWaiting) {
    open();
    // The junk is an empty datagram, a cut header, 1500 '<' bytes, a ping without from Mac, and
    // two control bytes. A real ping follows each tenth datagram, 44 sends in all.
    const std::vector<std::string> junk = {"", "<discover version=doccam1.3 action=ping_requ", std::string(1500, '<'),
                                           kPing + "<to Mac>x</to Mac>", "\x01\x02"};
    for (int i = 0; i < 40; ++i) {
        m_peer->send_to(m_szAddr, junk[static_cast<std::size_t>(i) % junk.size()]);
        if (i % 10 == 9) m_peer->send_to(m_szAddr, ping("app-" + std::to_string(i / 10)));
    }
    usleep(100'000);  // loopback delivers while sending; this only spares a stalled machine
    discover_wait_socket();
    std::vector<std::string> toMacs;
    for (auto d = answer(200); d.has_value(); d = answer(50)) toMacs.push_back(field(*d, "to Mac"));
    EXPECT_EQ((std::vector<std::string>{"app-0", "app-1", "app-2", "app-3"}), toMacs);
    // The junk leaves the unknown-request status, even though the pings were answered.
    EXPECT_EQ(DISCOVER_ERR_UNKNOWN_REQUEST, discover_get_status());
    // Nothing waits any more: the next wake finds nothing and sets no receive error.
    discover_set_status(0);
    discover_wait_socket();
    EXPECT_EQ(0, discover_get_status());
}

// Out of descriptors: no socket, and each query names its own failure.
TEST_F(DiscoverPeer, QuerySocketFailures) {
    boot();
    // EXPECT_EXIT runs this in a child process, so the zero descriptor limit never reaches the
    // test process. Each failed check exits with its own code, from 90 to 95, naming the one that
    // broke.
    const auto run = [] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(90);
        discover_open_socket();
        if (discover_get_status() != DISCOVER_ERR_SOCKET) std::_Exit(91);
        // The interface is marked as named so each getter goes on to its query; that query fails
        // for want of a descriptor and sets the getter's own status.
        discover_state().bIfName = true;
        if (discover_get_mac() != "00:00:00:00:00:00" || discover_get_status() != DISCOVER_ERR_MAC) std::_Exit(92);
        if (discover_get_ip() != "0.0.0.0" || discover_get_status() != DISCOVER_ERR_IP) std::_Exit(93);
        if (discover_get_netmask() != "0.0.0.0" || discover_get_status() != DISCOVER_ERR_NETMASK) std::_Exit(94);
        // In access-point mode the speed text needs no descriptor and stays 72.2M.
        if (discover_get_wlan_speed() != "72.2M") std::_Exit(95);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
