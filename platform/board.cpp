#include "board_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct BoardState {
    std::mutex lock;
    std::string szRoot;
    bool bConfigLoaded = false;
    std::multimap<std::string, std::string, std::less<>> config;
};

BoardState& board() {
    static BoardState s;
    return s;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::string normalise_root(std::string_view root) {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

void load_config_locked(BoardState& s) {
    s.config.clear();
    s.bConfigLoaded = true;
    std::ifstream in(s.szRoot + "/etc/board.conf");
    std::string line;
    while (std::getline(in, line)) {
        const auto t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        s.config.emplace(trim(std::string_view(t).substr(0, eq)), trim(std::string_view(t).substr(eq + 1)));
    }
}

bool has_dot_part(std::string_view path) {
    std::size_t pos = 0;
    while (pos < path.size()) {
        const auto next = std::min(path.find('/', pos), path.size());
        const auto part = path.substr(pos, next - pos);
        if (part == "." || part == "..") return true;
        pos = next + 1;
    }
    return false;
}

// Resolves "." and ".." by name, as the board's kernel would from "/": ".." at the top stays
// at the top, so no board path can name a file outside the board root.
std::string resolve_dots(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const auto next = std::min(path.find('/', pos), path.size());
        const auto part = path.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (const auto part : parts) {
        out.push_back('/');
        out.append(part);
    }
    if (out.empty() || path.back() == '/') out.push_back('/');
    return out;
}

} // namespace

const std::string& plat_root() {
    auto& s = board();
    std::lock_guard g(s.lock);
    if (s.szRoot.empty()) {
        const char* env = std::getenv("DOCCAM_ROOT");
        const std::string root = normalise_root(env ? env : "");
        if (root.empty() || root == "/" || root[0] != '/') {
            std::fprintf(stderr, "doccam: DOCCAM_ROOT must name the board root directory "
                                 "(an absolute path other than /)\n");
            std::_Exit(2);
        }
        s.szRoot = root;
    }
    return s.szRoot;
}

void plat_set_root(std::string_view root) {
    auto& s = board();
    std::lock_guard g(s.lock);
    s.szRoot = normalise_root(root);
    s.bConfigLoaded = false;
    s.config.clear();
}

std::string plat_path(std::string_view board_path) {
    if (board_path.empty() || board_path[0] != '/') return std::string(board_path);
    const std::string& root = plat_root();
    std::string_view rest = board_path;
    if (rest.substr(0, root.size()) == root && (rest.size() == root.size() || rest[root.size()] == '/'))
        rest.remove_prefix(root.size());
    if (!has_dot_part(rest)) return root + std::string(rest);
    return root + resolve_dots(rest);
}

std::string plat_config_get(std::string_view key, std::string_view fallback) {
    plat_root();
    auto& s = board();
    std::lock_guard g(s.lock);
    if (!s.bConfigLoaded) load_config_locked(s);
    auto range = s.config.equal_range(key);
    std::string value(fallback);
    for (auto it = range.first; it != range.second; ++it) value = it->second;  // last one wins
    return value;
}

long plat_config_get_int(std::string_view key, long fallback) {
    const auto v = plat_config_get(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 0);
    if (errno != 0 || end == v.c_str() || *end != '\0') return fallback;
    return n;
}

std::vector<std::string> plat_config_get_all(std::string_view key) {
    plat_root();
    auto& s = board();
    std::lock_guard g(s.lock);
    if (!s.bConfigLoaded) load_config_locked(s);
    std::vector<std::string> out;
    auto range = s.config.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

void plat_config_reload() {
    plat_root();
    auto& s = board();
    std::lock_guard g(s.lock);
    load_config_locked(s);
}

bool plat_make_dirs(std::string_view board_path) {
    const std::string full = plat_path(board_path);
    for (std::size_t pos = 1; pos <= full.size(); ++pos) {
        if (pos == full.size() || full[pos] == '/') {
            const std::string part = full.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool plat_write_file(std::string_view board_path, std::string_view text) {
    const std::string full = plat_path(board_path);
    const auto slash = full.rfind('/');
    if (slash != std::string::npos && slash > 0) plat_make_dirs(full.substr(0, slash));
    // A regular file is replaced whole, as a sysfs attribute changes: a reader on another thread
    // never finds it empty half-way. Links, FIFOs and devices are written in place.
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        std::string tmp = full + ".XXXXXX";
        const int fd = ::mkstemp(tmp.data());
        if (fd >= 0) {
            const mode_t nMode = st.st_mode != 0 ? (st.st_mode & 07777) : 0644;
            bool ok = ::fchmod(fd, nMode) == 0;
            for (std::size_t nDone = 0; ok && nDone < text.size();) {
                const ssize_t n = ::write(fd, text.data() + nDone, text.size() - nDone);
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0;
                if (ok) nDone += static_cast<std::size_t>(n);
            }
            ok = ::close(fd) == 0 && ok;
            if (ok && ::rename(tmp.c_str(), full.c_str()) == 0) return true;
            ::unlink(tmp.c_str());
            return false;
        }
    }
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

bool plat_read_file(std::string_view board_path, std::string& out) {
    std::ifstream in(plat_path(board_path), std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

std::string plat_net_if_address(std::string_view /*szIfName*/) { return plat_config_get("net.address", "127.0.0.1"); }

namespace {
std::mutex g_transcriptLock;
} // namespace

void plat_transcript_append(std::string_view line) {
    std::lock_guard g(g_transcriptLock);
    plat_make_dirs("/var/log");
    const std::string path = plat_path(PLAT_TRANSCRIPT);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text(line);
    text.push_back('\n');
    const ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

namespace {

// Board path of the lock a running system holds on its board.
constexpr const char* kBoardLock = "/var/run/doccam.lock";

// The process holding a write lock on the open file, 0 when none does.
pid_t lock_holder(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

// The root as every process names it alike: links, "." and ".." resolved.
std::string resolved_root(std::string_view root) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(root), ec);
    if (ec) p = std::filesystem::path(root).lexically_normal();
    return normalise_root(p.string());
}

// Room left in a socket address for a socket's name and its terminating byte.
constexpr std::size_t kSocketNameRoom = 33;

// <root>/var/run of a resolved root, when a socket's path there fits a socket address.
std::optional<std::string> run_dir_for_sockets(const std::string& szRoot) {
    std::string szRun = szRoot + "/var/run";
    if (szRun.size() + 1 + kSocketNameRoom > sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return szRun;
}

} // namespace

pid_t plat_board_hold() {
    // Held open for the process's life: closing any descriptor of the file would drop the lock.
    static int s_fd = -1;
    if (s_fd >= 0) return 0;
    plat_make_dirs("/var/run");
    const std::string szLock = plat_path(kBoardLock);
    // Never through a link, never waiting on a named pipe: only a regular file is the lock.
    const int fd = ::open(szLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // EEXIST: something other than a regular file stands in the lock's place.
        int nErr = errno;
        if (fd >= 0 || (::lstat(szLock.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) nErr = EEXIST;
        if (fd >= 0) ::close(fd);
        errno = nErr;
        return -1;
    }
    // The holder may end between the two calls: then the lock is tried again.
    for (int nTry = 0; nTry < 3; ++nTry) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &fl) == 0) {
            s_fd = fd;
            return 0;
        }
        if (errno != EAGAIN && errno != EACCES) break;
        if (const pid_t holder = lock_holder(fd); holder > 0) {
            ::close(fd);
            return holder;
        }
    }
    const int nErr = errno;
    ::close(fd);
    errno = nErr;
    return -1;
}

std::string plat_board_lock_path(std::string_view root) { return normalise_root(root) + kBoardLock; }

pid_t plat_board_holder(std::string_view root) {
    const int fd = ::open(plat_board_lock_path(root).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    const pid_t holder = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lock_holder(fd) : 0;
    ::close(fd);
    return holder;
}

std::string plat_socket_dir(std::string_view root) {
    const std::string szRoot = resolved_root(root);
    if (auto szRun = run_dir_for_sockets(szRoot)) return *szRun;
    // Not TMPDIR nor XDG_RUNTIME_DIR: a command typed in another terminal must find the same one.
    std::uint64_t nHash = 14695981039346656037ull;  // FNV-1a
    for (const char c : szRoot) nHash = (nHash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char szHash[17];
    std::snprintf(szHash, sizeof szHash, "%016llx", static_cast<unsigned long long>(nHash));
    const std::string szBase = "/tmp/doccam-" + std::to_string(::geteuid()) + "-" + szHash;
    // Anyone may make a name in /tmp first: a name another user holds is passed over for the next
    // of the series, and the first that is free or this user's own is the board's. No one else
    // can remove this user's name from the sticky /tmp. (Should a name before it fall free while
    // the board runs, a process started then looks there: the next start of the board mends it.)
    for (unsigned long nNext = 1;; ++nNext) {
        std::string szDir = nNext == 1 ? szBase : szBase + "-" + std::to_string(nNext);
        struct stat st {};
        if (::lstat(szDir.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return szDir;
    }
}

bool plat_socket_dir_in_tmp(std::string_view root) { return !run_dir_for_sockets(resolved_root(root)); }

bool plat_make_socket_dir(std::string_view root) {
    if (!plat_socket_dir_in_tmp(root)) {
        std::error_code ec;
        std::filesystem::create_directories(plat_socket_dir(root), ec);
        errno = ec.value();
        return !ec;
    }
    // Each look starts the walk again: a name another user takes between it and the mkdir is
    // passed over the next time.
    for (int nTry = 0; nTry < 16; ++nTry) {
        const std::string szDir = plat_socket_dir(root);
        struct stat st {};
        if (::lstat(szDir.c_str(), &st) != 0) {
            if (errno != ENOENT || (::mkdir(szDir.c_str(), 0700) != 0 && errno != EEXIST)) return false;
            continue;
        }
        if (st.st_uid != ::geteuid()) continue;
        // The user's own, yet a link or one that others may enter: refused, not changed.
        if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
            errno = EPERM;
            return false;
        }
        return true;
    }
    errno = EAGAIN;
    return false;
}
