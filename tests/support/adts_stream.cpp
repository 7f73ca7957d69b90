/*
 * Encodes a sine tone into AAC frames with one encoder, feeding it one 1024-sample block at a
 * time. Only calls that produced output are kept, and nothing is encoded when the encoder cannot
 * open.
 */
#include "adts_stream.h"

#include "aac_enc.h"

#include <cmath>
#include <numbers>

std::vector<std::vector<std::uint8_t>> adts_tone_frames(int nFrames, double dHz, int nAmplitude) {
    constexpr int kRate = 16000;
    constexpr int kFrame = 1024;
    const AacEncParams prm{kRate, 1, 32000};
    AacEnc* enc = aacenc_open(&prm);
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::int16_t> pcm(kFrame);
    std::vector<std::uint8_t> buf(2048);
    for (int f = 0; f < nFrames && enc != nullptr; ++f) {
        for (int i = 0; i < kFrame; ++i) {
            // Phase comes from the absolute sample index, so the tone runs on across frames; at
            // 1000 Hz, sample 16 gives 2π·1000·16/16000 = 2π, one period every 16 samples.
            const double dPhase = 2 * std::numbers::pi * dHz * (f * kFrame + i) / kRate;
            pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(nAmplitude * std::sin(dPhase));
        }
        AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), kFrame * 2u, buf.data(),
                    static_cast<std::uint32_t>(buf.size())};
        aacenc_encode(enc, &io);
        if (io.nOutLen > 0) out.emplace_back(buf.begin(), buf.begin() + io.nOutLen);
    }
    aacenc_close(enc);
    return out;
}
