/*
 * Runs both ends of the simulator's Unix stream command socket. The simulator calls control_listen
 * once and then control_serve. control_serve hands each accepted connection to serve_one on a
 * detached thread, and serve_one reads the request words, runs the handler, which writes lines
 * through the Reply, and then writes the status line. The command-line side calls control_send,
 * which writes the words and copies the answer to standard output. control_answers probes the same
 * socket without waiting, for control_listen and for callers that need to know whether a board
 * runs.
 */
#include "sim_control.h"

#include "sim_places.h"

#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "boardsim.sock";

// The socket's address; false when its path does not fit one.
bool socket_address(const fs::path& root, sockaddr_un& a) {
    // The path must fit together with its terminating NUL, hence ">=" rather than ">".
    const std::string szPath = control_socket_path(root).string();
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    if (szPath.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, szPath.c_str(), szPath.size() + 1);
    return true;
}

bool write_all(int fd, const std::string& s) {
    std::size_t nDone = 0;
    while (nDone < s.size()) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send rather than a SIGPIPE that would
        // end the process. A send cut short by a signal is retried.
        const ssize_t n = ::send(fd, s.data() + nDone, s.size() - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        nDone += static_cast<std::size_t>(n);
    }
    return true;
}

// The words of a request, up to its empty line.
bool read_words(int fd, std::vector<std::string>& words) {
    std::string buf;
    char c = 0;
    for (;;) {
        // Reads one byte per call, so nothing after the request's empty line is consumed. An end
        // of stream before that line gives false and the request is dropped. An empty first line
        // gives true with no words.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c != '\n') {
            buf += c;
            continue;
        }
        if (buf.empty()) return true;
        words.push_back(buf);
        buf.clear();
    }
}

// A connection to the simulator; -1 when none listens. Without bWait a listener whose queue is
// full counts as answering, and the caller never waits for it.
int connect_to(const fs::path& root, bool bWait = true) {
    sockaddr_un a;
    if (!socket_address(root, a)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (bWait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    // A non-blocking connect to a Unix socket whose backlog is full fails with EAGAIN instead of
    // waiting. That still proves a listener exists, so the descriptor is returned. Any other
    // failure, such as a missing socket or one nobody listens on, gives -1.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && (bWait || errno != EAGAIN)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void serve_one(int fd, const CommandHandler& handler) {
    std::vector<std::string> words;
    if (read_words(fd, words)) {
        const Reply reply = [fd](const std::string& szLine) { return write_all(fd, szLine + "\n"); };
        const int nStatus = handler(words, reply);
        // The status line follows even when a reply line could not be written; a failed write only
        // means the client has left.
        write_all(fd, "= " + std::to_string(nStatus) + "\n");
    }
    ::close(fd);
}

}  // namespace

fs::path control_socket_path(const fs::path& root) { return fs::path(plat_socket_dir(root.string())) / kSocketName; }

bool control_answers(const fs::path& root) {
    const int fd = connect_to(root, false);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

int control_listen(const fs::path& root) {
    if (!plat_make_socket_dir(root.string())) {
        // errno is saved before socket_dir_refusal, which may change it, so the fallback message
        // names the failure that occurred while making the folder.
        const int nErr = errno;
        std::string szWhy = socket_dir_refusal(root);
        if (szWhy.empty()) szWhy = "cannot make " + plat_socket_dir(root.string()) + ": " + std::strerror(nErr);
        std::fprintf(stderr, "boardsim: %s\n", szWhy.c_str());
        return -1;
    }
    const fs::path path = control_socket_path(root);
    // A live simulator must be detected before the old socket file is removed below, since
    // unlinking its socket would cut that simulator off from its clients.
    if (control_answers(root)) {
        std::fprintf(stderr, "boardsim: a simulator already runs on %s\n", root.c_str());
        return -1;
    }
    // Only a socket of this user's that no one answers on any more is replaced.
    if (const std::string szWhy = socket_place_refusal(path, "the board simulator"); !szWhy.empty()) {
        std::fprintf(stderr, "boardsim: %s\n", szWhy.c_str());
        return -1;
    }
    std::error_code ec;
    // A path that does not exist is no error here; the error code absorbs it.
    fs::remove(path, ec);
    sockaddr_un a;
    const bool bFits = socket_address(root, a);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !bFits || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "boardsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void control_serve(int fdListen, const CommandHandler& handler, const std::function<bool()>& stop) {
    while (!stop()) {
        pollfd p{fdListen, POLLIN, 0};
        // The 100 ms poll bounds how long a true stop() can go unseen. A timeout or an interrupted
        // poll just loops.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The thread captures the handler by reference, so the handler must stay alive as long as
        // any served command runs, even after this loop ends.
        std::thread([fd, &handler] { serve_one(fd, handler); }).detach();
    }
}

int control_send(const fs::path& root, const std::vector<std::string>& words) {
    const int fd = connect_to(root);
    if (fd < 0) {
        std::fprintf(stderr, "boardsim: no simulator runs on %s (start it with: boardsim run %s)\n", root.c_str(),
                     root.c_str());
        return 2;
    }
    std::string req;
    for (const std::string& w : words) req += w + "\n";
    req += "\n";
    if (!write_all(fd, req)) {
        ::close(fd);
        return 2;
    }
    std::string buf;
    // Stays 1 when the connection ends without a "= " line. When several arrive the last one wins,
    // and any reply line that itself begins with "= " is read as a status.
    int nStatus = 1;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        // Lines are split out as they arrive, so each answer line is printed and flushed at once
        // rather than when the connection closes.
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            const std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.rfind("= ", 0) == 0) {
                nStatus = std::atoi(line.c_str() + 2);
            } else {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
    }
    ::close(fd);
    return nStatus;
}
