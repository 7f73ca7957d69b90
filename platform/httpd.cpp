#include "httpd_internal.h"

#include "board_internal.h"
#include "shell.h"
#include "thread_name.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct HttpdState {
    std::mutex lock;
    pid_t pid = -1;
    bool bAtExit = false;
    // The watch that reaps a server that has ended and starts it again, once a second.
    std::thread watch;
    std::condition_variable wake;
    bool bStop = false;
    bool bDown = false;  // it ended and has not been seen serving since (its line is printed)
    // Copies the running server's standard error into its log; ends with the server.
    std::thread errors;
    unsigned nStarts = 0;  // servers started, numbering them from 1
    // The server start whose standard error the console shows, 0 while none has written since
    // the server was last seen serving: one failed start's lines per outage, not one per retry.
    std::atomic<unsigned> nShownStart{0};
};

HttpdState& httpd() {
    static HttpdState s;
    return s;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A text that can stand between double quotes in lighttpd's configuration as it is.
bool quotable(std::string_view s) {
    for (const char c : s)
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0') return false;
    return true;
}

// The host path of a back-end's socket when it fits a socket address.
bool backend_socket_address(std::uint16_t nPort, sockaddr_un& addr) {
    const std::string path = plat_httpd_backend_socket(nPort);
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file that refuses connections was left by a back-end that has gone.
bool stale_socket(const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // Non-blocking: a listener whose queue is full must not hold this thread.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool bRefused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return bRefused;
}

std::string board_address() {
    const std::string szAddr = plat_config_get("net.address", "127.0.0.1");
    in_addr a{};
    return inet_pton(AF_INET, szAddr.c_str(), &a) == 1 ? szAddr : std::string();
}

// Maps every quoted absolute path of a line into the board root; the directories named are made,
// so that lighttpd finds its document root and its upload directory.
bool map_paths(std::string_view line, std::string& out, bool bMakeDirs) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto open = line.find('"', pos);
        const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.append(line.substr(pos, open + 1 - pos));
        const std::string_view value = line.substr(open + 1, close - open - 1);
        if (!value.empty() && value[0] == '/') {
            const std::string mapped = plat_path(value);
            if (!quotable(mapped)) return false;
            if (bMakeDirs && value.back() == '/') plat_make_dirs(value);
            out.append(mapped);
        } else {
            out.append(value);
        }
        out.push_back('"');
        pos = close + 1;
    }
    out.append(line.substr(pos));
    return true;
}

