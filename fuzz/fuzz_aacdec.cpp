// libFuzzer target of the AAC decoder: the input as an ADTS (or ADIF) stream decoded frame by
// frame, or, when its first byte is odd, as an AudioSpecificConfig followed by raw data blocks
// of at most 256 bytes each.
#include "aacdec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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
    ext.nWantChannels = pData[0] & 2 ? 2 : 1;
    aacdec_init(&ext, pDec);
    const bool bRaw = pData[0] & 1;
    ++pData;
    --nSize;
    if (!bRaw) {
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
    if (nSize < 2)
        return 0;
    ext.pInput = pData;
    ext.nInputBytes = 2;
    if (aacdec_config(&ext, pDec) != AACDEC_OK)
        return 0;
    std::size_t nAt = 2;
    while (nAt < nSize) {
        const std::size_t nLen = std::min<std::size_t>(pData[nAt] + 1, nSize - nAt - 1);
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
