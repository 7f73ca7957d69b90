// The HTTP server stand-in: the host copy of the board's lighttpd configuration (paths into the
// board root, the board's address, the configured port, Debian's modules) that Debian's lighttpd
// accepts, and the process the shell runner owns: started on the board's address only, replaced
// by a second start, stopped, and dead with the process that started it, even a killed one.
#include "board.h"
#include "httpd_internal.h"
#include "peer.h"
#include "shell.h"
#include "test_board.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The configuration as the web back-end writes it for the board, shortened to the entries the
// host copy changes and a few it keeps.
const std::string kBoardConf =
    "server.document-root = \"/opt/ipnc/web/htdocs/\"\n\n"
    "server.port = 80\n\n"
    "server.modules = (\n  \"mod_expire\",\n  \"mod_auth\",\n  \"mod_fastcgi\",\n  \"mod_proxy\",\n  \"mod_fd_transfer\",\n)\n\n"
    "fastcgi.server = (\n  \"/cgi-bin/admin/\" => ((\n    \"host\" => \"127.0.0.1\",\n    \"port\" => 8000,\n"
    "    \"check-local\" => \"disable\",\n  )),\n)\n\n"
    "proxy.server = (\n    \"/onvif/\" => ((\n    \"host\" => \"127.0.0.1\",\n    \"port\" => 8002,\n  )),\n)\n\n"
    "fd_transfer.services = (\n  \"/onvif-media\" => (\n    \"socket\" => \"/tmp/tunnel.socket\",\n    \"bin-path\" => \"\",\n  ),\n)\n\n"
    "index-file.names = ( \"/index.html\" )\n\n"
    "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"/tmp/lighttpd.pw\"\nauth.require = (\n"
    "                 \"/cgi-bin/admin/\" =>\n                   (\n                     \"method\"  => \"digest\",\n"
    "                     \"realm\"   => \"KT-R38\",\n                     \"require\" => \"valid-user\"\n"
    "                   ),\n                )\n\n"
    "server.upload-dirs = ( \"/tmp/\" )\n"
    "server.network-backend = \"writev\"\n";

constexpr const char* kStart = "/opt/ipnc/web/sbin/lighttpd -f /tmp/lighthttpd.conf &";

bool accepts(const std::string& szAddr, unsigned nPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(nPort));
    inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    const bool bOk = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bOk;
}

bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class Httpd : public ::testing::Test {
protected:
    Httpd() {
        m_nPort = free_tcp_port(board.address());
        board.configure("web.port = " + std::to_string(m_nPort));
        board.write("/tmp/lighthttpd.conf", kBoardConf);
        board.write("/tmp/lighttpd.pw", "");
    }
    ~Httpd() override { plat_httpd_stop(); }

    TestBoard board;
    unsigned m_nPort = 0;
};

TEST_F(Httpd, HostCopyOfTheBoardConfiguration) {
    std::string conf;
    ASSERT_TRUE(plat_httpd_host_config(kBoardConf, conf));
    const std::string root = board.root();
    EXPECT_NE(std::string::npos, conf.find("server.document-root = \"" + root + "/opt/ipnc/web/htdocs/\"\n"));
    EXPECT_NE(std::string::npos, conf.find("auth.backend.htdigest.userfile = \"" + root + "/tmp/lighttpd.pw\"\n"));
    EXPECT_NE(std::string::npos, conf.find("server.upload-dirs = ( \"" + root + "/tmp/\" )\n"));
    EXPECT_NE(std::string::npos, conf.find("server.port = " + std::to_string(m_nPort) + "\n"));
    EXPECT_NE(std::string::npos, conf.find("  \"mod_auth\",\n  \"mod_authn_file\",\n  \"mod_fastcgi\",\n"));
    EXPECT_EQ(std::string::npos, conf.find("fd_transfer"));
    // The FastCGI back-end through its socket under the root (a short one), never over the board's
    // address; the proxy's back-end on the board's address.
    const std::string szSocket = std::filesystem::canonical(root).string() + "/var/run/fcgi.8000.socket";
    EXPECT_NE(std::string::npos, conf.find("  \"/cgi-bin/admin/\" => ((\n    \"socket\" => \"" + szSocket +
                                           "\",\n    \"check-local\" => \"disable\",\n  )),\n"));
    EXPECT_EQ(szSocket, plat_httpd_backend_socket(8000));
    EXPECT_EQ(std::string::npos, conf.find("8000,"));
    EXPECT_NE(std::string::npos, conf.find("\"host\" => \"" + board.address() + "\",\n    \"port\" => 8002,"));
    EXPECT_NE(std::string::npos, conf.find("\"/cgi-bin/admin/\" =>"));
    EXPECT_NE(std::string::npos, conf.find("index-file.names = ( \"/index.html\" )"));
    EXPECT_NE(std::string::npos, conf.find("server.bind = \"" + board.address() + "\"\n"));
    EXPECT_NE(std::string::npos, conf.find("server.errorlog = \"" + root + "/var/log/lighttpd.log\"\n"));
    EXPECT_TRUE(std::filesystem::is_directory(board.path("/opt/ipnc/web/htdocs")));

    // Debian's lighttpd reads it without complaint.
    board.write("/var/run/check.conf", conf);
    const RunResult r = run({PLAT_HTTPD_HOST_BINARY, "-tt", "-f", board.path("/var/run/check.conf")}, 20);
    EXPECT_EQ(0, r.nExit) << r.szOutput;
    EXPECT_EQ("", r.szOutput);

    // A board address that is no address, or a root that cannot stand in the file, gives no copy.
    board.configure("net.address = 127.0.0.1\"");
    EXPECT_FALSE(plat_httpd_host_config(kBoardConf, conf));
}