void reap_locked(HttpdState& s) {
    if (s.pid <= 0) return;
    ::kill(s.pid, SIGTERM);
    bool bGone = false;
    for (int i = 0; i < 100 && !bGone; ++i) {
        int nStatus = 0;
        const pid_t r = ::waitpid(s.pid, &nStatus, WNOHANG);
        bGone = r == s.pid || (r < 0 && errno == ECHILD);
        if (!bGone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!bGone) {
        ::kill(s.pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(s.pid, &nStatus, 0);
    }
    plat_transcript_append("@lighttpd stop pid=" + std::to_string(s.pid));
    s.pid = -1;
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// Every byte server start nStart writes on its standard error goes to lighttpd's log (its bind
// error comes before it opens the log itself); the console sees them too while no other server's
// lines have been shown in this outage.
void copy_errors(int fd, unsigned nStart) {
    plat_thread_set_name("httpd_stderr");
    auto& s = httpd();
    const std::string szLog = plat_path(PLAT_HTTPD_ERROR_LOG);
    const int log = ::open(szLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (log >= 0) write_all(log, buf.data(), static_cast<std::size_t>(n));
        unsigned nShown = 0;
        if (s.nShownStart.compare_exchange_strong(nShown, nStart) || nShown == nStart)
            write_all(STDERR_FILENO, buf.data(), static_cast<std::size_t>(n));
    }
    if (log >= 0) ::close(log);
    ::close(fd);
}

void say(const std::string& szLine) {
    std::fputs(szLine.c_str(), stdout);
    std::fflush(stdout);
}

// Starts lighttpd on the host copy written before. Everything the child needs is made before the
// fork: after it only async-signal-safe calls.
void spawn_locked(HttpdState& s) {
    const std::string szConf = plat_path(PLAT_HTTPD_HOST_CONF);
    std::vector<std::string> args = {PLAT_HTTPD_HOST_BINARY, "-D", "-f", szConf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The previous server has been reaped: its copier has met the end of its pipe.
    if (s.errors.joinable()) s.errors.join();
    int errPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        plat_transcript_append("@lighttpd not started: no pipe for its standard error");
        return;
    }
    try {
        s.errors = std::thread(copy_errors, errPipe[0], ++s.nStarts);
    } catch (const std::system_error&) {
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        plat_transcript_append("@lighttpd not started: no thread for its standard error");
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(errPipe[1]);  // its copier meets the end of the pipe
        plat_transcript_append("@lighttpd not started: fork failed");
        return;
    }
    if (pid == 0) {
        // The server never outlives doccam, however doccam ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        // Its own process group: a terminal's Ctrl-C is doccam's to handle, and doccam stops it.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0) ::dup2(nul, STDIN_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    s.pid = pid;
    plat_transcript_append("@lighttpd start pid=" + std::to_string(pid) + " http://" + board_address() + ":" +
                           std::to_string(plat_httpd_port()) + "/ -f " + PLAT_HTTPD_HOST_CONF);
}

// Something accepts connections on the port; a connection not made within a moment (a queue full
// of others) counts as not yet.
bool serving(const std::string& szAddr, long nPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(nPort));
    bool bOk = false;
    if (inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr) == 1) {
        bOk = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        pollfd p{fd, POLLOUT, 0};
        if (!bOk && errno == EINPROGRESS && ::poll(&p, 1, 200) == 1) {
            int nErr = 0;
            socklen_t nLen = sizeof nErr;
            bOk = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) == 0 && nErr == 0;
        }
    }
    ::close(fd);
    return bOk;
}

// Once a second: a server that has ended (its port taken, say) is reaped, so that no zombie is
// left, and started again; one line says so the first time, one more once it serves again.
void watch_loop() {
    plat_thread_set_name("httpd_watch");
    auto& s = httpd();
    std::unique_lock lk(s.lock);
    for (;;) {
        s.wake.wait_for(lk, std::chrono::seconds(1), [&s] { return s.bStop; });
        if (s.bStop) return;
        if (s.pid > 0) {
            int nStatus = 0;
            const pid_t r = ::waitpid(s.pid, &nStatus, WNOHANG);
            if (r == 0) {
                // The child lives and something answers on its port: it is lighttpd that bound it.
                // Whatever it said on its way up was no outage; the next failure's lines show.
                if ((s.bDown || s.nShownStart != 0) && serving(board_address(), plat_httpd_port())) {
                    if (s.bDown) {
                        say("HTTP server up at http://" + board_address() + ":" + std::to_string(plat_httpd_port()) + "/\r\n");
                        plat_transcript_append("@lighttpd up pid=" + std::to_string(s.pid));
                    }
                    s.bDown = false;
                    s.nShownStart = 0;
                }
                continue;
            }
            const std::string szHow = r == s.pid && WIFSIGNALED(nStatus) ? "signal " + std::to_string(WTERMSIG(nStatus))
                                      : r == s.pid                       ? "status " + std::to_string(WEXITSTATUS(nStatus))
                                                                         : "lost";
            plat_transcript_append("@lighttpd exit pid=" + std::to_string(s.pid) + " " + szHow);
            s.pid = -1;
            if (!s.bDown) {
                say("HTTP server ended (" + szHow + "), starting it again every second\r\n");
                s.bDown = true;
            }
        }
        spawn_locked(s);
    }
}

void stop_at_exit() { plat_httpd_stop(); }

} // namespace

long plat_httpd_port() {
    const long n = plat_config_get_int("web.port", PLAT_HTTPD_DEFAULT_PORT);
    return n > 0 && n < 65536 ? n : PLAT_HTTPD_DEFAULT_PORT;
}

