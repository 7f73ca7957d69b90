// What the board simulator takes as a board root and as a board address, as the run script asks
// it before it writes or starts anything: `boardsim check <root> [<address>]` and `boardsim init`.
// A root is a new or empty directory or a board (one an earlier version laid out too); a
// directory of someone's own files or a file is refused and left exactly as it was; a board whose
// simulator or doccam runs is refused by the check. An address is a plain dotted IPv4 address
// this machine has and takes connections on.
#include "board.h"
#include "board_sim.h"
#include "doccam_process.h"
#include "httpd.h"
#include "peer.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string boardsim() { return test_bin_dir() + "/tools/boardsim/boardsim"; }

RunResult boardsim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {boardsim()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 30);
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// An IPv4 address of one of this machine's interfaces outside loopback; empty when it has none.
std::string interface_address() {
    ifaddrs* pList = nullptr;
    if (::getifaddrs(&pList) != 0) return {};
    std::string out;
    for (const ifaddrs* p = pList; p != nullptr && out.empty(); p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
        if (ntohl(a.s_addr) >> 24 == 127) continue;
        char sz[INET_ADDRSTRLEN] = {};
        out = inet_ntop(AF_INET, &a, sz, sizeof sz);
    }
    ::freeifaddrs(pList);
    return out;
}

}  // namespace

TEST(BoardRoot, AnAddressIsAPlainDottedIPv4AddressOfThisMachine) {
    const ScratchDir s("doccam-root");
    const std::string szRoot = (s.dir / "board").string();
    struct Case {
        std::string szAddress;
        bool bTaken;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", true},      {"127.45.6.7", true},      {"127.255.255.254", true}, {"127.0.0.0", true},
        {"999.1.1.1", false},     {"256.0.0.1", false},      {"127.0.0.256", false},    {"text", false},
        {"127.0.0.093", false},   {"127.0.0.01", false},     {"0127.0.0.1", false},     {"127.0.0", false},
        {"127.0.0.1.2", false},   {"127.0.0.", false},       {".127.0.0.1", false},     {"127..0.1", false},
        {"127.0.0.1 ", false},    {" 127.0.0.1", false},     {"+127.0.0.1", false},     {"127.0.0.1x", false},
        {"0x7f.0.0.1", false},    {"2130706433", false},     {"::1", false},            {"", false},
        {"127.0.0.1\n", false},   {"1270.0.0.1", false},
        // Not on this machine: a documentation address, and the wildcard.
        {"192.0.2.1", false},     {"0.0.0.0", false},
        // On it, but no client reaches it: the loopback network's broadcast address.
        {"127.255.255.255", false},
    };
    if (const std::string szOwn = interface_address(); !szOwn.empty()) cases.push_back({szOwn, true});
    for (const Case& c : cases) {
        const RunResult r = boardsim({"check", szRoot, c.szAddress});
        EXPECT_EQ(c.bTaken ? 0 : 1, r.nExit) << "\"" << c.szAddress << "\": " << r.szOutput;
        if (!c.bTaken) {
            EXPECT_EQ(1u, lines_of(r.szOutput).size()) << r.szOutput;
            std::string szShown = c.szAddress;
            if (const auto nl = szShown.find('\n'); nl != std::string::npos) szShown.replace(nl, 1, "\\x0a");
            EXPECT_NE(std::string::npos, r.szOutput.find("\"" + szShown + "\"")) << r.szOutput;
        }
    }
    EXPECT_FALSE(fs::exists(szRoot)) << "a check writes nothing";
}

