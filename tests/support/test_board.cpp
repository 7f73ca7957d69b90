/*
 * Builds and removes a board root for each test, and provides the file, network and text helpers
 * the tests share. TestBoard's constructor makes a temporary directory, runs the simulator's init
 * on the root, points the platform layer at it and appends a loopback address for this test to its
 * configuration. configure, read and write then act on files below that root. The destructor
 * removes the tree and the socket directory unless DOCCAM_KEEP_BOARD is set. The remaining
 * functions stand alone.
 */
#include "test_board.h"

#include "board.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// The build and source trees, named by the build; the environment may point elsewhere.
std::string test_bin_dir() {
    const char* d = std::getenv("DOCCAM_BIN_DIR");
    return d ? d : DOCCAM_BUILD_TREE;
}

std::string test_source_dir() {
    const char* d = std::getenv("DOCCAM_SOURCE_DIR");
    return d ? d : DOCCAM_SOURCE_TREE;
}

TestBoard::TestBoard(std::size_t nRootLength) {
    std::string tmpl = (fs::temp_directory_path() / "doccam-XXXXXX").string();
    // mkdtemp writes the name into its argument, so the template is copied into a writable,
    // zero-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_szTop = buf.data();
    // With nRootLength 0 the root is the temporary directory itself.
    m_szRoot = nRootLength == 0 ? m_szTop : path_of_length(m_szTop, nRootLength);
    if (m_szRoot.empty()) throw std::runtime_error("no root of " + std::to_string(nRootLength) + " bytes below " + m_szTop);
    const std::string sim = test_bin_dir() + "/tools/boardsim/boardsim";
    const pid_t pid = ::fork();
    // In the child, execl returns only on failure. _exit(127) then leaves without running the
    // child's copy of the test's exit handlers.
    if (pid == 0) {
        ::execl(sim.c_str(), sim.c_str(), "init", m_szRoot.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec (127), any other non-zero exit, or a death by signal makes construction throw.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("boardsim init failed: " + sim);
    plat_set_root(m_szRoot);
    // Tests run side by side: each board gets a loopback address of its own, so the sockets of
    // two boards (and of the doccam processes started on them) never share a port.
    configure("net.address = " + own_loopback_address("127.88"));
}

TestBoard::~TestBoard() {
    std::error_code ec;
    // With DOCCAM_KEEP_BOARD set nothing is removed, not even the socket directory.
    if (std::getenv("DOCCAM_KEEP_BOARD") != nullptr) return;
    remove_socket_dir(m_szRoot);
    fs::remove_all(m_szTop, ec);
}

std::string path_of_length(const fs::path& dir, std::size_t nLength) {
    std::string s = dir.string();
    // There must be room for a slash and at least one byte: a dir of 20 bytes with nLength 21
    // gives an empty result.
    if (s.size() + 2 > nLength) return {};
    while (s.size() < nLength) {
        // Never a last part of one byte: a path of one more would need it.
        std::size_t n = std::min<std::size_t>(100, nLength - s.size() - 1);
        // With 102 bytes left to add, a 100-byte part would leave a lone slash. The part becomes
        // 99 bytes instead, and the last part is "/d".
        if (nLength - s.size() - 1 - n == 1) --n;
        s += "/" + std::string(n, 'd');
    }
    return s;
}

void remove_socket_dir(const std::string& szRoot) {
    const std::string szDir = plat_socket_dir(szRoot);
    std::error_code ec;
    // weakly_canonical resolves links in the root's path. A socket directory inside the root is
    // left alone, because removing the root removes it.
    if (!szDir.starts_with(fs::weakly_canonical(szRoot, ec).string() + "/")) fs::remove_all(szDir, ec);
}

ScratchDir::ScratchDir(const std::string& szPrefix) {
    std::string szTmpl = (fs::temp_directory_path() / (szPrefix + "-XXXXXX")).string();
    // dir stays empty when mkdtemp fails.
    if (::mkdtemp(szTmpl.data()) != nullptr) dir = szTmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    if (!dir.empty() && std::getenv("DOCCAM_KEEP_BOARD") == nullptr) fs::remove_all(dir, ec);
}

void TestBoard::configure(const std::string& lines) const {
    std::ofstream out(m_szRoot + "/etc/board.conf", std::ios::app);
    out << lines << '\n';
    // The stream is closed before the reload so the appended lines are on disk when
    // plat_config_reload reads the file. Earlier lines stay in the file.
    out.close();
    plat_config_reload();
}

std::string TestBoard::read(const std::string& boardPath) const { return read_text_file(m_szRoot + boardPath); }

void TestBoard::write(const std::string& boardPath, const std::string& text) const {
    const fs::path p(m_szRoot + boardPath);
    fs::create_directories(p.parent_path());
    // Replaced whole, so a reader on another thread never sees the file empty half-way.
    const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".new");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::error_code ec;
    // The new file takes the old one's permission bits before the rename.
    if (fs::exists(p, ec)) fs::permissions(tmp, fs::status(p).permissions(), ec);  // a 0600 file stays so
    fs::rename(tmp, p);
}

std::string own_loopback_address(const std::string& szNet) {
    // FNV-1a hash: the pid is mixed into the offset basis, then every byte of the suite and test
    // names. Without a running test only the pid counts.
    std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(::getpid());
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        for (const char* p : {info->test_suite_name(), info->name()})
            for (; *p != '\0'; ++p) h = (h ^ static_cast<std::uint8_t>(*p)) * 16777619u;
    }
    // The third byte falls in 1 to 250 and the fourth in 2 to 251, never 0 or 255. For h =
    // 0x12345678 the result is 127.88.47.148.
    return szNet + "." + std::to_string((h >> 8) % 250 + 1) + "." + std::to_string(h % 250 + 2);
}

std::string TestBoard::address() const { return plat_config_get("net.address", "127.0.0.1"); }

unsigned free_tcp_port(const std::string& szAddr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    socklen_t nLen = sizeof a;
    unsigned nPort = 0;
    // Binding port 0 lets the kernel choose. The socket is closed again, so another process may
    // take the port before the caller binds it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &nLen) == 0)
        nPort = ntohs(a.sin_port);
    ::close(fd);
    return nPort;
}

std::string read_text_file(const std::string& szPath) {
    std::ifstream in(szPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> directory_contents(const std::string& szDir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(szDir, ec)) {
        // A path that is a file gives its bytes under the key "".
        if (fs::exists(szDir, ec)) out[""] = read_text_file(szDir);
        return out;
    }
    // Nothing but regular files is opened: a named pipe would hold the reader.
    for (const auto& e : fs::recursive_directory_iterator(szDir, ec)) {
        const fs::file_status st = e.symlink_status(ec);
        // symlink_status does not follow links. The map entry is created first and then filled by
        // the entry's type.
        std::string& entry = out[fs::relative(e.path(), szDir).string()];
        if (fs::is_symlink(st)) entry = "<link " + fs::read_symlink(e.path(), ec).string() + ">";
        else if (fs::is_directory(st)) entry = "<dir>";
        else if (fs::is_regular_file(st)) entry = read_text_file(e.path().string());
        else entry = "<special>";
    }
    return out;
}

std::size_t count_in(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search resumes one byte past the last match, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        // A trailing newline gives no empty last line. "a\n\nb" gives "a", "" and "b".
        out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}
