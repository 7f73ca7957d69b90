// Discovery on a fresh board: the module's socket opened on the board's loopback address, and a
// real UDP peer on port 3455 of another loopback address, as a companion application on the same
// machine would be.
#pragma once

#include "discover.h"
#include "discover_internal.h"
#include "passcrypt.h"
#include "settings.h"
#include "settings_fixture.h"
#include "sys_context.h"
#include "test_board.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace discovertest {

inline const std::string kPing = "<discover version=doccam1.3 action=ping_request>\r\n";
inline const std::string kEnd = "</discover>\r\n";
inline constexpr const char* kDeviceMac = "02:00:00:00:00:01";

// A UDP socket bound to an address of the machine, port 3455 unless another is given.
class UdpPeer {
public:
    explicit UdpPeer(const std::string& szAddr, std::uint16_t nPort = DISCOVER_PORT, bool bShared = false) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int nOn = 1;
        if (bShared) ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof nOn);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(nPort);
        inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
        m_bBound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpPeer() { ::close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool bound() const { return m_bBound; }
    void send_to(const std::string& szAddr, const std::string& data, std::uint16_t nPort = DISCOVER_PORT) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(nPort);
        inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // The next datagram within the time limit, with its sender ("a.b.c.d:port").
    std::optional<std::string> receive(int nTimeoutMs, std::string* pFrom = nullptr) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, nTimeoutMs) != 1) return std::nullopt;
        std::vector<char> buf(70000);
        sockaddr_in from{};
        socklen_t nLen = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &nLen);
        if (n < 0) return std::nullopt;
        if (pFrom != nullptr) {
            char sz[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, sz, sizeof sz);
            *pFrom = std::string(sz) + ":" + std::to_string(ntohs(from.sin_port));
        }
        return std::string(buf.data(), static_cast<std::size_t>(n));
    }

private:
    int m_fd = -1;
    bool m_bBound = false;
};

// The peer's address: the board's own with 127.89 in front (boards get 127.88.x.y).
inline std::string peer_address(const std::string& szBoard) { return "127.89" + szBoard.substr(szBoard.find('.', 4)); }

inline std::string ping(const std::string& szFromMac) { return kPing + "<from Mac>" + szFromMac + "</from Mac>\r\n" + kEnd; }

// The pong the device sends, field by field, NUL included.
struct PongFields {
    std::string szToMac;
    std::string szIp;
    std::string szMac = kDeviceMac;
    std::string szNetmask = "255.0.0.0";
    std::string szGateway = "127.0.0.1";
    std::string szDevName = "Wireless Document Camera-1";
    std::string szPort = "8557";
    std::string szCamConn = "Not Connected";
    std::string szVendor = "0000";
    std::string szProduct = "0000";
    std::string szClients = "0";
    std::string szMode = "AP";
    std::string szSpeed = "72.2M";
    std::string szSignal = "100%";
    std::string szWidth = "1920";
    std::string szHeight = "1080";
    std::string szRate = "30";
    std::string szBitrate = "5000";
    std::string szAccount = "Admin";
    std::string szPassword;

    std::string text() const {
        std::string out = "<discover version=doccam1.3 action=pong_response>\r\n";
        const auto line = [&out](const std::string& tag, const std::string& v) { out += "<" + tag + ">" + v + "</" + tag + ">\r\n"; };
        line("from Mac", szMac);
        line("to Mac", szToMac);
        line("MAC address", szMac);
        line("ip address", szIp);
        line("netmask", szNetmask);
        line("gateway", szGateway);
        line("devname", szDevName);
        line("rtsport", szPort);
        line("camconn", szCamConn);
        line("camvrid", szVendor);
        line("camprid", szProduct);
        line("clinums", szClients);
        line("wlanmod", szMode);
        line("wlanspd", szSpeed);
        line("sigstrg", szSignal);
        line("vidresw", szWidth);
        line("vidresh", szHeight);
        line("vidfrrt", szRate);
        line("vidbtrt", szBitrate);
        line("acctnam", szAccount);
        line("acctpwd", szPassword);
        return out + "</discover>\r\n\r\n";
    }
    std::string datagram() const { return text() + std::string(1, '\0'); }
};

// The module's state as a fresh start leaves it.
inline void discover_reset_state() {
    discover_close_socket();
    auto& st = discover_state();
    st.nStatus = 0;
    st.nBeaconCount = 0;
    st.bIfName = false;
    st.szOwnMac.clear();
    st.szPassPhrase.clear();
    st.nPayloadLen = 0;
    st.szPayload.fill('\0');
    st.nLastFrameRate = 0;
    st.tLastOpen = {};
    st.bOpenFailReported = false;
}

// A board with known secrets and default settings, the system context's locks, the module's
// socket open and a peer on 3455.
class DiscoverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK), 0);
        board.write("/etc/doccam/secrets", kTestSecrets);
        settings_load_defaults();
        sys_context_new();
        discover_reset_state();
        m_szAddr = board.address();
        m_peer = std::make_unique<UdpPeer>(peer_address(m_szAddr));
        ASSERT_TRUE(m_peer->bound()) << peer_address(m_szAddr);
    }
    void TearDown() override {
        discover_close_socket();
        oballoc_exit();
    }

    // The settings now in force become the boot snapshot, as after a restart.
    static void boot() {
        settings_backup();
        settings_restore_backup();
    }
    void open() {
        boot();
        discover_open_socket();
        ASSERT_GE(discover_state().nSocket, 0) << "status " << discover_get_status();
    }
    // Sends from the peer and lets the module serve what arrived.
    void exchange(const std::string& data) {
        m_peer->send_to(m_szAddr, data);
        discover_wait_socket();
    }
    std::optional<std::string> answer(int nTimeoutMs = 300) const { return m_peer->receive(nTimeoutMs); }
    PongFields expected(const std::string& szToMac) const {
        PongFields f;
        f.szToMac = szToMac;
        f.szIp = m_szAddr;
        return f;
    }
    std::string pass_phrase() const { return std::string(kDeviceMac) + "@" + m_szAddr + "@255.0.0.0@127.0.0.1"; }

    TestBoard board;
    std::string m_szAddr;
    std::unique_ptr<UdpPeer> m_peer;
};

inline std::string encrypted(const std::string& szPlain, const std::string& szPhrase) {
    std::vector<std::uint8_t> out(szPlain.size() + PASSCRYPT_HEADER_SIZE);
    int nLen = 0;
    const std::vector<std::uint8_t> in(szPlain.begin(), szPlain.end());
    if (passcrypt_encrypt_buffer(in, out, nLen, szPhrase) != PASSCRYPT_OK) return {};
    return std::string(out.begin(), out.end());
}

// The head of a set request, up to its encrypted part.
inline std::string set_request_head(const std::string& szToMac, const std::string& szUser) {
    return "<discover version=doccam1.3 action=set_request>\r\n<from Mac>aa:bb:cc:dd:ee:ff</from Mac>\r\n<to Mac>" + szToMac +
           "</to Mac>\r\n<user>" + szUser + "</user>\r\n";
}

// A set request around a container; szLength is what the tag announces.
inline std::string set_request(const std::string& szToMac, const std::string& szUser, const std::string& szContainer,
                               const std::string& szLength) {
    return set_request_head(szToMac, szUser) + "<encrypt length=" + szLength + ">" + szContainer;
}

}  // namespace discovertest
