// Discovery of the real program, as a companion application on the same machine sees it: a ping
// from another loopback address gets the pong, the beacon reaches wlan0's broadcast address and
// its copy for 255.255.255.255 is recorded, a port taken at start is taken once it frees, and the
// README's ping command prints the pong; two boards never answer each other's answers.
#include "board.h"
#include "doccam_process.h"
#include "oballoc.h"
#include "peer.h"
#include "settings.h"
#include "test_board.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The UDP port that every socket here binds and every address() targets; the ":3455" in the
// expected senders and transcript records depends on it too.
constexpr std::uint16_t kPort = 3455;
// Written as each board's secrets file before any program starts; the ping test checks that the
// account password never appears in the pong.
constexpr const char* kSecrets = "wifi.passphrase = knownpassphr\nwps.ap_pin = 12345670\nwifi.wep_key = 0A1B2C3D4E\n"
                                 "user.admin.password = 4321\nuser.quarno.password = abcdef\n";
// The exact beacon payload, with no trailing NUL. It is compared with what the listener receives
// and searched for in the all-ones sendto record.
const std::string kBeacon = "KT-R38 00.07.0033 WL18xx/R8.4";

// Owns one IPv4 datagram socket for its lifetime. Copying is deleted so the descriptor is closed
// exactly once.
class Udp {
public:
    // Bound to port 3455 of the address, or to a port of the kernel's choice (bAnyPort).
    Udp(const std::string& szAddr, bool bShared, bool bAnyPort = false) : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int nOn = 1;
        // With bShared, SO_REUSEADDR is set before bind so this socket can take an address and
        // port that other sockets with the option also use.
        if (bShared) ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        sockaddr_in a = address(szAddr);
        // Port 0 lets the kernel choose, so datagrams come from the given address but not from
        // 3455.
        if (bAnyPort) a.sin_port = 0;
        // Only the bind result is kept; a socket() failure also ends up here as false.
        m_bBound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Udp() { ::close(m_fd); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    bool bound() const { return m_bBound; }
    // The sendto result is ignored, so a lost datagram shows only as a missing answer.
    void send_to(const std::string& szAddr, const std::string& data) const {
        const sockaddr_in a = address(szAddr);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // Waits at most nTimeoutMs for one datagram. Returns nullopt on timeout, poll error or
    // recvfrom failure. szFrom is set only on success, and anything past 4096 bytes is cut off.
    std::optional<std::string> receive(int nTimeoutMs, std::string& szFrom) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, nTimeoutMs) != 1) return std::nullopt;
        std::vector<char> buf(4096);
        sockaddr_in from{};
        socklen_t nLen = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &nLen);
        if (n < 0) return std::nullopt;
        char sz[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sz, sizeof sz);
        // The "address:port" form is what the beacon loop compares with m_szAddr + ":3455".
        szFrom = std::string(sz) + ":" + std::to_string(ntohs(from.sin_port));
        return std::string(buf.data(), static_cast<std::size_t>(n));
    }

private:
    static sockaddr_in address(const std::string& szAddr) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
        return a;
    }
    int m_fd;
    bool m_bBound = false;
};

// Returns the text between the first "<name>" and the first "</name>". For tag("<a>x</a>", "a"),
// b=0 and e=4, so substr(3, 1) gives "x". Returns "<missing>" if either tag is absent, and any
// padding spaces are kept.
std::string tag(const std::string& szText, const std::string& szName) {
    const std::string open = "<" + szName + ">";
    const auto b = szText.find(open);
    const auto e = szText.find("</" + szName + ">");
    if (b == std::string::npos || e == std::string::npos) return "<missing>";
    return szText.substr(b + open.size(), e - b - open.size());
}

class Discovery : public ::testing::Test {
protected:
    Discovery() {
        board.write("/etc/doccam/secrets", kSecrets);
        m_szAddr = board.address();
        m_szPeer = "127.89" + m_szAddr.substr(m_szAddr.find('.', 4));
    }
    // Pings until the device answers (it starts listening once the system is live).
    std::optional<std::string> first_pong(const Udp& peer, const std::string& szPing) const {
        return first_pong(peer, m_szAddr, szPing);
    }
    // Each try sends the ping and waits 200 ms, so the default 150 tries give up after about 30 s.
    // The first datagram from any sender counts as the pong.
    static std::optional<std::string> first_pong(const Udp& peer, const std::string& szTo, const std::string& szPing,
                                                 int nTries = 150) {
        for (int i = 0; i < nTries; ++i) {
            peer.send_to(szTo, szPing);
            std::string szFrom;
            if (auto pong = peer.receive(200, szFrom)) return pong;
        }
        return std::nullopt;
    }

