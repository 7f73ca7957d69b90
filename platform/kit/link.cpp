// Host side of the link framework: link bookkeeping, command acknowledgement, the two host
// bitstream links and their buffer accounting. The co-processor thread is in coproc.cpp.
#include "kit_state.h"

#include "board.h"
#include "cmem.h"
#include "kit_mem.h"
#include "osa.h"
#include "osa_dma.h"
#include "shared_region_state.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Only ids in kLinks can be created or controlled, and System_linkCreate needs the create record
// to be exactly nPrmSize bytes.
struct LinkKind {
    std::uint32_t nId;
    std::uint32_t nPrmSize;   // size of its create record
};

constexpr std::array<LinkKind, 12> kLinks{{
    {LINK_ID_BITS_OUT, sizeof(IpcBitsOutLinkCreateParams)},
    {LINK_ID_VPSS_BITS_IN, sizeof(LinkPassCreateParams)},
    {LINK_ID_DECODER, sizeof(DecLinkCreateParams)},
    {LINK_ID_DUP, sizeof(DupLinkCreateParams)},
    {LINK_ID_PRE_MOSAIC, sizeof(LinkPassCreateParams)},
    {LINK_ID_ENCODER, sizeof(EncLinkCreateParams)},
    {LINK_ID_VPSS_BITS_OUT, sizeof(LinkPassCreateParams)},
    {LINK_ID_BITS_IN, sizeof(IpcBitsInLinkCreateParams)},
    {LINK_ID_MOSAIC, sizeof(MosaicLinkCreateParams)},
    {LINK_ID_OUTPUT, sizeof(OutputLinkCreateParams)},
    {LINK_ID_SINK, sizeof(LinkPassCreateParams)},
    {LINK_ID_DISPLAY, sizeof(DisplayLinkCreateParams)},
}};

// Bits-out buffers hold at least 1920 * 1080 = 2073600 bytes and bits-in buffers at least 2 MiB; a
// link has at most 64 buffers.
constexpr std::uint32_t kMinBitsOutBuf = 1920 * 1080;
constexpr std::uint32_t kMinBitsInBuf = 2u << 20;
constexpr std::uint32_t kMaxLinkBufs = 64;

const LinkKind* find_kind(std::uint32_t nId) {
    for (const auto& k : kLinks)
        if (k.nId == nId) return &k;
    return nullptr;
}

// Lower-case hex without padding, e.g. 0x5003, as the call log shows it.
std::string hex(std::uint32_t v) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%x", v);
    return sz;
}

// Lays out a host link's buffers in contiguous memory.
bool make_host_link(KitHostLink& link, std::uint32_t nBufs, std::uint32_t nBufSize) {
    // nSlots is set before allocating, so after a failure part-way through free_host_link still
    // finds the buffers made so far. Later slots keep a null pData.
    link.pSlots = std::make_unique<KitBufSlot[]>(nBufs);
    link.nSlots = nBufs;
    link.nBufSize = nBufSize;
    link.full.clear();
    for (std::uint32_t i = 0; i < nBufs; ++i) {
        KitBufSlot& s = link.pSlots[i];
        // Buffers are 128-byte aligned and not zeroed; the host buffer record starts out pointing
        // at the kit's own memory and physical address.
        s.pData = kitmem_alloc(nBufSize, 128, false, &s.nPhys);
        if (s.pData == nullptr) return false;
        s.buf.pAddr = s.pData;
        s.buf.nPhysAddr = s.nPhys;
        s.buf.nBufSize = nBufSize;
    }
    return true;
}

void free_host_link(KitHostLink& link) {
    for (std::uint32_t i = 0; i < link.nSlots; ++i)
        if (link.pSlots[i].pData != nullptr) kitmem_free(link.pSlots[i].pData);
    link.pSlots.reset();
    link.nSlots = 0;
    link.full.clear();
}

// The call log keeps the first calls of a run (the chain's bring-up) and stops growing after.
constexpr std::size_t kMaxLogLines = 4096;
void log_call(KitState& k, std::string szLine) {
    // Calls past the limit are dropped silently; the log keeps the first lines, not the latest.
    if (k.log.size() < kMaxLogLines) k.log.push_back(std::move(szLine));
}

// Encoder frame rates are kept within 1 to 60; e.g. 0 becomes 1 and 120 becomes 60.
std::uint32_t clamp_rate(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, 60); }

