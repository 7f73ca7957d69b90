// HE-AAC test streams: the standard's SBR band tables in double precision, a writer of SBR and
// parametric-stereo payloads, and the insertion of those payloads into the fill elements of an
// LC stream at half rate (ADTS, or raw blocks after an AudioSpecificConfig).
#pragma once

#include "aacdec_bits.h"
#include "aacdec_sbr_int.h"
#include "aacdec_streams.h"

#include <algorithm>
#include <cmath>
#include <functional>

// ---------------------------------------------------------------------------------------------
// The standard's formulas, in double precision.

inline int sbr_nint(double x) { return int(std::floor(x + 0.5)); }

struct SbrHeaderShape {
    int nAmpRes = 1, nStart = 5, nStop = 0, nXover = 0, nFreqScale = 2, nAlterScale = 1, nNoiseBands = 2;
    int nLimiterBands = 2, nLimiterGains = 2, nInterpol = 1, nSmoothing = 1;
};

struct StdBands {
    bool bOk = false;
    int k0 = 0, k2 = 0, kx = 0, nM = 0, nNq = 0;
    std::vector<int> master, high, low, noise;
    std::vector<int> patchBands, patchStart;
    std::array<std::vector<int>, 4> lim;       // absolute borders per limiter setting
};

// Start offsets of the standard, read from the table data.
inline std::vector<std::vector<int>> sbr_start_offsets()
{
    std::ifstream f(test_source_dir() + "/tools/aactables/data/sbr_tables.json");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    std::vector<std::vector<int>> rows;
    std::size_t pos = 0;
    while ((pos = s.find("\"offsets\"", pos)) != std::string::npos) {
        pos = s.find('[', pos) + 1;
        const std::size_t end = s.find(']', pos);
        std::vector<int> row;
        std::stringstream rs(s.substr(pos, end - pos));
        std::string item;
        while (std::getline(rs, item, ','))
            row.push_back(std::stoi(item));
        rows.push_back(row);
        pos = end;
    }
    return rows;
}