    // Each test gets a fresh board, and its secrets are written before any DoccamProcess starts.
    TestBoard board;
    std::string m_szAddr;
    std::string m_szPeer;
};

TEST_F(Discovery, PingPongAndBeacon) {
    Udp peer(m_szPeer, false);
    ASSERT_TRUE(peer.bound()) << m_szPeer;
    Udp listener("127.255.255.255", true);
    ASSERT_TRUE(listener.bound());
    // Started only after both sockets are bound.
    DoccamProcess doccam(board.root());

    const auto pong = first_pong(peer, "<discover version=doccam1.3 action=ping_request>\r\n"
                                       "<from Mac> 02:00:00:00:00:02 </from Mac>\r\n</discover>\r\n");
    ASSERT_TRUE(pong.has_value()) << doccam.console();
    ASSERT_FALSE(pong->empty());
    EXPECT_EQ('\0', pong->back()) << "sent with its terminating NUL";
    // Drops the terminating NUL checked above so the text checks see only the message.
    const std::string text = pong->substr(0, pong->size() - 1);
    EXPECT_EQ(0u, text.find("<discover version=doccam1.3 action=pong_response>\r\n"));
    // "</discover>\r\n\r\n" is 15 characters, so this holds only when that end marker sits at the
    // very end.
    EXPECT_EQ(text.size() - 15, text.find("</discover>\r\n\r\n"));
    // 1 + 21 + 2 = 24 line ends in total.
    EXPECT_EQ(1u + 21u + 2u, count_in(text, "\r\n")) << "the head, 21 fields, the end and a blank line";
    EXPECT_EQ("02:00:00:00:00:01", tag(text, "from Mac"));
    EXPECT_EQ("02:00:00:00:00:02", tag(text, "to Mac"));
    EXPECT_EQ(m_szAddr, tag(text, "ip address"));
    EXPECT_EQ("255.0.0.0", tag(text, "netmask"));
    EXPECT_EQ("127.0.0.1", tag(text, "gateway"));
    EXPECT_EQ("Wireless Document Camera-1", tag(text, "devname"));
    EXPECT_EQ("8557", tag(text, "rtsport"));
    // Whether a camera is attached depends on the machine, so both states are accepted; the two ID
    // fields must follow whichever state is reported.
    const bool bCamera = tag(text, "camconn") == "Connected";
    if (!bCamera) {
        EXPECT_EQ("Not Connected", tag(text, "camconn"));
    }
    EXPECT_EQ(bCamera ? "1d6c" : "0000", tag(text, "camvrid"));
    EXPECT_EQ(bCamera ? "0410" : "0000", tag(text, "camprid"));
    EXPECT_EQ("AP", tag(text, "wlanmod"));
    EXPECT_EQ("1920", tag(text, "vidresw"));
    EXPECT_EQ("Admin", tag(text, "acctnam"));
    // tag gives "" only for a present, empty element; "<missing>" would fail here too.
    EXPECT_EQ("", tag(text, "acctpwd")) << "the account's password never goes out";

    // The beacon: every ten seconds from the board's own address, without a NUL.
    bool bBeacon = false;
    // 15 s covers one ten-second beacon period with margin.
    const auto tEnd = std::chrono::steady_clock::now() + 15s;
    while (!bBeacon && std::chrono::steady_clock::now() < tEnd) {
        std::string szFrom;
        const auto d = listener.receive(500, szFrom);
        // Other datagrams on the broadcast port are skipped, not failed.
        if (d.has_value() && szFrom == m_szAddr + ":3455") {
            EXPECT_EQ(kBeacon, *d);
            bBeacon = true;
        }
    }
    EXPECT_TRUE(bBeacon);
    // The all-ones copy goes out just after the one the listener heard.
    EXPECT_TRUE(DoccamProcess::wait_for(
        [&] { return count_in(board.transcript(), "@sendto 255.255.255.255:3455 " + kBeacon + "\n") >= 1u; }, 2s));
    EXPECT_TRUE(doccam.running());
}