TEST(BoardRoot, ANewOrEmptyDirectoryOrABoardIsTakenAnythingElseIsLeftAsItWas) {
    const ScratchDir s("doccam-root");
    // New and empty: laid out.
    for (const fs::path& root : {s.dir / "new", s.dir / "empty"}) {
        if (root.filename() == "empty") fs::create_directory(root);
        EXPECT_EQ(0, boardsim({"check", root.string()}).nExit) << root;
        const RunResult r = boardsim({"init", root.string()});
        EXPECT_EQ(0, r.nExit) << r.szOutput;
        EXPECT_TRUE(fs::is_regular_file(root / "etc/doccam/secrets")) << root;
    }

    // A board of an earlier version (the first one's files only, and what its device saved):
    // taken, its files kept, the rest laid beside them.
    const fs::path old = s.dir / "simboard";
    write(old / "etc/board.conf", "net.address = 127.0.0.1\nsched.realtime = 0\n");
    for (const char* szLed : {"power", "wps_b", "wps_r", "usb_pwr"}) {
        write(old / "sys/devices/platform/leds-norvo/leds" / szLed / "default_on_off", "1\n");
        write(old / "sys/devices/platform/leds-norvo/leds" / szLed / "freq", "0\n");
    }
    write(old / "sys/class/gpio/export", "");
    write(old / "proc/cpu/alignment", "0\n");
    write(old / "dev/mtd5", std::string(4096, '\x5a'));
    const auto oldBefore = directory_contents(old.string());
    EXPECT_EQ(0, boardsim({"check", old.string()}).nExit);
    EXPECT_EQ(0, boardsim({"init", old.string()}).nExit);
    const auto oldAfter = directory_contents(old.string());
    for (const auto& [szPath, szContent] : oldBefore) EXPECT_EQ(szContent, oldAfter.at(szPath)) << szPath;
    EXPECT_TRUE(fs::is_regular_file(old / "etc/doccam/secrets"));

    // Someone's own files, a board.conf among them; a hidden file alone; a file: refused by both
    // commands, with one line naming the root, and left exactly as they were.
    const fs::path own = s.dir / "home";
    write(own / "etc/board.conf", "# my own settings\nvolume = 11\n");
    write(own / "tmp/dhcp.ini", "[lease]\nhost = 10.0.0.2\n");
    write(own / "var/log/commands.log", "ls -l\n");
    write(own / "mnt/photo.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10));
    const fs::path hidden = s.dir / "dotfile";
    write(hidden / ".profile", "umask 022\n");
    const fs::path file = s.dir / "afile";
    write(file, "not a directory\n");
    for (const fs::path& root : {own, hidden, file}) {
        const auto before = directory_contents(root.string());
        for (const char* szCmd : {"check", "init", "run"}) {
            const RunResult r = boardsim({szCmd, root.string()});
            EXPECT_EQ(1, r.nExit) << szCmd << " " << root << ": " << r.szOutput;
            EXPECT_EQ(1u, lines_of(r.szOutput).size()) << r.szOutput;
            EXPECT_NE(std::string::npos, r.szOutput.find(root.string() + " ")) << r.szOutput;
        }
        EXPECT_EQ(before, directory_contents(root.string())) << root;
    }
}

// While any process of a board runs, the check refuses it and names them: the simulator, doccam
// and its web server. A second doccam refuses the board while the first holds it, however long the
// root's path (its sockets then live outside it). A doccam killed leaves the board free.
TEST(BoardRoot, ARunningBoardIsRefusedByTheCheckAndByASecondDoccam) {
    TestBoard board(200);
    const auto refusal = [&] {
        const RunResult r = boardsim({"check", board.root(), "127.0.0.1"});
        EXPECT_EQ(1, r.nExit) << r.szOutput;
        EXPECT_EQ(1u, lines_of(r.szOutput).size()) << r.szOutput;
        EXPECT_NE(std::string::npos, r.szOutput.find("the board at " + board.root() + " is running: ")) << r.szOutput;
        return r.szOutput;
    };
    auto sim = std::make_unique<BoardSim>(board);
    ASSERT_TRUE(sim->ready()) << sim->output();
    const std::string szSimPid = lines_of(board.read("/var/run/boardsim.pid")).at(0);
    EXPECT_NE(std::string::npos, refusal().find("the board simulator " + szSimPid + ";"));

    DoccamProcess doccam(board.root());
    const std::string szPid = std::to_string(doccam.pid());
    // Up with its web server, the back-end's socket open in the board's own directory.
    EXPECT_FALSE(plat_socket_dir(board.root()).starts_with(board.root()));
    const auto up = [&] {
        struct stat st {};
        return ::stat(plat_httpd_backend_socket(8000).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
               board.transcript().find("@lighttpd start pid=") != std::string::npos;
    };
    ASSERT_TRUE(DoccamProcess::wait_for([&] { return up() || !doccam.running(); }, 60s)) << doccam.console();
    ASSERT_TRUE(up()) << doccam.console();
    EXPECT_EQ(std::string::npos, doccam.console().find("Web FastCGI socket not open")) << doccam.console();
    sim.reset();
    const std::string szWeb = board.transcript().substr(board.transcript().find("@lighttpd start pid=") + 20);
    const std::string szWebPid = szWeb.substr(0, szWeb.find(' '));
    // Until it has started lighttpd, the web server's process carries doccam's name.
    EXPECT_TRUE(wait_until([&] { return read_text_file("/proc/" + szWebPid + "/comm") == "lighttpd\n"; }, 30s));
    const std::string szRefused = refusal();
    EXPECT_NE(std::string::npos, szRefused.find(": doccam " + szPid + ", its web server lighttpd " + szWebPid + ";")) << szRefused;
    EXPECT_NE(std::string::npos, szRefused.find("kill " + szPid + ")")) << szRefused;

    // By hand beside it: refused at once, the first left running.
    const RunResult second = run({"env", "DOCCAM_ROOT=" + board.root(), test_bin_dir() + "/doccam"}, 60);
    EXPECT_EQ(1, second.nExit) << second.szOutput;
    EXPECT_EQ("doccam: the board at " + board.root() + " is held by doccam " + szPid + ": stop it first (kill " + szPid + ")\n",
              second.szOutput);
    EXPECT_TRUE(doccam.running());

    // Killed: no lock is left behind.
    ::kill(doccam.pid(), SIGKILL);
    doccam.stop();
    EXPECT_TRUE(wait_until([&] { return boardsim({"check", board.root()}).nExit == 0; }, 10s));
}

// The places a run uses that anyone could have filled first are judged before anything reads
// them: at the lock's place only a regular file, at a socket's place only a socket of this user's,
// in /tmp only a socket folder of this user's alone. Anything else is refused at once with one line
// that names the place and what to remove; the check never waits on it, and nothing is changed.
TEST(BoardRoot, WhatStandsInARunsPlacesIsJudgedBeforeItIsUsed) {
    const ScratchDir s("doccam-root");
    ASSERT_FALSE(s.dir.empty());
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0644)) << p; };
    const auto folder = [](const fs::path& p) { fs::create_directories(p / "inside"); };
    const auto dangling = [&](const fs::path& p) { fs::create_symlink(s.dir / "nowhere", p); };
    const auto file = [](const fs::path& p) { std::ofstream(p) << "mine\n"; };
    struct Case {
        const char* szWhat;
        std::function<void(const fs::path&)> make;
        std::string szPlace;  // the board path, or "sockets/<name>" for the socket folder's
        std::string szSaid;
    };
    const std::vector<Case> cases = {
        {"a named pipe at the lock's place", fifo, "/var/run/doccam.lock", "is a named pipe: remove it (rm "},
        {"a folder at the lock's place", folder, "/var/run/doccam.lock", "is a folder: remove it (rm -r "},
        {"a dangling link at the lock's place", dangling, "/var/run/doccam.lock", "is a symbolic link: remove it (rm "},
        {"a folder at the web back-end's socket", folder, "/var/run/fcgi.8000.socket", "is a folder, not a socket: remove it (rm -r "},
        {"a file at the simulator's socket", file, "/var/run/boardsim.sock", "is a file, not a socket: remove it (rm "},
        {"a folder at a deep board's web back-end socket", folder, "sockets/fcgi.8000.socket",
         "is a folder, not a socket: remove it (rm -r "},
        {"a named pipe at a deep board's simulator socket", fifo, "sockets/boardsim.sock",
         "is a named pipe, not a socket: remove it (rm "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const bool bDeep = c.szPlace.starts_with("sockets/");
        const fs::path root = bDeep ? fs::path(path_of_length(s.dir / std::to_string(++n), 200)) : s.dir / std::to_string(++n);
        ASSERT_EQ(0, boardsim({"init", root.string()}).nExit);
        const fs::path dir = plat_socket_dir(root.string());
        if (bDeep) {
            ASSERT_TRUE(plat_make_socket_dir(root.string()));
        }
        const fs::path place = bDeep ? dir / c.szPlace.substr(8) : fs::path(root.string() + c.szPlace);
        fs::create_directories(place.parent_path());
        c.make(place);
        const auto before = directory_contents(root.string());

        // A check that waited on the place would not end before run() gives up on it.
        const RunResult r = run({boardsim(), "check", root.string()}, 5);
        EXPECT_EQ(1, r.nExit) << r.szOutput;
        EXPECT_EQ(1u, lines_of(r.szOutput).size()) << r.szOutput;
        EXPECT_EQ(0u, r.szOutput.find("boardsim: " + place.string() + ", ")) << r.szOutput;
        EXPECT_NE(std::string::npos, r.szOutput.find(c.szSaid + place.string() + ")")) << r.szOutput;

        // The board's own programs refuse it the same way: doccam its lock, the simulator its
        // socket; neither removes what the user may want.
        if (c.szPlace.ends_with("doccam.lock")) {
            const RunResult d = run({"env", "DOCCAM_ROOT=" + root.string(), test_bin_dir() + "/doccam"}, 60);
            EXPECT_EQ(1, d.nExit) << d.szOutput;
            EXPECT_NE(std::string::npos, d.szOutput.find(place.string() + " is not a regular file: remove it (rm -r " + place.string() + ")"))
                << d.szOutput;
        }
        if (c.szPlace.ends_with("boardsim.sock")) {
            const RunResult b = run({boardsim(), "run", root.string()}, 30);
            EXPECT_EQ(1, b.nExit) << b.szOutput;
            EXPECT_NE(std::string::npos, b.szOutput.find("boardsim: " + place.string() + ", where the board simulator listens, is "))
                << b.szOutput;
        }
        EXPECT_EQ(before, directory_contents(root.string()));
        EXPECT_FALSE(fs::exists(s.dir / "nowhere")) << "made through the link";
        EXPECT_TRUE(fs::exists(fs::symlink_status(place)));
        if (bDeep) fs::remove_all(dir);
    }
}

