// The web back-end's thread: the HTTP server's files and start, the FastCGI socket, the request
// loop with its dispatch tables, the account-level test, the heartbeat and the reboot countdown.
#include "board.h"
#include "httpd.h"
#include "msgq.h"
#include "oballoc.h"
#include "process.h"
#include "shell.h"
#include "sys.h"
#include "sys_boot.h"
#include "wdt_msg.h"
#include "web_internal.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

// The web state's context block is placed in a module slot from sys_get_module_ctx, so it must fit
// in MOD_CTX_SIZE bytes. web_create zeroes it in place there.
static_assert(sizeof(WebModuleCtx) <= MOD_CTX_SIZE);
// The RTSP port's rule keeps the back-end's port free.
static_assert(WEB_FCGI_PORT == SETTINGS_WEB_BACKEND_PORT);

namespace {

// Pause after each loop pass. 20000 µs is 20 ms, so the thread makes at most about 50 passes a
// second, and each pass takes at most one request.
constexpr long kLoopSleepUs = 20000;

// This substring test is false for a null haystack, so a missing CGI parameter never matches. The
// match may fall anywhere in the text, so "/cgi-bin/admin/cgiMedia.cgi" selects the "cgiMedia.cgi"
// row.
bool contains(const char* sz, const char* szWhat) { return sz != nullptr && std::strstr(sz, szWhat) != nullptr; }

// ---- dispatch tables ----
enum class Get {
    // There is one value per kind of GET handler. Ioctl is shared by every camera-control row, and
    // those rows are told apart by their number.
    Wireless, NetCon, Media, AdmSet, WhoAmI, Reboot, ResDefault, ReadStatus, Ioctl, Propietary, DcCtrl, Hidden,
    Hidden2, ForceRecover, ForceDropVideo, Df, V4lCtl, Discover, ApiVSize, ApiVFRate, ApiVBRate, ApiVPort,
};

// A GET table row holds the script name searched for, the handler kind and nCtrl. nCtrl is the
// control number handed to the ioctl handlers, and it is 0 on each row whose kind is not Ioctl.
struct GetEntry {
    const char* szName;
    Get kind;
    std::uint32_t nCtrl;
};

// Tested in this order; the first name contained in SCRIPT_NAME selects the handler.
constexpr std::array<GetEntry, 33> kGetTable = {{
    {"cgiWireless.cgi", Get::Wireless, 0},
    {"cgiNetCon.cgi", Get::NetCon, 0},
    {"cgiMedia.cgi", Get::Media, 0},
    {"cgiAdmSet.cgi", Get::AdmSet, 0},
    {"cgiWhoAmI.cgi", Get::WhoAmI, 0},
    {"cgiReboot.cgi", Get::Reboot, 0},
    {"cgiResDefault.cgi", Get::ResDefault, 0},
    {"cgiReadStatus.cgi", Get::ReadStatus, 0},
    {"cgiIoctlCidUser.cgi", Get::Ioctl, WEB_CID_USER},
    {"cgiIoctlBrightness.cgi", Get::Ioctl, 0x00980900},
    {"cgiIoctlContrast.cgi", Get::Ioctl, 0x00980901},
    {"cgiIoctlHue.cgi", Get::Ioctl, 0x00980903},
    {"cgiIoctlSaturation.cgi", Get::Ioctl, 0x00980902},
    {"cgiIoctlSharpness.cgi", Get::Ioctl, 0x0098091b},
    {"cgiIoctlGamma.cgi", Get::Ioctl, 0x00980910},
    {"cgiIoctlExpAuto.cgi", Get::Ioctl, 0x009a0901},
    {"cgiIoctlAutoWB.cgi", Get::Ioctl, 0x0098090c},
    {"cgiIoctlWB.cgi", Get::Ioctl, 0x0098091a},
    {"cgiIoctlFocusAbs.cgi", Get::Ioctl, 0x009a090a},
    {"cgiIoctlFocusAuto.cgi", Get::Ioctl, 0x009a090c},
    {"cgiIoctlPropietary.cgi", Get::Propietary, 0},
    {"cgiIoctlDcCtrl.cgi", Get::DcCtrl, 0},
    {"cgiHidden.cgi", Get::Hidden, 0},
    {"cgiHidden2.cgi", Get::Hidden2, 0},
    {"cgiForceRecover.cgi", Get::ForceRecover, 0},
    {"cgiForceDropVideo.cgi", Get::ForceDropVideo, 0},
    {"cgiDf.cgi", Get::Df, 0},
    {"cgiV4lCtl.cgi", Get::V4lCtl, 0},
    {"cgiDiscover.cgi", Get::Discover, 0},
    {"cgiApiVSize.cgi", Get::ApiVSize, 0},
    {"cgiApiVFRate.cgi", Get::ApiVFRate, 0},
    {"cgiApiVBRate.cgi", Get::ApiVBRate, 0},
    {"cgiApiVPort.cgi", Get::ApiVPort, 0},
}};

// A POST table row holds the script name searched for and the handler. The handler receives the
// request, the terminated body from read_body and the login name.
struct PostEntry {
    const char* szName;
    void (*pHandler)(FCGX_Request*, const char*, const char*);
};

// These rows are searched in order, as in the GET table, but only for bodies that are not
// multipart. A script name that matches no row still has its body read, and nothing is written for
// it.
constexpr std::array<PostEntry, 6> kPostTable = {{
    {"cgiWirelessSave.cgi", web_save_wireless},
    {"cgiNetConSave.cgi", web_save_netcon},
    {"cgiMediaSave.cgi", web_save_media},
    {"cgiAdmSetSave.cgi", web_save_admset},
    {"cgiHiddenSave.cgi", web_save_hidden},
    {"cgiHidden2Save.cgi", web_save_hidden2},
}};

// Picks the first table row whose name occurs in SCRIPT_NAME, then branches on its kind, and the
// parsed query chooses between a set and a report. Example: "cgiIoctlPropietary.cgi" with
// "id=5,value=7" reaches web_ioctl_set for control 5 with value 7. With only "id=5" it reaches
// web_ioctl_report for control 5.
void dispatch_get(FCGX_Request* pReq, const char* szScript, const WebQuery& q, const char* szUser) {
    const GetEntry* pEntry = nullptr;
    for (const auto& e : kGetTable) {
        if (contains(szScript, e.szName)) {
            pEntry = &e;
            break;
        }
    }
    // A script name found in no row is ignored, and nothing is written to the response here.
    if (pEntry == nullptr) return;
    switch (pEntry->kind) {
    case Get::Wireless: web_page_wireless(pReq, szUser); break;
    case Get::NetCon: web_page_netcon(pReq, szUser); break;
    case Get::Media: web_page_media(pReq, szUser); break;
    case Get::AdmSet: web_page_admset(pReq, szUser); break;
    case Get::WhoAmI: web_page_whoami(pReq, szUser); break;
    case Get::Reboot: web_do_reboot(pReq, szUser); break;
    case Get::ResDefault: web_do_res_default(pReq, szUser); break;
    case Get::ReadStatus: web_page_read_status(pReq); break;
    case Get::Ioctl:
        // For the user-control row, the query's raw text goes in the last argument in place of the
        // login name. Both branches use the row's nCtrl, never the query's id.
        if (q.has_numbers())
            web_ioctl_set(pReq, pEntry->nCtrl, q.nValue, pEntry->nCtrl == WEB_CID_USER ? q.szText : szUser);
        else
            web_ioctl_report(pReq, pEntry->nCtrl);
        break;
    // Here the control number comes from the query. Both id and value parsed (nItems 2) sets it;
    // anything less only reports that id.
    case Get::Propietary:
        if (q.nItems == 2)
            web_ioctl_set(pReq, static_cast<std::uint32_t>(q.nId), q.nValue, szUser);
        else
            web_ioctl_report(pReq, static_cast<std::uint32_t>(q.nId));
        break;
    // Uses the same two-item rule as the row above, but for the DC control handlers, which take
    // the id as a plain int.
    case Get::DcCtrl:
        if (q.nItems == 2)
            web_dcctrl_set(pReq, q.nId, q.nValue);
        else
            web_dcctrl_report(pReq, q.nId);
        break;
    case Get::Hidden: web_page_hidden(pReq, szUser); break;
    case Get::Hidden2: web_page_hidden2(pReq, szUser); break;
    case Get::ForceRecover: web_do_force_recover(pReq, szUser); break;
    case Get::ForceDropVideo: web_do_force_drop_video(pReq, szUser); break;
    // The free-space page needs query text; without it nothing is sent.
    case Get::Df:
        if (q.szText != nullptr) web_page_df(pReq, q.szText, szUser);
        break;
    case Get::V4lCtl: web_page_v4lctl(pReq); break;
    case Get::Discover: web_page_discover(pReq, szUser); break;
    // For the four API rows, a QUERY_STRING that is present, even empty, goes to the setter, which
    // parses it. Only a missing one reads the current value.
    case Get::ApiVSize:
        if (q.szText != nullptr) web_api_set_vsize(pReq, q.szText, szUser);
        else web_api_get_vsize(pReq);
        break;
    case Get::ApiVFRate:
        if (q.szText != nullptr) web_api_set_vfrate(pReq, q.szText, szUser);
        else web_api_get_vfrate(pReq);
        break;
    case Get::ApiVBRate:
        if (q.szText != nullptr) web_api_set_vbrate(pReq, q.szText, szUser);
        else web_api_get_vbrate(pReq);
        break;
    case Get::ApiVPort:
        if (q.szText != nullptr) web_api_set_vport(pReq, q.szText, szUser);
        else web_api_get_vport(pReq);
        break;
    }
}

// Reads a form body into the module's buffer, terminated; what does not fit is dropped.
const char* read_body(FCGX_Request* pReq) {
    // Needs the buffer from web_alloc_buffers, of at least WEB_BODY_MAX + 1 bytes so the
    // terminator fits. Without that buffer the body is drained and null is returned, so no form
    // handler runs.
    auto& st = web_state();
    if (st.pReadBuf == nullptr) {
        web_drain_input(pReq);
        return nullptr;
    }
    auto* pBuf = reinterpret_cast<char*>(st.pReadBuf);
    std::size_t nLen = 0;
    // Reads until the buffer holds WEB_BODY_MAX bytes or FCGX_GetStr returns 0 or less. Each call
    // asks for the room left, capped at 1 MiB (1 << 20), so the count fits the int parameter.
    while (nLen < WEB_BODY_MAX) {
        const int n = FCGX_GetStr(pBuf + nLen, static_cast<int>(std::min<std::size_t>(WEB_BODY_MAX - nLen, 1 << 20)), pReq->in);
        if (n <= 0) break;
        nLen += static_cast<std::size_t>(n);
    }
    pBuf[nLen] = '\0';
    // A full buffer is ambiguous, so one more byte is read. EOF means the body was exactly
    // WEB_BODY_MAX bytes, with no error. A longer body sets WEB_ERR_BODY_TOO_LONG and the rest is
    // drained, but the first part is still returned to the handler.
    if (nLen == WEB_BODY_MAX && FCGX_GetChar(pReq->in) != EOF) {
        web_set_error(WEB_ERR_BODY_TOO_LONG);
        web_drain_input(pReq);
    }
    return pBuf;
}

// Multipart bodies go to web_upload whatever the script name and are not read here. Other bodies
// are read whole first, then matched against the POST table.
void dispatch_post(FCGX_Request* pReq, const char* szScript, const char* szUser) {
    const char* szType = FCGX_GetParam("CONTENT_TYPE", pReq->envp);
    if (contains(szType, "multipart/form-data")) {
        web_upload(pReq, szUser);
        return;
    }
    const char* szBody = read_body(pReq);
    // Null comes only when no read buffer was allocated, and the body has already been drained.
    if (szBody == nullptr) return;
    for (const auto& e : kPostTable) {
        if (contains(szScript, e.szName)) {
            e.pHandler(pReq, szBody, szUser);
            return;
        }
    }
}

} // namespace