// Two boards whose names hold a ping's header, and one ping forged to the first from the second's
// address: the first sends its one pong, the second nothing, and it ends there; a board's own pong
// sent back to it from its own address gets nothing either. Each board records what it sends.
TEST_F(Discovery, OnePingOnePongBetweenTwoBoardsWhoseNamesHoldAPingHeader) {
    const std::string szHeader = "<discover version=doccam1.3 action=ping_request>";
    const std::string szPong = "<discover version=doccam1.3 action=pong_response>";
    TestBoard second;
    // A second loopback address for the second board; the ASSERT_NE below guards against getting
    // the same one.
    second.configure("net.address = " + own_loopback_address("127.87"));
    const std::string szA = m_szAddr;
    const std::string szB = second.address();
    ASSERT_NE(szA, szB);
    // For each board, in-process: plat_set_root points settings at that board, the defaults and
    // file are loaded, the device name is set to a ping header and saved, and the oballoc pool is
    // released before the next board. record_loopback makes each transcript list what the board
    // sends.
    for (const TestBoard* b : {&board, &second}) {
        b->write("/etc/doccam/secrets", kSecrets);
        b->configure("net.record_loopback = 1");
        plat_set_root(b->root());
        oballoc_init(nullptr, std::size_t{4} << 20, 0);
        settings_load_defaults();
        settings_load();
        ASSERT_EQ(0, settings_set_dev_name(szHeader.c_str()));
        ASSERT_EQ(0, settings_save());
        oballoc_exit();
    }
    // The same octet swap as m_szPeer, with 127.86, so each board has its own pinging peer.
    const std::string szPeerB = "127.86" + szB.substr(szB.find('.', 4));
    Udp peerA(m_szPeer, false);
    Udp peerB(szPeerB, false);
    ASSERT_TRUE(peerA.bound() && peerB.bound());
    DoccamProcess a(board.root());
    DoccamProcess b(second.root());
    const std::string szPing = szHeader + "\r\n<from Mac>02:00:00:00:00:99</from Mac>\r\n</discover>\r\n";
    // Two programs start side by side: room for a slow machine.
    const auto pongA = first_pong(peerA, szA, szPing, 400);
    ASSERT_TRUE(pongA.has_value()) << a.console();
    EXPECT_EQ(szHeader, tag(*pongA, "devname"));
    ASSERT_TRUE(first_pong(peerB, szB, szPing).has_value()) << b.console();

    // Counts every datagram a board sent to szTo:3455; pongs counts only those that start with the
    // pong header.
    const auto sent = [](const TestBoard& from, const std::string& szTo) {
        return count_in(from.transcript(), "@sendto " + szTo + ":3455 ");
    };
    const auto pongs = [&szPong](const TestBoard& from, const std::string& szTo) {
        return count_in(from.transcript(), "@sendto " + szTo + ":3455 " + szPong);
    };
    // Up to here only the peers have pinged, so neither board has sent anything to the other.
    ASSERT_EQ(0u, sent(board, szB));
    ASSERT_EQ(0u, sent(second, szA));
    {
        // The forger has B's address but a kernel-chosen port. A's answer is expected at szB:3455,
        // the second board's own socket. The scope closes the forger right after the send.
        Udp forger(szB, false, true);
        ASSERT_TRUE(forger.bound());
        forger.send_to(szA, szPing);
    }
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return pongs(board, szB) >= 1u; }, 10s)) << a.console();
    // Gives the second board time to answer wrongly, and the first time to answer that answer.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(1u, sent(board, szB)) << "the first board, to the second";
    EXPECT_EQ(1u, pongs(board, szB));
    EXPECT_EQ(0u, sent(second, szA)) << "the second board, to the first";

    // The first board's own pong, from its own address.
    {
        // Sends the first board's own pong back to it from its own address, on another port.
        Udp self(szA, false, true);
        ASSERT_TRUE(self.bound());
        self.send_to(szA, *pongA);
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(0u, sent(board, szA)) << "the board answered itself";
    EXPECT_EQ(1u, sent(board, szB));
    EXPECT_EQ(0u, sent(second, szA));
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
}

