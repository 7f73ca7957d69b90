// libFuzzer target of the AAC decoder's SBR and parametric-stereo stage. The first byte picks
// the form: bit 0 set, raw data blocks (at most 256 bytes each, each led by its length byte)
// after one of three AudioSpecificConfigs (SBR signalled explicitly, PS signalled, or the sync
// extension) chosen by bits 1-2; otherwise an ADTS stream whose SBR is found implicitly. Bit 3
// asks for interleaved pairs. SBR is always allowed.
#include "aacdec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// AOT 5 / 29 over LC at 22050 Hz mono (extension rate 44100), and LC with the sync extension.
constexpr std::array<std::array<std::uint8_t, 5>, 3> kAsc = {{
    {0x2B, 0x8A, 0x08, 0x00, 0x00},
    {0xEB, 0x8A, 0x08, 0x00, 0x00},
    {0x13, 0x88, 0x56, 0xE5, 0xA0},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize)
{
    if (nSize < 1)
        return 0;
    std::vector<std::uint32_t> state(std::size_t(aacdec_get_mem_size()) / 4 + 1);
    auto* pDec = reinterpret_cast<AacdecState*>(state.data());
    std::vector<std::int16_t> pcm(4096);
    AacdecExternal ext{};
    ext.pPcmOut = pcm.data();
    ext.pPcmOutUpper = pcm.data() + 2048;
    ext.nWantChannels = pData[0] & 8 ? 2 : 1;
    ext.bSbrEnabled = 1;
    aacdec_init(&ext, pDec);
    const unsigned nMode = pData[0];
    ++pData;
    --nSize;
    if (!(nMode & 1)) {
        ext.pInput = pData;
        ext.nInputBytes = std::int32_t(nSize);
        for (int i = 0; i < 1000 && ext.nInputUsed < std::int32_t(nSize); ++i) {
            const std::int32_t nBefore = ext.nInputUsed;
            const std::int32_t r = aacdec_decode_frame(&ext, pDec);
            if (r == AACDEC_INCOMPLETE_FRAME || (ext.nInputUsed == nBefore && r != AACDEC_OK))
                break;
        }
        return 0;
    }
    const auto& asc = kAsc[((nMode >> 1) & 3) % kAsc.size()];
    ext.pInput = asc.data();
    ext.nInputBytes = std::int32_t(asc.size());
    if (aacdec_config(&ext, pDec) != AACDEC_OK)
        return 0;
    std::size_t nAt = 0;
    while (nAt < nSize) {
        const std::size_t nLen = std::min<std::size_t>(pData[nAt] + 1u, nSize - nAt - 1);
        ++nAt;
        ext.pInput = pData + nAt;
        ext.nInputBytes = std::int32_t(nLen);
        ext.nInputUsed = 0;
        ext.nInputBitsLeft = 0;
        aacdec_decode_frame(&ext, pDec);
        nAt += nLen;
    }
    return 0;
}