TEST_F(Httpd, TheRunnerOwnsOneServerOnTheBoardAddress) {
    ASSERT_EQ(0, plat_system(kStart));
    const pid_t first = plat_httpd_pid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until([&] { return accepts(board.address(), m_nPort); }, 5000ms));
    // Bound to the board's address, not the wildcard.
    const std::string other = "127.89" + board.address().substr(board.address().find('.', 4));
    EXPECT_FALSE(accepts(other, m_nPort));
    EXPECT_NE(std::string::npos, board.transcript().find(std::string(kStart) + "\n@lighttpd start pid=" + std::to_string(first) +
                                                         " http://" + board.address() + ":" + std::to_string(m_nPort) + "/"));

    // A second start replaces the first.
    ASSERT_EQ(0, plat_system(kStart));
    const pid_t second = plat_httpd_pid();
    EXPECT_NE(first, second);
    EXPECT_TRUE(gone(first));
    EXPECT_NE(std::string::npos, board.transcript().find("@lighttpd stop pid=" + std::to_string(first)));
    ASSERT_TRUE(wait_until([&] { return accepts(board.address(), m_nPort); }, 5000ms));

    plat_httpd_stop();
    EXPECT_EQ(-1, plat_httpd_pid());
    EXPECT_TRUE(gone(second));
    EXPECT_FALSE(accepts(board.address(), m_nPort));
}