namespace {

// Blocks SIGPIPE for the calling thread only. Once it is blocked, a SIGPIPE raised by a write on
// this thread stays pending for clear_sigpipe instead of being delivered.
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A web server that went away while we answered leaves a SIGPIPE pending on this thread; it
// is taken here, so that it never reaches the process.
void clear_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    // The zero wait makes each call return at once. sigtimedwait returns -1 when no SIGPIPE is
    // left, which ends the loop. This relies on block_sigpipe, since an unblocked signal would not
    // stay pending.
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
}

// libfcgi's initialisation puts its own handlers on SIGPIPE, SIGUSR1 and SIGTERM where none were
// set, for the whole process (doccam would no longer end on SIGTERM); they are put back.
int fcgi_init() {
    // The previous dispositions of all three signals are read before FCGX_Init and written back
    // right after it. Whatever libfcgi installed is undone, and FCGX_Init's own result is
    // returned.
    constexpr std::array<int, 3> kSignals = {SIGPIPE, SIGUSR1, SIGTERM};
    std::array<struct sigaction, kSignals.size()> before{};
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &before[i]);
    const int r = FCGX_Init();
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &before[i], nullptr);
    return r;
}

} // namespace

// Returns every field of the shared web state to its starting value. An open listening socket is
// closed first so its descriptor is not kept. web_create calls this before the thread is created.
void web_reset_state() {
    auto& st = web_state();
    st.hThread = OSA_ThrHndl{};
    st.pCtx = nullptr;
    st.nLastTick = 0;
    st.nLoopCount = 0;
    if (st.nListenFd >= 0) ::close(st.nListenFd);
    st.nListenFd = -1;
    st.bSocketDown = false;
    st.tNextSocketTry = {};
    st.request = FCGX_Request{};
    st.aUsers = SettingsUsers{};
    st.pReadBuf = nullptr;
    st.nError = 0;
    st.nRebootCountdown = 0;
}

