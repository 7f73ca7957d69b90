// Helpers of the decoder's tests: temporary files, streams made by ffmpeg, our decoder over
// ADTS, ADIF or raw input, and the comparison with a reference.
#pragma once

#include "aacdec.h"
#include "aacdec_int.h"
#include "peer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

class TempDir {
public:
    TempDir()
    {
        const char* szTmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(szTmp != nullptr && *szTmp != '\0' ? szTmp : "/tmp") + "/doccam-aacdec-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr)
            m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !m_path.empty(); }
    std::string file(const std::string& szName) const { return (m_path / szName).string(); }

private:
    std::filesystem::path m_path;
};

inline std::vector<std::uint8_t> read_bytes(const std::string& szPath)
{
    std::ifstream f(szPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& szPath, const std::vector<std::uint8_t>& v)
{
    std::ofstream f(szPath, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

// ffmpeg with the given arguments; empty output means it succeeded.
inline std::string ffmpeg(std::vector<std::string> args)
{
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    const RunResult r = run(args, 60);
    return r.nExit == 0 ? std::string() : ("ffmpeg failed: " + r.szOutput);
}

// ffmpeg's own decoder: interleaved 16-bit samples.
inline std::vector<std::int16_t> ffmpeg_decode(const std::string& szIn, const std::string& szRaw, bool bIgnoreEditList = false)
{
    std::vector<std::string> args;
    if (bIgnoreEditList)
        args = {"-ignore_editlist", "1"};
    args.insert(args.end(), {"-i", szIn, "-f", "s16le", szRaw});
    if (!ffmpeg(args).empty())
        return {};
    const std::vector<std::uint8_t> b = read_bytes(szRaw);
    std::vector<std::int16_t> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = std::int16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// One decoder with its caller-allocated state. The output buffer (2048 sample pairs) is
// followed by a guard that the decoder must leave as it is.
struct Decoder {
    static constexpr std::size_t kOut = 4096, kGuard = 512;
    static constexpr std::int16_t kGuardValue = 0x5A5A;
    std::vector<std::uint32_t> state = std::vector<std::uint32_t>(std::size_t(aacdec_get_mem_size()) / 4 + 1);
    std::vector<std::int16_t> pcm = std::vector<std::int16_t>(kOut + kGuard, kGuardValue);
    AacdecExternal ext{};

    explicit Decoder(int nWant = 2)
    {
        ext.pPcmOut = pcm.data();
        ext.pPcmOutUpper = pcm.data() + 2048;
        ext.nWantChannels = nWant;
        aacdec_init(&ext, dec());
    }
    bool guard_intact() const { return std::all_of(pcm.begin() + kOut, pcm.end(), [](std::int16_t v) { return v == kGuardValue; }); }
    AacdecState* dec() { return reinterpret_cast<AacdecState*>(state.data()); }
    std::int32_t frame(const std::uint8_t* p, std::size_t n)
    {
        ext.pInput = p;
        ext.nInputBytes = std::int32_t(n);
        return aacdec_decode_frame(&ext, dec());
    }
};

struct Decoded {
    std::vector<std::int16_t> pcm;     // interleaved as the stream's channels
    int nChannels = 0;
    int nFrames = 0;
    int nFailures = 0;
    int nRate = 0;
    int nObjectType = 0;
};

// A whole ADTS or ADIF byte stream, frame after frame from the reported position.
inline Decoded decode_stream(const std::vector<std::uint8_t>& in)
{
    Decoder d(1);
    Decoded out;
    while (d.ext.nInputUsed < std::int32_t(in.size()) && out.nFailures < 50) {
        const std::int32_t nBefore = d.ext.nInputUsed;
        const std::int32_t r = d.frame(in.data(), in.size());
        if (r == AACDEC_OK) {
            ++out.nFrames;
            out.nChannels = d.ext.nChannels;
            out.pcm.insert(out.pcm.end(), d.pcm.begin(), d.pcm.begin() + 1024 * d.ext.nChannels);
        } else if (r != AACDEC_NO_OUTPUT) {
            ++out.nFailures;
        }
        if (d.ext.nInputUsed <= nBefore && d.ext.nInputBitsLeft == 0)
            break;
    }
    out.nRate = d.ext.nSampleRate;
    out.nObjectType = d.ext.nObjectType;
    return out;
}

// The AudioSpecificConfig and raw data blocks of the audio track of an MP4 file.
struct RawTrack {
    std::vector<std::uint8_t> asc;
    std::vector<std::vector<std::uint8_t>> blocks;
};

inline RawTrack demux_mp4(const std::string& szPath)
{
    RawTrack t;
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, szPath.c_str(), nullptr, nullptr) != 0)
        return t;
    if (avformat_find_stream_info(fc, nullptr) >= 0 && fc->nb_streams > 0) {
        const AVCodecParameters* cp = fc->streams[0]->codecpar;
        t.asc.assign(cp->extradata, cp->extradata + cp->extradata_size);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fc, pkt) >= 0) {
            t.blocks.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fc);
    return t;
}

inline Decoded decode_raw(const RawTrack& t)
{
    Decoder d(1);
    Decoded out;
    d.ext.pInput = t.asc.data();
    d.ext.nInputBytes = std::int32_t(t.asc.size());
    if (aacdec_config(&d.ext, d.dec()) != AACDEC_OK) {
        out.nFailures = 1;
        return out;
    }
    for (const auto& blk : t.blocks) {
        d.ext.nInputUsed = 0;
        d.ext.nInputBitsLeft = 0;
        const std::int32_t r = d.frame(blk.data(), blk.size());
        if (r == AACDEC_OK) {
            ++out.nFrames;
            out.nChannels = d.ext.nChannels;
            out.pcm.insert(out.pcm.end(), d.pcm.begin(), d.pcm.begin() + 1024 * d.ext.nChannels);
        } else if (r != AACDEC_NO_OUTPUT) {
            ++out.nFailures;
        }
    }
    out.nRate = d.ext.nSampleRate;
    out.nObjectType = d.ext.nObjectType;
    return out;
}

struct Diff {
    double fRms = 1e9;
    int nMax = 1 << 30;
    std::size_t nCompared = 0;
};

// Sample-wise difference over the common length, ours shifted by nSkip samples per channel.
inline Diff compare(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& ref, int nChannels, std::size_t nSkip = 0)
{
    Diff r;
    const std::size_t nOff = nSkip * std::size_t(nChannels);
    if (ours.size() <= nOff)
        return r;
    const std::size_t n = std::min(ours.size() - nOff, ref.size());
    double fSum = 0;
    int nMax = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = int(ours[nOff + i]) - int(ref[i]);
        fSum += double(d) * d;
        nMax = std::max(nMax, std::abs(d));
    }
    r.fRms = n ? std::sqrt(fSum / double(n)) : 1e9;
    r.nMax = nMax;
    r.nCompared = n;
    return r;
}

