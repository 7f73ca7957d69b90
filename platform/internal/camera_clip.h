// Inside the platform layer: the simulated camera's pictures. Its MJPEG encoder, and the clip
// player that shows a video file instead of the test pattern ("camera.sim.clip").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace camsim {

// One MJPEG encoder for pictures of one size: draw into frame(), then encode().
class MjpegEncoder {
public:
    MjpegEncoder() = default;
    MjpegEncoder(const MjpegEncoder&) = delete;
    MjpegEncoder& operator=(const MjpegEncoder&) = delete;
    ~MjpegEncoder() { close(); }

    bool open(int w, int h, int fps);
    // The picture to draw into (full-range 4:2:0), writable; nullptr when the encoder is closed.
    AVFrame* frame();
    // Encodes the picture drawn into frame() into out; false when the encoder fails.
    bool encode(std::vector<std::uint8_t>& out);
    void close();

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    std::int64_t m_nPts = 0;
};

// Plays a video file as the camera's pictures: decoded, scaled to the camera's size, marked with
// the frame number, MJPEG-encoded, looped. Its own thread makes the picture for each tick of the
// camera's clock during the tick before, so the camera hands it over when it falls due.
class ClipPlayer {
public:
    using Clock = std::chrono::steady_clock;

    ClipPlayer();
    ClipPlayer(const ClipPlayer&) = delete;
    ClipPlayer& operator=(const ClipPlayer&) = delete;
    ~ClipPlayer();

    // Opens the clip for w x h pictures at fps; tick n of the camera falls due at
    // tStart + (n + 1) / fps. False, with the reason, when the file holds no video FFmpeg decodes.
    bool start(const std::string& szPath, int w, int h, int fps, Clock::time_point tStart, std::string& szError);
    void stop();
    // The picture for tick nTick: waits up to one tick for it; else the newest picture not yet
    // taken. nTick becomes that picture's number. False when there is none.
    bool take(std::uint32_t& nTick, std::vector<std::uint8_t>& jpeg);
    // True once the clip failed for good (the camera shows the test pattern instead).
    bool failed() const;

private:
    struct Source;
    void run();

    std::unique_ptr<Source> m_src;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    bool m_bStop = false;
    bool m_bFailed = false;
    bool m_bHave = false;
    std::uint32_t m_nReadyTick = 0;
    bool m_bTaken = false;
    std::uint32_t m_nLastTaken = 0;
    std::vector<std::uint8_t> m_readyJpeg;
    Clock::time_point m_tStart{};
    Clock::duration m_interval{};
};

} // namespace camsim
