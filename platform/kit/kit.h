// The simulated co-processor seen from tests, benchmarks and the other board stand-ins:
// counters, the call log, the displayed picture and physical-address look-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The x264 preset when the board configuration has no "kit.x264_preset" line.
inline constexpr const char* KIT_X264_PRESET_DEFAULT = "superfast";

struct KitStats {
    // Faults of the host side; a correct system leaves all of these at 0.
    std::uint64_t nCallOrderErrors = 0;   // a call before System_init, on a link not created, twice, ...
    std::uint64_t nBadParams = 0;         // wrong record size, unknown command or link, NULL record
    std::uint64_t nDoublePuts = 0;        // a buffer put back that the host did not hold
    std::uint64_t nCmemErrors = 0;        // free/getPhys of an address that is no block
    std::uint64_t nDmaErrors = 0;         // a copy outside contiguous memory or on a closed channel
    // Buffers held by the host right now (got and not yet put back), per host link.
    std::uint64_t nBitsOutHeld = 0;
    std::uint64_t nBitsInHeld = 0;
    // The co-processor's work.
    std::uint64_t nFramesIn = 0;          // MJPEG frames put on the bits-out link
    std::uint64_t nFramesDecoded = 0;
    std::uint64_t nBadFrames = 0;         // frames the decoder refused (dropped)
    std::uint64_t nFramesEncoded = 0;     // H.264 frames handed to the bits-in link
    std::uint64_t nKeyFrames = 0;
    std::uint64_t nDroppedNoBuf = 0;      // no free bits-in buffer: frame not encoded
    std::uint64_t nDroppedLate = 0;       // the co-processor fell behind and skipped a waiting frame
    std::uint64_t nDroppedIdle = 0;       // frames put while the decoder or encoder link was not running
    std::uint64_t nBytesEncoded = 0;
    std::uint32_t nBitRate = 0;           // encoder bit rate in force, bit/s
    std::uint32_t nQpMin = 0;
    std::uint32_t nQpMax = 0;
    std::uint32_t nDisplayWidth = 0;      // HDMI output mode
    std::uint32_t nDisplayHeight = 0;
    std::uint32_t bHdmiOn = 0;
    std::uint32_t nMosaicMode = 0;
};

// A copy of the counters as they stand.
KitStats kit_get_stats();
// Sum of the host-side fault counters (0 for a well-behaved host).
std::uint64_t kit_fault_count();

// Every System_* call in order (the first 4096), e.g. "init", "create 0x3000001e", "start 0x2000004c",
// "control 0x2000004c 0x5003".
std::vector<std::string> kit_call_log();

// Ends the co-processor thread and forgets every link, buffer, counter and CMEM block, as a
// board reset would (tests run many chains in one process).
void kit_reset();

// Whenever KIT_DISPLAY_REQUEST appears the co-processor writes the picture the HDMI output shows
// to KIT_DISPLAY_PNG and its counters with those registered with plat_stats_register() to
// KIT_STATUS_FILE, and removes the request.
inline constexpr const char* KIT_DISPLAY_REQUEST = "/tmp/display.req";
inline constexpr const char* KIT_DISPLAY_PNG = "/tmp/display.png";
inline constexpr const char* KIT_STATUS_FILE = "/tmp/coproc.status";

// Host address of nSize bytes at a physical address, or nullptr when the range is not wholly
// inside one contiguous block (for stand-ins that receive physical addresses, like a camera
// in user-pointer mode).
std::uint8_t* kit_phys_to_virt(std::uint32_t nPhysAddr, std::size_t nSize);