// Checks a host-link call (lock held): the link id and the list.
bool check_host_call(KitState& k, std::uint32_t nLinkId, std::uint32_t nWant, const Bitstream_BufList* pList) {
    // Parameter faults are checked first: a wrong link id, a null list or a count above
    // BITSTREAM_MAX_BUFS counts as a bad parameter even before System_init.
    if (nLinkId != nWant || pList == nullptr || pList->nNumBufs > BITSTREAM_MAX_BUFS) {
        ++k.stats.nBadParams;
        return false;
    }
    // A host-link call needs System_init and a started link; merely created is a call-order error.
    if (!k.bInit || !k.running(nLinkId)) {
        ++k.stats.nCallOrderErrors;
        return false;
    }
    return true;
}

int apply_create(KitState& k, std::uint32_t nLinkId, const void* pPrm) {
    switch (nLinkId) {
    case LINK_ID_BITS_OUT: {
        const auto& prm = *static_cast<const IpcBitsOutLinkCreateParams*>(pPrm);
        // The buffer size is the larger of kMinBitsOutBuf and each channel's width times height,
        // over at most KIT_MAX_CH channels; e.g. one 3840 x 2160 channel gives 8294400 bytes. A
        // buffer count of 0 means 8.
        std::uint32_t nSize = kMinBitsOutBuf;
        const std::uint32_t nCh = std::min(prm.nNumChannels, KIT_MAX_CH);
        for (std::uint32_t i = 0; i < nCh; ++i)
            nSize = std::max(nSize, prm.aChInfo[i].nWidth * prm.aChInfo[i].nHeight);
        const std::uint32_t nBufs = prm.nNumBufs == 0 ? 8 : std::min(prm.nNumBufs, kMaxLinkBufs);
        return make_host_link(k.bitsOut, nBufs, nSize) ? KIT_OK : KIT_EFAIL;
    }
    case LINK_ID_BITS_IN: {
        k.inPrm = *static_cast<const IpcBitsInLinkCreateParams*>(pPrm);
        std::uint32_t nSize = kMinBitsInBuf;
        // Buffers grow to the decoder's channel-0 maximum size only when the decoder was created
        // before this link. operator[] adds an entry that is not created when the decoder has
        // none.
        if (k.links[LINK_ID_DECODER].bCreated)
            nSize = std::max(nSize, k.decPrm.aChParams[0].nMaxWidth * k.decPrm.aChParams[0].nMaxHeight);
        // A buffer count of 0 means 32, and larger counts are capped at kMaxLinkBufs.
        const std::uint32_t nBufs = k.inPrm.nNumBufs == 0 ? 32 : std::min(k.inPrm.nNumBufs, kMaxLinkBufs);
        return make_host_link(k.bitsIn, nBufs, nSize) ? KIT_OK : KIT_EFAIL;
    }
    case LINK_ID_DECODER:
        // Kept so a later bits-in create can size its buffers from it.
        k.decPrm = *static_cast<const DecLinkCreateParams*>(pPrm);
        return KIT_OK;
    case LINK_ID_ENCODER: {
        // Only channel 0 is read. The nGen bump tells the co-processor thread that the settings
        // changed.
        const EncChParams& ch = static_cast<const EncLinkCreateParams*>(pPrm)->aChParams[0];
        k.enc.nFrameRate = clamp_rate(ch.nFrameRate);
        k.enc.nBitRate = ch.nBitRate;
        k.enc.nQpMin = ch.nQpMin;
        k.enc.nQpMax = ch.nQpMax;
        ++k.enc.nGen;
        return KIT_OK;
    }
    case LINK_ID_MOSAIC:
        k.nMosaicMode = static_cast<const MosaicLinkCreateParams*>(pPrm)->nMode;
        return KIT_OK;
    case LINK_ID_OUTPUT:
        // HDMI counts as on exactly when the record's bOff is 0.
        k.bHdmiOn = static_cast<const OutputLinkCreateParams*>(pPrm)->hdmi.bOff == 0;
        return KIT_OK;
    default:
        // The other link kinds keep no state from their create record.
        return KIT_OK;
    }
}