bool plat_httpd_host_config(std::string_view szBoardText, std::string& out) {
    out.clear();
    const std::string szAddr = board_address();
    if (szAddr.empty()) return false;
    bool bSkipBlock = false;
    bool bFastcgi = false;
    std::size_t pos = 0;
    while (pos < szBoardText.size()) {
        const auto nl = szBoardText.find('\n', pos);
        const std::string_view line =
            szBoardText.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? szBoardText.size() : nl + 1;
        const std::string_view t = trim(line);
        // The board's fd_transfer module does not exist in Debian's lighttpd: its services go too.
        if (bSkipBlock) {
            bSkipBlock = t != ")";
            continue;
        }
        if (starts_with(t, "fd_transfer.")) {
            bSkipBlock = t.back() == '(';
            continue;
        }
        if (t == "\"mod_fd_transfer\",") continue;
        // The FastCGI back-end is reached through its socket (plat_socket_dir), never over the
        // board's address.
        if (starts_with(t, "fastcgi.server")) bFastcgi = true;
        if (bFastcgi && t == ")") bFastcgi = false;
        if (bFastcgi && starts_with(t, "\"host\"")) continue;
        if (bFastcgi && starts_with(t, "\"port\"")) {
            const long nPort = std::strtol(std::string(t.substr(t.find("=>") + 2)).c_str(), nullptr, 10);
            sockaddr_un addr{};
            if (nPort <= 0 || nPort > 65535 || !backend_socket_address(static_cast<std::uint16_t>(nPort), addr) ||
                !quotable(addr.sun_path))
                return false;
            out.append(line.substr(0, line.find('"'))).append("\"socket\" => \"").append(addr.sun_path).append("\",\n");
            continue;
        }
        if (starts_with(t, "server.port")) {
            out += "server.port = " + std::to_string(plat_httpd_port()) + "\n";
            continue;
        }
        if (starts_with(t, "server.document-root") || starts_with(t, "server.upload-dirs") ||
            starts_with(t, "auth.backend.htdigest.userfile")) {
            if (!map_paths(line, out, !starts_with(t, "auth."))) return false;
            out.push_back('\n');
            continue;
        }
        if (starts_with(t, "\"host\"") && t.find("\"127.0.0.1\"") != std::string_view::npos) {
            const auto at = line.find("\"127.0.0.1\"");
            out.append(line.substr(0, at)).append("\"" + szAddr + "\"").append(line.substr(at + 11));
            out.push_back('\n');
            continue;
        }
        out.append(line);
        out.push_back('\n');
        // Debian's lighttpd reads the htdigest file through its own authentication back-end module.
        if (t == "\"mod_auth\",") out += "  \"mod_authn_file\",\n";
    }
    const std::string szLog = plat_path(PLAT_HTTPD_ERROR_LOG);
    if (!quotable(szLog)) return false;
    out += "server.bind = \"" + szAddr + "\"\n";
    out += "server.errorlog = \"" + szLog + "\"\n";
    return true;
}

int plat_httpd_start(std::string_view szBoardConf) {
    auto& s = httpd();
    std::lock_guard g(s.lock);
    reap_locked(s);
    std::string szBoard;
    std::string szHost;
    if (!plat_read_file(szBoardConf, szBoard) || !plat_httpd_host_config(szBoard, szHost) ||
        !plat_write_file(PLAT_HTTPD_HOST_CONF, szHost)) {
        plat_transcript_append("@lighttpd not started: no usable configuration at " + std::string(szBoardConf));
        // The one cause the console would not learn from lighttpd itself.
        if (board_address().empty())
            say("HTTP server not started: board address " + plat_config_get("net.address", "127.0.0.1") + ": " +
                std::strerror(EADDRNOTAVAIL) + "\r\n");
        return -1;
    }
    plat_make_dirs("/var/log");
    s.nShownStart = 0;
    spawn_locked(s);
    if (!s.bAtExit) {
        std::atexit(stop_at_exit);
        s.bAtExit = true;
    }
    // A server that could not be made now is made by the watch.
    if (!s.watch.joinable()) {
        s.bStop = false;
        s.bDown = false;
        s.watch = std::thread(watch_loop);
    }
    return s.pid > 0 ? 0 : -1;
}

std::string plat_httpd_backend_socket(std::string_view root, std::uint16_t nPort) {
    return plat_socket_dir(root) + "/fcgi." + std::to_string(nPort) + ".socket";
}

std::string plat_httpd_backend_socket(std::uint16_t nPort) { return plat_httpd_backend_socket(plat_root(), nPort); }

int plat_httpd_backend_listen(std::uint16_t nPort, int nBacklog) {
    // The directory first: which one of /tmp's series it is depends on what is there.
    if (!plat_make_socket_dir(plat_root())) return -1;
    sockaddr_un addr{};
    if (!backend_socket_address(nPort, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EADDRINUSE && stale_socket(addr)) {
        ::unlink(addr.sun_path);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    // Owner only before anyone may connect: the HTTP server runs as this process's user.
    if (rc == 0 && ::chmod(addr.sun_path, 0600) == 0 && ::listen(fd, nBacklog) == 0) return fd;
    const int nErr = errno;
    if (rc == 0) ::unlink(addr.sun_path);
    ::close(fd);
    errno = nErr;
    return -1;
}

void plat_httpd_stop() {
    auto& s = httpd();
    std::thread watch;
    std::thread errors;
    {
        std::lock_guard g(s.lock);
        s.bStop = true;
        reap_locked(s);
        watch = std::move(s.watch);
        errors = std::move(s.errors);
    }
    if (errors.joinable()) errors.join();
    s.wake.notify_all();
    if (watch.joinable() && watch.get_id() != std::this_thread::get_id()) watch.join();
    else if (watch.joinable()) watch.detach();
}

pid_t plat_httpd_pid() {
    auto& s = httpd();
    std::lock_guard g(s.lock);
    return s.pid;
}
