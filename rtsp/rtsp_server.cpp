// RTSP control side: the listening socket, the eight connection slots and one service pass.
#include "board.h"
#include "rtsp_es_parse.h"
#include "rtsp_state.h"
#include "rtsp_md5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void release_slot(RtspConn& conn, int nSlot) {
    if (conn.nFd > 0) close(conn.nFd);
    conn.nFd = 0;
    rtsp_release_client(nSlot);
}

}  // namespace

namespace {

// tcp_listen's steps; bReport prints the failure (the retries after it set the error word only).
int open_listener(std::uint16_t nPort, bool bReport) {
    const auto report = [bReport](const char* sz) {
        if (bReport) perror(sz);
    };
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report("socket() error in tcp_listen.\n");
        rtsp_set_error(RTSP_ERR_SOCKET);
        return -1;
    }
    const int nOn = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    // The board's own address, never the wildcard.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    const std::string szAddr = plat_config_get("net.address", "127.0.0.1");
    const bool bAddress = inet_pton(AF_INET, szAddr.c_str(), &addr.sin_addr) == 1;
    // An address that does not parse is one this machine cannot have: the report says so, not
    // whatever errno held before.
    if (!bAddress) errno = EADDRNOTAVAIL;
    if (!bAddress || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        report("bind() error in tcp_listen");
        rtsp_set_error(RTSP_ERR_BIND);
        close(fd);
        return -1;
    }
    int nNonBlock = 1;
    if (ioctl(fd, FIONBIO, &nNonBlock) != 0) {
        if (bReport) std::puts("ioctl() error in tcp_listen.");
        rtsp_set_error(RTSP_ERR_NONBLOCK);
        close(fd);
        return -1;
    }
    if (listen(fd, 128) != 0) {
        report("listen() error in tcp_listen.\n");
        rtsp_set_error(RTSP_ERR_LISTEN);
        close(fd);
        return -1;
    }
    return fd;
}

// A port that another program holds at start is tried again once a second, so the server comes
// up when it frees; the console, told of the failure at start, is told when it is up.
void retry_listen(RtspServerState& st) {
    const std::int64_t nNow = rtsp_now_secs();
    if (nNow == st.nListenTriedAt) return;
    st.nListenTriedAt = nNow;
    st.nListenFd = open_listener(st.nPort, false);
    if (st.nListenFd >= 0) {
        std::printf("RTSP socket open on port %u\r\n", static_cast<unsigned>(st.nPort));
        std::fflush(stdout);
    }
}

// With every slot taken, a connection that has not completed a SETUP within a few seconds of its
// connect gives its slot to the new one (the earliest connected first): requests alone, OPTIONS
// included, cannot keep every viewer out. Returns the freed slot or RTSP_NO_SLOT.
int release_unset_conn(RtspServerState& st) {
    const std::int64_t nNow = rtsp_now_secs();
    int nSlot = RTSP_NO_SLOT;
    std::uint64_t nOldest = 0;
    for (int i = 0; i < RTSP_MAX_CONNS; ++i) {
        const RtspConn& c = st.aConns[static_cast<std::size_t>(i)];
        // Unsigned, as in the liveness rule: a clock that went back counts as long ago.
        const auto nAge = static_cast<std::uint64_t>(nNow - c.nAcceptedAt);
        if (c.nFd > 0 && c.nSessionId == -1 && nAge >= RTSP_SETUP_GRACE_SECS && nAge > nOldest) {
            nSlot = i;
            nOldest = nAge;
        }
    }
    if (nSlot != RTSP_NO_SLOT) {
        std::printf("Session [%d] is not alive, release it.\r\n", nSlot);
        std::fflush(stdout);
        release_slot(st.aConns[static_cast<std::size_t>(nSlot)], nSlot);
    }
    return nSlot;
}

}  // namespace

int tcp_listen(std::uint16_t nPort) { return open_listener(nPort, true); }

int tcp_accept(int nFd) {
    sockaddr_in addr{};
    socklen_t nLen = sizeof(addr);
    int fd = accept4(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen, SOCK_CLOEXEC);
    // Descriptor 0 marks a free slot: a connection never keeps one of the first three.
    if (fd >= 0 && fd < 3) {
        const int nHigh = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = nHigh;
    }
    return fd;
}

int tcp_read(int nFd, void* pBuf, int n) { return static_cast<int>(read(nFd, pBuf, static_cast<std::size_t>(n))); }

int tcp_write(int nFd, const void* pBuf, int n) {
    // A peer that has gone must not raise SIGPIPE in the whole process.
    return static_cast<int>(send(nFd, pBuf, static_cast<std::size_t>(n), MSG_NOSIGNAL));
}