inline StdBands std_bands(int fs, const SbrHeaderShape& h)
{
    static const auto offs = sbr_start_offsets();
    StdBands b;
    int startMin, row;
    if (fs < 32000)
        startMin = sbr_nint(3000.0 * 128 / fs);
    else if (fs < 64000)
        startMin = sbr_nint(4000.0 * 128 / fs);
    else
        startMin = sbr_nint(5000.0 * 128 / fs);
    switch (fs) {
    case 16000: row = 0; break;
    case 22050: row = 1; break;
    case 24000: row = 2; break;
    case 32000: row = 3; break;
    default: row = fs <= 64000 ? 4 : 5; break;
    }
    b.k0 = startMin + offs.at(std::size_t(row)).at(std::size_t(h.nStart));
    const double stopBase = fs < 32000 ? 6000 : (fs < 64000 ? 8000 : 10000);
    const int stopMin = sbr_nint(stopBase * 128 / fs);
    if (h.nStop < 14) {
        std::vector<int> dk;
        for (int p = 0; p < 13; ++p)
            dk.push_back(sbr_nint(stopMin * std::pow(64.0 / stopMin, (p + 1) / 13.0)) - sbr_nint(stopMin * std::pow(64.0 / stopMin, p / 13.0)));
        std::sort(dk.begin(), dk.end());
        b.k2 = stopMin;
        for (int p = 0; p < h.nStop; ++p)
            b.k2 += dk[std::size_t(p)];
    } else {
        b.k2 = (h.nStop == 14 ? 2 : 3) * b.k0;
    }
    b.k2 = std::min(b.k2, 64);
    const int nMax = fs == 44100 ? 35 : (fs >= 48000 ? 32 : 48);
    if (b.k2 - b.k0 > nMax || b.k2 <= b.k0)
        return b;
    std::vector<int> dk;
    if (h.nFreqScale == 0) {
        const int step = h.nAlterScale ? 2 : 1;
        const int n = h.nAlterScale ? 2 * sbr_nint((b.k2 - b.k0) / 4.0) : 2 * ((b.k2 - b.k0) / 2);
        if (n <= 0)
            return b;
        dk.assign(std::size_t(n), step);
        int diff = b.k2 - (b.k0 + n * step);
        int k = diff < 0 ? 0 : n - 1;
        const int incr = diff < 0 ? 1 : -1;
        while (diff != 0) {
            dk[std::size_t(k)] -= incr;
            k += incr;
            diff += incr;
        }
    } else {
        const int bands = h.nFreqScale == 1 ? 12 : (h.nFreqScale == 2 ? 10 : 8);
        const double warp = h.nAlterScale ? 1.3 : 1.0;
        const bool two = double(b.k2) / b.k0 > 2.2449;
        const int k1 = two ? 2 * b.k0 : b.k2;
        auto region = [](int a, int z, int n) {
            std::vector<int> d;
            for (int k = 0; k < n; ++k)
                d.push_back(sbr_nint(a * std::pow(double(z) / a, (k + 1.0) / n)) - sbr_nint(a * std::pow(double(z) / a, double(k) / n)));
            std::sort(d.begin(), d.end());
            return d;
        };
        const int n0 = 2 * sbr_nint(bands * std::log2(double(k1) / b.k0) / 2.0);
        if (n0 <= 0)
            return b;
        dk = region(b.k0, k1, n0);
        if (two) {
            const int n1 = 2 * sbr_nint(bands * std::log2(double(b.k2) / k1) / (2.0 * warp));
            if (n1 <= 0)
                return b;
            std::vector<int> d1 = region(k1, b.k2, n1);
            if (d1.front() < dk.back()) {
                const int change = std::min(dk.back() - d1.front(), (d1.back() - d1.front()) / 2);
                d1.front() += change;
                d1.back() -= change;
                std::sort(d1.begin(), d1.end());
            }
            dk.insert(dk.end(), d1.begin(), d1.end());
        }
    }
    b.master = {b.k0};
    for (int d : dk) {
        if (d <= 0)
            return b;
        b.master.push_back(b.master.back() + d);
    }
    const int nMaster = int(dk.size());
    const int nHigh = nMaster - h.nXover;
    if (nHigh < 1)
        return b;
    b.high.assign(b.master.begin() + h.nXover, b.master.end());
    const int nLow = (nHigh + 1) / 2;
    b.low = {b.high[0]};
    for (int k = 1; k <= nLow; ++k)
        b.low.push_back(b.high[std::size_t(2 * k - (nHigh & 1))]);
    b.kx = b.high[0];
    b.nM = b.high.back() - b.kx;
    if (b.kx > 32 || b.nM < 1 || b.kx + b.nM > 64)
        return b;
    b.nNq = h.nNoiseBands == 0 ? 1 : std::max(1, sbr_nint(h.nNoiseBands * std::log2(double(b.k2) / b.kx)));
    if (b.nNq > 5)
        return b;
    b.noise = {b.low[0]};
    int i = 0;
    for (int k = 1; k <= b.nNq; ++k) {
        i += (nLow - i) / (b.nNq + 1 - k);
        b.noise.push_back(b.low[std::size_t(i)]);
    }
    // Patches.
    int msb = b.k0, usb = b.kx;
    const int goal = sbr_nint(2.048e6 / fs);
    int k = nMaster;
    if (goal < b.kx + b.nM)
        for (k = 0; b.master[std::size_t(k)] < goal; ++k) {
        }
    int sb = 0;
    for (int guard = 0; guard < 16; ++guard) {
        int j = k + 1, odd = 0;
        do {
            --j;
            sb = b.master[std::size_t(j)];
            odd = (sb - 2 + b.k0) % 2;
        } while (sb > b.k0 - 1 + msb - odd);
        const int n = std::max(sb - usb, 0);
        if (n > 0) {
            b.patchBands.push_back(n);
            b.patchStart.push_back(b.k0 - odd - n);
            usb = sb;
            msb = sb;
        } else {
            msb = b.kx;
        }
        if (b.master[std::size_t(k)] - sb < 3)
            k = nMaster;
        if (sb == b.kx + b.nM)
            break;
    }
    if (b.patchBands.size() > 1 && b.patchBands.back() < 3) {
        b.patchBands.pop_back();
        b.patchStart.pop_back();
    }
    if (b.patchBands.empty() || b.patchBands.size() > 5 || sb != b.kx + b.nM)
        return b;
    for (int p : b.patchStart)
        if (p < 1)
            return b;
    // Limiter tables.
    b.lim[0] = {b.low.front(), b.low.back()};
    std::vector<int> borders = {b.kx};
    for (int n : b.patchBands)
        borders.push_back(borders.back() + n);
    auto isPatch = [&](int v) { return std::find(borders.begin(), borders.end(), v) != borders.end(); };
    for (int s = 1; s <= 3; ++s) {
        const double per = s == 1 ? 1.2 : (s == 2 ? 2.0 : 3.0);
        std::vector<int> t = b.low;
        t.insert(t.end(), borders.begin() + 1, borders.end() - 1);
        std::sort(t.begin(), t.end());
        std::size_t q = 1;
        while (q < t.size()) {
            const double oct = std::log2(double(t[q]) / t[q - 1]);
            if (oct * per >= 0.49) {
                ++q;
                continue;
            }
            if (t[q] == t[q - 1] || !isPatch(t[q]))
                t.erase(t.begin() + long(q));
            else if (!isPatch(t[q - 1]))
                t.erase(t.begin() + long(q - 1));
            else
                ++q;
        }
        b.lim[std::size_t(s)] = t;
    }
    b.bOk = true;
    return b;
}

