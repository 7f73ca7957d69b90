/*
 * Starts the doccam program on a scratch simulated board and measures it from outside, for
 * benchmarks that exercise the whole system. DoccamRun builds the board with boardsim, appends its
 * network and camera lines to board.conf, writes the settings partition through the in-process
 * settings library, then spawns doccam and polls until it streams; its destructor stops the
 * process and removes the board. The co-processor's counters are fetched through a request file
 * and a status file under the board root. RtpViewer plays the stream over RTSP with plain sockets
 * and counts RTP packets on its own thread. The /proc readers give per-thread CPU time and memory
 * figures for the spawned process.
 */
#include "bench_board.h"

#include "board.h"
#include "oballoc.h"
#include "settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// True only when a TCP connect to the address and port is accepted; the connection is closed at
// once, so it serves as a liveness probe.
bool tcp_answers(const std::string& szAddr, std::uint16_t nPort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = bench_sockaddr(szAddr, nPort);
    const bool bOk = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return bOk;
}

// The pointers refer into the strings of args, so the result is valid only while those strings
// live unchanged; the trailing nullptr ends the list as posix_spawn expects.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
    std::vector<char*> v;
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A loopback address of this run's own, so the board's sockets meet no other process's.
std::string run_address() {
    // The address is derived from the pid, both bytes kept in range: pid 1000 gives (1000 >> 8) %
    // 250 + 1 = 4 and 1000 % 250 + 2 = 2, so 127.67.4.2.
    const auto h = static_cast<std::uint32_t>(getpid());
    return "127.67." + std::to_string((h >> 8) % 250 + 1) + "." + std::to_string(h % 250 + 2);
}

} // namespace

// A missing file leaves the stream without data and the result empty.
std::string bench_read_file(const std::string& szPath) {
    std::ifstream in(szPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

sockaddr_in bench_sockaddr(const std::string& szAddr, std::uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    // The address is not checked: text that inet_pton cannot parse leaves sin_addr zero.
    inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    return a;
}

std::string bench_bin_dir() {
    if (const char* d = std::getenv("DOCCAM_BIN_DIR"); d != nullptr) return d;
    std::error_code ec;
    const auto p = fs::read_symlink("/proc/self/exe", ec);
    // Without the variable, the running executable's grandparent directory is used, e.g.
    // /build/bench/x gives /build; ".." when /proc/self/exe cannot be read.
    return ec ? std::string("..") : p.parent_path().parent_path().string();
}

int bench_main_in_process(int argc, char** argv, const std::string& szRoot) {
    benchmark::Initialize(&argc, argv);
    // Arguments Google Benchmark does not know end the run with status 1 before any benchmark
    // runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // _exit skips the stdio flush at exit, so buffered reports are written out here first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::error_code ec;
    if (!szRoot.empty()) fs::remove_all(szRoot, ec);
    _exit(0);
}

bool bench_boardsim_init(const std::string& szRoot) {
    return bench_run({bench_bin_dir() + "/tools/boardsim/boardsim", "init", szRoot}) == 0;
}

std::string bench_source_dir() {
    if (const char* d = std::getenv("DOCCAM_SOURCE_DIR"); d != nullptr) return d;
    // DOCCAM_SOURCE_TREE is fixed at compile time and used when the environment does not override
    // it.
    return DOCCAM_SOURCE_TREE;
}

std::int64_t bench_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before scaling so the nanosecond count cannot overflow 32 bits.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int bench_run(const std::vector<std::string>& argv, double* pCpuSec) {
    auto v = argv_of(argv);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid, v[0], nullptr, nullptr, v.data(), environ) != 0) return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    // The child's CPU time is its user plus system time from wait4, e.g. 1.5 s user and 0.25 s
    // system give 1.75.
    if (pCpuSec != nullptr)
        *pCpuSec = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // A child ended by a signal reports -1, just like a failure to spawn or wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string bench_doc_clip() {
    if (const char* c = std::getenv("BENCH_CLIP"); c != nullptr) return c;
    const std::string szClip = (fs::temp_directory_path() / "doccam-bench-doc1080.mp4").string();
    std::error_code ec;
    // With ec set, file_size does not return 0, so both the size and the error are checked; an
    // empty cached file is rebuilt.
    if (fs::file_size(szClip, ec) > 0 && !ec) return szClip;
    std::printf("making the document clip %s (ffmpeg, about 20 s)\n", szClip.c_str());
    std::fflush(stdout);
    // The script writes a side file that is renamed into place only on success, so an interrupted
    // run never leaves a partial clip under the cached name.
    const std::string szTmp = szClip + ".part.mp4";
    if (bench_run({"/bin/bash", bench_source_dir() + "/bench/make_doc_clip.sh", szTmp, "1920x1080", "10", "30"}) != 0) {
        std::fprintf(stderr, "could not make the clip\n");
        return "";
    }
    fs::rename(szTmp, szClip, ec);
    return ec ? "" : szClip;
}

