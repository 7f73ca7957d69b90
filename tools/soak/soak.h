// A soak run of the real doccam on a simulated board: viewers (GStreamer) join and leave at
// random, an FFmpeg client comes now and then, and the process's resident memory, open
// descriptors, threads and allocator counters are sampled at a fixed interval. Used by the soak
// command (tools/soak) and, short, by a whole-system test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct SoakConfig {
    std::string szRoot;     // the board root; laid with "boardsim init" (kept when it exists)
    std::string szBinDir;   // the build holding doccam and tools/boardsim/boardsim
    std::string szAddress;  // the board's own loopback address
    int nSeconds = 3600;    // how long viewers come and go
    int nViewers = 8;       // viewer slots
    int nSampleSec = 10;
    int nMinViewSec = 5;    // a viewer stays this long at least ...
    int nMaxViewSec = 60;   // ... and at most
    int nFfmpegEverySec = 60;  // an FFmpeg client about this often (0: none)
    unsigned nSeed = 1;
    std::FILE* pOut = stdout;  // one line per sample, and the trend
};

struct SoakSample {
    double fSec = 0;
    int nViewers = 0;
    long nRssKb = 0;
    int nFds = 0;
    int nThreads = 0;
    long nAllocInUse = -1;     // -1: not read
    long nAllocRemaining = -1;
};

struct SoakResult {
    std::string szError;            // the run could not start (or lost doccam)
    SoakSample baseline;            // streaming, no viewer yet
    SoakSample warm;                // after the first quarter of the run
    SoakSample final;               // every viewer gone again
    std::vector<SoakSample> samples;
    int nSessions = 0;              // viewer sessions started
    int nKilled = 0;                // of them killed rather than stopped
    int nFfmpegRuns = 0;
    std::vector<std::string> growth;  // what the end check found: empty when nothing
};

// Runs the soak. Its children (board, doccam, viewers) die with the thread that calls this, however
// it ends, so it is called from a thread that lives as long as the process.
SoakResult soak_run(const SoakConfig& cfg);
// Ends a running soak early (from a signal handler): its viewers, doccam and the board go.
void soak_request_stop();
// The end check: what grew between the start (no viewer yet), the warm-up and the end (every
// viewer gone), and threads fewer than at the start (a module thread that ended); empty when
// nothing did. Each entry names the count and its values.
std::vector<std::string> soak_end_check(const SoakSample& baseline, const SoakSample& warm, const SoakSample& final);
// One sample of a running process (allocator counters read through the board's status request).
SoakSample soak_sample(int nPid, const std::string& szRoot);