// Takes WEB_BUF_SIZE bytes from oballoc_malloc for read_body and returns false when that fails. In
// that case read_body drains each form body and the POST handlers do not run.
bool web_alloc_buffers() {
    auto& st = web_state();
    st.pReadBuf = static_cast<std::uint8_t*>(oballoc_malloc(WEB_BUF_SIZE));
    return st.pReadBuf != nullptr;
}

// An atomic load of the last code set through web_set_error.
int web_get_error() { return web_state().nError.load(); }

void web_write_lighttpd_conf() {
    const std::string path = plat_path(WEB_LIGHTTPD_CONF);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    // q is the double-quote character, and every %c in the formats below prints it. So each format
    // needs exactly as many q arguments as it has %c.
    const int q = '"';
    std::fprintf(f, "server.document-root = %c%s/%c\n\n", q, "/opt/ipnc/web/htdocs", q);
    std::fprintf(f, "server.port = %d\n\n", 80);
    std::fprintf(f, "server.max-request-size = 2097152\n\n");
    std::fprintf(f, "  server.kbytes-per-second = 1000\n");
    std::fprintf(f,
                 "server.modules = (\n  %cmod_expire%c,\n  %cmod_auth%c,\n  %cmod_fastcgi%c,\n  %cmod_proxy%c,\n"
                 "  %cmod_fd_transfer%c,\n)\n\n",
                 q, q, q, q, q, q, q, q, q, q);
    std::fprintf(f, "server.reject-expect-100-with-417=%cdisable%c\n\n", q, q);
    std::fprintf(f, "  expire.url = ( %c%c => %caccess plus 1 minutes%c )\n", q, q, q, q);
    std::fprintf(f,
                 "fastcgi.server = (\n  %c%s/%c => ((\n    %chost%c => %c127.0.0.1%c,\n    %cport%c => %d,\n"
                 "    %ccheck-local%c => %cdisable%c,\n  )),\n)\n\n",
                 q, "/cgi-bin/admin", q, q, q, q, q, q, q, static_cast<int>(WEB_FCGI_PORT), q, q, q, q);
    std::fprintf(f,
                 "proxy.server = (\n    %c/onvif/%c => ((\n    %chost%c => %c127.0.0.1%c,\n    %cport%c => %d,\n"
                 "  )),\n)\n\n",
                 q, q, q, q, q, q, q, q, 8002);
    // Writes one fd_transfer service entry: a path, the Unix socket path given for it, and an
    // empty bin-path.
    const auto fd_service = [&](const char* szPath, const char* szSocket) {
        std::fprintf(f, "  %c/%s%c => (\n    %csocket%c => %c%s%c,\n    %cbin-path%c => %c%c,\n  ),\n", q, szPath, q,
                     q, q, q, szSocket, q, q, q, q, q);
    };
    std::fprintf(f, "fd_transfer.services = (\n");
    fd_service("onvif-media", "/tmp/tunnel.socket");
    fd_service("rest/upgrade.cgi", "/tmp/upgrade.socket");
    fd_service("bin/websocket", "/tmp/web.socket");
    std::fprintf(f, ")\n\n");
    std::fprintf(f,
                 "mimetype.assign = (\n  %c.html%c => %ctext/html%c,\n  %c.txt%c => %ctext/plain%c,\n"
                 "  %c.jpg%c => %cimage/jpeg%c,\n  %c.png%c => %cimage/png%c,\n  %c.gif%c => %cimage/gif%c,\n"
                 "  %c.css%c => %ctext/css%c,\n  %c.class%c => %capplication/octet-stream%c,\n"
                 "  %c.js%c => %ctext/javascript%c,\n)\n\n",
                 q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q, q);
    std::fprintf(f, "index-file.names = ( %c/index.html%c )\n\n", q, q);
    // Writes one auth.require entry with the prefix, digest method, WEB_REALM and valid-user. The
    // realm must be the one web_write_htdigest hashes with, or no login matches.
    const auto require = [&](const char* szPrefix) {
        std::fprintf(f,
                     "                 %c%s/%c =>\n                   (\n                     %cmethod%c  => %c%s%c,\n"
                     "                     %crealm%c   => %c%s%c,\n                     %crequire%c => %cvalid-user%c\n"
                     "                   ),\n",
                     q, szPrefix, q, q, q, q, "digest", q, q, q, q, WEB_REALM, q, q, q, q, q);
    };
    std::fprintf(f, "auth.backend = %chtdigest%c\nauth.backend.htdigest.userfile = %c%s%c\nauth.require = (\n", q, q, q,
                 WEB_HTDIGEST_FILE, q);
    require("/cgi-bin/admin");
    require("/admin");
    std::fprintf(f, "                )\n\n");
    std::fprintf(f, "server.upload-dirs = ( %c%s%c )\n", q, "/tmp/", q);
    std::fprintf(f, "server.network-backend = %cwritev%c\n", q, q);
    // The board's limits, with what they protect against and what they do not, for whoever reads
    // the file on the device.
    std::fprintf(f,
                 "# A request is dropped when no byte of it came for max-read-idle seconds, but a client\n"
                 "# that sends a byte every few seconds keeps its connection as long as it likes. Up to\n"
                 "# %d connections leave room for logins beside 1500 such connections, from one address\n"
                 "# or many. Each takes about 6 KB of memory, up to 10 KB as its request head nears the\n"
                 "# 8 KB limit (20 MB with all held): with less memory, lower max-connections (about 100 a\n"
                 "# megabyte) and keep max-fds at twice it. More connections than the limit\n"
                 "# still fill the server, and there is no limit per address. Started as root the server\n"
                 "# raises its descriptor limit to max-fds; as another user only where the hard limit\n"
                 "# (ulimit -Hn) allows it, else it keeps the limit it was given and runs out of\n"
                 "# descriptors before it reaches max-connections.\n",
                 WEB_HTTP_MAX_CONNECTIONS);
    std::fprintf(f, "server.max-fds = %d\n", WEB_HTTP_MAX_FDS);
    std::fprintf(f, "server.max-connections = %d\n", WEB_HTTP_MAX_CONNECTIONS);
    std::fprintf(f, "server.max-read-idle = %d\n", WEB_HTTP_MAX_READ_IDLE);
    std::fprintf(f, "server.max-write-idle = %d\n", WEB_HTTP_MAX_WRITE_IDLE);
    std::fprintf(f, "server.max-keep-alive-idle = %d\n", WEB_HTTP_MAX_KEEP_ALIVE_IDLE);
    std::fprintf(f, "server.max-keep-alive-requests = %d\n", WEB_HTTP_MAX_KEEP_ALIVE_REQUESTS);
    std::fclose(f);
}