// Carries out one link command (lock held). KIT_EFAIL for a command the link does not know or
// a record of the wrong size.
int apply_control(KitState& k, std::uint32_t nLinkId, std::uint32_t nCmd, const void* pPrm, std::uint32_t nSize) {
    // A command with a null record or a record of the wrong size falls through to KIT_EFAIL, the
    // same as an unknown command.
    auto need = [&](std::uint32_t n) { return pPrm != nullptr && nSize == n; };
    switch (nLinkId) {
    case LINK_ID_SYSTEM:
        // START needs no record, and SET_CH_MAP is checked for size and otherwise ignored.
        if (nCmd == SYSTEM_CMD_START) return KIT_OK;
        if (nCmd == SYSTEM_CMD_SET_CH_MAP && need(sizeof(SystemChannelMap))) return KIT_OK;
        if (nCmd == SYSTEM_CMD_SET_DISPLAY && need(sizeof(VdisParams))) {
            k.nDisplayStd = static_cast<const VdisParams*>(pPrm)->aWords[VDIS_WORD_HDMI_STD];
            return KIT_OK;
        }
        return KIT_EFAIL;
    case LINK_ID_OUTPUT:
        if (nCmd == OUTPUT_CMD_HDMI_SWITCH && need(sizeof(OutputHdmiPrm))) {
            k.bHdmiOn = static_cast<const OutputHdmiPrm*>(pPrm)->bOff == 0;
            return KIT_OK;
        }
        return KIT_EFAIL;
    case LINK_ID_MOSAIC:
        if (nCmd == MOSAIC_CMD_SET_MODE && need(sizeof(std::uint32_t))) {
            k.nMosaicMode = *static_cast<const std::uint32_t*>(pPrm);
            return KIT_OK;
        }
        return KIT_EFAIL;
    case LINK_ID_ENCODER:
        if (nCmd == ENC_CMD_SET_BITRATE && need(sizeof(EncBitRatePrm))) {
            const auto* p = static_cast<const EncBitRatePrm*>(pPrm);
            // Channel ids 0 and 1 are accepted but only channel 0 is applied; a zero bit rate is
            // refused. SET_BITRATE bumps nGen only when the rate actually changes.
            if (p->nChId > 1 || p->nBitRate == 0) return KIT_EFAIL;
            if (p->nChId == 0 && p->nBitRate != k.enc.nBitRate) {
                k.enc.nBitRate = p->nBitRate;
                ++k.enc.nGen;
            }
            return KIT_OK;
        }
        if (nCmd == ENC_CMD_RESET_RATE && need(sizeof(EncRatePrm))) {
            const auto* p = static_cast<const EncRatePrm*>(pPrm);
            if (p->nChId > 1 || p->nBitRate == 0) return KIT_EFAIL;
            // Unlike SET_BITRATE, a reset bumps nGen even when the rate is unchanged.
            if (p->nChId == 0) {
                k.enc.nBitRate = p->nBitRate;
                ++k.enc.nGen;
            }
            return KIT_OK;
        }
        if ((nCmd == ENC_CMD_SET_QP_I || nCmd == ENC_CMD_SET_QP_P) && need(sizeof(EncQpPrm))) {
            // x264 has one quantiser range for all frame types: the last command sets it.
            const auto* p = static_cast<const EncQpPrm*>(pPrm);
            // The range must satisfy nQpMin <= nQpMax <= 51.
            if (p->nChId > 1 || p->nQpMin > p->nQpMax || p->nQpMax > 51) return KIT_EFAIL;
            if (p->nChId == 0) {
                k.enc.nQpMin = p->nQpMin;
                k.enc.nQpMax = p->nQpMax;
                ++k.enc.nGen;
            }
            return KIT_OK;
        }
        return KIT_EFAIL;
    default:
        return KIT_EFAIL;
    }
}

}  // namespace

void Vdis_params_init(VdisParams* pPrm) {
    // A null record is ignored. Every other word is zeroed before these defaults are set.
    if (pPrm == nullptr) return;
    pPrm->aWords.fill(0);
    pPrm->aWords[0] = 1;    // one display device in use
    pPrm->aWords[1] = 1;
    pPrm->aWords[6] = 1;
    pPrm->aWords[VDIS_WORD_HDMI_STD] = VSYS_STD_1080P_60;
    pPrm->aWords[25] = VSYS_STD_1080P_60;
    pPrm->aWords[39] = VSYS_STD_1080P_60;
}

int System_init() {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    // Logged before any check, so failed calls show in the log as well.
    log_call(k, "init");
    // A second init without kit_reset is a call-order error.
    if (k.bInit) {
        ++k.stats.nCallOrderErrors;
        return KIT_EFAIL;
    }
    k.bInit = true;
    // bStop is cleared before the thread starts so it does not stop at once. After stop_worker has
    // joined the old thread, joinable() is false and a new thread starts.
    k.bStop = false;
    if (!k.worker.joinable()) k.worker = std::thread(kit_coproc_main, std::ref(k));
    return KIT_OK;
}

