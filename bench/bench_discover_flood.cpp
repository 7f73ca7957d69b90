// Discovery under a flood: 2,000 datagrams a second from 32 loopback addresses, one in ten of them
// 1.5 to 64 KB, the rest short (malformed texts and pings), while a companion application pings once
// a second from an address of its own and reads the pong.
//
// The discovery module runs alone in this process on a scratch board root, its thread started as
// start-up starts it; the bench turns the watchdog second itself and takes the heartbeats from the
// watchdog queue. BENCH_SECS sets the flood's length (default 30 s). Counters:
//   within_1s_pct   the companion's pings answered with their pong within a second
//   drops, drop_pct kernel drops at the discovery socket (the drops column of /proc/net/udp)
//   cpu_pct         the discovery thread's CPU time over the flood, in % of one core
//   heartbeats, loops_per_beat, beacons   the watchdog second's cadence kept
//   rcvbuf_kib      the socket's receive buffer as the kernel reports it
#include "bench_board.h"
#include "board.h"
#include "discover.h"
#include "discover_internal.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "sys.h"
#include "sys_chain.h"
#include "sys_modules.h"
#include "wdt_msg.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 2000;          // datagrams a second
constexpr int kSlicesPerSec = 200;   // sent in slices of 5 ms
constexpr int kSources = 32;
constexpr int kLargeEvery = 10;
constexpr std::size_t kLargeMin = 1500;
constexpr std::size_t kLargeMax = 65507;  // the largest UDP datagram over IPv4

std::string g_szRoot;  // removed by main, which leaves without running destructors

int flood_seconds() {
    const char* s = std::getenv("BENCH_SECS");
    return std::clamp(s != nullptr ? std::atoi(s) : 30, 2, 3600);
}

sockaddr_in address_of(const std::string& szAddr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(DISCOVER_PORT);
    inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
    return a;
}