// Caches the current accounts in the web state and rewrites the digest user file from them. Each
// account that gets a login adds one line "name:realm:hash", where hash is the MD5 hex of
// "name:realm:password". An account skipped here has no line, so clearing its password removes its
// login at the next rewrite.
void web_write_htdigest() {
    auto& st = web_state();
    st.aUsers = settings_get_users();
    const std::string path = plat_path(WEB_HTDIGEST_FILE);
    // Owner only: the lines are as good as the passwords to anyone who can read them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open applies only when the file is created, and the umask may narrow it.
    // The fchmod that follows sets 0600 on a file that already existed too. If open fails, the old
    // file is left as it was.
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    // If fdopen fails, the descriptor is closed here; on success, fclose below closes it.
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    // Fields in each line are separated by ':', so a name holding one would shift them. Such names
    // are skipped below, along with inactive accounts and empty names or passwords.
    for (const auto& u : st.aUsers) {
        // The fixed arrays need not hold a terminator, so strnlen stops at the array's end.
        const std::string_view szId(u.szUserId.data(), strnlen(u.szUserId.data(), u.szUserId.size()));
        const std::string_view szPas(u.szUserPas.data(), strnlen(u.szUserPas.data(), u.szUserPas.size()));
        // An account without a password, or with a name the file cannot hold, gets no login.
        if (u.bActive == 0 || szId.empty() || szPas.empty() || szId.find(':') != std::string_view::npos) continue;
        // The hashed text holds the password in plain form, so it is wiped as soon as the digest
        // is computed.
        std::string szHa1Text = std::string(szId) + ':' + WEB_REALM + ':' + std::string(szPas);
        gchar* szDigest = g_compute_checksum_for_string(G_CHECKSUM_MD5, szHa1Text.c_str(), -1);
        explicit_bzero(szHa1Text.data(), szHa1Text.size());
        // A failed checksum leaves out only that account's line; the others are still written.
        if (szDigest == nullptr) continue;
        // %.*s prints the name by its length, because the view is not terminated.
        std::fprintf(f, "%.*s:%s:%s\n", static_cast<int>(szId.size()), szId.data(), WEB_REALM, szDigest);
        g_free(szDigest);
    }
    std::fclose(f);
}

