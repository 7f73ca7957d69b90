// Decoding speed of the system's fixed-point AAC decoder beside libavcodec's fixed-point AAC
// decoder ("aac_fixed", a black-box reference) on the same ADTS frames: 16 kHz mono and
// 44.1 kHz stereo AAC LC made by the system's vo-aacenc wrapper, and HE-AAC (mono, stereo) and
// HE-AAC v2 at 44.1 kHz: 22.05 kHz LC frames of the same wrapper with an SBR payload (and a PS
// extension) in a fill element of every block; and AAC LTP, the 44.1 kHz stereo frames with
// prediction data written in. "x_realtime": seconds of sound decoded per
// second of decoding.
#include "aac_enc.h"
#include "aacdec.h"
#include "aacdec_sbr_int.h"
#include "aacdec_tables.h"
#include "oballoc.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

struct Stream {
    int nRate;
    int nChannels;
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, std::size_t>> frames;    // offset, length
    double seconds() const { return double(frames.size()) * 1024.0 / nRate; }
};

// Ten seconds of tones, a sweep and some noise, encoded to ADTS.
Stream make_stream(int nRate, int nChannels, int nBitRate)
{
    Stream s{nRate, nChannels, {}, {}};
    oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK);
    const AacEncParams prm{nRate, std::int16_t(nChannels), nBitRate};
    AacEnc* h = aacenc_open(&prm);
    if (!h)
        return s;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 600.0);
    std::vector<std::int16_t> pcm(1024 * std::size_t(nChannels));
    std::vector<std::uint8_t> out(8192);
    const int nFrames = 10 * nRate / 1024;
    for (int f = 0; f < nFrames; ++f) {
        for (int i = 0; i < 1024; ++i) {
            const double t = double(f * 1024 + i) / nRate;
            for (int ch = 0; ch < nChannels; ++ch) {
                const double v = 6000 * std::sin(2 * M_PI * (220 + 110 * ch) * t) + 3000 * std::sin(2 * M_PI * (500 + 400 * t) * t) +
                                 2000 * std::sin(2 * M_PI * 1760 * t) * (std::fmod(t, 0.5) < 0.1) + noise(rng);
                pcm[std::size_t(i * nChannels + ch)] = std::int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
            }
        }
        AacEncIo io{reinterpret_cast<std::uint8_t*>(pcm.data()), std::uint32_t(pcm.size() * 2), out.data(), std::uint32_t(out.size())};
        aacenc_encode(h, &io);
        if (io.nOutLen == 0)
            continue;
        s.frames.emplace_back(s.bytes.size(), io.nOutLen);
        s.bytes.insert(s.bytes.end(), out.begin(), out.begin() + io.nOutLen);
    }
    aacenc_close(h);
    return s;
}

