// The RTSP control side takes a peer's bytes: framing, the request and response parsers, the
// state machine and the five method handlers, over a real loopback connection (so SETUP reaches
// its RTP sessions). The input arrives in chunks as reads would deliver it; whatever the bytes,
// the connection record keeps its bounds and the bytes behind the pending ones stay zero.
#include "board.h"
#include "rtsp_es.h"
#include "rtsp_internal.h"
#include "rtsp_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The board root the target works on, removed when the fuzzer exits.
struct ScratchRoot {
    std::string szPath;
    ScratchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-rtsp-msg-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) szPath = tmpl;
    }
    ~ScratchRoot() {
        std::error_code ec;
        if (!szPath.empty()) std::filesystem::remove_all(szPath, ec);
    }
};

// The fuzzer's loopback address: the corpus's URLs name it, so SETUP binds its RTP ports there.
constexpr const char* kAddr = "127.66.0.1";
int g_nPeerFd = -1;
int g_nConnFd = -1;

bool connect_pair() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    socklen_t n = sizeof(a);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return false;
    g_nPeerFd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(g_nPeerFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    g_nConnFd = accept(l, nullptr, nullptr);
    close(l);
    return g_nConnFd > 2;
}

void check(const RtspConn& c) {
    if (c.nRequestLen < 0 || c.nRequestLen > RTSP_BUF_SIZE) std::abort();
    for (std::size_t i = static_cast<std::size_t>(c.nRequestLen); i < c.szRequest.size(); ++i)
        if (c.szRequest[i] != '\0') std::abort();
    if (c.nReplyLen < 0 || c.nReplyLen > RTSP_BUF_SIZE || c.szReply[static_cast<std::size_t>(c.nReplyLen)] != '\0')
        std::abort();
    if (c.nState < RTSP_STATE_INIT || c.nState > RTSP_STATE_PLAYING) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const ScratchRoot root;
    if (root.szPath.empty()) std::abort();
    plat_set_root(root.szPath);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    rtsp_server_init();
    rtsp_server_prepare(0);  // no port: the fuzzer feeds the connection itself
    if (!connect_pair()) std::abort();
    const std::uint8_t key[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84, 0, 0, 0,
                                1,    0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84};
    rtsp_save_stream_header(nullptr, key, sizeof(key));
    rtsp_server_begin_serving();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 1 || nSize > 16384) return 0;
    // The first byte sets the size of the reads the rest arrives in.
    const std::size_t nChunk = 1 + (pData[0] % 64) * 32;
    RtspConn* pConn = &rtsp_get_conns()[0];
    rtsp_init_conn(pConn, g_nConnFd);
    for (std::size_t at = 1; at < nSize;) {
        const std::size_t n = std::min(nChunk, nSize - at);
        // More than the buffer holds closes the connection.
        if (pConn->nRequestLen + static_cast<int>(n) > RTSP_BUF_SIZE) break;
        std::memcpy(pConn->szRequest.data() + pConn->nRequestLen, pData + at, n);
        pConn->nRequestLen += static_cast<int>(n);
        at += n;
        const int r = rtsp_handle_input(pConn);
        check(*pConn);
        if (r < 0) break;  // the connection is closed
        // The replies leave as the socket takes them.
        pConn->nReplyLen = 0;
        pConn->szReply[0] = '\0';
    }
    rtsp_release_client(0);
    pConn->nFd = 0;
    return 0;
}
