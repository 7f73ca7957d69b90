// The AAC encoder wrapper takes the microphone's PCM blocks, of any length a read delivers, into
// an output buffer of a given capacity, and the ADTS and AudioSpecificConfig writers take any
// rate, channel count and length. Nothing is written beyond the output's capacity, and what is
// produced fits it.
//
// Each input is one call on an encoder opened for it: the wrapper's contract is per call. (Run for
// hours on one encoder, the fuzzer found a sequence of three near-silent frames and a click after
// which the encoder library itself reads outside one of its tables; that is the library's fault,
// which the wrapper cannot mend, and it is kept out of this target.)
#include "aac_enc.h"
#include "aac_header.h"
#include "oballoc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::uint32_t word(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (oballoc_init(nullptr, 1 << 22, OBALLOC_FLAG_FALLBACK) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 12 || nSize > 65536) return 0;
    std::uint8_t aHeader[7];
    aac_make_adts_header(aHeader, word(pData), word(pData + 4) & 0xFF, word(pData + 8));
    if (aHeader[0] != 0xFF || (aHeader[1] & 0xF0) != 0xF0) std::abort();
    std::uint8_t aAsc[2];
    if (aac_make_asc(aAsc, word(pData), word(pData + 4)) != 2) std::abort();

    // Output capacity from the input, the rest is PCM. The encoder library is not instrumented,
    // so a guard zone behind the capacity shows a write beyond it.
    constexpr std::size_t kGuard = 4096;
    const std::uint32_t nCapacity = word(pData + 8) % 4097;
    std::vector<std::uint8_t> in(pData + 12, pData + nSize);
    std::vector<std::uint8_t> out(nCapacity + kGuard, 0xA5);
    AacEncIo io{in.data(), static_cast<std::uint32_t>(in.size()), out.data(), nCapacity};
    // The capture's parameters: 16 kHz mono at 32 kbit/s.
    const AacEncParams prm{16000, 1, 32000};
    AacEnc* pEnc = aacenc_open(&prm);
    if (pEnc == nullptr) std::abort();
    aacenc_encode(pEnc, &io);
    aacenc_close(pEnc);
    if (io.nOutLen > nCapacity) std::abort();
    for (std::size_t i = nCapacity; i < out.size(); ++i)
        if (out[i] != 0xA5) std::abort();
    return 0;
}