// Opens the listening socket that the HTTP server's FastCGI requests arrive on. Each failure sets
// WEB_ERR_FCGI_SOCKET, but only the first failure of an outage is printed. bSocketDown stays set
// until an open succeeds, and that success prints the recovery once.
void web_open_socket() {
    auto& st = web_state();
    // Only the HTTP server on the same board reaches this socket: it has checked the login.
    const int fd = plat_httpd_backend_listen(WEB_FCGI_PORT, WEB_FCGI_BACKLOG);
    if (fd < 0) {
        // errno is saved at once, before web_set_error and the string building can change it.
        const int nErr = errno;
        web_set_error(WEB_ERR_FCGI_SOCKET);
        if (!st.bSocketDown) {
            sys_print((std::string("Web FastCGI socket not open (") + std::strerror(nErr) +
                       "), trying again every second\r\n")
                          .c_str());
            st.bSocketDown = true;
        }
        return;
    }
    if (st.bSocketDown) sys_print("Web FastCGI socket open\r\n");
    st.bSocketDown = false;
    // Non-blocking: an accept after a connection that went away again returns at once.
    st.nListenFd = fd;
}

// Runs on every loop pass. It opens the socket only when none is open and a second has passed
// since the last try. The first call tries at once, since tNextSocketTry starts at its zero value.
void web_retry_socket() {
    auto& st = web_state();
    const auto now = std::chrono::steady_clock::now();
    if (st.nListenFd >= 0 || now < st.tNextSocketTry) return;
    // The next try is scheduled before this one runs, so a failing open is retried once a second
    // instead of on every 20 ms pass.
    st.tNextSocketTry = now + std::chrono::seconds(1);
    web_open_socket();
}