// A socket on port 3455 of an address, where the device sends its answers.
int bound_socket(const std::string& szAddr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address_of(szAddr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string ping(const std::string& szFromMac) {
    return "<discover version=doccam1.3 action=ping_request>\r\n<from Mac>" + szFromMac + "</from Mac>\r\n</discover>\r\n";
}

// The drops column of /proc/net/udp for the socket bound to the address on port 3455.
long kernel_drops(const std::string& szAddr) {
    const sockaddr_in a = address_of(szAddr);
    char szLocal[16];
    std::snprintf(szLocal, sizeof szLocal, "%08X:%04X", a.sin_addr.s_addr, DISCOVER_PORT);
    std::ifstream in("/proc/net/udp");
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::vector<std::string> v;
        for (std::string w; f >> w;) v.push_back(w);
        if (v.size() > 12 && v[1] == szLocal) return std::stol(v.back());
    }
    return -1;
}

// The flood: malformed texts, pings of other applications, and every tenth datagram large.
class Flood {
public:
    explicit Flood(const std::string& szBase) {
        for (int i = 0; i < kSources; ++i) {
            const int fd = bound_socket(szBase + std::to_string(i + 1));
            if (fd >= 0) m_fds.push_back(fd);
        }
        m_short = {"<discover version=doccam1.3 action=ping_requ", ping("flood"), std::string(300, '<'),
                   "<discover version=doccam1.3 action=ping_request>\r\n<to Mac>x</to Mac>", "",
                   std::string("\x7f\0garbage", 9), ping("flood-2"),
                   "<discover version=doccam1.3 action=auth_request><from Mac>aa</from Mac><to Mac>02:00:00:00:00:09</to Mac>"};
        const std::string pattern = "<discover version=doccam1.3 action=get_setting_request><user>";
        while (m_large.size() < kLargeMax) m_large += pattern;
    }
    ~Flood() {
        for (const int fd : m_fds) ::close(fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    bool ready() const { return m_fds.size() == kSources; }

    // One slice's datagrams to the device.
    void send_slice(const sockaddr_in& to) {
        for (int i = 0; i < kRate / kSlicesPerSec; ++i, ++m_nSent) {
            const int fd = m_fds[m_nSent % m_fds.size()];
            const auto* pTo = reinterpret_cast<const sockaddr*>(&to);
            if (m_nSent % kLargeEvery == kLargeEvery - 1) {
                const std::size_t n = std::uniform_int_distribution<std::size_t>(kLargeMin, kLargeMax)(m_rng);
                ::sendto(fd, m_large.data(), n, 0, pTo, sizeof to);
                m_nLargeBytes += n;
            } else {
                const std::string& d = m_short[m_nSent % m_short.size()];
                ::sendto(fd, d.data(), d.size(), 0, pTo, sizeof to);
            }
        }
    }
    std::size_t sent() const { return m_nSent; }
    std::size_t large_bytes() const { return m_nLargeBytes; }

private:
    std::vector<int> m_fds;
    std::vector<std::string> m_short;
    std::string m_large;
    std::mt19937 m_rng{3455};
    std::size_t m_nSent = 0;
    std::size_t m_nLargeBytes = 0;
};

// The companion application: a ping a second, each with its own from-Mac, and the time each
// pong took.
class Companion {
public:
    explicit Companion(const std::string& szAddr) : m_fd(bound_socket(szAddr)) {}
    ~Companion() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;
    bool ready() const { return m_fd >= 0; }

    void send_ping(const sockaddr_in& to) {
        const std::string d = ping("app-" + std::to_string(m_sent.size()));
        m_sent.push_back(Clock::now());
        m_answered.emplace_back();
        ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Pings until the device answers, then lets the late answers go by.
    bool warm_up(const sockaddr_in& to) {
        const std::string d = ping("warm-up");
        bool bUp = false;
        for (int i = 0; i < 50 && !bUp; ++i) {
            ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            bUp = collect(200);
        }
        while (collect(200)) continue;
        return bUp;
    }
    // Reads the pongs that came within nTimeoutMs; true when one came.
    bool collect(int nTimeoutMs) {
        bool bAny = false;
        std::vector<char> buf(2048);
        for (pollfd p{m_fd, POLLIN, 0}; ::poll(&p, 1, bAny ? 0 : nTimeoutMs) == 1;) {
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            bAny = true;
            const std::string d(buf.data(), static_cast<std::size_t>(n));
            const auto b = d.find("<to Mac>app-");
            if (b == std::string::npos) continue;
            const std::size_t k = std::stoul(d.substr(b + 12));
            if (k < m_answered.size() && !m_answered[k]) m_answered[k] = Clock::now() - m_sent[k];
        }
        return bAny;
    }
    std::size_t pings() const { return m_sent.size(); }
    std::size_t within(Clock::duration limit) const {
        return static_cast<std::size_t>(
            std::count_if(m_answered.begin(), m_answered.end(), [limit](const auto& d) { return d && *d <= limit; }));
    }

private:
    int m_fd;
    std::vector<Clock::time_point> m_sent;
    std::vector<std::optional<Clock::duration>> m_answered;
};

// The watchdog second, turned by the bench: each turn takes the heartbeats posted since.
class WatchdogSecond {
public:
    WatchdogSecond() : m_q(msgq_lookup(MSGQ_WDT)) {}
    void turn() {
        take();
        nWdtTick = nWdtTick + 1;
    }
    void take() {
        for (void* p = nullptr; msgq_count(m_q) > 0 && msgq_get(m_q, &p) == 0 && p != nullptr;) {
            const WdtMsg m = *static_cast<WdtMsg*>(p);
            oballoc_free(p);
            if (m.nId == WDT_ID_DISCOVER && m.nType == WDT_MSG_HEARTBEAT) {
                ++m_nBeats;
                m_nLoops += m.nValue;
            }
        }
    }
    long beats() const { return m_nBeats; }
    long loops() const { return m_nLoops; }

private:
    MsgQ* m_q;
    long m_nBeats = 0;
    long m_nLoops = 0;
};

// The beacons recorded for 255.255.255.255 in the board's transcript.
std::size_t beacons(const std::string& szTranscript) {
    std::ifstream in(szTranscript);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("@sendto 255.255.255.255:3455 KT-R38") ? 1 : 0;
    return n;
}

void skip(benchmark::State& state, const std::string& szWhy) {
    state.SkipWithError(szWhy.c_str());
    for (auto _ : state) {
    }
}

void BM_DiscoverFlood(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-discover-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr || !bench_boardsim_init(tmpl)) {
        skip(state, "no board root (set DOCCAM_BIN_DIR to the build directory)");
        return;
    }
    g_szRoot = tmpl;
    const auto h = static_cast<std::uint32_t>(getpid());
    const std::string szNet = std::to_string((h >> 8) % 250 + 1) + "." + std::to_string(h % 250 + 2);
    const std::string szAddr = "127.68." + szNet;
    std::ofstream(tmpl + "/etc/board.conf", std::ios::app) << "net.address = " << szAddr << "\n";
    plat_set_root(tmpl);
    // The system context as start-up sets it up, with only the discovery thread running.
    oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK);
    sys_alloc_module_ctxs();
    settings_load_defaults();
    settings_backup();
    settings_restore_backup();
    sys_set_module_groups_enabled(false);
    sys_init_context();
    if (discover_create() != 0) {
        skip(state, "discover_create failed");
        return;
    }
    sys_set_run_state(SYS_STATE_LIVE);

    Flood flood("127.70." + std::to_string((h >> 8) % 250 + 1) + ".");
    Companion companion("127.69." + szNet);
    if (!flood.ready() || !companion.ready()) {
        skip(state, "flood or companion address taken");
        return;
    }
    const sockaddr_in to = address_of(szAddr);
    if (!companion.warm_up(to)) {
        skip(state, "discovery does not answer");
        return;
    }
    WatchdogSecond wdt;
    const std::string szTranscript = tmpl + "/var/log/commands.log";

    const int nSecs = flood_seconds();
    const long nDrops0 = kernel_drops(szAddr);
    const auto cpu0 = bench_thread_cpu(getpid());
    const std::size_t nBeacons0 = beacons(szTranscript);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        auto tNext = t0;
        for (int nSlice = 0; nSlice < nSecs * kSlicesPerSec; ++nSlice) {
            if (nSlice % kSlicesPerSec == 0) wdt.turn();
            if (nSlice % kSlicesPerSec == kSlicesPerSec / 2) companion.send_ping(to);
            flood.send_slice(to);
            companion.collect(0);
            // Never faster than the rate, also after a stall: a late slice is not made up.
            tNext = std::max(tNext + std::chrono::milliseconds(1000 / kSlicesPerSec), Clock::now());
            std::this_thread::sleep_until(tNext);
        }
    }
    const double dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto cpu = bench_cpu_between(cpu0, bench_thread_cpu(getpid()));
    const long nDrops = kernel_drops(szAddr) - nDrops0;
    for (const auto tEnd = Clock::now() + 1500ms; Clock::now() < tEnd;) companion.collect(50);
    wdt.take();
    const std::size_t nBeacons = beacons(szTranscript) - nBeacons0;

    int nRcvBuf = 0;
    socklen_t nLen = sizeof nRcvBuf;
    getsockopt(discover_state().nSocket, SOL_SOCKET, SO_RCVBUF, &nRcvBuf, &nLen);
    const double dWithin = 100.0 * static_cast<double>(companion.within(1s)) / static_cast<double>(companion.pings());
    const double dCpu = cpu.count("discover_thread") != 0 ? 100.0 * cpu.at("discover_thread") / dWall : -1;
    const std::size_t nSent = flood.sent() + companion.pings();
    const double dDrops = 100.0 * static_cast<double>(nDrops) / static_cast<double>(nSent);
    const double dLoops = wdt.beats() > 0 ? static_cast<double>(wdt.loops()) / static_cast<double>(wdt.beats()) : 0;
    state.counters["within_1s_pct"] = dWithin;
    state.counters["pings"] = static_cast<double>(companion.pings());
    state.counters["datagrams"] = static_cast<double>(nSent);
    state.counters["drops"] = static_cast<double>(nDrops);
    state.counters["drop_pct"] = dDrops;
    state.counters["cpu_pct"] = dCpu;
    state.counters["heartbeats"] = static_cast<double>(wdt.beats());
    state.counters["loops_per_beat"] = dLoops;
    state.counters["beacons"] = static_cast<double>(nBeacons);
    state.counters["rcvbuf_kib"] = nRcvBuf / 1024.0;
    std::printf("%d s flood, %zu datagrams (%.1f MB in the large ones) from %d addresses: %zu of %zu pings answered within 1 s "
                "(%.0f %%); kernel drops %ld (%.1f %%); discover_thread %.1f %% of a core; %ld heartbeats over %d seconds, "
                "%.0f loops each; %zu beacons; receive buffer %d KiB\n",
                nSecs, nSent, static_cast<double>(flood.large_bytes()) / 1e6, kSources, companion.within(1s), companion.pings(),
                dWithin, nDrops, dDrops, dCpu, wdt.beats(), nSecs, dLoops, nBeacons, nRcvBuf / 1024);
    std::fflush(stdout);
}
BENCHMARK(BM_DiscoverFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench_main_in_process(argc, argv, g_szRoot); }
