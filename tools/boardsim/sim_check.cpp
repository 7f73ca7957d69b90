#include "sim_check.h"

#include "board_root.h"
#include "sim_control.h"
#include "sim_places.h"

#include "board.h"
#include "httpd.h"
#include "plat_fd.h"
#include "settings_fields.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Whether an interface of this machine carries the address (host byte order).
bool on_an_interface(std::uint32_t nAddr) {
    ifaddrs* pList = nullptr;
    if (::getifaddrs(&pList) != 0) return false;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(pList, &::freeifaddrs);
    for (const ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        if (ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr) == nAddr) return true;
    }
    return false;
}

// A plain dotted IPv4 address in host byte order; nullopt for anything else.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view szText) {
    std::uint32_t nAddr = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0) {
            if (szText.empty() || szText.front() != '.') return std::nullopt;
            szText.remove_prefix(1);
        }
        std::size_t nDigits = 0;
        unsigned nValue = 0;
        while (nDigits < szText.size() && nDigits < 4 && szText[nDigits] >= '0' && szText[nDigits] <= '9')
            nValue = nValue * 10 + static_cast<unsigned>(szText[nDigits++] - '0');
        if (nDigits == 0 || nDigits > 3 || nValue > 255 || (nDigits > 1 && szText.front() == '0')) return std::nullopt;
        szText.remove_prefix(nDigits);
        nAddr = nAddr << 8 | nValue;
    }
    if (!szText.empty()) return std::nullopt;
    return nAddr;
}

// A client can connect to the address: a listening socket of the check's own there takes a
// connection (the loopback network's broadcast address binds, yet nothing reaches it). Empty when
// it can, else why not.
std::string connect_refusal(std::uint32_t nAddr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(nAddr);
    const PlatFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t nLen = sizeof a;
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &nLen) != 0)
        return std::strerror(errno);
    const PlatFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (client.get() < 0) return std::strerror(errno);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return {};
    if (errno != EINPROGRESS) return std::strerror(errno);
    pollfd p{client.get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return "no answer within 5 s";
    int nErr = 0;
    nLen = sizeof nErr;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &nErr, &nLen) != 0) return std::strerror(errno);
    return nErr == 0 ? std::string() : std::strerror(nErr);
}

// Empty when this machine has the address and takes connections on it, else why not and what to
// do.
std::string address_refusal(std::string_view szAddress) {
    // In quotes, a control byte as \xNN: the refusal stays one line.
    std::string szQuoted(1, '"');
    for (const char c : szAddress) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            szQuoted.push_back(c);
        } else {
            char szEsc[8];
            std::snprintf(szEsc, sizeof szEsc, "\\x%02x", static_cast<unsigned char>(c));
            szQuoted += szEsc;
        }
    }
    szQuoted.push_back('"');
    const auto nAddr = parse_dotted_ipv4(szAddress);
    if (!nAddr)
        return szQuoted + " is not an IPv4 address: give four numbers 0..255 with dots between them, such as 127.0.0.2";
    if (*nAddr >> 24 != 127 && !on_an_interface(*nAddr))
        return szQuoted +
               " is not an address of this machine: give a loopback address 127.x.y.z or an address of one of its "
               "interfaces";
    if (const std::string szWhy = connect_refusal(*nAddr); !szWhy.empty())
        return szQuoted + " takes no connection on this machine (" + szWhy +
               "): no client could reach the board there; give another address, such as 127.0.0.2";
    return {};
}

// The first line of a regular file; empty for anything else. Opens nothing that could wait (a
// named pipe) and follows no link.
std::string read_first_line(const fs::path& p) {
    const PlatFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return {};
    const std::string_view text(buf, static_cast<std::size_t>(n));
    return std::string(text.substr(0, text.find('\n')));
}

// The board's sockets: the simulator's command socket and the web back-end's.
std::string sockets_refusal(const fs::path& root) {
    const std::pair<fs::path, const char*> places[] = {
        {control_socket_path(root), "the board simulator"},
        {plat_httpd_backend_socket(root.string(), static_cast<std::uint16_t>(SETTINGS_WEB_BACKEND_PORT)), "the web back-end"},
    };
    for (const auto& [p, szWho] : places)
        if (std::string szWhy = socket_place_refusal(p, szWho); !szWhy.empty()) return szWhy;
    return {};
}

// The children of a process, by their ids and names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string szName = it->path().filename();
        if (szName.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid ...": the name may hold anything, the last ")" ends it.
        const std::string szStat = read_first_line(it->path() / "stat");
        const auto close = szStat.rfind(')');
        const auto open = szStat.find('(');
        if (close == std::string::npos || open == std::string::npos || close + 4 > szStat.size()) continue;
        if (std::atol(szStat.c_str() + close + 4) != parent) continue;
        out.emplace_back(std::atoi(szName.c_str()), szStat.substr(open + 1, close - open - 1));
    }
    return out;
}

// Empty when no process of the board runs: the doccam that holds it (with its web server, its
// child) and the simulator that answers on it. Else which ones, by their ids, and how to stop them.
std::string running_refusal(const fs::path& root) {
    std::string szWhich;
    std::string szKill;
    const auto add = [&](const std::string& szWhat, pid_t pid, bool bKill) {
        szWhich.append(szWhich.empty() ? "" : ", ").append(szWhat);
        if (pid > 0) szWhich.append(" ").append(std::to_string(pid));
        if (pid > 0 && bKill) szKill.append(" ").append(std::to_string(pid));
    };
    if (const pid_t doccam = plat_board_holder(root.string()); doccam > 0) {
        add("doccam", doccam, true);
        // doccam stops its web server itself.
        for (const auto& [pid, szName] : children_of(doccam)) add("its web server " + szName, pid, false);
    }
    if (control_answers(root)) add("the board simulator", std::atoi(read_first_line(root / "var/run/boardsim.pid").c_str()), true);
    if (szWhich.empty()) return {};
    std::string szWhy = "the board at " + root.string() + " is running: " + szWhich + "; stop that run first (Ctrl-C where it runs";
    return szWhy + (szKill.empty() ? ")" : ", or: kill" + szKill + ")");
}

}  // namespace

int check_board(const fs::path& root, const std::optional<std::string>& szAddress) {
    std::string szWhy = szAddress ? address_refusal(*szAddress) : std::string();
    if (szWhy.empty()) szWhy = root_refusal(root);
    // The places a run uses, judged before anything reads them: none may make the check wait.
    for (const auto refusal : {run_dir_refusal, lock_refusal, socket_dir_refusal})
        if (szWhy.empty()) szWhy = refusal(root);
    if (szWhy.empty()) szWhy = running_refusal(root);
    // A live socket is a running board's, which the line above names.
    if (szWhy.empty()) szWhy = sockets_refusal(root);
    if (szWhy.empty()) return 0;
    std::fprintf(stderr, "boardsim: %s\n", szWhy.c_str());
    return 1;
}