// Each failure returns early with m_szError set, so ready() turns false; m_szRoot is set as soon
// as the directory exists, so the destructor removes even a half-built board.
DoccamRun::DoccamRun(int nResolution, const std::string& szClip) {
    std::string tmpl = (fs::temp_directory_path() / "bench-doccam-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        m_szError = "mkdtemp failed";
        return;
    }
    m_szRoot = tmpl;
    const std::string szBin = bench_bin_dir();
    if (!bench_boardsim_init(m_szRoot)) {
        m_szError = "boardsim init failed (set DOCCAM_BIN_DIR to the build directory)";
        return;
    }
    m_szAddr = run_address();
    {
        // Opened in append mode, so these lines follow what boardsim init wrote; the stream is
        // closed at the end of the block, before doccam starts.
        std::ofstream conf(m_szRoot + "/etc/board.conf", std::ios::app);
        conf << "net.address = " << m_szAddr << "\n"
             << "camera.sim.frame_log = /var/log/camera_frames.log\n";
        if (!szClip.empty()) conf << "camera.sim.clip = " << szClip << "\n";
    }
    // The settings partition, written before the start as the web page's Save would.
    plat_set_root(m_szRoot);
    // 4 << 20 is 4 MiB for the allocator the settings code uses.
    oballoc_init(nullptr, std::size_t{4} << 20, 0);
    settings_load_defaults();
    settings_set_v_resolution(nResolution);
    settings_set_v_frame_rate(2);  // 30 frames/s at 1080p and 720p
    if (settings_save() != 0) {
        m_szError = "settings_save failed";
        return;
    }
    const std::string szDoccam = szBin + "/doccam";
    const std::string szLog = m_szRoot + "/console.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // doccam's stdin is /dev/null and its stdout goes to console.log, with stderr a duplicate of
    // stdout, so both streams land in the log that the startup failure message quotes.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, szLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> env;
    // Any inherited DOCCAM_ROOT is dropped so that the child's environment holds only the one
    // naming this board.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DOCCAM_ROOT=", 12) != 0) env.emplace_back(*e);
    env.push_back("DOCCAM_ROOT=" + m_szRoot);
    auto envp = argv_of(env);
    auto argv = argv_of({szDoccam});
    const int rc = posix_spawn(&m_pid, szDoccam.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        m_pid = -1;
        m_szError = "cannot start " + szDoccam;
        return;
    }
    // Polled every 500 ms for up to 90 s; an exit of doccam ends the wait early and reaps it, so
    // m_pid is reset and the destructor sends no signal.
    const auto end = Clock::now() + 90s;
    while (Clock::now() < end) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            m_szError = "doccam ended; console: " + bench_read_file(szLog);
            return;
        }
        // The map's operator[] yields 0 for a missing counter, so a status file without
        // frames_encoded counts as not ready yet.
        if (tcp_answers(m_szAddr, BENCH_RTSP_PORT) && coproc_status()["frames_encoded"] >= 30) return;
        std::this_thread::sleep_for(500ms);
    }
    m_szError = "doccam did not stream within 90 s";
}

DoccamRun::~DoccamRun() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // SIGTERM gets up to 50 checks 100 ms apart, about 5 s, to end the process.
        for (int i = 0; i < 50 && waitpid(m_pid, nullptr, WNOHANG) != m_pid; ++i) std::this_thread::sleep_for(100ms);
        // After the child is reaped, kill with signal 0 fails, so SIGKILL and the blocking wait
        // are used only for a process still there.
        if (kill(m_pid, 0) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::error_code ec;
    // Setting BENCH_KEEP_BOARD keeps the board directory for inspection after the run.
    if (!m_szRoot.empty() && std::getenv("BENCH_KEEP_BOARD") == nullptr) fs::remove_all(m_szRoot, ec);
}

std::string DoccamRun::url() const {
    return "rtsp://" + m_szAddr + ":" + std::to_string(BENCH_RTSP_PORT) + "/rtpvideo1.sdp";
}

std::map<std::uint32_t, std::vector<std::int64_t>> DoccamRun::frame_log() const {
    std::map<std::uint32_t, std::vector<std::int64_t>> out;
    std::istringstream in(bench_read_file(m_szRoot + "/var/log/camera_frames.log"));
    std::uint32_t n = 0;
    std::int64_t t = 0;
    while (in >> n >> t) out[n].push_back(t);
    return out;
}