// MSB-first bit writer.
struct Bits {
    std::vector<std::uint8_t> v;
    int n = 0;
    void put(std::uint32_t x, int nBits)
    {
        for (int i = nBits - 1; i >= 0; --i) {
            if (n % 8 == 0)
                v.push_back(0);
            if ((x >> i) & 1u)
                v.back() |= std::uint8_t(0x80u >> (n % 8));
            ++n;
        }
    }
    void put_bits(const Bits& o)
    {
        for (int i = 0; i < o.n; ++i)
            put((o.v[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    }
};

// The code of a value in one of the decoder's prefix trees.
bool tree_code(const std::array<std::int8_t, 2>* t, int nNode, int nValue, std::uint32_t nCode, int nLen, Bits& out)
{
    for (int b = 0; b < 2; ++b) {
        const int x = t[nNode][b];
        const std::uint32_t c = (nCode << 1) | std::uint32_t(b);
        if (x < 0 ? x + 64 == nValue : tree_code(t, x, nValue, c, nLen + 1, out)) {
            if (x < 0)
                out.put(c, nLen + 1);
            return true;
        }
    }
    return false;
}

void put_code(Bits& w, const std::array<std::int8_t, 2>* t, int nValue) { tree_code(t, 0, nValue, 0, 0, w); }

// One frame's SBR payload (header, one envelope over the frame, gently tilted levels) and, for
// v2, a PS extension with fixed intensity differences and coherences.
Bits sbr_payload(int nChannels, bool bPs, int f)
{
    static std::vector<std::uint32_t> mem(std::size_t(aacdec_get_mem_size()) / 4 + 1);
    auto& st = *reinterpret_cast<AacdecState*>(mem.data());
    aacdec_sbr_start(22050, st.sSbrConfig, st.sSbr, 0);
    SbrChannel& c = sbr_channel(st.sSbr, 0);
    c.sHeader = {1, 5, 0, 0, 2, 1, 2, 2, 2, 1, 1, 2, 0};
    aacdec_sbr_reset_tables(c, sbr_tables(st.sSbrConfig), 2);
    Bits w;
    w.put(1, 1);
    w.put(1, 1); w.put(5, 4); w.put(0, 4); w.put(0, 3); w.put(0, 2); w.put(0, 1); w.put(0, 1);
    w.put(0, 1);                            // bs_data_extra
    if (nChannels == 2)
        w.put(1, 1);                        // coupled
    w.put(0, 2); w.put(0, 2); w.put(1, 1);  // FIXFIX, one envelope, high resolution
    for (int ch = 0; ch < (nChannels == 2 ? 2 : 1); ++ch)
        w.put(0, 2);                        // frequency-direction envelope and noise
    for (int k = 0; k < c.nNq; ++k)
        w.put(std::uint32_t((f / 8 + k) % 4), 2);
    for (int ch = 0; ch < nChannels; ++ch) {
        const bool bBal = ch == 1;
        w.put(bBal ? 12 : 40 + f % 3, bBal ? 6 : 7);
        for (int k = 1; k < c.nHigh; ++k)
            put_code(w, bBal ? kSbrTreeEnvBal15F.data() : kSbrTreeEnv15F.data(), bBal ? 0 : -((k + f) % 2));
        w.put(bBal ? 6 : 10, 5);
        for (int k = 1; k < c.nNq; ++k)
            put_code(w, bBal ? kSbrTreeEnvBal30F.data() : kSbrTreeEnv30F.data(), 0);
    }
    for (int ch = 0; ch < nChannels; ++ch)
        w.put(0, 1);                        // no sinusoids
    if (!bPs) {
        w.put(0, 1);
        return w;
    }
    Bits ps;
    ps.put(2, 2);                           // extension id: PS
    ps.put(1, 1); ps.put(1, 1); ps.put(1, 3); ps.put(1, 1); ps.put(1, 3); ps.put(0, 1);
    ps.put(0, 1); ps.put(1, 2);             // fixed class, one envelope
    ps.put(0, 1);
    for (int b = 0; b < 20; ++b)
        put_code(ps, kPsTreeIidF.data(), b == 0 ? 2 : (b % 5 == 0 ? -1 : 0));
    ps.put(0, 1);
    for (int b = 0; b < 20; ++b)
        put_code(ps, kPsTreeIccF.data(), b == 0 ? 2 : 0);
    while (ps.n % 8)
        ps.put(0, 1);
    w.put(1, 1);
    const int nBytes = ps.n / 8;
    if (nBytes >= 15) {
        w.put(15, 4);
        w.put(std::uint32_t(nBytes - 15), 8);
    } else {
        w.put(std::uint32_t(nBytes), 4);
    }
    w.put_bits(ps);
    return w;
}

// The frames of an ADTS stream rebuilt: for each decodable block, block(q, nEnd, blk) writes
// the new block into blk from the old one's bits q (nEnd: the bit position of its END element,
// found by the decoder's own element reader); header(h) adjusts the fixed header.
template <class Block, class Header>
Stream rebuild(const Stream& core, int nChannels, Block block, Header header)
{
    Stream s{core.nRate, nChannels, {}, {}};
    std::vector<std::uint32_t> mem(std::size_t(aacdec_get_mem_size()) / 4 + 1);
    auto* pDec = reinterpret_cast<AacdecState*>(mem.data());
    std::vector<std::int16_t> pcm(4096);
    AacdecExternal ext{};
    ext.pPcmOut = pcm.data();
    ext.pPcmOutUpper = pcm.data() + 2048;
    ext.nWantChannels = 2;
    aacdec_init(&ext, pDec);
    for (const auto& [nAt, nLen] : core.frames) {
        const std::uint8_t* p = core.bytes.data() + nAt;
        ext.pInput = p;
        ext.nInputBytes = std::int32_t(nLen);
        ext.nInputUsed = 0;
        if (aacdec_decode_frame(&ext, pDec) != AACDEC_OK)
            continue;
        std::vector<std::uint32_t> copy = mem;
        auto& st = *reinterpret_cast<AacdecState*>(copy.data());
        const std::size_t nHdr = (p[1] & 1) ? 7 : 9;
        AacdecBits b{p + nHdr, 0, std::uint32_t((nLen - nHdr) * 8), std::uint32_t(nLen - nHdr)};
        st.sCore.sSbrPayload.nPayloads = 0;
        if (aacdec_read_raw_block(st, b) != 0)
            continue;
        Bits blk;
        block(p + nHdr, b.nPos - 3, blk);
        while (blk.n % 8)
            blk.put(0, 1);
        std::vector<std::uint8_t> h(p, p + 7);
        h[1] |= 1;
        header(h);
        const std::size_t nOut = blk.v.size() + 7;
        h[3] = std::uint8_t((h[3] & 0xFC) | ((nOut >> 11) & 3));
        h[4] = std::uint8_t(nOut >> 3);
        h[5] = std::uint8_t(((nOut & 7) << 5) | (h[5] & 0x1F));
        s.frames.emplace_back(s.bytes.size(), nOut);
        s.bytes.insert(s.bytes.end(), h.begin(), h.end());
        s.bytes.insert(s.bytes.end(), blk.v.begin(), blk.v.end());
    }
    return s;
}

inline std::uint32_t bit_at(const std::uint8_t* q, std::uint32_t i) { return (q[i / 8] >> (7 - i % 8)) & 1u; }

// 22.05 kHz LC frames with an SBR fill element before each block's END element.
Stream make_he_stream(int nChannels, bool bPs)
{
    const Stream core = make_stream(22050, nChannels, nChannels == 2 ? 48000 : 32000);
    int f = 0;
    return rebuild(core, bPs ? 2 : nChannels, [&](const std::uint8_t* q, std::uint32_t nEnd, Bits& blk) {
        Bits body;
        body.put(13, 4);
        body.put_bits(sbr_payload(nChannels, bPs, f++));
        while (body.n % 8)
            body.put(0, 1);
        for (std::uint32_t i = 0; i < nEnd; ++i)
            blk.put(bit_at(q, i), 1);
        const int nCount = body.n / 8;
        blk.put(6, 3);
        if (nCount >= 15) {
            blk.put(15, 4);
            blk.put(std::uint32_t(nCount - 14), 8);
        } else {
            blk.put(std::uint32_t(nCount), 4);
        }
        blk.put_bits(body);
        blk.put(7, 3);
    }, [](std::vector<std::uint8_t>&) {});
}

// AAC LTP: the 44.1 kHz stereo frames as object type 4, with prediction data (lag 1024, every
// second band) written into every frame whose first ics_info can carry it.
Stream make_ltp_stream()
{
    return rebuild(make_stream(44100, 2, 128000), 2, [](const std::uint8_t* q, std::uint32_t nEnd, Bits& blk) {
        // predictor_data_present behind max_sfb of the first ics_info (single channel: after
        // id, tag and global gain; pair with a common window: after common_window); not in
        // eight-short frames.
        const std::uint32_t nId = bit_at(q, 0) << 2 | bit_at(q, 1) << 1 | bit_at(q, 2);
        std::uint32_t nPdp = 0;
        if (nId == 0 && !(bit_at(q, 16) == 1 && bit_at(q, 17) == 0))
            nPdp = 25;
        else if (nId == 1 && bit_at(q, 7) && !(bit_at(q, 9) == 1 && bit_at(q, 10) == 0))
            nPdp = 18;
        if (nPdp) {
            int nMaxSfb = 0;
            for (std::uint32_t i = nPdp - 6; i < nPdp; ++i)
                nMaxSfb = nMaxSfb * 2 + int(bit_at(q, i));
            for (std::uint32_t i = 0; i < nPdp; ++i)
                blk.put(bit_at(q, i), 1);
            blk.put(1, 1);
            for (std::uint32_t ch = 0; ch <= nId; ++ch) {
                blk.put(1, 1);
                blk.put(1024, 11);
                blk.put(2, 3);
                for (int k = 0; k < std::min(nMaxSfb, 40); ++k)
                    blk.put(k & 1 ? 0 : 1, 1);
            }
            ++nPdp;     // the LC frame's predictor_data_present (0)
        }
        for (std::uint32_t i = nPdp; i < nEnd + 3; ++i)
            blk.put(bit_at(q, i), 1);
    }, [](std::vector<std::uint8_t>& h) {
        h[1] = std::uint8_t(h[1] & ~0x08u);                // MPEG-4 (LTP has no MPEG-2 profile)
        h[2] = std::uint8_t((h[2] & 0x3F) | (3u << 6));    // profile: AAC LTP
    });
}

const Stream& stream(int nWhich)
{
    static const Stream mono = make_stream(16000, 1, 32000);
    static const Stream stereo = make_stream(44100, 2, 128000);
    static const Stream heMono = make_he_stream(1, false);
    static const Stream heStereo = make_he_stream(2, false);
    static const Stream hePs = make_he_stream(1, true);
    static const Stream ltp = make_ltp_stream();
    switch (nWhich) {
    case 0: return mono;
    case 1: return stereo;
    case 2: return heMono;
    case 3: return heStereo;
    case 4: return hePs;
    default: return ltp;
    }
}

void report(benchmark::State& state, const Stream& s, std::chrono::steady_clock::duration d)
{
    const double fSec = std::chrono::duration<double>(d).count();
    if (fSec > 0)
        state.counters["x_realtime"] = double(state.iterations()) * s.seconds() / fSec;
}

// One pass over a stream; kept out of line so that an instruction count can be limited to it:
//   valgrind --tool=callgrind --toggle-collect='*decode_ours*' bench_aacdec
//            --benchmark_filter='BM_aacdec/0$' --benchmark_min_time=0.000001
// (and '*decode_reference*' with BM_libavcodec_aac_fixed).
[[gnu::noinline]] void decode_ours(const Stream& s, AacdecState* pDec, std::vector<std::int16_t>& pcm)
{
    AacdecExternal ext{};
    ext.pPcmOut = pcm.data();
    ext.pPcmOutUpper = pcm.data() + 2048;
    ext.nWantChannels = 2;
    ext.bSbrEnabled = 1;
    aacdec_init(&ext, pDec);
    ext.pInput = s.bytes.data();
    ext.nInputBytes = std::int32_t(s.bytes.size());
    while (ext.nInputUsed < ext.nInputBytes)
        if (aacdec_decode_frame(&ext, pDec) != AACDEC_OK)
            break;
    benchmark::DoNotOptimize(pcm.data());
}

[[gnu::noinline]] void decode_reference(const Stream& s, AVCodecContext* ctx, AVPacket* pkt, AVFrame* frame)
{
    for (const auto& [nAt, nLen] : s.frames) {
        pkt->data = const_cast<std::uint8_t*>(s.bytes.data() + nAt);
        pkt->size = int(nLen);
        if (avcodec_send_packet(ctx, pkt) == 0)
            while (avcodec_receive_frame(ctx, frame) == 0)
                benchmark::DoNotOptimize(frame->data[0]);
    }
}

void BM_aacdec(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    if (s.frames.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    std::vector<std::uint32_t> mem(std::size_t(aacdec_get_mem_size()) / 4 + 1);
    auto* pDec = reinterpret_cast<AacdecState*>(mem.data());
    std::vector<std::int16_t> pcm(4096);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        decode_ours(s, pDec, pcm);
    report(state, s, std::chrono::steady_clock::now() - t0);
}

void BM_libavcodec_aac_fixed(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    const AVCodec* codec = avcodec_find_decoder_by_name("aac_fixed");
    if (s.frames.empty() || !codec) {
        state.SkipWithError("no stream or no aac_fixed decoder");
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            state.SkipWithError("aac_fixed does not open");
            break;
        }
        decode_reference(s, ctx, pkt, frame);
        avcodec_free_context(&ctx);
    }
    report(state, s, std::chrono::steady_clock::now() - t0);
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

}  // namespace

// Argument 0: LC 16 kHz mono; 1: LC 44.1 kHz stereo; 2: HE-AAC mono; 3: HE-AAC stereo (coupled);
// 4: HE-AAC v2 (parametric stereo); 5: AAC LTP 44.1 kHz stereo with prediction data.
BENCHMARK(BM_aacdec)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libavcodec_aac_fixed)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