// With UDP 3455 taken on the board's address when the program starts, discovery says so once,
// tries again every second and answers once the port frees, saying that too.
TEST_F(Discovery, ComesBackWhenItsPortFrees) {
    Udp peer(m_szPeer, false);
    ASSERT_TRUE(peer.bound());
    // Holds the board's address on 3455 without SO_REUSEADDR, so the program's bind fails with the
    // expected "Address already in use".
    auto squatter = std::make_unique<Udp>(m_szAddr, false);
    ASSERT_TRUE(squatter->bound());
    DoccamProcess doccam(board.root());
    const std::string szDown =
        "Discovery socket not open on port 3455 (Address already in use), trying again every second\r\n";
    const std::string szUp = "Discovery socket open on port 3455\r\n";
    // Must appear exactly once even though binding is retried every second; 60 s allows for
    // startup.
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return count_in(doccam.console(), szDown) == 1u; }, 60s)) << doccam.console();
    // Several attempts while the port stays taken.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(0u, count_in(doccam.console(), szUp));
    // Closing the squatter frees the port, and tFreed starts the latency measurement.
    squatter.reset();
    const auto tFreed = std::chrono::steady_clock::now();
    // A ping with no closing tag; its "from Mac" value "x" must come back as the pong's "to Mac".
    const std::string szPing = "<discover version=doccam1.3 action=ping_request>\r\n<from Mac>x</from Mac>";
    std::optional<std::string> pong;
    // 200 tries of 100 ms each, about 20 s.
    for (int i = 0; i < 200 && !pong; ++i) {
        peer.send_to(m_szAddr, szPing);
        std::string szFrom;
        pong = peer.receive(100, szFrom);
    }
    ASSERT_TRUE(pong.has_value()) << doccam.console();
    // Reports the latency only; nothing asserts on it.
    std::printf("answered %lld ms after the port freed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - tFreed).count()));
    EXPECT_EQ("x", tag(*pong, "to Mac"));
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return count_in(doccam.console(), szUp) == 1u; }, 2s));
    // The down message is still counted once, so retrying did not repeat it.
    EXPECT_EQ(1u, count_in(doccam.console(), szDown)) << doccam.console();
    EXPECT_TRUE(doccam.running());
}

// The ping command the README documents, run as written with this board's addresses.
TEST_F(Discovery, TheReadmePingCommand) {
    // Skips if python3 cannot run within 10 s.
    if (run({"python3", "-c", "pass"}, 10).nExit != 0) GTEST_SKIP() << "no python3";
    const std::string readme = read_text_file(test_source_dir() + "/README.md");
    const std::string open = "python3 - <<'EOF'\n";
    const auto b = readme.find(open);
    ASSERT_NE(std::string::npos, b);
    const auto e = readme.find("\nEOF\n", b);
    ASSERT_NE(std::string::npos, e);
    // Takes the heredoc body and keeps its final newline through the +1. For a body "abc", the
    // length is 3 + 1, giving "abc\n".
    std::string script = readme.substr(b + open.size(), e - b - open.size() + 1);
    // Replaces the first quoted occurrence of each README address: the companion's with m_szPeer
    // and the device's with m_szAddr. p + 1 skips the opening quote.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"127.0.0.2", m_szPeer}, {"127.0.0.1", m_szAddr}}) {
        const auto p = script.find('"' + from + '"');
        ASSERT_NE(std::string::npos, p) << from;
        script.replace(p + 1, from.size(), to);
    }
    const std::string file = board.root() + "/ping.py";
    std::ofstream(file) << script;

    DoccamProcess doccam(board.root());
    {
        // Waits until the device answers, and the scope then releases m_szPeer:3455 before the
        // script runs.
        Udp probe(m_szPeer, false);
        ASSERT_TRUE(first_pong(probe, "<discover version=doccam1.3 action=ping_request>\r\n<from Mac>x</from Mac>").has_value())
            << doccam.console();
    }
    const RunResult r = run({"python3", file}, 20);
    ASSERT_EQ(0, r.nExit) << r.szOutput;
    // The output must begin with the pong's head and both MAC lines.
    EXPECT_EQ(0u, r.szOutput.find("<discover version=doccam1.3 action=pong_response>\r\n<from Mac>02:00:00:00:00:01</from Mac>\r\n"
                                  "<to Mac>02:00:00:00:00:02</to Mac>\r\n"))
        << r.szOutput;
    EXPECT_NE(std::string::npos, r.szOutput.find("<ip address>" + m_szAddr + "</ip address>"));
    EXPECT_NE(std::string::npos, r.szOutput.find("</discover>"));
}

}  // namespace
