// Shared state of the simulated co-processor between the host-side link calls (link.cpp) and
// the co-processor thread (coproc.cpp). Everything here is guarded by KitState::lock unless
// the field says otherwise.
#pragma once

#include "kit_internal.h"
#include "link_internal.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFrame;

enum class KitBufState : std::uint8_t { Free, Host, Full, Busy };

struct KitBufSlot {
    Bitstream_Buf buf;                // what the host sees and may write
    KitBufState eState = KitBufState::Free;
    std::uint8_t* pData = nullptr;    // the kit's own record of the buffer's memory
    std::uint32_t nPhys = 0;
};

// One host bitstream link: its buffers never move once the link exists.
struct KitHostLink {
    std::unique_ptr<KitBufSlot[]> pSlots;
    std::uint32_t nSlots = 0;
    std::uint32_t nBufSize = 0;
    std::deque<std::uint32_t> full;   // slots in state Full, oldest first

    KitBufSlot* slot_of(const Bitstream_Buf* p) const;
    std::uint64_t count_in(KitBufState e) const;
};

struct KitLinkState {
    bool bCreated = false;
    bool bStarted = false;
};

// Encoder settings in force; nGen changes with every command that alters them.
struct KitEncSettings {
    std::uint32_t nFrameRate = 30;
    std::uint32_t nBitRate = 5000000;
    std::uint32_t nQpMin = 20;
    std::uint32_t nQpMax = 40;
    std::uint32_t nGen = 0;
};

struct KitState {
    KitState();
    ~KitState();
    KitState(const KitState&) = delete;
    KitState& operator=(const KitState&) = delete;

    std::mutex lock;
    std::condition_variable wake;    // co-processor: a frame is waiting, or stop
    bool bInit = false;
    bool bStop = false;
    std::thread worker;

    std::map<std::uint32_t, KitLinkState> links;
    IpcBitsInLinkCreateParams inPrm;
    DecLinkCreateParams decPrm;
    KitEncSettings enc;
    std::uint32_t nDisplayStd = VSYS_STD_1080P_60;
    bool bHdmiOn = true;
    std::uint32_t nMosaicMode = 0;

    KitHostLink bitsOut;
    KitHostLink bitsIn;
    std::uint32_t nSeq = 0;

    VencCallbacks registered;
    void* pRegisteredArg = nullptr;

    KitStats stats;
    std::vector<std::string> log;

    // The displayed picture (the last decoded frame), guarded by dispLock only.
    std::mutex dispLock;
    AVFrame* pDisplayFrame = nullptr;

    bool running(std::uint32_t nLinkId) const;
    // Ends the co-processor thread and drops the displayed picture.
    void stop_worker();
};

KitState& kit_state();

// Co-processor thread body (coproc.cpp).
void kit_coproc_main(KitState& k);