int rtsp_serve_conn(RtspConn* pConn) {
    pollfd pfd{pConn->nFd, static_cast<short>(POLLIN | (pConn->nReplyLen > 0 ? POLLOUT : 0)), 0};
    const int nReady = poll(&pfd, 1, 0);
    if (nReady < 0) {
        if (errno == EINTR) return 0;
        std::printf("%s : line[%d]\r\n", "rtsp_server", 103);
        rtsp_send_error(500, nullptr, pConn);
        return -1;
    }
    if (nReady == 0) return 0;
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::array<char, RTSP_BUF_SIZE> aScratch{};
        const int n = tcp_read(pConn->nFd, aScratch.data(), RTSP_BUF_SIZE);
        if (n == 0) return -10;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return 0;
            rtsp_send_error(500, nullptr, pConn);
            return -1;
        }
        if (pConn->nRequestLen + n > RTSP_BUF_SIZE) {
            rtsp_send_error(500, nullptr, pConn);
            return -1;
        }
        std::memcpy(pConn->szRequest.data() + pConn->nRequestLen, aScratch.data(), static_cast<std::size_t>(n));
        pConn->nRequestLen += n;
        // A NUL inside a header or an invalid Content-Length: the message can never complete, so
        // the connection is closed now instead of holding its slot.
        if (rtsp_handle_input(pConn) < 0) return -1;
    }
    if ((pfd.revents & POLLOUT) != 0 && pConn->nReplyLen > 0) {
        const int n = tcp_write(pConn->nFd, pConn->szReply.data(), pConn->nReplyLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return 0;
            std::printf("%s : line[%d]\r\n", "rtsp_server", 155);
            rtsp_send_error(500, nullptr, pConn);
            return -1;
        }
        const int nRest = pConn->nReplyLen - n;
        std::memmove(pConn->szReply.data(), pConn->szReply.data() + n, static_cast<std::size_t>(nRest));
        pConn->nReplyLen = nRest;
        pConn->szReply[static_cast<std::size_t>(nRest)] = '\0';
    }
    return 0;
}

void rtsp_serve_all(RtspConn* pConns) {
    for (int i = 0; i < RTSP_MAX_CONNS; ++i) {
        RtspConn& conn = pConns[i];
        if (conn.nFd <= 0) continue;
        const int r = rtsp_serve_conn(&conn);
        if (r == 0) {
            const std::int64_t nNow = rtsp_now_secs();
            if (static_cast<std::uint64_t>(nNow - conn.nLastActive) > static_cast<std::uint64_t>(RTSP_LIVENESS_SECS)) {
                if (rtsp_check_rtcp_alive(i) != 0) {
                    conn.nLastActive = nNow;
                } else {
                    std::printf("Session [%d] is not alive, release it.\r\n", i);
                    std::fflush(stdout);
                    release_slot(conn, i);
                }
            }
        } else {
            release_slot(conn, i);
        }
    }
}

int rtsp_server_init() {
    RtspServerState& st = rtsp_state();
    rtsp_server_shutdown();
    st.hThread = OSA_ThrHndl{};
    st.pCtx = nullptr;
    st.nHeartbeat = 0;
    st.nLastTick = 0;
    st.nPort = 0;
    st.nListenFd = -1;
    st.nListenTriedAt = 0;
    st.nClientCount.store(0);
    st.aConns.fill(RtspConn{});
    {
        std::lock_guard lock(st.clientLock);
        st.aClients.fill(RtspClient{});
    }
    st.nSsrc.store(0);
    st.nError.store(0);
    st.nDroppedAudio.store(0);
    if (!st.pFrameBuf) st.pFrameBuf = std::make_unique<std::uint8_t[]>(RTSP_FRAME_BUF_SIZE);
    return 0;
}

int rtsp_server_prepare(std::uint16_t nPort) {
    RtspServerState& st = rtsp_state();
    st.nPort = nPort;
    st.nListenFd = tcp_listen(nPort);
    st.nListenTriedAt = rtsp_now_secs();
    rtsp_rtp_init();
    st.nSsrc.store(rtsp_random32(0));
    std::lock_guard lock(st.clientLock);
    st.aClients.fill(RtspClient{});
    return st.nListenFd;
}

void rtsp_server_begin_serving() {
    rtsp_keep_stream_header(nullptr, rtsp_get_stream_header(), rtsp_get_stream_header_len());
}

void rtsp_server_poll() {
    RtspServerState& st = rtsp_state();
    if (st.nListenFd < 0 && st.nPort != 0) retry_listen(st);
    if (st.nListenFd >= 0) {
        const int fd = tcp_accept(st.nListenFd);
        if (fd > 0) {
            int nSlot = rtsp_find_free_conn(st.aConns.data());
            if (nSlot == RTSP_NO_SLOT) nSlot = release_unset_conn(st);
            if (nSlot < RTSP_MAX_CONNS) {
                st.nClientCount.fetch_add(1);
                rtsp_init_conn(&st.aConns[static_cast<std::size_t>(nSlot)], fd);
            } else {
                rtsp_set_error(RTSP_ERR_TOO_MANY_CLIENTS);
                close(fd);
            }
        }
    }
    rtsp_serve_all(st.aConns.data());
}

void rtsp_server_shutdown() {
    RtspServerState& st = rtsp_state();
    for (int i = 0; i < RTSP_MAX_CONNS; ++i) {
        RtspConn& conn = st.aConns[static_cast<std::size_t>(i)];
        if (conn.nFd > 0) release_slot(conn, i);
    }
    if (st.nListenFd > 0) close(st.nListenFd);
    st.nListenFd = -1;
}