std::map<std::string, long> DoccamRun::coproc_status() const {
    const std::string szStatus = m_szRoot + "/tmp/coproc.status";
    ::unlink(szStatus.c_str());
    { std::ofstream(m_szRoot + "/tmp/display.req"); }
    std::map<std::string, long> out;
    // Checked every 50 ms, 40 times, about 2 s; the map stays empty if no name-value pair appears
    // by then.
    for (int i = 0; i < 40 && out.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        std::istringstream in(bench_read_file(szStatus));
        std::string szName;
        long n = 0;
        while (in >> szName >> n) out[szName] = n;
    }
    return out;
}

std::map<int, ThreadCpu> bench_thread_cpu(pid_t pid) {
    std::map<int, ThreadCpu> out;
    const double dTick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string s = bench_read_file(e.path().string() + "/stat");
        // The thread name sits in parentheses and may itself contain spaces or ')', so the last
        // ')' ends it and the numeric fields start two bytes later.
        const auto l = s.find('(');
        const auto r = s.rfind(')');
        if (l == std::string::npos || r == std::string::npos) continue;
        std::istringstream rest(s.substr(r + 2));
        std::string f;
        std::vector<std::string> fields;
        while (rest >> f) fields.push_back(f);
        if (fields.size() < 13) continue;
        // fields[0] is the state field, so indexes 11 and 12 are utime and stime in clock ticks,
        // divided by ticks per second to get seconds.
        const double dSec = (std::stod(fields[11]) + std::stod(fields[12])) / dTick;
        out[std::atoi(e.path().filename().c_str())] = {s.substr(l + 1, r - l - 1), dSec};
    }
    return out;
}

std::map<std::string, double> bench_cpu_between(const std::map<int, ThreadCpu>& a, const std::map<int, ThreadCpu>& b) {
    std::map<std::string, double> out;
    // A thread only in b counts from zero, a thread gone by b is left out, and threads with the
    // same name are summed under that name.
    for (const auto& [tid, t] : b) {
        const auto it = a.find(tid);
        out[t.szName] += t.dSec - (it != a.end() ? it->second.dSec : 0.0);
    }
    return out;
}

long bench_status_kib(pid_t pid, const char* szField) { return bench_proc_kib(pid, "status", szField); }

long bench_proc_kib(pid_t pid, const char* szFile, const char* szField) {
    std::istringstream in(bench_read_file("/proc/" + std::to_string(pid) + "/" + szFile));
    std::string szLine;
    const std::string szKey = std::string(szField) + ":";
    while (std::getline(in, szLine))
        if (szLine.rfind(szKey, 0) == 0) return std::atol(szLine.c_str() + szKey.size());
    return -1;
}

// ---- RTSP viewer -----------------------------------------------------------------------------------