// ---------------------------------------------------------------------------------------------
// Payload writer.

// Huffman codes [value, length, code] of the SBR and PS tables, by value.
struct HuffCodes {
    std::map<long, std::pair<int, std::uint32_t>> m;
    void put(BitWriter& w, long v) const
    {
        const auto& e = m.at(v);
        w.put(e.second, e.first);
    }
};

inline const std::vector<HuffCodes>& sbr_codes()
{
    static const std::vector<HuffCodes> v = [] {
        std::vector<HuffCodes> out;
        for (const auto& t : read_codebooks("sbr_huffman.json")) {
            HuffCodes h;
            for (const auto& e : t)
                h.m[e[0]] = {int(e[1]), std::uint32_t(e[2])};
            out.push_back(h);
        }
        return out;
    }();
    return v;
}

inline const std::vector<HuffCodes>& ps_codes()
{
    static const std::vector<HuffCodes> v = [] {
        std::vector<HuffCodes> out;
        for (const auto& t : read_codebooks("ps_tables.json")) {
            HuffCodes h;
            for (const auto& e : t)
                h.m[e[0]] = {int(e[1]), std::uint32_t(e[2])};
            out.push_back(h);
        }
        return out;
    }();
    return v;
}

enum SbrTable { T_ENV15, F_ENV15, T_BAL15, F_BAL15, T_ENV30, F_ENV30, T_BAL30, F_BAL30, T_NOISE30, T_NOISEBAL30 };

struct GridShape {
    int nClass = 0;         // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
    int nTmp = 0;           // FIXFIX: 2^tmp envelopes
    int nVar0 = 0, nVar1 = 0;
    std::vector<int> rel0, rel1;    // relative borders (2, 4, 6, 8)
    int nPointer = 0;
    std::vector<int> freqRes;       // per envelope
    int envelopes() const { return nClass == 0 ? (1 << nTmp) : int(rel0.size() + rel1.size()) + 1; }
};

struct ChannelShape {
    GridShape grid;
    std::vector<int> dfEnv, dfNoise;    // 1 = time direction
    std::vector<int> invf;
    // Absolute envelope values per envelope and band (in the resolution's bands), and noise.
    std::vector<std::vector<int>> env;
    std::vector<std::vector<int>> noise;
    std::vector<int> harmonic;          // per high band; empty = none
};