int System_linkCreate(std::uint32_t nLinkId, void* pPrm, std::uint32_t nPrmSize) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    log_call(k, "create " + hex(nLinkId));
    // Checks run in this order: init, then link kind and record size, then a repeated create.
    if (!k.bInit) {
        ++k.stats.nCallOrderErrors;
        return KIT_EFAIL;
    }
    const LinkKind* pKind = find_kind(nLinkId);
    if (pKind == nullptr || pPrm == nullptr || nPrmSize != pKind->nPrmSize) {
        ++k.stats.nBadParams;
        return KIT_EFAIL;
    }
    // operator[] inserts a not-created entry for a new id, and the entry stays when the create
    // later fails, so a failed create can be retried.
    KitLinkState& st = k.links[nLinkId];
    if (st.bCreated) {
        ++k.stats.nCallOrderErrors;
        return KIT_EFAIL;
    }
    if (apply_create(k, nLinkId, pPrm) != KIT_OK) {
        ++k.stats.nBadParams;
        return KIT_EFAIL;
    }
    st.bCreated = true;
    return KIT_OK;
}

int System_linkStart(std::uint32_t nLinkId) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    log_call(k, "start " + hex(nLinkId));
    auto it = k.links.find(nLinkId);
    // A link can be started only once and only after a successful create; there is no stop.
    if (!k.bInit || it == k.links.end() || !it->second.bCreated || it->second.bStarted) {
        ++k.stats.nCallOrderErrors;
        return KIT_EFAIL;
    }
    it->second.bStarted = true;
    return KIT_OK;
}

int System_linkControl(std::uint32_t nLinkId, std::uint32_t nCmd, void* pPrm, std::uint32_t nPrmSize,
                       std::uint32_t /*nWait*/) {
    // Commands take effect on the link state at once; the co-processor thread picks them up
    // before its next frame, so the acknowledgement is the return of this call.
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    log_call(k, "control " + hex(nLinkId) + " " + hex(nCmd));
    if (!k.bInit) {
        ++k.stats.nCallOrderErrors;
        return KIT_EFAIL;
    }
    // The system link needs no create. Other links must be a known kind, which is a bad parameter
    // when it fails, and created, which is a call-order error; they need not be started.
    if (nLinkId != LINK_ID_SYSTEM) {
        const auto it = k.links.find(nLinkId);
        if (find_kind(nLinkId) == nullptr) {
            ++k.stats.nBadParams;
            return KIT_EFAIL;
        }
        if (it == k.links.end() || !it->second.bCreated) {
            ++k.stats.nCallOrderErrors;
            return KIT_EFAIL;
        }
    }
    // Every rejected command, whether unknown or carrying a bad record, counts as a bad parameter.
    if (apply_control(k, nLinkId, nCmd, pPrm, nPrmSize) != KIT_OK) {
        ++k.stats.nBadParams;
        return KIT_EFAIL;
    }
    return KIT_OK;
}

int Venc_registerCallback(const VencCallbacks* pCallbacks, void* pArg) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    // The callback record is copied; a null pointer clears the registration.
    k.registered = pCallbacks != nullptr ? *pCallbacks : VencCallbacks{};
    k.pRegisteredArg = pArg;
    return KIT_OK;
}

int Venc_getCallbackInfo(VencCallbacks* pCallbacks, void** ppArg) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    if (pCallbacks != nullptr) *pCallbacks = k.registered;
    if (ppArg != nullptr) *ppArg = k.pRegisteredArg;
    return KIT_OK;
}

int IpcBitsInLink_getFullVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    // The count is zeroed even when the call then fails, so a caller never reads stale entries.
    if (pList != nullptr) pList->nNumBufs = 0;
    if (!check_host_call(k, nLinkId, LINK_ID_BITS_IN, pList)) return KIT_EFAIL;
    // Hands over the oldest full buffers first, at most BITSTREAM_MAX_BUFS per call; the rest stay
    // queued for the next call.
    while (!k.bitsIn.full.empty() && pList->nNumBufs < BITSTREAM_MAX_BUFS) {
        KitBufSlot& s = k.bitsIn.pSlots[k.bitsIn.full.front()];
        k.bitsIn.full.pop_front();
        s.eState = KitBufState::Host;
        pList->apBufs[pList->nNumBufs++] = &s.buf;
    }
    return KIT_OK;
}

int IpcBitsInLink_putEmptyVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    if (!check_host_call(k, nLinkId, LINK_ID_BITS_IN, pList)) return KIT_EFAIL;
    int rc = KIT_OK;
    for (std::uint32_t i = 0; i < pList->nNumBufs; ++i) {
        KitBufSlot* s = k.bitsIn.slot_of(pList->apBufs[i]);
        // A buffer not from this link, or not held by the host, counts as a double put and is
        // skipped. The others are still returned, but the call reports KIT_EFAIL.
        if (s == nullptr || s->eState != KitBufState::Host) {
            ++k.stats.nDoublePuts;
            rc = KIT_EFAIL;
            continue;
        }
        s->eState = KitBufState::Free;
    }
    return rc;
}