// A board's sockets live where their paths fit the 108 bytes of a socket address: in the root's
// var/run while the root's path is at most 66 bytes long, else in a directory of the board's own
// in /tmp, named from the root however it is spelled, and this user's alone.
TEST(BoardSockets, LiveWhereTheirPathsFit) {
    const ScratchDir s("doccam-sock");
    ASSERT_FALSE(s.dir.empty());
    const std::filesystem::path base = std::filesystem::canonical(s.dir);
    const std::string szOwn = "/tmp/doccam-" + std::to_string(::geteuid()) + "-";
    std::vector<std::string> outside;
    for (const std::size_t nLength : {66u, 67u, 200u}) {
        const std::string szRoot = path_of_length(base / std::to_string(nLength), nLength);
        ASSERT_EQ(nLength, szRoot.size()) << base;
        std::filesystem::create_directories(szRoot);
        const std::string szDir = plat_socket_dir(szRoot);
        // The longest name the board gives a socket, with its terminating byte.
        EXPECT_LE(szDir.size() + std::string("/fcgi.65535.socket").size() + 1, sizeof(sockaddr_un::sun_path)) << szDir;
        if (nLength == 66) {
            EXPECT_EQ(szRoot + "/var/run", szDir);
        } else {
            EXPECT_EQ(0u, szDir.find(szOwn)) << szDir;
            outside.push_back(szDir);
        }
        // Spelled another way: the same directory.
        const std::filesystem::path link = base / ("link" + std::to_string(nLength));
        std::filesystem::create_directory_symlink(szRoot, link);
        EXPECT_EQ(szDir, plat_socket_dir(szRoot + "/"));
        EXPECT_EQ(szDir, plat_socket_dir(szRoot + "/./../" + std::filesystem::path(szRoot).filename().string()));
        EXPECT_EQ(szDir, plat_socket_dir(link.string()));

        ASSERT_TRUE(plat_make_socket_dir(szRoot)) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(szDir.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        if (nLength != 66) {
            EXPECT_EQ(0700u, st.st_mode & 07777) << szDir;
        }
    }
    EXPECT_NE(outside[0], outside[1]) << "two boards, one directory";

    // Another's way into the board's directory in /tmp: one that others may enter, or a link.
    ASSERT_EQ(0, ::chmod(outside[0].c_str(), 0755));
    EXPECT_FALSE(plat_make_socket_dir(path_of_length(base / "67", 67)));
    EXPECT_EQ(EPERM, errno);
    std::filesystem::remove(outside[0]);
    std::filesystem::create_directory_symlink(base, outside[0]);
    EXPECT_FALSE(plat_make_socket_dir(path_of_length(base / "67", 67)));
    EXPECT_EQ(EPERM, errno);
    for (const std::string& szDir : outside) std::filesystem::remove_all(szDir);
}

// Anyone may make a name in /tmp first: a name of the series that another user holds (whatever
// stands there) is passed over for the next, which every spelling of the root finds alike, and the
// board's folder is made there, this user's alone; theirs is left as it was.
TEST(BoardSockets, ANameAnotherUserHoldsIsPassedOverForTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a name of another user's takes root";
    const ScratchDir s("doccam-sock");
    ASSERT_FALSE(s.dir.empty());
    const std::filesystem::path base = std::filesystem::canonical(s.dir);
    const std::string szRoot = path_of_length(base / "r", 200);
    std::filesystem::create_directories(szRoot);
    const std::string szFirst = plat_socket_dir(szRoot);
    const auto nobodys = [](const std::string& szPath) { ASSERT_EQ(0, ::lchown(szPath.c_str(), 65534, 65534)) << szPath; };
    struct Case {
        const char* szWhat;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"a folder others may enter", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0755)); }},
        {"a private folder", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0700)); }},
        {"a file", [](const std::string& p) { std::ofstream(p) << "theirs\n"; }},
        {"a link to the board's own folder", [&](const std::string& p) { std::filesystem::create_directory_symlink(szRoot, p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        c.make(szFirst);
        nobodys(szFirst);
        const std::string szNext = szFirst + "-2";
        EXPECT_EQ(szNext, plat_socket_dir(szRoot));
        EXPECT_EQ(szNext, plat_socket_dir(szRoot + "/"));
        ASSERT_TRUE(plat_make_socket_dir(szRoot)) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(szNext.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(::geteuid(), st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 07777);
        ASSERT_EQ(0, ::lstat(szFirst.c_str(), &st));
        EXPECT_EQ(65534u, st.st_uid);
        std::filesystem::remove_all(szNext);
        std::filesystem::remove(szFirst);
    }
    // Two names held: the third.
    for (const std::string& szTheirs : {szFirst, szFirst + "-2"}) {
        ASSERT_EQ(0, ::mkdir(szTheirs.c_str(), 0755));
        nobodys(szTheirs);
    }
    EXPECT_EQ(szFirst + "-3", plat_socket_dir(szRoot));
    EXPECT_TRUE(plat_make_socket_dir(szRoot));
    EXPECT_EQ(szFirst + "-3/fcgi.8000.socket", plat_httpd_backend_socket(szRoot, 8000));
    for (const std::string& szDir : {szFirst, szFirst + "-2", szFirst + "-3"}) std::filesystem::remove_all(szDir);
}

// On a board whose root is too long for a socket address under it, the back-end's socket opens
// in the board's own directory, lighttpd's configuration names it, and lighttpd reads it.
TEST(BoardSockets, TheBackEndListensOnABoardOfALongRoot) {
    const TestBoard board(200);
    ASSERT_EQ(200u, board.root().size());
    const std::string szSocket = plat_httpd_backend_socket(8000);
    EXPECT_EQ(plat_socket_dir(board.root()) + "/fcgi.8000.socket", szSocket);
    const int fd = plat_httpd_backend_listen(8000, 4);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, szSocket.c_str(), szSocket.size() + 1);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a)) << std::strerror(errno);
    ::close(client);
    ::close(fd);

    std::string conf;
    ASSERT_TRUE(plat_httpd_host_config(kBoardConf, conf));
    EXPECT_NE(std::string::npos, conf.find("\"socket\" => \"" + szSocket + "\",\n")) << conf;
    board.write("/var/run/check.conf", conf);
    const RunResult r = run({PLAT_HTTPD_HOST_BINARY, "-tt", "-f", board.path("/var/run/check.conf")}, 20);
    EXPECT_EQ(0, r.nExit) << r.szOutput;
}