// Writes values of one channel (decoder-side delta logic mirrored).
struct ChannelWriter {
    std::array<int, 64> prevEnv{};
    std::array<int, 5> prevNoise{};
    void envelope(BitWriter& w, const ChannelShape& c, const StdBands& b, int nAmpResHeader, bool bBalance)
    {
        const int nHigh = int(b.high.size()) - 1, nLow = int(b.low.size()) - 1;
        const int nShift = 2 * nLow - nHigh;
        const int nEnv = int(c.env.size());
        const int amp = (c.grid.nClass == 0 && nEnv == 1) ? 0 : nAmpResHeader;
        const int tf = amp == 0 ? (bBalance ? F_BAL15 : F_ENV15) : (bBalance ? F_BAL30 : F_ENV30);
        const int tt = amp == 0 ? (bBalance ? T_BAL15 : T_ENV15) : (bBalance ? T_BAL30 : T_ENV30);
        const int startBits = (amp ? 6 : 7) - (bBalance ? 1 : 0);
        for (int l = 0; l < nEnv; ++l) {
            const bool hi = c.grid.freqRes[std::size_t(l)] != 0;
            const auto& v = c.env[std::size_t(l)];
            auto first = [&](int j) { return hi ? j : (nShift && j ? 2 * j - 1 : (nShift ? 0 : 2 * j)); };
            if (!c.dfEnv[std::size_t(l)]) {
                w.put(std::uint32_t(v[0]), startBits);
                for (std::size_t j = 1; j < v.size(); ++j)
                    sbr_codes()[std::size_t(tf)].put(w, v[j] - v[j - 1]);
            } else {
                for (std::size_t j = 0; j < v.size(); ++j)
                    sbr_codes()[std::size_t(tt)].put(w, v[j] - prevEnv[std::size_t(first(int(j)))]);
            }
            for (std::size_t j = 0; j < v.size(); ++j) {
                const int f = first(int(j));
                const int n = hi ? 1 : ((nShift && j == 0) ? 1 : 2);
                for (int i = 0; i < n; ++i)
                    prevEnv[std::size_t(f + i)] = v[j];
            }
        }
    }
    void noise(BitWriter& w, const ChannelShape& c, bool bBalance)
    {
        for (std::size_t l = 0; l < c.noise.size(); ++l) {
            const auto& v = c.noise[l];
            if (!c.dfNoise[l]) {
                w.put(std::uint32_t(v[0]), 5);
                for (std::size_t j = 1; j < v.size(); ++j)
                    sbr_codes()[bBalance ? F_BAL30 : F_ENV30].put(w, v[j] - v[j - 1]);
            } else {
                for (std::size_t j = 0; j < v.size(); ++j)
                    sbr_codes()[bBalance ? T_NOISEBAL30 : T_NOISE30].put(w, v[j] - prevNoise[j]);
            }
            for (std::size_t j = 0; j < v.size(); ++j)
                prevNoise[j] = v[j];
        }
    }
};

inline void put_header(BitWriter& w, const SbrHeaderShape& h)
{
    w.put(std::uint32_t(h.nAmpRes), 1);
    w.put(std::uint32_t(h.nStart), 4);
    w.put(std::uint32_t(h.nStop), 4);
    w.put(std::uint32_t(h.nXover), 3);
    w.put(0, 2);
    w.put(1, 1);
    w.put(1, 1);
    w.put(std::uint32_t(h.nFreqScale), 2);
    w.put(std::uint32_t(h.nAlterScale), 1);
    w.put(std::uint32_t(h.nNoiseBands), 2);
    w.put(std::uint32_t(h.nLimiterBands), 2);
    w.put(std::uint32_t(h.nLimiterGains), 2);
    w.put(std::uint32_t(h.nInterpol), 1);
    w.put(std::uint32_t(h.nSmoothing), 1);
}