int IpcBitsOutLink_getEmptyVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList,
                                              const IpcBitsOutBufReq* pReq) {
    KitState& k = kit_state();
    std::lock_guard<std::mutex> g(k.lock);
    if (pList != nullptr) pList->nNumBufs = 0;
    // A null request is counted here, because check_host_call only checks the list.
    if (pReq == nullptr) {
        ++k.stats.nBadParams;
        return KIT_EFAIL;
    }
    if (!check_host_call(k, nLinkId, LINK_ID_BITS_OUT, pList)) return KIT_EFAIL;
    // A request for buffers larger than the link's buffers is refused outright.
    if (pReq->nMinBufSize > k.bitsOut.nBufSize) {
        ++k.stats.nBadParams;
        return KIT_EFAIL;
    }
    const std::uint32_t nWant = std::min(pReq->nNumBufs, BITSTREAM_MAX_BUFS);
    // Free slots are taken in index order with their fill length reset. The call may return fewer
    // buffers than asked, even none, and still report KIT_OK.
    for (std::uint32_t i = 0; i < k.bitsOut.nSlots && pList->nNumBufs < nWant; ++i) {
        KitBufSlot& s = k.bitsOut.pSlots[i];
        if (s.eState != KitBufState::Free) continue;
        s.eState = KitBufState::Host;
        s.buf.nFillLength = 0;
        pList->apBufs[pList->nNumBufs++] = &s.buf;
    }
    return KIT_OK;
}

int IpcBitsOutLink_putFullVideoBitStreamBufs(std::uint32_t nLinkId, Bitstream_BufList* pList) {
    KitState& k = kit_state();
    int rc = KIT_OK;
    {
        std::lock_guard<std::mutex> g(k.lock);
        if (!check_host_call(k, nLinkId, LINK_ID_BITS_OUT, pList)) return KIT_EFAIL;
        const std::uint32_t nNow = OSA_getCurTimeInMsec();
        for (std::uint32_t i = 0; i < pList->nNumBufs; ++i) {
            KitBufSlot* s = k.bitsOut.slot_of(pList->apBufs[i]);
            if (s == nullptr || s->eState != KitBufState::Host) {
                ++k.stats.nDoublePuts;
                rc = KIT_EFAIL;
                continue;
            }
            // The host may have written over the kit's own words; restore them.
            s->buf.nBufSize = k.bitsOut.nBufSize;
            s->buf.pAddr = s->pData;
            s->buf.nPhysAddr = s->nPhys;
            // An empty or oversized fill sends the buffer straight back to Free without queueing
            // it, and counts as a bad parameter.
            if (s->buf.nFillLength == 0 || s->buf.nFillLength > k.bitsOut.nBufSize) {
                ++k.stats.nBadParams;
                s->eState = KitBufState::Free;
                rc = KIT_EFAIL;
                continue;
            }
            // Valid buffers are stamped with the time of the put, queued oldest first and counted
            // in nFramesIn.
            s->buf.nCaptureTimeStamp = nNow;
            s->eState = KitBufState::Full;
            // The slot index is the pointer's distance from the start of the slot array.
            k.bitsOut.full.push_back(static_cast<std::uint32_t>(s - k.bitsOut.pSlots.get()));
            ++k.stats.nFramesIn;
        }
    }
    // Notifies after the lock is released, so the woken thread can take it at once; it notifies
    // even when nothing was queued.
    k.wake.notify_one();
    return rc;
}

void kit_reset() {
    KitState& k = kit_state();
    // stop_worker takes the lock and joins the thread, which also needs the lock, so it runs
    // before this function locks.
    k.stop_worker();
    {
        std::lock_guard<std::mutex> g(k.lock);
        // The host links' buffers are freed here, before kitmem_reset drops every remaining block.
        free_host_link(k.bitsOut);
        free_host_link(k.bitsIn);
        k.bInit = false;
        k.bStop = false;
        k.links.clear();
        k.inPrm = {};
        k.decPrm = {};
        k.enc = {};
        k.nDisplayStd = VSYS_STD_1080P_60;
        k.bHdmiOn = true;
        k.nMosaicMode = 0;
        k.nSeq = 0;
        k.registered = {};
        k.pRegisteredArg = nullptr;
        k.stats = {};
        k.log.clear();
    }
    // After the state is cleared, the shared regions are reset, then the contiguous memory, then
    // DMA.
    sharedregion_reset();
    kitmem_reset();
    OSA_dmaExit();
}
