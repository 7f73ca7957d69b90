// A tiny H.264 stream made with libx264, shaped as the co-processor sends it.
#pragma once

#include <cstdint>
#include <vector>

struct H264TestFrame {
    std::vector<std::uint8_t> bytes;  // one access unit
    bool bKey;
};

// nFrames 64x48 frames, a key frame every fifth: every NAL unit behind a four-byte start code,
// SPS and PPS before every IDR, no SEI. Empty when libx264 is missing.
std::vector<H264TestFrame> h264_test_stream(int nFrames);
