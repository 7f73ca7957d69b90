// AAC header writers (see aac_header.h).
#include "aac_header.h"

#include <array>
#include <cstring>

namespace {

struct RateStep {
    std::uint32_t nAbove;
    int nIndex;
};
// Midpoints between the standard rates: a rate above nAbove gets nIndex.
constexpr std::array<RateStep, 11> kRateSteps = {{
    {92016, 0}, {75131, 1}, {55425, 2}, {46008, 3}, {37565, 4}, {27712, 5},
    {23003, 6}, {18782, 7}, {13855, 8}, {11501, 9}, {9390, 10},
}};
constexpr int kLowestIndex = 11;
constexpr int kObjectTypeLc = 2;

} // namespace

// Scans from the highest step down. A rate of 48000 is not above 92016, 75131 or 55425 but is
// above 46008, so it gets 3. A rate of 9390 or less, 0 included, falls through to 11.
int aac_sample_rate_index(std::uint32_t nRate) {
    for (const auto& s : kRateSteps)
        if (nRate > s.nAbove) return s.nIndex;
    return kLowestIndex;
}

int aac_make_asc(std::uint8_t* pBuf, std::uint32_t nRate, std::uint32_t nChannels) {
    const auto nIdx = static_cast<std::uint32_t>(aac_sample_rate_index(nRate));
    // Five bits of object type, four of rate index, four of channel count, then three zero bits.
    // For 44100 Hz stereo this is (2<<11)|(4<<7)|(2<<3) = 0x1210, written high byte first.
    const std::uint32_t nBits = (static_cast<std::uint32_t>(kObjectTypeLc) << 11) | (nIdx << 7) | ((nChannels & 0xF) << 3);
    pBuf[0] = static_cast<std::uint8_t>(nBits >> 8);
    pBuf[1] = static_cast<std::uint8_t>(nBits & 0xFF);
    return 2;
}

void aac_make_adts_header(std::uint8_t* pBuf, std::uint32_t nRate, std::uint32_t nChannels, std::uint32_t nLength) {
    std::memset(pBuf, 0, AAC_ADTS_HEADER_SIZE);
    const auto nIdx = static_cast<std::uint32_t>(aac_sample_rate_index(nRate));
    const std::uint32_t nProfile = kObjectTypeLc - 1;
    const std::uint32_t nFullness = 0x7FF;
    pBuf[0] = 0xFF;
    pBuf[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
    pBuf[2] = static_cast<std::uint8_t>((nProfile << 6) | (nIdx << 2) | ((nChannels >> 2) & 0x1));
    // The 13-bit frame length spans bytes 3 to 5 and is taken as given. A length of 300 puts 0
    // here, 37 in byte 4 and 0x9F in byte 5, where it joins the high fullness bits. Bit 2 of the
    // channel count went into byte 2.
    pBuf[3] = static_cast<std::uint8_t>(((nChannels & 0x3) << 6) | ((nLength >> 11) & 0x3));
    pBuf[4] = static_cast<std::uint8_t>((nLength >> 3) & 0xFF);
    pBuf[5] = static_cast<std::uint8_t>(((nLength & 0x7) << 5) | ((nFullness >> 6) & 0x1F));
    pBuf[6] = static_cast<std::uint8_t>((nFullness & 0x3F) << 2);  // one raw data block
}