// Parses "id=N" or "id=N,value=M". nItems counts the numbers parsed (0, 1 or 2), and szText keeps
// the raw query, empty or not, for handlers that read text. Example: "id=9,value=3" gives nId 9,
// nValue 3 and nItems 2; "value=3" gives nItems 0, since id must come first.
WebQuery web_parse_query(const char* szQuery) {
    WebQuery q;
    q.szText = szQuery;
    if (szQuery == nullptr || szQuery[0] == '\0') return q;
    const char* p = szQuery;
    if (web_scan_literal(p, "id=") && web_scan_int(p, q.nId)) {
        q.nItems = 1;
        // The value is looked for only right after the id, as the scanners move p past what they
        // matched.
        if (web_scan_literal(p, ",value=") && web_scan_int(p, q.nValue)) q.nItems = 2;
    }
    return q;
}

// Copies the login name into a zeroed array of WEB_USER_MAX + 1 chars. strncpy copies at most
// WEB_USER_MAX, so the last char stays zero and the result is always terminated. A longer name is
// cut, and a request without REMOTE_USER gets an empty name.
std::array<char, WEB_USER_MAX + 1> web_request_user(const FCGX_Request* pReq) {
    std::array<char, WEB_USER_MAX + 1> sz{};
    // Set by the HTTP server only after the digest login was verified.
    const char* szRemote = FCGX_GetParam("REMOTE_USER", pReq->envp);
    if (szRemote != nullptr) std::strncpy(sz.data(), szRemote, WEB_USER_MAX);
    return sz;
}

