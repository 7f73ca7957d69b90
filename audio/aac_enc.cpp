// AAC encoder wrapper (see aac_enc.h).
#include "aac_enc.h"

#include "aac_header.h"
#include "oballoc.h"

extern "C" {
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>
}

#include <array>
#include <cstring>
#include <new>

struct AacEnc {
    VO_AUDIO_CODECAPI api;
    VO_HANDLE hCodec;
    VO_MEM_OPERATOR memOp;
    VO_CODEC_INIT_USERDATA userData;
    AACENC_PARAM param;
    VO_CODECBUFFER input;
    VO_CODECBUFFER output;
    VO_AUDIO_OUTPUTINFO outInfo;
    // Where a frame goes when the caller's buffer is smaller than the largest frame: the library
    // takes no capacity into account.
    std::array<std::uint8_t, 2048> aScratch;
};

namespace {

// The largest AAC frame: 6144 bits per channel, behind its ADTS header.
constexpr std::size_t kMaxFrameBytesPerChannel = 6144 / 8;
constexpr std::size_t kSamplesPerFrame = 1024;

} // namespace

AacEnc* aacenc_open(const AacEncParams* p) {
    // The encoder codes mono and stereo; the scratch buffer holds a frame of either.
    if (p == nullptr || p->nChannels < 1 || p->nChannels > 2) return nullptr;
    void* pMem = oballoc_calloc(1, sizeof(AacEnc));
    if (pMem == nullptr) return nullptr;
    auto* h = new (pMem) AacEnc{};
    voGetAACEncAPI(&h->api);
    h->memOp.Alloc = cmnMemAlloc;
    h->memOp.Free = cmnMemFree;
    h->memOp.Set = cmnMemSet;
    h->memOp.Copy = cmnMemCopy;
    h->memOp.Check = cmnMemCheck;
    h->memOp.Compare = cmnMemCompare;
    h->memOp.Move = cmnMemMove;
    h->userData.memflag = VO_IMF_USERMEMOPERATOR;
    h->userData.memData = &h->memOp;
    if (h->api.Init(&h->hCodec, VO_AUDIO_CodingAAC, &h->userData) != VO_ERR_NONE) {
        oballoc_free(h);
        return nullptr;
    }
    h->param.sampleRate = p->nSampleRate;
    h->param.bitRate = p->nBitRate;
    h->param.nChannels = p->nChannels;
    h->param.adtsUsed = 1;
    if (h->api.SetParam(h->hCodec, VO_PID_AAC_ENCPARAM, &h->param) != VO_ERR_NONE) {
        // The library refuses rates and channel counts it cannot code.
        h->api.Uninit(h->hCodec);
        oballoc_free(h);
        return nullptr;
    }
    return h;
}

void aacenc_encode(AacEnc* h, AacEncIo* io) {
    if (io == nullptr) return;
    if (h == nullptr) {
        io->nOutLen = 0;  // no encoder: nothing produced
        return;
    }
    // One whole frame of PCM at a time: the library keeps a reference to input it has not used
    // up and reads it at the next call, when the caller's buffer may be gone.
    const std::size_t nFrameBytes =
        kSamplesPerFrame * sizeof(std::int16_t) * static_cast<std::size_t>(h->param.nChannels);
    if (io->pIn == nullptr || io->nInLen != nFrameBytes) {
        io->nOutLen = 0;
        return;
    }
    h->input.Buffer = io->pIn;
    h->input.Length = io->nInLen;
    h->api.SetInputData(h->hCodec, &h->input);
    std::memset(&h->outInfo, 0, sizeof h->outInfo);
    // The library writes a whole frame whatever the capacity: a buffer that might not hold one
    // gets it through the scratch buffer, and only when it fits.
    const std::size_t nMaxFrame =
        AAC_ADTS_HEADER_SIZE + kMaxFrameBytesPerChannel * static_cast<std::size_t>(h->param.nChannels);
    const bool bDirect = io->pOut != nullptr && io->nOutLen >= nMaxFrame;
    h->output.Buffer = bDirect ? io->pOut : h->aScratch.data();
    h->output.Length = bDirect ? io->nOutLen : static_cast<VO_U32>(h->aScratch.size());
    if (h->api.GetOutputData(h->hCodec, &h->output, &h->outInfo) != VO_ERR_NONE ||
        h->output.Length > (bDirect ? io->nOutLen : h->aScratch.size())) {
        io->nOutLen = 0;
        return;
    }
    if (!bDirect) {
        if (io->pOut == nullptr || h->output.Length > io->nOutLen) {
            io->nOutLen = 0;  // the frame does not fit: nothing produced
            return;
        }
        std::memcpy(io->pOut, h->aScratch.data(), h->output.Length);
    }
    io->nOutLen = h->output.Length;
}

void aacenc_close(AacEnc* h) {
    if (h == nullptr) return;
    h->api.Uninit(h->hCodec);
    oballoc_free(h);
}
