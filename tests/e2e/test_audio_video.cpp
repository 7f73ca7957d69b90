// Sound and picture together as a viewer gets them: doccam on a simulated board, one GStreamer
// client receiving both RTSP tracks for about ten seconds, decoding the microphone's AAC and
// time-stamping every buffer of both tracks against its own clock.
#include "doccam_process.h"
#include "live_board.h"
#include "peer.h"
#include "tone_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <span>
#include <sstream>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr double kToneHz = 1000.0;      // the simulated microphone's default tone
constexpr int kAudioBuffers = 157;      // 64 ms each: about ten seconds
constexpr int kVideoBuffers = 300;      // 30 frames a second
constexpr double kSettleSec = 1.0;      // the first second of each track is the start-up burst

struct Stamp {
    double fWall;  // the client's clock, seconds
    double fPts;   // the buffer's time stamp, seconds
};

double hms(const std::string& h, const std::string& m, const std::string& s) {
    return std::stod(h) * 3600 + std::stod(m) * 60 + std::stod(s);
}

std::map<std::string, std::vector<Stamp>> stamps_of(const std::string& szLog) {
    static const std::regex line(R"(^(\d+):(\d+):([\d.]+) .*<(aud|vid)> chain .*pts: (\d+):(\d+):([\d.]+),)");
    std::map<std::string, std::vector<Stamp>> out;
    std::istringstream in(szLog);
    std::string s;
    std::smatch m;
    while (std::getline(in, s))
        if (std::regex_search(s, m, line)) out[m[4]].push_back({hms(m[1], m[2], m[3]), hms(m[5], m[6], m[7])});
    return out;
}

// The buffers after a track's start-up burst.
std::span<const Stamp> settled(const std::vector<Stamp>& v) {
    if (v.empty()) return {};
    const double fFrom = v.front().fWall + kSettleSec;
    const auto it = std::find_if(v.begin(), v.end(), [&](const Stamp& s) { return s.fWall >= fFrom; });
    return {it, v.end()};
}

double median_offset(std::span<const Stamp> v) {
    std::vector<double> d;
    for (const auto& s : v) d.push_back(s.fPts - s.fWall);
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    return d[d.size() / 2];
}

// The client's own messages and, per track, every buffer's arrival, time stamp and lag.
std::string report(const std::string& szLog, const std::map<std::string, std::vector<Stamp>>& stamps) {
    std::string out;
    std::istringstream in(szLog);
    for (std::string s; std::getline(in, s);)
        if (s.find(" identity ") == std::string::npos) out += s + "\n";
    char sz[96];
    for (const auto& [name, v] : stamps) {
        out += name + ": arrival s, time stamp s, lag s\n";
        for (const auto& st : v) {
            std::snprintf(sz, sizeof sz, "  %.4f %.4f %+.4f\n", st.fWall, st.fPts, st.fPts - st.fWall);
            out += sz;
        }
    }
    return out;
}

} // namespace

TEST(AudioVideo, AClientHearsTheMicrophoneToneAndSeesThePictureTogether) {
    LiveBoard live(7);  // 640x480
    ASSERT_TRUE(live.ready()) << live.doccam().console();
    const std::string szAudio = live.board().path("/tmp/heard.s16");
    // A player's time stamps: slaved to the arrival of the sender's RTP time stamps.
    const RunResult gst = receive_both_tracks(live.url(), kVideoBuffers, kAudioBuffers, szAudio, 30);
    const auto stamps = stamps_of(gst.szOutput);
    ASSERT_EQ(0, gst.nExit) << report(gst.szOutput, stamps);
    ASSERT_NE(std::string::npos, gst.szOutput.find("Got EOS from element")) << report(gst.szOutput, stamps);

    // The sound: the microphone's tone, after the decoder's first half second.
    const auto pcm = read_s16(szAudio);
    constexpr std::size_t kSkip = kRate / 2;
    constexpr std::size_t kWindow = 2 * kRate;
    ASSERT_GE(pcm.size(), kSkip + kWindow) << "decoded samples\n" << report(gst.szOutput, stamps);
    const std::span<const std::int16_t> w(pcm.data() + kSkip, kWindow);
    const double fRms = rms(w);
    EXPECT_GT(fRms, 500.0) << "the decoded sound is (nearly) silent";
    const double fHz = tone_hz(w, kRate, 4.0);  // coarse scan in 4 Hz steps
    EXPECT_NEAR(kToneHz, fHz, kToneHz * 0.01) << "the decoded tone";

    // The time stamps: both tracks advance at one pace and keep the same lag behind the client's
    // clock, at the start and at the end, so sound and picture stay together. Both are read on
    // one clock, so a loaded host that delays every arrival moves both alike; the pace against
    // real time is the benchmarks' to measure.
    std::map<std::string, double> rate, lag, tailLag;
    for (const char* szTrack : {"aud", "vid"}) {
        const auto it = stamps.find(szTrack);
        ASSERT_NE(stamps.end(), it) << szTrack << ": no buffers\n" << report(gst.szOutput, stamps);
        const auto v = settled(it->second);
        ASSERT_GE(v.size(), 30u) << szTrack << ": too few buffers\n" << report(gst.szOutput, stamps);
        const double fWall = v.back().fWall - v.front().fWall;
        const double fPts = v.back().fPts - v.front().fPts;
        ASSERT_GT(fWall, 6.0) << szTrack << ": received for too short a time\n" << report(gst.szOutput, stamps);
        rate[szTrack] = fPts / fWall;
        lag[szTrack] = median_offset(v);
        tailLag[szTrack] = median_offset(v.subspan(v.size() - v.size() / 5));
    }
    EXPECT_NEAR(rate["aud"], rate["vid"], 0.03) << "sound and picture time stamps advance at different paces";
    EXPECT_NEAR(lag["aud"], lag["vid"], 0.1) << "sound and picture apart (time stamp minus arrival, s)";
    EXPECT_NEAR(tailLag["aud"], tailLag["vid"], 0.1)
        << "sound and picture apart at the end (time stamp minus arrival, s): overall " << lag["aud"] << " / "
        << lag["vid"] << ", last fifth " << tailLag["aud"] << " / " << tailLag["vid"];
    // One AAC frame is 64 ms of sound, whatever the pace it arrives at.
    const auto& aud = stamps.at("aud");
    std::vector<double> steps;
    for (std::size_t i = 1; i < aud.size(); ++i) steps.push_back(aud[i].fPts - aud[i - 1].fPts);
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    EXPECT_NEAR(0.064, steps[steps.size() / 2], 0.064 * 0.01) << "audio time stamp step, s";
    if (HasFailure()) std::printf("%s", report(gst.szOutput, stamps).c_str());
    std::printf("tone %.2f Hz, rms %.0f; rate audio %.4f video %.4f; lag audio %.3f s video %.3f s, last fifth "
                "%.3f s / %.3f s\n",
                fHz, fRms, rate["aud"], rate["vid"], lag["aud"], lag["vid"], tailLag["aud"], tailLag["vid"]);
    EXPECT_TRUE(live.doccam().running()) << live.doccam().console();
}
