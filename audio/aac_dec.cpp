// The AAC decoder wrapper (see aac_dec.h).
#include "aac_dec.h"

#include "aacdec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

struct AudioAacdec {
    int bConfigured = 0;
    AacdecExternal ext{};
    std::vector<std::uint32_t> state;  // the decoder's state block, word-aligned
    std::array<std::uint8_t, AUDIO_AACDEC_WINDOW> window{};
    int nFill = 0;
    std::array<std::int16_t, AUDIO_AACDEC_OUT_BYTES / 2> out{};

    AacdecState* dec() { return reinterpret_cast<AacdecState*>(state.data()); }
};

namespace {

void append(AudioAacdec* h, const AudioAacdecIo* io) {
    if (h->nFill + io->nInLen >= AUDIO_AACDEC_WINDOW) h->nFill = 0;
    if (io->nInLen > 0) std::memcpy(h->window.data() + h->nFill, io->pIn, static_cast<std::size_t>(io->nInLen));
    h->nFill += io->nInLen;
}

int decode_frame(AudioAacdec* h, AudioAacdecIo* io) {
    if (aacdec_decode_frame(&h->ext, h->dec()) != AACDEC_OK) return 0;
    const int nSamples = h->ext.nFrameLength;
    for (int i = 0; i < nSamples; ++i) {
        const auto v = static_cast<std::uint16_t>(h->out[static_cast<std::size_t>(i)]);
        io->pOut[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        io->pOut[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return nSamples * 2;
}

// The bytes the decoder took leave the front of the window. A failed sync search may report a
// position past the bytes it had; nothing is left then.
void drop_consumed(AudioAacdec* h) {
    const int nUsed = std::clamp(h->ext.nInputUsed, 0, h->nFill);
    std::memmove(h->window.data(), h->window.data() + nUsed, static_cast<std::size_t>(h->nFill - nUsed));
    h->nFill -= nUsed;
}

} // namespace

AudioAacdec* aacdec_open(const AudioAacdecParams* pParams) {
    if (pParams == nullptr) return nullptr;
    auto h = std::make_unique<AudioAacdec>();
    h->state.resize((static_cast<std::size_t>(aacdec_get_mem_size()) + 3) / 4);
    AacdecExternal& e = h->ext;
    e.pInput = h->window.data();
    e.nInputBytes = 0;
    e.nInputCapacity = AUDIO_AACDEC_FRAME_BYTES;
    e.nReservedA = 1;
    e.pPcmOut = nullptr;
    e.pPcmOutUpper = h->out.data() + 2048;  // 4096 bytes in: sample pair 1024
    e.bSbrEnabled = 0;
    e.nReservedB = 1;
    e.nWantChannels = pParams->nWantChannels;
    e.nInputUsed = 0;
    e.nInputBitsLeft = 0;
    e.nFrameLength = 0;
    aacdec_init(&e, h->dec());
    return h.release();
}

int aacdec_decode(AudioAacdec* h, AudioAacdecIo* io) {
    if (h == nullptr || io == nullptr) return 0;
    if (io->nInLen < 0 || io->nInLen > AUDIO_AACDEC_WINDOW || (io->pIn == nullptr && io->nInLen > 0)) return 0;
    if (io->pOut == nullptr || io->nOutCapacity < 2 * 1024) return 0;
    const bool bConfigured = h->ext.nFrameLength != 0 && h->bConfigured != 0;
    if (!bConfigured && h->bConfigured != 0) {
        h->nFill = 0;
        h->bConfigured = 0;
    }
    append(h, io);
    if (h->nFill < AUDIO_AACDEC_FRAME_BYTES) return 0;
    h->ext.pPcmOut = h->out.data();
    h->ext.nInputUsed = 0;
    h->ext.nInputBytes = AUDIO_AACDEC_FRAME_BYTES;
    int nOut = 0;
    if (bConfigured) {
        nOut = decode_frame(h, io);
    } else if (h->ext.nFrameLength == 0) {
        if (aacdec_config(&h->ext, h->dec()) == AACDEC_OK) {
            // A raw stream: its AudioSpecificConfig is read, its frames come in the next calls.
            h->bConfigured = 1;
        } else {
            // Not a configuration: an ADTS stream, read as a frame from the window's start.
            h->ext.nInputUsed = 0;
            h->ext.nInputBitsLeft = 0;
            nOut = decode_frame(h, io);
            if (nOut > 0) h->bConfigured = 1;
        }
    }
    drop_consumed(h);
    h->ext.nInputUsed = 0;
    return nOut;
}

void aacdec_close(AudioAacdec* h) { std::unique_ptr<AudioAacdec> owned(h); }