// Level in dB of 1024-sample blocks, for tools whose samples are random by definition (noise
// substitution): the largest difference of block levels between ours and the reference.
inline double level_difference_db(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& ref, int nChannels)
{
    const std::size_t nBlock = 1024 * std::size_t(nChannels);
    const std::size_t n = std::min(ours.size(), ref.size()) / nBlock;
    double fWorst = 0;
    for (std::size_t b = 1; b + 1 < n; ++b) {
        double a = 0, c = 0;
        for (std::size_t i = b * nBlock; i < (b + 1) * nBlock; ++i) {
            a += double(ours[i]) * ours[i];
            c += double(ref[i]) * ref[i];
        }
        if (c < 1e4 * double(nBlock))
            continue;   // too quiet to say
        fWorst = std::max(fWorst, std::fabs(10 * std::log10((a + 1) / (c + 1))));
    }
    return fWorst;
}

// ADTS frames of a stream: the 7-byte header and the raw data block.
struct AdtsFrame {
    std::vector<std::uint8_t> header;   // 7 bytes
    std::vector<std::uint8_t> block;    // raw data block
};

inline std::vector<AdtsFrame> split_adts(const std::vector<std::uint8_t>& in)
{
    std::vector<AdtsFrame> out;
    std::size_t at = 0;
    while (at + 7 <= in.size() && in[at] == 0xFF && (in[at + 1] & 0xF0) == 0xF0) {
        const std::size_t len = ((in[at + 3] & 3u) << 11) | (in[at + 4] << 3) | (in[at + 5] >> 5);
        const std::size_t hdr = (in[at + 1] & 1) ? 7 : 9;
        if (len < hdr || at + len > in.size())
            break;
        out.push_back({std::vector<std::uint8_t>(in.begin() + long(at), in.begin() + long(at + 7)),
                       std::vector<std::uint8_t>(in.begin() + long(at + hdr), in.begin() + long(at + len))});
        out.back().header[1] |= 1;      // the rebuilt frame carries no CRC
        at += len;
    }
    return out;
}

inline std::vector<std::uint8_t> adts_of(const AdtsFrame& f, const std::vector<std::uint8_t>& block)
{
    std::vector<std::uint8_t> h = f.header;
    const std::size_t len = block.size() + 7;
    h[3] = std::uint8_t((h[3] & 0xFC) | ((len >> 11) & 3));
    h[4] = std::uint8_t(len >> 3);
    h[5] = std::uint8_t(((len & 7) << 5) | (h[5] & 0x1F));
    h.insert(h.end(), block.begin(), block.end());
    return h;
}

// What a run of calls gave, for comparing two runs over the same input.
struct RunRecord {
    std::vector<std::int32_t> results;
    std::vector<std::int16_t> pcm;      // every decoded frame's output
    std::string szViolation;            // the first broken invariant, empty when none
    bool operator==(const RunRecord&) const = default;
};