// A deep board's socket folder lives in /tmp, where anyone may make a name first. The user's own
// folder there that others may enter is refused by the check before the root is made, naming it;
// one that another user made is passed over, and the board comes up with its web pages and its
// simulator's commands.
TEST(BoardRoot, NoOtherUserKeepsADeepBoardFromItsSockets) {
    const ScratchDir s("doccam-root");
    ASSERT_FALSE(s.dir.empty());
    const std::string szNew = path_of_length(s.dir / "new", 200);
    const fs::path own = plat_socket_dir(szNew);
    ASSERT_EQ(0, ::mkdir(own.c_str(), 0755)) << own;
    ASSERT_EQ(0, ::chmod(own.c_str(), 0755));
    const RunResult r = boardsim({"check", szNew});
    fs::remove(own);
    EXPECT_EQ(1, r.nExit) << r.szOutput;
    EXPECT_EQ("boardsim: " + own.string() + ", the board's socket folder, is open to other users (mode 0755): make it private (chmod 700 " +
                  own.string() + ") or remove it (rm -r " + own.string() + ")\n",
              r.szOutput);
    EXPECT_FALSE(fs::exists(szNew));

    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user's takes root";
    // Removed once the board has removed its own.
    struct Theirs {
        fs::path dir;
        ~Theirs() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } theirs;
    TestBoard board(200);
    theirs.dir = plat_socket_dir(board.root());
    ASSERT_EQ(0, ::mkdir(theirs.dir.c_str(), 0755));
    ASSERT_EQ(0, ::chown(theirs.dir.c_str(), 65534, 65534)) << "nobody";
    ASSERT_EQ(0, ::chmod(theirs.dir.c_str(), 0755));
    EXPECT_EQ(theirs.dir.string() + "-2", plat_socket_dir(board.root()));
    EXPECT_EQ(0, boardsim({"check", board.root(), board.address()}).nExit);

    constexpr const char* kSecrets = "wifi.passphrase = knownpassphr\nwps.ap_pin = 12345670\nwifi.wep_key = 0A1B2C3D4E\n"
                                     "user.admin.password = 4321\nuser.quarno.password = abcdef\n";
    board.write("/etc/doccam/secrets", kSecrets);
    const int nPort = free_tcp_port(board.address());
    board.configure("web.port = " + std::to_string(nPort));
    BoardSim sim(board);
    ASSERT_TRUE(sim.ready()) << sim.output();
    EXPECT_EQ(0, sim.command("status").nExit);
    DoccamProcess doccam(board.root());
    const std::string szUrl = "http://" + board.address() + ":" + std::to_string(nPort) + "/cgi-bin/admin/cgiWhoAmI.cgi";
    const auto code = [&] {
        const RunResult c = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--digest", "-u",
                                 "Admin:4321", szUrl},
                                30);
        return c.nExit == 0 ? std::atoi(c.szOutput.c_str()) : -1;
    };
    EXPECT_TRUE(DoccamProcess::wait_for([&] { return code() == 200 || !doccam.running(); }, 60s))
        << doccam.console() << board.read("/var/log/lighttpd.log");
    EXPECT_EQ(std::string::npos, doccam.console().find("Web FastCGI socket not open")) << doccam.console();
    EXPECT_EQ(0, sim.command("status").nExit);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(theirs.dir.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid) << "theirs is left as it was";
    EXPECT_TRUE(fs::is_empty(theirs.dir));
}
