// The real doccam on a scratch simulated board, for the whole-system benchmark drivers: the board
// with its settings and the document clip, the process, its threads' CPU time and memory, and
// plain RTSP viewers that receive the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

inline constexpr std::uint16_t BENCH_RTSP_PORT = 8557;

// The build's directory (doccam, tools/boardsim/boardsim) and the sources (bench/make_doc_clip.sh).
std::string bench_bin_dir();
std::string bench_source_dir();

// The document clip at 1920x1080, 30 frames/s: BENCH_CLIP, else made once with the ffmpeg tool
// into the temporary directory and kept there. "" with a message on failure.
std::string bench_doc_clip();

// A whole file's bytes; empty when it cannot be read.
std::string bench_read_file(const std::string& szPath);
// An IPv4 socket address (dotted address, port).
sockaddr_in bench_sockaddr(const std::string& szAddr, std::uint16_t nPort);

// Nanoseconds of CLOCK_MONOTONIC, the clock the camera's frame log uses.
std::int64_t bench_now_ns();

// Runs a program (argv[0] a path) and waits; its exit status, or -1. pCpuSec gets its CPU time.
int bench_run(const std::vector<std::string>& argv, double* pCpuSec = nullptr);

// main() of a bench that starts the system in its own process: runs the registered benchmarks,
// removes the board root it made (szRoot, read after the run) and leaves without running
// destructors, since the system's threads run on after the measurement.
int bench_main_in_process(int argc, char** argv, const std::string& szRoot);

// Makes a fresh simulated board in szRoot with the build's boardsim. False when it fails.
bool bench_boardsim_init(const std::string& szRoot);

// doccam on a board of its own at a resolution setting (2: 1920x1080, 3: 1280x720), 30 frames/s,
// the camera playing the clip (an empty one: its own test pattern) and logging its frames.
class DoccamRun {
public:
    DoccamRun(int nResolution, const std::string& szClip);
    ~DoccamRun();
    DoccamRun(const DoccamRun&) = delete;
    DoccamRun& operator=(const DoccamRun&) = delete;

    // Up and streaming: the RTSP port answers and the co-processor has encoded frames.
    bool ready() const { return m_szError.empty(); }
    const std::string& error() const { return m_szError; }
    pid_t pid() const { return m_pid; }
    const std::string& address() const { return m_szAddr; }
    const std::string& root() const { return m_szRoot; }
    std::string url() const;
    // The camera's frame log: frame number -> the times it was handed over (a number repeats
    // when the camera restarts).
    std::map<std::uint32_t, std::vector<std::int64_t>> frame_log() const;
    // The simulated co-processor's counters (frames, bytes encoded, bit rate in force...).
    std::map<std::string, long> coproc_status() const;

private:
    std::string m_szRoot;
    std::string m_szAddr;
    std::string m_szError;
    pid_t m_pid = -1;
};

// CPU time per thread of a process: thread id -> {name, seconds}.
struct ThreadCpu {
    std::string szName;
    double dSec = 0;
};
std::map<int, ThreadCpu> bench_thread_cpu(pid_t pid);
// Per thread name: the CPU seconds spent between two readings.
std::map<std::string, double> bench_cpu_between(const std::map<int, ThreadCpu>& a, const std::map<int, ThreadCpu>& b);
// A /proc/<pid>/status field in KiB (VmRSS, VmHWM).
long bench_status_kib(pid_t pid, const char* szField);
// A field in KiB of another /proc/<pid> file of that form (smaps_rollup: Rss, Pss); -1 without it.
long bench_proc_kib(pid_t pid, const char* szFile, const char* szField);

// One viewer that plays the video track with plain sockets and counts what arrives; each RTP
// packet of the track also goes to onPacket (on the viewer's thread) with its arrival time.
class RtpViewer {
public:
    using PacketFn = std::function<void(const std::uint8_t* pPacket, std::size_t nLen, std::int64_t tNs)>;
    RtpViewer(const std::string& szAddr, std::uint16_t nRtpPort, PacketFn onPacket = nullptr);
    ~RtpViewer();
    RtpViewer(const RtpViewer&) = delete;
    RtpViewer& operator=(const RtpViewer&) = delete;
    bool playing() const { return m_szError.empty(); }
    const std::string& error() const { return m_szError; }
    std::uint64_t bytes() const { return m_nBytes.load(); }  // RTP payload bytes of the video track
    std::uint64_t packets() const { return m_nPackets.load(); }

private:
    void receive();
    PacketFn m_onPacket;
    int m_nConn = -1;
    int m_nRtp = -1;
    int m_nRtcp = -1;
    std::string m_szError;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_nBytes{0};
    std::atomic<std::uint64_t> m_nPackets{0};
    std::thread m_thread;
};

double bench_percentile(std::vector<double> v, double q);