inline void put_grid(BitWriter& w, const GridShape& g)
{
    static const int kPtr[] = {0, 1, 2, 2, 3, 3};
    const int n = g.envelopes();
    w.put(std::uint32_t(g.nClass), 2);
    auto rel = [&](const std::vector<int>& r) {
        for (int v : r)
            w.put(std::uint32_t(v / 2 - 1), 2);
    };
    switch (g.nClass) {
    case 0:
        w.put(std::uint32_t(g.nTmp), 2);
        w.put(std::uint32_t(g.freqRes[0]), 1);
        break;
    case 1:
        w.put(std::uint32_t(g.nVar1), 2);
        w.put(std::uint32_t(g.rel1.size()), 2);
        rel(g.rel1);
        w.put(std::uint32_t(g.nPointer), kPtr[n]);
        for (int l = n - 1; l >= 0; --l)
            w.put(std::uint32_t(g.freqRes[std::size_t(l)]), 1);
        break;
    case 2:
        w.put(std::uint32_t(g.nVar0), 2);
        w.put(std::uint32_t(g.rel0.size()), 2);
        rel(g.rel0);
        w.put(std::uint32_t(g.nPointer), kPtr[n]);
        for (int l = 0; l < n; ++l)
            w.put(std::uint32_t(g.freqRes[std::size_t(l)]), 1);
        break;
    default:
        w.put(std::uint32_t(g.nVar0), 2);
        w.put(std::uint32_t(g.nVar1), 2);
        w.put(std::uint32_t(g.rel0.size()), 2);
        w.put(std::uint32_t(g.rel1.size()), 2);
        rel(g.rel0);
        rel(g.rel1);
        w.put(std::uint32_t(g.nPointer), kPtr[n]);
        for (int l = 0; l < n; ++l)
            w.put(std::uint32_t(g.freqRes[std::size_t(l)]), 1);
        break;
    }
}

inline void put_harmonics(BitWriter& w, const ChannelShape& c)
{
    w.put(c.harmonic.empty() ? 0 : 1, 1);
    for (int v : c.harmonic)
        w.put(std::uint32_t(v), 1);
}

// PS data of one frame (20-band IID and ICC, one envelope of the fixed class, frequency deltas).
struct PsShape {
    bool bHeader = true;
    int nIidMode = 1;       // 0, 1, 2 (10, 20, 34 bands); +3 fine quantisation
    int nIccMode = 1;
    int nEnvCode = 1;       // fixed class code (1 = one envelope)
    bool bVariable = false;
    std::vector<int> borders;
    std::vector<std::vector<int>> iid, icc;     // per envelope, values
    bool bIpdOpd = false;   // an IPD/OPD extension (IPD 2 in every third band, OPD 0)
};

