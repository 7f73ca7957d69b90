// The simulated co-processor's state record, shared by the host links and the co-processor
// thread, and the counters that tests and the status file read from it.
#include "kit_state.h"

#include "board.h"
#include "kit_mem.h"
#include "plat_stats_internal.h"

#include <array>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

// Compares addresses of the embedded Bitstream_Buf, so only pointers handed out from this link's
// own slots match; a copy of a buffer record gives nullptr.
KitBufSlot* KitHostLink::slot_of(const Bitstream_Buf* p) const {
    for (std::uint32_t i = 0; i < nSlots; ++i)
        if (&pSlots[i].buf == p) return &pSlots[i];
    return nullptr;
}

std::uint64_t KitHostLink::count_in(KitBufState e) const {
    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < nSlots; ++i) n += pSlots[i].eState == e ? 1 : 0;
    return n;
}

// A link counts as running only when it has an entry and was started; being created is not enough.
bool KitState::running(std::uint32_t nLinkId) const {
    const auto it = links.find(nLinkId);
    return it != links.end() && it->second.bStarted;
}

// Calling into kit_mem here builds its function-local static before this one is done. Such statics
// are destroyed in reverse order, so the registry still exists when ~KitState joins the thread.
KitState::KitState() {
    // The memory registry must outlive the co-processor thread at process exit.
    kitmem_virt_to_phys(nullptr);
}

KitState::~KitState() { stop_worker(); }

// bStop is set under the lock so the thread's wait sees it, and the notify comes after the lock is
// released. bStop stays true afterwards; System_init and kit_reset clear it.
void KitState::stop_worker() {
    {
        std::lock_guard<std::mutex> g(lock);
        bStop = true;
    }
    wake.notify_all();
    // Joins only a thread that was started and not yet joined, so a second stop is harmless.
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> g(dispLock);
    av_frame_free(&pDisplayFrame);
}

// One state for the whole process, built on first use.
KitState& kit_state() {
    static KitState s;
    return s;
}

bool Vsys_getStdSize(std::uint32_t nStd, std::uint32_t* pWidth, std::uint32_t* pHeight) {
    struct StdSize {
        std::uint32_t nStd, nWidth, nHeight;
    };
    static constexpr std::array<StdSize, 7> kSizes{{{VSYS_STD_720P_60, 1280, 720},
                                                    {VSYS_STD_1080P_60, 1920, 1080},
                                                    {VSYS_STD_VGA_60, 640, 480},
                                                    {VSYS_STD_SVGA_60, 800, 600},
                                                    {VSYS_STD_XGA_60, 1024, 768},
                                                    {VSYS_STD_WXGA_60, 1280, 768},
                                                    {VSYS_STD_SXGA_60, 1280, 1024}}};
    // An unknown standard keeps these 1920 x 1080 defaults and returns false; e.g. VSYS_STD_XGA_60
    // gives 1024 x 768 and true. Null output pointers are skipped.
    std::uint32_t w = 1920, h = 1080;
    bool bFound = false;
    for (const auto& s : kSizes) {
        if (s.nStd == nStd) {
            w = s.nWidth;
            h = s.nHeight;
            bFound = true;
        }
    }
    if (pWidth != nullptr) *pWidth = w;
    if (pHeight != nullptr) *pHeight = h;
    return bFound;
}

KitStats kit_get_stats() {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    // The stored counters are copied under the lock. The memory counters, the held-buffer counts
    // and the settings are then filled from their live sources, so whatever k.stats holds in those
    // fields is overwritten.
    KitStats s = k.stats;
    s.nCmemErrors = kitmem_cmem_errors();
    s.nDmaErrors = kitmem_dma_errors();
    s.nBitsOutHeld = k.bitsOut.count_in(KitBufState::Host);
    s.nBitsInHeld = k.bitsIn.count_in(KitBufState::Host);
    s.nBitRate = k.enc.nBitRate;
    s.nQpMin = k.enc.nQpMin;
    s.nQpMax = k.enc.nQpMax;
    Vsys_getStdSize(k.nDisplayStd, &s.nDisplayWidth, &s.nDisplayHeight);
    s.bHdmiOn = k.bHdmiOn ? 1 : 0;
    s.nMosaicMode = k.nMosaicMode;
    return s;
}

int kit_write_status(std::string_view szBoardPath) {
    const KitStats s = kit_get_stats();
    // Each row becomes one "name value" line, e.g. "bit_rate 5000000". The faults row comes from a
    // second snapshot taken by kit_fault_count.
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"frames_in", s.nFramesIn},           {"frames_decoded", s.nFramesDecoded},
        {"bad_frames", s.nBadFrames},         {"frames_encoded", s.nFramesEncoded},
        {"key_frames", s.nKeyFrames},         {"bytes_encoded", s.nBytesEncoded},
        {"dropped_no_buf", s.nDroppedNoBuf},  {"dropped_late", s.nDroppedLate},
        {"dropped_idle", s.nDroppedIdle},     {"bit_rate", s.nBitRate},
        {"qp_min", s.nQpMin},                 {"qp_max", s.nQpMax},
        {"display_width", s.nDisplayWidth},   {"display_height", s.nDisplayHeight},
        {"hdmi_on", s.bHdmiOn},               {"faults", kit_fault_count()},
    };
    std::string text;
    for (const auto& [name, value] : rows) text += std::string(name) + ' ' + std::to_string(value) + '\n';
    // Then the counters the process's modules registered (the allocator's among them).
    text += plat_stats_text();
    return plat_write_file(szBoardPath, text) ? 0 : -1;
}

std::uint64_t kit_fault_count() {
    const KitStats s = kit_get_stats();
    // Adds the five host-side fault counters; the co-processor's drop counters are not faults.
    return s.nCallOrderErrors + s.nBadParams + s.nDoublePuts + s.nCmemErrors + s.nDmaErrors;
}

std::vector<std::string> kit_call_log() {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    // Returns a copy made under the lock, so callers never see the vector change.
    return k.log;
}