// An ADTS or ADIF stream (asc empty, one input) or raw blocks after an AudioSpecificConfig,
// decoded call after call with every byte behind each input set to nFill. Every call must
// return a result of the documented set (raw blocks also pass an element's own 1 or -1), keep
// the position inside its input and never move it back, leave the output buffer's guard alone,
// and after a decoded frame report stream parameters within their ranges.
inline RunRecord checked_run(const std::vector<std::uint8_t>& asc, const std::vector<std::vector<std::uint8_t>>& inputs, bool bSbr,
                             int nWant, std::uint8_t nFill)
{
    RunRecord out;
    Decoder d(nWant);
    d.ext.bSbrEnabled = bSbr ? 1 : 0;
    aacdec_init(&d.ext, d.dec());
    const bool bRaw = !asc.empty();
    auto fail = [&](const std::string& szWhat) {
        if (out.szViolation.empty())
            out.szViolation = szWhat + " (call " + std::to_string(out.results.size()) + ")";
    };
    std::vector<std::uint8_t> buf;
    auto place = [&](const std::vector<std::uint8_t>& v) {
        buf.assign(v.begin(), v.end());
        buf.resize(v.size() + 64, nFill);
        d.ext.pInput = buf.data();
        d.ext.nInputBytes = std::int32_t(v.size());
    };
    if (bRaw) {
        place(asc);
        const std::int32_t r = aacdec_config(&d.ext, d.dec());
        out.results.push_back(r);
        if (r != AACDEC_OK)
            return out;
    }
    for (const auto& in : inputs) {
        place(in);
        d.ext.nInputUsed = 0;
        d.ext.nInputBitsLeft = 0;
        for (int nCall = 0; nCall < 1000; ++nCall) {
            const std::int64_t nBefore = std::int64_t(d.ext.nInputUsed) * 8 + d.ext.nInputBitsLeft;
            const std::int32_t r = aacdec_decode_frame(&d.ext, d.dec());
            out.results.push_back(r);
            const bool bKnown = r == AACDEC_OK || r == AACDEC_INVALID_FRAME || r == AACDEC_INCOMPLETE_FRAME || r == AACDEC_LOST_SYNC ||
                                r == AACDEC_NO_OUTPUT || (bRaw && (r == 1 || r == -1));
            if (!bKnown)
                fail("result " + std::to_string(r));
            const std::int64_t nAfter = std::int64_t(d.ext.nInputUsed) * 8 + d.ext.nInputBitsLeft;
            if (d.ext.nInputUsed < 0 || d.ext.nInputUsed > std::int32_t(in.size()) || d.ext.nInputBitsLeft < 0 || d.ext.nInputBitsLeft > 7 ||
                nAfter > std::int64_t(in.size()) * 8)
                fail("position " + std::to_string(d.ext.nInputUsed) + ":" + std::to_string(d.ext.nInputBitsLeft));
            if (nAfter < nBefore)
                fail("position moved back");
            if (!d.guard_intact())
                fail("output written past its buffer");
            if (r == AACDEC_OK) {
                const AacdecExternal& e = d.ext;
                static const std::vector<int> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
                const bool bRate = std::find(kRates.begin(), kRates.end(), e.nSampleRate / e.nUpsampleFactor) != kRates.end();
                // The stream's channels and object types are reported from the first two counted
                // blocks only: when those held no audio they stay unreported (0).
                const bool bUnreported = e.nChannels == 0 && e.nObjectType == 0 && e.nExtObjectType == 0 && e.nFrameLength == 0;
                const bool bReported = e.nChannels >= 1 && e.nChannels <= 2 && e.nObjectType >= 1 && e.nObjectType <= 4 &&
                                       e.nFrameLength == 1024 && (e.nExtObjectType == 2 || e.nExtObjectType == 5 || e.nExtObjectType == 29);
                if ((!bUnreported && !bReported) || (e.nUpsampleFactor != 1 && e.nUpsampleFactor != 2) || !bRate || e.nBitRate < 0)
                    fail("stream parameters: " + std::to_string(e.nSampleRate) + " Hz, x" + std::to_string(e.nUpsampleFactor) + ", " +
                         std::to_string(e.nChannels) + " channels, object types " + std::to_string(e.nObjectType) + "/" +
                         std::to_string(e.nExtObjectType) + ", frame " + std::to_string(e.nFrameLength) + ", " + std::to_string(e.nBitRate) + " bit/s");
                out.pcm.insert(out.pcm.end(), d.pcm.begin(), d.pcm.begin() + 2048 * (e.nUpsampleFactor == 2 ? 2 : 1));
            }
            if (bRaw || r == AACDEC_INCOMPLETE_FRAME || nAfter >= std::int64_t(in.size()) * 8 || (nAfter == nBefore && r != AACDEC_OK))
                break;
        }
    }
    return out;
}
