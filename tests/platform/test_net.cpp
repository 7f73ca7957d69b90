// A socket's receive buffer as the layer asks for it: what the kernel grants, and on a PC never
// more than the host's net.core.rmem_max, also for a process that could force it.
#include "net.h"

#include <cerrno>
#include <climits>
#include <fstream>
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
