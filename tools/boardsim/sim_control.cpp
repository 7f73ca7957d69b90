#include "sim_control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "boardsim.sock";

// Unix socket paths are short; the socket is reached from its own directory.
class InDirectory {
public:
    explicit InDirectory(const fs::path& dir) : m_fdOld(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        m_bOk = m_fdOld >= 0 && ::chdir(dir.c_str()) == 0;
    }
    ~InDirectory() {
        if (m_fdOld >= 0) {
            if (::fchdir(m_fdOld) != 0) std::perror("boardsim: fchdir");
            ::close(m_fdOld);
        }
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    bool ok() const { return m_bOk; }

private:
    int m_fdOld;
    bool m_bOk = false;
};

sockaddr_un local_address() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, kSocketName, sizeof a.sun_path - 1);
    return a;
}

bool write_all(int fd, const std::string& s) {
    std::size_t nDone = 0;
    while (nDone < s.size()) {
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

int connect_to(const fs::path& root) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    InDirectory in(control_socket_path(root).parent_path());
    const sockaddr_un a = local_address();
    if (!in.ok() || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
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
        write_all(fd, "= " + std::to_string(nStatus) + "\n");
    }
    ::close(fd);
}

}  // namespace

fs::path control_socket_path(const fs::path& root) { return root / "var/run" / kSocketName; }

bool control_answers(const fs::path& root) {
    const int fd = connect_to(root);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

int control_listen(const fs::path& root) {
    const fs::path path = control_socket_path(root);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (control_answers(root)) {
        std::fprintf(stderr, "boardsim: a simulator already runs on %s\n", root.c_str());
        return -1;
    }
    fs::remove(path, ec);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    InDirectory in(path.parent_path());
    const sockaddr_un a = local_address();
    if (fd < 0 || !in.ok() || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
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
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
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
    int nStatus = 1;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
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