// Needs both REQUEST_METHOD and SCRIPT_NAME, or nothing is done. The query is parsed and the login
// name read once, then handed to the GET or POST dispatcher; other methods get nothing.
void web_handle_request(FCGX_Request* pReq) {
    const char* szMethod = FCGX_GetParam("REQUEST_METHOD", pReq->envp);
    const char* szScript = FCGX_GetParam("SCRIPT_NAME", pReq->envp);
    if (szMethod == nullptr || szScript == nullptr) return;
    const WebQuery q = web_parse_query(FCGX_GetParam("QUERY_STRING", pReq->envp));
    const auto szUser = web_request_user(pReq);
    if (contains(szMethod, "GET")) {
        dispatch_get(pReq, szScript, q, szUser.data());
    } else if (contains(szMethod, "POST")) {
        dispatch_post(pReq, szScript, szUser.data());
    }
}

// Polls the listening socket with a zero timeout, so a pass with no waiting connection returns at
// once. At most one request is accepted and answered per call. A select failure only sets
// WEB_ERR_SELECT, and the next pass polls again.
void web_process_request() {
    auto& st = web_state();
    if (st.nListenFd < 0) return;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(st.nListenFd, &rd);
    timeval tv{0, 0};
    const int r = ::select(st.nListenFd + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
        web_set_error(WEB_ERR_SELECT);
        return;
    }
    if (r == 0 || !FD_ISSET(st.nListenFd, &rd)) return;
    // A fresh request record, bound to the listening socket, is made for each accept.
    st.request = FCGX_Request{};
    FCGX_InitRequest(&st.request, st.nListenFd, 0);
    // A failed accept ends this pass, and the next pass polls again.
    if (FCGX_Accept_r(&st.request) != 0) return;
    web_handle_request(&st.request);
    FCGX_Finish_r(&st.request);
    // FCGX_Finish_r writes out the response, which can raise SIGPIPE if the server closed its end.
    // That signal is taken right here, so none build up.
    clear_sigpipe();
}

// Order matters in this startup. SIGPIPE is blocked before any socket write. The configuration and
// digest files are written before the HTTP server is started, since it reads them when it starts.
// libfcgi is set up and the socket tried before the server runs. The loop then repeats forever:
// socket retry, at most one request, sleep, heartbeat step.
void* web_thread(void* /*pArg*/) {
    auto& st = web_state();
    block_sigpipe();
    web_write_lighttpd_conf();
    web_write_htdigest();
    // A failed FCGX_Init only records WEB_ERR_FCGI_INIT, and the loop still runs.
    if (fcgi_init() != 0) web_set_error(WEB_ERR_FCGI_INIT);
    web_retry_socket();
    std::array<char, 128> szCmd{};
    // The command must fit in 128 bytes; snprintf cuts a longer one.
    std::snprintf(szCmd.data(), szCmd.size(), "/opt/ipnc/web/sbin/lighttpd -f %s &", WEB_LIGHTTPD_CONF);
    plat_system(szCmd.data());
    for (;;) {
        web_retry_socket();
        web_process_request();
        ++st.nLoopCount;
        sys_sleep_us(kLoopSleepUs);
        web_heartbeat_step();
    }
    return nullptr;
}

// Resets the state, then claims and zeroes the module's context slot and stores the MSGQ_WDT queue
// handle in it. It then allocates the read buffer and starts the thread with the context as its
// argument. A null slot leaves pCtx null, and a failed allocation is not checked; the thread is
// started in both cases. Returns 0 on OSA_SOK, else sys_thread_create's code.
int web_create() {
    web_reset_state();
    auto& st = web_state();
    st.pCtx = static_cast<WebModuleCtx*>(sys_get_module_ctx(MOD_SLOT_WEB));
    if (st.pCtx != nullptr) {
        *st.pCtx = WebModuleCtx{};
        st.pCtx->hWdt = msgq_lookup(MSGQ_WDT);
    }
    web_alloc_buffers();
    const int r =
        sys_thread_create(&st.hThread, web_thread, 1, st.pCtx, "web", "web_create", WEB_CREATE_LINE, "web_thread");
    return r != OSA_SOK ? r : 0;
}