// This process's children that have ended and are not reaped.
int zombie_children() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_text_file(e.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == ::getpid()) ++n;
    }
    return n;
}

TEST_F(Httpd, AServerWhosePortIsTakenIsStartedAgainUntilItServes) {
    // Another program holds the port on the board's address.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(m_nPort));
    inet_pton(AF_INET, board.address().c_str(), &a.sin_addr);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<const sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(blocker, 4));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, plat_system(kStart));
    // lighttpd ends on its bind error; it is reaped and started again, a second apart.
    ASSERT_TRUE(wait_until([&] { return count_in(board.transcript(), "@lighttpd exit pid=") >= 3; }, 30000ms))
        << board.transcript();
    ::close(blocker);
    ASSERT_TRUE(wait_until([&] { return board.transcript().find("@lighttpd up pid=") != std::string::npos; }, 30000ms));
    EXPECT_TRUE(accepts(board.address(), m_nPort));
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string console = testing::internal::GetCapturedStdout();
    // lighttpd's own line once on the console, every failed start's in its log.
    EXPECT_EQ(1u, count_in(errors, "can't bind to socket: " + board.address() + ":" + std::to_string(m_nPort))) << errors;
    EXPECT_EQ(count_in(board.transcript(), "@lighttpd exit pid="), count_in(board.read("/var/log/lighttpd.log"), "can't bind to socket"));
    const std::string up = "HTTP server up at http://" + board.address() + ":" + std::to_string(m_nPort) + "/\r\n";
    EXPECT_EQ(0u, console.find("HTTP server ended (status ")) << console;
    EXPECT_EQ(1u, count_in(console, "), starting it again every second\r\n")) << console;
    EXPECT_EQ(console.size() - up.size(), console.find(up)) << console;
    EXPECT_EQ(0, zombie_children());
    const std::string t = board.transcript();
    EXPECT_EQ(count_in(t, "@lighttpd start pid="), count_in(t, "@lighttpd exit pid=") + 1);

    plat_httpd_stop();
    EXPECT_EQ(0, zombie_children());
    EXPECT_FALSE(accepts(board.address(), m_nPort));
}

TEST_F(Httpd, AScriptedFailureOrAMissingConfigurationStartsNothing) {
    board.configure("shell.fail = /opt/ipnc/web/sbin/lighttpd");
    EXPECT_EQ(256, plat_system(kStart));
    EXPECT_EQ(-1, plat_httpd_pid());
    EXPECT_EQ(-1, plat_httpd_start("/tmp/none.conf"));
    EXPECT_EQ(-1, plat_httpd_pid());
    EXPECT_NE(std::string::npos, board.transcript().find("@lighttpd not started"));
}

// lighttpd would not be told an address that is none, so it would never say why it is not there.
TEST_F(Httpd, ABoardAddressThatIsNoAddressIsSaidOnTheConsoleOnce) {
    board.configure("net.address = 999.1.1.1");
    testing::internal::CaptureStdout();
    plat_system(kStart);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, plat_httpd_pid());
    EXPECT_EQ("HTTP server not started: board address 999.1.1.1: Cannot assign requested address\r\n", out);
    EXPECT_NE(std::string::npos, board.transcript().find("@lighttpd not started"));
}

TEST_F(Httpd, TheServerDiesWithAKilledParent) {
    int pipeFd[2];
    ASSERT_EQ(0, ::pipe(pipeFd));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFd[0]);
        plat_system(kStart);
        const pid_t pid = plat_httpd_pid();
        (void)!::write(pipeFd[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(pipeFd[1]);
    pid_t server = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof server), ::read(pipeFd[0], &server, sizeof server));
    ::close(pipeFd[0]);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(wait_until([&] { return accepts(board.address(), m_nPort); }, 5000ms));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return gone(server); }, 5000ms));
    EXPECT_TRUE(wait_until([&] { return !accepts(board.address(), m_nPort); }, 5000ms));
}

}  // namespace