namespace {

std::string rtsp_exchange(int fd, const std::string& szRequest) {
    // A short send returns "" at once.
    if (send(fd, szRequest.data(), szRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(szRequest.size())) return {};
    std::string r;
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        const auto nHead = r.find("\r\n\r\n");
        if (nHead != std::string::npos) {
            std::size_t nBody = 0;
            const auto p = r.find("Content-Length:");
            // A reply is complete after the header end plus Content-Length body bytes: a header
            // ending at offset 100 with length 50 needs 154 bytes; 15 is the length of
            // "Content-Length:".
            if (p != std::string::npos && p < nHead) nBody = std::strtoul(r.c_str() + p + 15, nullptr, 10);
            if (r.size() >= nHead + 4 + nBody) return r;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        std::array<char, 4096> buf{};
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // A closed connection or a receive error returns "", just as the 5 s limit does.
        if (n <= 0) break;
        r.append(buf.data(), static_cast<std::size_t>(n));
    }
    return {};
}

std::string header_value(const std::string& szReply, const std::string& szName, const char* szEnd) {
    const auto p = szReply.find(szName);
    if (p == std::string::npos) return "";
    const auto b = p + szName.size();
    // The value runs to the first character of szEnd; without one it runs to the end of the reply.
    return szReply.substr(b, szReply.find_first_of(szEnd, b) - b);
}

} // namespace

RtpViewer::RtpViewer(const std::string& szAddr, std::uint16_t nRtpPort, PacketFn onPacket)
    : m_onPacket(std::move(onPacket)) {
    m_nConn = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = bench_sockaddr(szAddr, BENCH_RTSP_PORT);
    // Every failure returns with m_szError set and no receive thread; the sockets opened so far
    // are closed by the destructor.
    if (connect(m_nConn, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        m_szError = "no RTSP server";
        return;
    }
    m_nRtp = socket(AF_INET, SOCK_DGRAM, 0);
    m_nRtcp = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in ra = bench_sockaddr("127.0.0.1", nRtpPort);
    // The RTCP socket is bound to the RTP port plus one, the pair the SETUP request announces.
    const sockaddr_in rc = bench_sockaddr("127.0.0.1", static_cast<std::uint16_t>(nRtpPort + 1));
    if (bind(m_nRtp, reinterpret_cast<const sockaddr*>(&ra), sizeof ra) != 0 ||
        bind(m_nRtcp, reinterpret_cast<const sockaddr*>(&rc), sizeof rc) != 0) {
        m_szError = "UDP ports taken";
        return;
    }
    const int nRcvBuf = 4 << 20;
    setsockopt(m_nRtp, SOL_SOCKET, SO_RCVBUF, &nRcvBuf, sizeof nRcvBuf);
    const std::string szUrl = "rtsp://" + szAddr + ":" + std::to_string(BENCH_RTSP_PORT) + "/rtpvideo1.sdp";
    // The OPTIONS reply is not checked; only DESCRIBE, SETUP and PLAY must answer 200.
    std::string r = rtsp_exchange(m_nConn, "OPTIONS " + szUrl + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    r = rtsp_exchange(m_nConn, "DESCRIBE " + szUrl + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
    if (r.find(" 200 ") == std::string::npos) {
        m_szError = "DESCRIBE: " + r;
        return;
    }
    r = rtsp_exchange(m_nConn, "SETUP " + szUrl + "/trackID=65536 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=" +
                                   std::to_string(nRtpPort) + "-" + std::to_string(nRtpPort + 1) + "\r\n\r\n");
    // The session id stops at ';' so a timeout parameter is not sent back in PLAY.
    const std::string szSession = header_value(r, "Session: ", ";\r");
    // atoi reads the first port of the server pair, so server_port=6970-6971 gives an RTCP port of
    // 6971.
    const int nServerRtcp = std::atoi(header_value(r, "server_port=", "\r;").c_str()) + 1;
    if (r.find(" 200 ") == std::string::npos || szSession.empty()) {
        m_szError = "SETUP: " + r;
        return;
    }
    r = rtsp_exchange(m_nConn, "PLAY " + szUrl + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + szSession + "\r\n\r\n");
    if (r.find(" 200 ") == std::string::npos) {
        m_szError = "PLAY: " + r;
        return;
    }
    const sockaddr_in serverRtcp = bench_sockaddr(szAddr, static_cast<std::uint16_t>(nServerRtcp));
    // Connecting the RTCP socket lets receive() send reports with plain send() to the server's
    // RTCP port.
    connect(m_nRtcp, reinterpret_cast<const sockaddr*>(&serverRtcp), sizeof serverRtcp);
    m_thread = std::thread([this] { receive(); });
}

RtpViewer::~RtpViewer() {
    // The receive loop checks the flag at least every 50 ms, so the join waits at most about one
    // poll.
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    for (const int fd : {m_nConn, m_nRtp, m_nRtcp})
        if (fd >= 0) close(fd);
}

// Counts the video packets and sends a receiver report every few seconds, as a player does, so
// the server keeps the session.
void RtpViewer::receive() {
    std::array<std::uint8_t, 65536> buf{};
    std::uint32_t nSsrc = 0;
    std::uint16_t nSeq = 0;
    auto nextReport = Clock::now() + 2s;
    while (!m_bStop) {
        pollfd pfd{m_nRtp, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            const ssize_t n = recv(m_nRtp, buf.data(), buf.size(), 0);
            const std::int64_t t = bench_now_ns();
            // Datagrams shorter than the 12-byte RTP fixed header are ignored; the callback sees
            // each other datagram with its arrival time.
            if (n >= 12 && m_onPacket) m_onPacket(buf.data(), static_cast<std::size_t>(n), t);
            if (n >= 12) {
                m_nBytes += static_cast<std::uint64_t>(n - 12);
                ++m_nPackets;
                // The sequence number and SSRC of the latest packet are kept for the next receiver
                // report.
                nSeq = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
                nSsrc = static_cast<std::uint32_t>(buf[8]) << 24 | static_cast<std::uint32_t>(buf[9]) << 16 |
                        static_cast<std::uint32_t>(buf[10]) << 8 | buf[11];
            }
        }
        // The first report goes out 2 s after the start and later ones every 3 s.
        if (Clock::now() >= nextReport) {
            nextReport = Clock::now() + 3s;
            // RR: one report block about the server's source.
            std::array<std::uint8_t, 32> rr{0x81, 201, 0, 7, 0x00, 0x00, 0xBE, 0xEF};
            for (int i = 0; i < 4; ++i) rr[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(nSsrc >> (24 - 8 * i));
            // Bytes 16 to 19 hold the extended highest sequence number; only its low 16 bits are
            // set, so the cycle count stays zero.
            rr[18] = static_cast<std::uint8_t>(nSeq >> 8);
            rr[19] = static_cast<std::uint8_t>(nSeq);
            send(m_nRtcp, rr.data(), rr.size(), 0);
        }
    }
}

double bench_percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // The rank is q * (size - 1) rounded to nearest: five values give index 2 (the median) for q =
    // 0.5 and index 4 for q = 0.9; q above 1 is held to the last value.
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}