inline void put_ps(BitWriter& w, const PsShape& p)
{
    static const int kBands[] = {10, 20, 34};
    w.put(p.bHeader ? 1 : 0, 1);
    if (p.bHeader) {
        w.put(1, 1);
        w.put(std::uint32_t(p.nIidMode), 3);
        w.put(1, 1);
        w.put(std::uint32_t(p.nIccMode), 3);
        w.put(p.bIpdOpd ? 1 : 0, 1);
    }
    w.put(p.bVariable ? 1 : 0, 1);
    w.put(std::uint32_t(p.bVariable ? p.iid.size() - 1 : std::size_t(p.nEnvCode)), 2);
    if (p.bVariable)
        for (int b : p.borders)
            w.put(std::uint32_t(b - 1), 5);
    const bool fine = p.nIidMode >= 3;
    const int nIid = kBands[p.nIidMode % 3], nIcc = kBands[p.nIccMode % 3];
    for (const auto& v : p.iid) {
        w.put(0, 1);    // frequency direction
        for (int b = 0; b < nIid; ++b)
            ps_codes()[fine ? 0 : 2].put(w, v[std::size_t(b)] - (b ? v[std::size_t(b - 1)] : 0));
    }
    for (const auto& v : p.icc) {
        w.put(0, 1);
        for (int b = 0; b < nIcc; ++b)
            ps_codes()[4].put(w, v[std::size_t(b)] - (b ? v[std::size_t(b - 1)] : 0));
    }
    if (p.bIpdOpd) {
        BitWriter e;
        e.put(0, 2);    // extension id 0
        e.put(1, 1);    // enable_ipdopd
        const int nBands = p.nIidMode % 3 == 0 ? 5 : (p.nIidMode % 3 == 1 ? 11 : 17);
        for (std::size_t env = 0; env < p.iid.size(); ++env) {
            e.put(0, 1);
            for (int b = 0; b < nBands; ++b)
                ps_codes()[6].put(e, b % 3 == 1 ? 2 : 0);
            e.put(0, 1);
            for (int b = 0; b < nBands; ++b)
                ps_codes()[8].put(e, 0);
        }
        e.put(0, 1);    // reserved_ps
        e.align();
        w.put(std::uint32_t(e.bytes.size()), 4);
        for (int i = 0; i < e.nBits; ++i)
            w.put((e.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    }
}

// The fill element carrying one SBR payload: its bits from the element id on.
inline BitWriter fill_element(const BitWriter& payload, bool bCrc)
{
    BitWriter body;
    body.put(bCrc ? 14 : 13, 4);
    BitWriter data;
    for (int i = 0; i < payload.nBits; ++i)
        data.put((payload.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    if (bCrc) {
        // CRC over the payload and its fill bits up to the element's byte end.
        BitWriter padded = data;
        while ((padded.nBits + 14) % 8)
            padded.put(0, 1);
        std::uint32_t reg = 0;
        for (int i = 0; i < padded.nBits; ++i) {
            const std::uint32_t bit = (padded.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u;
            const std::uint32_t top = (reg >> 9) & 1u;
            reg = (reg << 1) & 0x3FFu;
            if (top ^ bit)
                reg ^= 0x233u;
        }
        body.put(reg, 10);
    }
    for (int i = 0; i < data.nBits; ++i)
        body.put((data.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    body.align();
    const int nCount = int(body.bytes.size());
    BitWriter fil;
    fil.put(6, 3);
    if (nCount >= 15) {
        fil.put(15, 4);
        fil.put(std::uint32_t(nCount - 14), 8);
    } else {
        fil.put(std::uint32_t(nCount), 4);
    }
    for (int i = 0; i < body.nBits; ++i)
        fil.put((body.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    return fil;
}

// ---------------------------------------------------------------------------------------------
// LC stream with fill elements inserted before each block's END element.

// Bit position of each block's END element, found by the decoder's own element reader.
inline std::vector<std::uint32_t> end_positions(const std::vector<std::uint8_t>& adts, const std::vector<AdtsFrame>& frames)
{
    Decoder core(2);
    core.ext.bSbrEnabled = 0;
    aacdec_init(&core.ext, core.dec());
    std::vector<std::uint32_t> ends;
    for (const AdtsFrame& f : frames) {
        if (core.ext.nInputUsed < std::int32_t(adts.size()))
            core.frame(adts.data(), adts.size());
        std::vector<std::uint32_t> copy = core.state;
        auto* s = reinterpret_cast<AacdecState*>(copy.data());
        AacdecBits b{f.block.data(), 0, std::uint32_t(f.block.size() * 8), std::uint32_t(f.block.size())};
        s->sCore.sSbrPayload.nPayloads = 0;
        ends.push_back(aacdec_read_raw_block(*s, b) == 0 ? b.nPos - 3 : 0);
    }
    return ends;
}

inline std::vector<std::uint8_t> with_fill(const AdtsFrame& f, std::uint32_t nEnd, const BitWriter& fil)
{
    BitWriter w;
    for (std::uint32_t i = 0; i < nEnd; ++i)
        w.put((f.block[i / 8] >> (7 - i % 8)) & 1u, 1);
    for (int i = 0; i < fil.nBits; ++i)
        w.put((fil.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    w.put(7, 3);
    w.align();
    return w.bytes;
}
