// A socket's receive buffer as the layer asks for it: what the kernel grants, and on a PC never
// more than the host's net.core.rmem_max, also for a process that could force it; where a
// datagram goes and what the transcript keeps of it.
#include "net.h"

#include "test_board.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(PlatNet, ReceiveBufferWithinTheHostLimit) {
    long nMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> nMax;
    ASSERT_GT(nMax, 0);
    if (nMax > INT_MAX / 4) GTEST_SKIP() << "rmem_max " << nMax << " leaves no request above it";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    // The kernel doubles what it grants, for its own bookkeeping.
    EXPECT_EQ(2 * 4096, plat_net_set_rcvbuf(fd, 4096));
    EXPECT_EQ(2 * nMax, plat_net_set_rcvbuf(fd, static_cast<int>(2 * nMax)));
    ::close(fd);
    errno = 0;
    EXPECT_EQ(-1, plat_net_set_rcvbuf(fd, 4096));
    EXPECT_EQ(EBADF, errno);
}

// A datagram for the access point's network is recorded and never sent; one on loopback is sent,
// and recorded as well only when the board configuration asks for it.
TEST(PlatNet, SendtoKeepsDatagramsOnLoopbackAndRecordsThemOnRequest) {
    TestBoard board;
    const auto address = [](const char* szAddr, std::uint16_t nPort) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(nPort);
        inet_pton(AF_INET, szAddr, &a.sin_addr);
        return a;
    };
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in bound = address(board.address().c_str(), 0);
    ASSERT_EQ(0, ::bind(rx, reinterpret_cast<const sockaddr*>(&bound), sizeof bound));
    socklen_t nLen = sizeof bound;
    ASSERT_EQ(0, ::getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &nLen));
    const std::string szTo = board.address() + ":" + std::to_string(ntohs(bound.sin_port));
    const auto send = [&](const sockaddr_in& to, const std::string& data) {
        return plat_sendto(tx, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const auto received = [rx] {
        std::array<char, 64> buf{};
        const ssize_t n = ::recv(rx, buf.data(), buf.size(), MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<std::size_t>(n));
    };

    EXPECT_EQ(5, send(address("10.1.2.3", 3455), "away\x01"));
    EXPECT_EQ(4, send(bound, "near"));
    EXPECT_EQ("near", received());
    EXPECT_EQ("<none>", received()) << "the datagram for 10.1.2.3 stayed on the machine";
    EXPECT_EQ("@sendto 10.1.2.3:3455 away\\x01\n", board.transcript());

    board.configure("net.record_loopback = 1");
    EXPECT_EQ(4, send(bound, "both"));
    EXPECT_EQ("both", received());
    EXPECT_EQ("@sendto 10.1.2.3:3455 away\\x01\n@sendto " + szTo + " both\n", board.transcript());
    ::close(rx);
    ::close(tx);
}
