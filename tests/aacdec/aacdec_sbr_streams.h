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
#include <tuple>

// ---------------------------------------------------------------------------------------------
// The standard's formulas, in double precision.

inline int sbr_nint(double x) { return int(std::floor(x + 0.5)); }

// Fields of an SBR header in the order put_header writes them; the defaults of the optional fields
// are what optional_defaults compares against, and nStop 0 with nXover 0 gives the lowest stop
// band and no crossover offset.
struct SbrHeaderShape {
    int nAmpRes = 1, nStart = 5, nStop = 0, nXover = 0, nFreqScale = 2, nAlterScale = 1, nNoiseBands = 2;
    int nLimiterBands = 2, nLimiterGains = 2, nInterpol = 1, nSmoothing = 1;
};

// Result of std_bands: bOk turns true only after every range check has passed, so with bOk false
// the lists may be partly filled; master, high, low and noise hold band borders (one more entry
// than bands), and lim is indexed by the limiter band setting 0 to 3.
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
    // The whole file is read into one string, and each "offsets" list becomes one row in file
    // order; std_bands picks the row by sampling rate.
    std::ifstream f(test_source_dir() + "/tools/aactables/data/sbr_tables.json");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    std::vector<std::vector<int>> rows;
    std::size_t pos = 0;
    // The search restarts at the closing bracket of the row just read, so each list is taken once;
    // an item that std::stoi cannot read throws.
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

// Derives k0 and k2 from the header, builds the master table, then the high, low and noise tables,
// the patches and the limiter tables, and returns at the first value out of range with bOk still
// false. For fs 44100: startMin = nint(4000*128/44100) = nint(11.61) = 12, the row is 4, and
// stopMin = nint(8000*128/44100) = nint(23.22) = 23.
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
    // Only 16000, 22050, 24000 and 32000 have their own rows; every other rate up to 64000 (44100
    // and 48000 among them) shares row 4, and higher rates use row 5.
    switch (fs) {
    case 16000: row = 0; break;
    case 22050: row = 1; break;
    case 24000: row = 2; break;
    case 32000: row = 3; break;
    default: row = fs <= 64000 ? 4 : 5; break;
    }
    // .at throws when the rate row or nStart is outside the table read from the file.
    b.k0 = startMin + offs.at(std::size_t(row)).at(std::size_t(h.nStart));
    const double stopBase = fs < 32000 ? 6000 : (fs < 64000 ? 8000 : 10000);
    const int stopMin = sbr_nint(stopBase * 128 / fs);
    // For nStop below 14, k2 is stopMin plus the nStop smallest of 13 steps on a geometric scale
    // from stopMin to 64; sorting makes the smallest steps come first, and nStop 0 leaves k2 at
    // stopMin.
    if (h.nStop < 14) {
        std::vector<int> dk;
        for (int p = 0; p < 13; ++p)
            dk.push_back(sbr_nint(stopMin * std::pow(64.0 / stopMin, (p + 1) / 13.0)) - sbr_nint(stopMin * std::pow(64.0 / stopMin, p / 13.0)));
        std::sort(dk.begin(), dk.end());
        b.k2 = stopMin;
        for (int p = 0; p < h.nStop; ++p)
            b.k2 += dk[std::size_t(p)];
    } else {
        // nStop 14 gives twice k0 and 15 three times k0.
        b.k2 = (h.nStop == 14 ? 2 : 3) * b.k0;
    }
    b.k2 = std::min(b.k2, 64);
    // The widest span k2 - k0 allowed: 35 at 44100, 32 at 48000 and above, 48 at any lower rate.
    const int nMax = fs == 44100 ? 35 : (fs >= 48000 ? 32 : 48);
    if (b.k2 - b.k0 > nMax || b.k2 <= b.k0)
        return b;
    std::vector<int> dk;
    // Linear scale: n is always even, with steps of 2 under alter scale, else 1. Example k0 10, k2
    // 31, alter scale: n = 2*nint(5.25) = 10 steps of 2 end at 30, so diff = 1 and the top step
    // grows to 3; a negative diff shrinks the lowest steps first instead.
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
        // Log scale: 12, 10 or 8 bands per octave for nFreqScale 1, 2 or 3; warp 1.3 under alter
        // scale shrinks the band count of the second region only.
        const int bands = h.nFreqScale == 1 ? 12 : (h.nFreqScale == 2 ? 10 : 8);
        const double warp = h.nAlterScale ? 1.3 : 1.0;
        // Above a ratio of 2.2449 the span splits into two regions, the first ending at 2*k0;
        // otherwise one region runs from k0 to k2.
        const bool two = double(b.k2) / b.k0 > 2.2449;
        const int k1 = two ? 2 * b.k0 : b.k2;
        // Steps between rounded points of a geometric scale from a to z in n parts, sorted
        // ascending so each region's steps rise with frequency.
        auto region = [](int a, int z, int n) {
            std::vector<int> d;
            for (int k = 0; k < n; ++k)
                d.push_back(sbr_nint(a * std::pow(double(z) / a, (k + 1.0) / n)) - sbr_nint(a * std::pow(double(z) / a, double(k) / n)));
            std::sort(d.begin(), d.end());
            return d;
        };
        // n0 is rounded to an even count. Example k0 12, k2 23: log2(23/12) = 0.939, times 10 over
        // 2 = 4.69, rounded 5, so n0 = 10.
        const int n0 = 2 * sbr_nint(bands * std::log2(double(k1) / b.k0) / 2.0);
        if (n0 <= 0)
            return b;
        dk = region(b.k0, k1, n0);
        if (two) {
            const int n1 = 2 * sbr_nint(bands * std::log2(double(b.k2) / k1) / (2.0 * warp));
            if (n1 <= 0)
                return b;
            std::vector<int> d1 = region(k1, b.k2, n1);
            // When the second region starts with a smaller step than the first region ends with,
            // its first step grows and its last step shrinks by the same amount (at most half its
            // spread), then it is sorted again.
            if (d1.front() < dk.back()) {
                const int change = std::min(dk.back() - d1.front(), (d1.back() - d1.front()) / 2);
                d1.front() += change;
                d1.back() -= change;
                std::sort(d1.begin(), d1.end());
            }
            dk.insert(dk.end(), d1.begin(), d1.end());
        }
    }
    // Master borders are running sums from k0; a step of zero or less from rounding ends the build
    // with bOk false.
    b.master = {b.k0};
    for (int d : dk) {
        if (d <= 0)
            return b;
        b.master.push_back(b.master.back() + d);
    }
    const int nMaster = int(dk.size());
    // nXover drops that many borders from the bottom of the master table; at least one high band
    // has to remain.
    const int nHigh = nMaster - h.nXover;
    if (nHigh < 1)
        return b;
    b.high.assign(b.master.begin() + h.nXover, b.master.end());
    // Low resolution takes half the high bands, rounded up. For nHigh 9: nLow 5 and borders
    // high[0], high[1], high[3], high[5], high[7], high[9]; for nHigh 8 the indices are 2, 4, 6
    // and 8.
    const int nLow = (nHigh + 1) / 2;
    b.low = {b.high[0]};
    for (int k = 1; k <= nLow; ++k)
        b.low.push_back(b.high[std::size_t(2 * k - (nHigh & 1))]);
    b.kx = b.high[0];
    b.nM = b.high.back() - b.kx;
    if (b.kx > 32 || b.nM < 1 || b.kx + b.nM > 64)
        return b;
    // Noise bands per octave over k2/kx, at least one (nNoiseBands 0 forces one); more than 5
    // fails, which also keeps ChannelWriter::prevNoise large enough.
    b.nNq = h.nNoiseBands == 0 ? 1 : std::max(1, sbr_nint(h.nNoiseBands * std::log2(double(b.k2) / b.kx)));
    if (b.nNq > 5)
        return b;
    b.noise = {b.low[0]};
    // Noise borders are taken from the low table in integer steps. Example nLow 5, nNq 2: i
    // becomes 5/2 = 2, then 2 + 3/1 = 5, giving low[0], low[2], low[5].
    int i = 0;
    for (int k = 1; k <= b.nNq; ++k) {
        i += (nLow - i) / (b.nNq + 1 - k);
        b.noise.push_back(b.low[std::size_t(i)]);
    }
    // Patches.
    int msb = b.k0, usb = b.kx;
    // k starts at the first master border not below goal, or at the top border when goal lies at
    // or above kx + nM.
    const int goal = sbr_nint(2.048e6 / fs);
    int k = nMaster;
    if (goal < b.kx + b.nM)
        for (k = 0; b.master[std::size_t(k)] < goal; ++k) {
        }
    int sb = 0;
    // guard bounds the patch loop at 16 passes in case the top border is never reached.
    for (int guard = 0; guard < 16; ++guard) {
        int j = k + 1, odd = 0;
        // j walks down from k to the highest master border sb that fits below k0 - 1 + msb - odd;
        // odd is the parity of sb - 2 + k0.
        do {
            --j;
            sb = b.master[std::size_t(j)];
            odd = (sb - 2 + b.k0) % 2;
        } while (sb > b.k0 - 1 + msb - odd);
        // A patch spans usb to sb and copies from k0 - odd - n; a pass that adds nothing resets
        // msb to kx, widening the source for the next pass.
        const int n = std::max(sb - usb, 0);
        if (n > 0) {
            b.patchBands.push_back(n);
            b.patchStart.push_back(b.k0 - odd - n);
            usb = sb;
            msb = sb;
        } else {
            msb = b.kx;
        }
        // When the border at k lies less than 3 bands above sb, the next pass aims at the top of
        // the master table.
        if (b.master[std::size_t(k)] - sb < 3)
            k = nMaster;
        if (sb == b.kx + b.nM)
            break;
    }
    // A last patch narrower than 3 bands is dropped when other patches remain.
    if (b.patchBands.size() > 1 && b.patchBands.back() < 3) {
        b.patchBands.pop_back();
        b.patchStart.pop_back();
    }
    // Fails on no patches, more than 5, patches not reaching kx + nM, or any patch starting below
    // band 1.
    if (b.patchBands.empty() || b.patchBands.size() > 5 || sb != b.kx + b.nM)
        return b;
    for (int p : b.patchStart)
        if (p < 1)
            return b;
    // Limiter tables.
    b.lim[0] = {b.low.front(), b.low.back()};
    // Patch borders, from kx through the top; the inner ones join the limiter tables and may never
    // be merged away.
    std::vector<int> borders = {b.kx};
    for (int n : b.patchBands)
        borders.push_back(borders.back() + n);
    // True when v is one of the patch borders.
    auto isPatch = [&](int v) { return std::find(borders.begin(), borders.end(), v) != borders.end(); };
    // Settings 1, 2 and 3 use 1.2, 2 and 3 bands per octave; each starts from the low borders plus
    // the inner patch borders, sorted.
    for (int s = 1; s <= 3; ++s) {
        const double per = s == 1 ? 1.2 : (s == 2 ? 2.0 : 3.0);
        std::vector<int> t = b.low;
        t.insert(t.end(), borders.begin() + 1, borders.end() - 1);
        std::sort(t.begin(), t.end());
        std::size_t q = 1;
        // Neighbours closer than 0.49/per octaves are merged: a duplicate or a non-patch border at
        // q is dropped, else a non-patch border at q-1, else both stay. Example at 2 per octave:
        // 20 and 22 give log2(1.1) * 2 = 0.275 < 0.49, so 22 goes unless it is a patch border.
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
    // Reached only when every check above passed.
    b.bOk = true;
    return b;
}

// ---------------------------------------------------------------------------------------------
// Payload writer.

// Huffman codes [value, length, code] of the SBR and PS tables, by value.
struct HuffCodes {
    // Value to (code length, code bits), filled from the table file's [index, length, codeword]
    // entries.
    std::map<long, std::pair<int, std::uint32_t>> m;
    // m.at throws std::out_of_range for a value not in the table, so a delta out of the code's
    // range stops the writer instead of writing bad bits.
    void put(BitWriter& w, long v) const
    {
        const auto& e = m.at(v);
        w.put(e.second, e.first);
    }
};

// One HuffCodes per "entries" list of the SBR table file, in file order, built once on first call;
// the SbrTable values index this vector.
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

// The same for the PS tables; put_ps picks trees by their position in this vector.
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

// Indexes into sbr_codes(), so this order has to match the order of the lists in the table file.
enum SbrTable { T_ENV15, F_ENV15, T_BAL15, F_BAL15, T_ENV30, F_ENV30, T_BAL30, F_BAL30, T_NOISE30, T_NOISEBAL30 };

// The time grid of one channel; envelopes() gives 2^nTmp for FIXFIX, else the relative border
// count plus one, e.g. rel0 {2} and rel1 {4, 4} give 4.
struct GridShape {
    int nClass = 0;         // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
    int nTmp = 0;           // FIXFIX: 2^tmp envelopes
    int nVar0 = 0, nVar1 = 0;
    // Each value is written as v/2 - 1 in 2 bits, so only 2, 4, 6 and 8 can be sent.
    std::vector<int> rel0, rel1;    // relative borders (2, 4, 6, 8)
    int nPointer = 0;
    std::vector<int> freqRes;       // per envelope
    int envelopes() const { return nClass == 0 ? (1 << nTmp) : int(rel0.size() + rel1.size()) + 1; }
};

struct ChannelShape {
    GridShape grid;
    // One flag per envelope and per noise floor; 0 codes the first value absolute and the rest
    // against the band below.
    std::vector<int> dfEnv, dfNoise;    // 1 = time direction
    std::vector<int> invf;
    // Absolute envelope values per envelope and band (in the resolution's bands), and noise.
    std::vector<std::vector<int>> env;
    std::vector<std::vector<int>> noise;
    // One flag per high-resolution band, written only when the list is not empty.
    std::vector<int> harmonic;          // per high band; empty = none
};

// Writes values of one channel (decoder-side delta logic mirrored).
struct ChannelWriter {
    // The last envelope's values spread over high-resolution band slots, so a time delta can refer
    // across resolutions; this state carries over from frame to frame as the decoder's does.
    std::array<int, 64> prevEnv{};
    std::array<int, 5> prevNoise{};
    // nShift = 2*nLow - nHigh is 1 when nHigh is odd, when the first low band covers one high
    // band, and 0 otherwise; e.g. nHigh 9 and nLow 5 give 1.
    void envelope(BitWriter& w, const ChannelShape& c, const StdBands& b, int nAmpResHeader, bool bBalance)
    {
        const int nHigh = int(b.high.size()) - 1, nLow = int(b.low.size()) - 1;
        const int nShift = 2 * nLow - nHigh;
        const int nEnv = int(c.env.size());
        // A FIXFIX frame with a single envelope uses the finer resolution whatever the header
        // says, and the tables and start width follow that.
        const int amp = (c.grid.nClass == 0 && nEnv == 1) ? 0 : nAmpResHeader;
        const int tf = amp == 0 ? (bBalance ? F_BAL15 : F_ENV15) : (bBalance ? F_BAL30 : F_ENV30);
        const int tt = amp == 0 ? (bBalance ? T_BAL15 : T_ENV15) : (bBalance ? T_BAL30 : T_ENV30);
        // The first value takes 7 bits at the finer resolution and 6 at the coarser, one fewer for
        // balance values.
        const int startBits = (amp ? 6 : 7) - (bBalance ? 1 : 0);
        for (int l = 0; l < nEnv; ++l) {
            const bool hi = c.grid.freqRes[std::size_t(l)] != 0;
            const auto& v = c.env[std::size_t(l)];
            // first(j) maps a band of this envelope to the high-resolution slot where it begins: j
            // at high resolution; with a shift, 0 for band 0 and 2j-1 after it (j 2 gives 3);
            // without, 2j.
            auto first = [&](int j) { return hi ? j : (nShift && j ? 2 * j - 1 : (nShift ? 0 : 2 * j)); };
            if (!c.dfEnv[std::size_t(l)]) {
                w.put(std::uint32_t(v[0]), startBits);
                for (std::size_t j = 1; j < v.size(); ++j)
                    sbr_codes()[std::size_t(tf)].put(w, v[j] - v[j - 1]);
            } else {
                // Time deltas refer to the slot where each band begins, as stored from the
                // previous envelope.
                for (std::size_t j = 0; j < v.size(); ++j)
                    sbr_codes()[std::size_t(tt)].put(w, v[j] - prevEnv[std::size_t(first(int(j)))]);
            }
            // A low band writes its value into the two slots it covers, the shifted band 0 into
            // one. With nShift 1: band 0 fills slot 0, band 1 slots 1 and 2.
            for (std::size_t j = 0; j < v.size(); ++j) {
                const int f = first(int(j));
                const int n = hi ? 1 : ((nShift && j == 0) ? 1 : 2);
                for (int i = 0; i < n; ++i)
                    prevEnv[std::size_t(f + i)] = v[j];
            }
        }
    }
    // Noise floors: a 5-bit first value and frequency deltas with the 3 dB envelope tables, or
    // time deltas against prevNoise band by band with the noise tables; balance switches to the
    // balance tables.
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
            // Kept for the next floor, also across frames.
            for (std::size_t j = 0; j < v.size(); ++j)
                prevNoise[j] = v[j];
        }
    }
};

// The optional fields hold the values that a header without them stands for.
inline bool optional_defaults(const SbrHeaderShape& h)
{
    // Only the seven optional fields are compared; amplitude resolution, start, stop and crossover
    // are written in every header.
    const SbrHeaderShape d;
    return std::tie(h.nFreqScale, h.nAlterScale, h.nNoiseBands, h.nLimiterBands, h.nLimiterGains, h.nInterpol, h.nSmoothing) ==
           std::tie(d.nFreqScale, d.nAlterScale, d.nNoiseBands, d.nLimiterBands, d.nLimiterGains, d.nInterpol, d.nSmoothing);
}

// bExtras false: without the optional fields.
inline void put_header(BitWriter& w, const SbrHeaderShape& h, bool bExtras = true)
{
    w.put(std::uint32_t(h.nAmpRes), 1);
    w.put(std::uint32_t(h.nStart), 4);
    w.put(std::uint32_t(h.nStop), 4);
    w.put(std::uint32_t(h.nXover), 3);
    // Two bits of zeros between the crossover and the two flags.
    w.put(0, 2);
    // Both flags are set or cleared together, so the optional fields go out all or not at all.
    w.put(bExtras ? 1 : 0, 1);
    w.put(bExtras ? 1 : 0, 1);
    if (!bExtras)
        return;
    w.put(std::uint32_t(h.nFreqScale), 2);
    w.put(std::uint32_t(h.nAlterScale), 1);
    w.put(std::uint32_t(h.nNoiseBands), 2);
    w.put(std::uint32_t(h.nLimiterBands), 2);
    w.put(std::uint32_t(h.nLimiterGains), 2);
    w.put(std::uint32_t(h.nInterpol), 1);
    w.put(std::uint32_t(h.nSmoothing), 1);
}

// kPtr gives the width of the pointer field by envelope count: 1 envelope takes 1 bit, 2 or 3 take
// 2, 4 or 5 take 3.
inline void put_grid(BitWriter& w, const GridShape& g)
{
    static const int kPtr[] = {0, 1, 2, 2, 3, 3};
    const int n = g.envelopes();
    w.put(std::uint32_t(g.nClass), 2);
    // Writes each relative border as v/2 - 1 in 2 bits.
    auto rel = [&](const std::vector<int>& r) {
        for (int v : r)
            w.put(std::uint32_t(v / 2 - 1), 2);
    };
    switch (g.nClass) {
    // FIXFIX sends one resolution bit, taken from the first envelope, for all its envelopes.
    case 0:
        w.put(std::uint32_t(g.nTmp), 2);
        w.put(std::uint32_t(g.freqRes[0]), 1);
        break;
    case 1:
        w.put(std::uint32_t(g.nVar1), 2);
        w.put(std::uint32_t(g.rel1.size()), 2);
        rel(g.rel1);
        w.put(std::uint32_t(g.nPointer), kPtr[n]);
        // FIXVAR writes the resolutions from the last envelope to the first; the other classes
        // write them first to last.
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
    // The flag is 0 for an empty list, and then no per-band bits follow.
    w.put(c.harmonic.empty() ? 0 : 1, 1);
    for (int v : c.harmonic)
        w.put(std::uint32_t(v), 1);
}

// PS data of one frame (20-band IID and ICC, one envelope of the fixed class, frequency deltas
// unless time deltas are asked for).
struct PsShape {
    // With bHeader false the enable flags, modes and the IPD/OPD flag are not sent, and the
    // decoder keeps those of an earlier header.
    bool bHeader = true;
    bool bOmit = false;     // the frame carries no PS extension
    bool bEnableIid = true, bEnableIcc = true;
    int nIidMode = 1;       // 0, 1, 2 (10, 20, 34 bands); +3 fine quantisation; 6 and 7 reserved
    int nIccMode = 1;
    bool bTimeIid = false, bTimeIcc = false;    // every envelope coded against the one before
    std::vector<int> prevIid, prevIcc;          // the previous frame's last envelope (none: zeros)
    // Used when bVariable is false; with bVariable, borders holds one entry per envelope.
    int nEnvCode = 1;       // fixed class code (1 = one envelope)
    bool bVariable = false;
    std::vector<int> borders;
    std::vector<std::vector<int>> iid, icc;     // per envelope, values
    bool bIpdOpd = false;   // an IPD/OPD extension (IPD 2 in every third band, OPD 0)
};

// Writes the PS header when asked, the frame layout, then the IID and ICC envelopes and, if set,
// an IPD/OPD extension whose byte count precedes its bits.
inline void put_ps(BitWriter& w, const PsShape& p)
{
    static const int kBands[] = {10, 20, 34};
    w.put(p.bHeader ? 1 : 0, 1);
    if (p.bHeader) {
        w.put(p.bEnableIid ? 1 : 0, 1);
        if (p.bEnableIid)
            w.put(std::uint32_t(p.nIidMode), 3);
        w.put(p.bEnableIcc ? 1 : 0, 1);
        if (p.bEnableIcc)
            w.put(std::uint32_t(p.nIccMode), 3);
        w.put(p.bIpdOpd ? 1 : 0, 1);
    }
    w.put(p.bVariable ? 1 : 0, 1);
    // The 2-bit field carries the envelope count minus one in variable mode, else the fixed code;
    // variable borders follow as b - 1 in 5 bits each.
    w.put(std::uint32_t(p.bVariable ? p.iid.size() - 1 : std::size_t(p.nEnvCode)), 2);
    if (p.bVariable)
        for (int b : p.borders)
            w.put(std::uint32_t(b - 1), 5);
    // IID modes 3 to 5 are the fine ones; mode % 3 picks 10, 20 or 34 bands, e.g. mode 4 gives 20
    // fine bands.
    const bool fine = p.nIidMode >= 3;
    const int nIid = kBands[p.nIidMode % 3], nIcc = kBands[p.nIccMode % 3];
    // Trees in the table file's order: IID fine, IID, ICC; each by frequency, then by time.
    auto put = [&](const std::vector<std::vector<int>>& envs, const std::vector<int>& prev, int nBands, bool bTime, int nTree) {
        // Each envelope starts with its direction bit; frequency deltas refer to the band below in
        // the same envelope (0 for band 0), time deltas to the same band of the envelope before,
        // or of prev for the first, with 0 past its end.
        for (std::size_t e = 0; e < envs.size(); ++e) {
            const auto& v = envs[e];
            const std::vector<int>& before = e ? envs[e - 1] : prev;
            w.put(bTime ? 1 : 0, 1);
            for (int b = 0; b < nBands; ++b) {
                const int nRef = bTime ? (std::size_t(b) < before.size() ? before[std::size_t(b)] : 0) : (b ? v[std::size_t(b - 1)] : 0);
                // Tree nTree holds frequency deltas and nTree + 1 time deltas.
                ps_codes()[std::size_t(nTree + (bTime ? 1 : 0))].put(w, v[std::size_t(b)] - nRef);
            }
        }
    };
    // Fine IID uses trees 0 and 1, coarse IID 2 and 3; ICC uses 4 and 5.
    if (p.bEnableIid)
        put(p.iid, p.prevIid, nIid, p.bTimeIid, fine ? 0 : 2);
    if (p.bEnableIcc)
        put(p.icc, p.prevIcc, nIcc, p.bTimeIcc, 4);
    // The extension is written into its own writer first so that its byte count can go before it.
    if (p.bIpdOpd) {
        BitWriter e;
        e.put(0, 2);    // extension id 0
        e.put(1, 1);    // enable_ipdopd
        // 5, 11 or 17 IPD/OPD bands for IID mode % 3 of 0, 1 or 2.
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
        // Only the low 4 bits of the count are written, and the padded bits follow one by one.
        w.put(std::uint32_t(e.bytes.size()), 4);
        for (int i = 0; i < e.nBits; ++i)
            w.put((e.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
    }
}

// The fill element carrying one SBR payload: its bits from the element id on.
inline BitWriter fill_element(const BitWriter& payload, bool bCrc)
{
    // Body: a 4-bit extension type (14 with CRC, 13 without), the 10-bit CRC if any, then the
    // payload bits.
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
        // A 10-bit register fed one bit at a time from the most significant end; when the
        // register's top bit differs from the input bit, 0x233 is folded in after the shift.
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
    // nCount is the body length in whole bytes. The fill element starts with id 6; a count of 15
    // or more sends 15 and then count - 14 in 8 bits, e.g. 20 bytes give 15 then 6.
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
    // A core-only decoder, with SBR off, decodes the stream once frame by frame; each block is
    // read from a copy of its state, so the running decoder advances only through core.frame.
    Decoder core(2);
    core.ext.bSbrEnabled = 0;
    aacdec_init(&core.ext, core.dec());
    std::vector<std::uint32_t> ends;
    for (const AdtsFrame& f : frames) {
        // core.frame is called only while input remains, so the loop keeps running past the end of
        // the input.
        if (core.ext.nInputUsed < std::int32_t(adts.size()))
            core.frame(adts.data(), adts.size());
        std::vector<std::uint32_t> copy = core.state;
        auto* s = reinterpret_cast<AacdecState*>(copy.data());
        AacdecBits b{f.block.data(), 0, std::uint32_t(f.block.size() * 8), std::uint32_t(f.block.size())};
        // The copy starts with no SBR payloads collected before its block is read.
        s->sCore.sSbrPayload.nPayloads = 0;
        // nPos after the read stands just past the 3-bit END id, so nPos - 3 is where END starts;
        // a failed read records 0.
        ends.push_back(aacdec_read_raw_block(*s, b) == 0 ? b.nPos - 3 : 0);
    }
    return ends;
}

// Copies the block's bits up to nEnd, then the fill element, then a new END and zero padding; any
// bits after the old END are dropped.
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

// ---------------------------------------------------------------------------------------------
// Stream cases.

struct StreamCase {
    const char* szName;
    // Sampling rate of the LC core; SBR runs at twice this rate, which is what std_bands and
    // build_stream pass on.
    int nCoreRate;
    int nChannels;
    SbrHeaderShape header;
    std::vector<GridShape> grids;    // used in turn, frame by frame; each starts where the last ended
    bool bCoupled = false;
    bool bPs = false;
    bool bCrc = false;
    bool bHarmonics = false;
    int nHarmonicEvery = 4;         // with bHarmonics: a sinusoid in every n-th high-resolution band
    int nDtEvery = 2;               // every n-th envelope coded in time direction (0: never)
    int nHeaderEvery = 10;          // an SBR (and PS) header in every n-th block (and on a change)
    bool bSnrGoal = true;           // both decoders follow the same sequences
    double fSnrDb = 40.0;           // complex subbands: waveform SNR against the reference
    double fBandDb = 1.0;           // complex subbands: high-band energies within this of the reference (each band)
    std::function<PsShape(int)> ps;  // PS: the parameters of frame f (the header flag is set by the stream)
    std::function<SbrHeaderShape(int)> headerAt;   // the header of frame f, sent when it changes (else `header`)
    bool bHeaderExtras = true;      // false: headers leave their optional fields away when at their defaults
    bool bDataExtra = false;        // every element sets bs_data_extra with reserved bits
    const char* szCoreSignal = nullptr;     // the core's signal (an aevalsrc expression); null: a default
};

// PS parameters: per envelope e and band b of frame f.
using PsValue = std::function<int(int f, int e, int b)>;
// Envelope count: borders.size() in variable mode, else the fixed code, where 3 means 4 envelopes;
// band counts per envelope follow IID mode % 3 and ICC mode % 3.
inline std::function<PsShape(int)> ps_of(PsValue iid, PsValue icc, PsShape form = {})
{
    return [=](int f) {
        static const int kBands[] = {10, 20, 34};
        PsShape s = form;
        const int nEnv = s.bVariable ? int(s.borders.size()) : (s.nEnvCode == 3 ? 4 : s.nEnvCode);
        s.iid.clear();
        s.icc.clear();
        for (int e = 0; e < nEnv; ++e) {
            std::vector<int> a, c;
            for (int b = 0; b < kBands[s.nIidMode % 3]; ++b)
                a.push_back(iid(f, e, b));
            for (int b = 0; b < kBands[s.nIccMode % 3]; ++b)
                c.push_back(icc(f, e, b));
            s.iid.push_back(a);
            s.icc.push_back(c);
        }
        return s;
    };
}
// Non-empty borders switch the layout to variable.
inline PsShape ps_form(int nIidMode, int nIccMode, int nEnvCode = 1, std::vector<int> borders = {}, bool bIpdOpd = false)
{
    PsShape s;
    s.nIidMode = nIidMode;
    s.nIccMode = nIccMode;
    s.nEnvCode = nEnvCode;
    s.bVariable = !borders.empty();
    s.borders = std::move(borders);
    s.bIpdOpd = bIpdOpd;
    return s;
}
// Intensity differences moving along the bands and from frame to frame; coherences below 1
// that change every eighth frame.
inline int iid_moving(int f, int e, int b) { return int(std::lround(3 * std::sin(0.3 * f + 1.1 * e + 0.4 * b))); }
// Always 0 to 3 for the non-negative arguments passed to it.
inline int icc_moving(int f, int e, int b) { return (b / 4 + f / 8 + e) % 4; }

// 2^tmp envelopes, all with resolution res.
inline GridShape fixfix(int tmp, int res) { GridShape g; g.nClass = 0; g.nTmp = tmp; g.freqRes.assign(std::size_t(1 << tmp), res); return g; }
inline GridShape grid(int cls, int var0, int var1, std::vector<int> rel0, std::vector<int> rel1, int ptr, std::vector<int> res)
{
    GridShape g;
    g.nClass = cls;
    g.nVar0 = var0;
    g.nVar1 = var1;
    g.rel0 = std::move(rel0);
    g.rel1 = std::move(rel1);
    g.nPointer = ptr;
    g.freqRes = std::move(res);
    return g;
}

// The content of one frame of one channel.
inline ChannelShape channel_frame(const StreamCase& c, const StdBands& b, int f, int ch, bool bFresh, bool bBalance)
{
    // grids are used in turn, frame f taking entry f modulo their count.
    ChannelShape s;
    s.grid = c.grids[std::size_t(f) % c.grids.size()];
    const int n = s.grid.envelopes();
    const int nHigh = int(b.high.size()) - 1, nLow = int(b.low.size()) - 1;
    // Mirrors ChannelWriter::envelope: a single-envelope FIXFIX frame takes the finer resolution,
    // where values are not halved.
    const int amp = (s.grid.nClass == 0 && n == 1) ? 0 : c.header.nAmpRes;
    for (int l = 0; l < n; ++l) {
        const int nb = s.grid.freqRes[std::size_t(l)] ? nHigh : nLow;
        std::vector<int> v;
        // Envelope energies fall by 12 across the bands with a slow wiggle over frames, envelopes
        // and bands; balance values swing 12 +- 4; negative values clamp to 0.
        for (int j = 0; j < nb; ++j) {
            double e;
            if (bBalance)
                e = 12 + 4 * std::sin(0.4 * f + 0.5 * j + ch);
            else
                e = 44 - 12.0 * j / nb + 4 * std::sin(0.37 * f + 0.9 * l + 0.3 * j + ch);
            int q = sbr_nint(amp ? e / 2 : e);
            if (bBalance && amp)
                q = sbr_nint(e / 2);
            v.push_back(std::max(0, q));
        }
        s.env.push_back(v);
        // Time direction only when the frame is not fresh, nDtEvery is set, (l + f) is a multiple
        // of it and the resolution equals the envelope before's (the first compares with itself).
        // With nDtEvery 2 and frame 3, envelope 1 qualifies.
        s.dfEnv.push_back(!bFresh && c.nDtEvery && (l + f) % c.nDtEvery == 0 && s.grid.freqRes[std::size_t(l)] == (l ? s.grid.freqRes[std::size_t(l - 1)] : s.grid.freqRes[std::size_t(l)]) ? 1 : 0);
    }
    // Two noise floors when the grid has more than one envelope, else one; every third (f + l) is
    // coded in time direction unless fresh.
    const int nq = n > 1 ? 2 : 1;
    for (int l = 0; l < nq; ++l) {
        std::vector<int> v;
        for (int j = 0; j < b.nNq; ++j)
            v.push_back((bBalance ? 6 + (f + j) % 3 : 8 + (f + 2 * j + l) % 6));
        s.noise.push_back(v);
        s.dfNoise.push_back(!bFresh && (f + l) % 3 == 0 ? 1 : 0);
    }
    // invf values 0 to 3 per noise band, changing every fourth frame.
    for (int j = 0; j < b.nNq; ++j)
        s.invf.push_back((f / 4 + j) % 4);
    // Sinusoids in 3 of every 5 frames; with nHarmonicEvery 4 the marked bands are 1, 5, 9 and on,
    // with 1 every band.
    if (c.bHarmonics && f % 5 < 3)
        for (int j = 0; j < nHigh; ++j)
            s.harmonic.push_back(j % c.nHarmonicEvery == 1 % c.nHarmonicEvery ? 1 : 0);
    return s;
}

// blocks are the raw blocks without ADTS headers, adts is the whole stream, and bands comes from
// the case's header.
struct Built {
    std::vector<std::uint8_t> adts;
    std::vector<std::uint32_t> fillAt;      // bit position of each block's fill element
    std::vector<std::vector<std::uint8_t>> blocks;
    StdBands bands;
};

// The largest size_t, never a real block index.
constexpr std::size_t kLastBlock = ~std::size_t{0};

// Core LC stream from ffmpeg's encoder, with an SBR payload in every block except the blocks
// listed in bare (kLastBlock: the stream's last block).
inline Built build_stream(const StreamCase& c, const TempDir& dir, const std::vector<std::size_t>& bare = {})
{
    // Encodes the core with ffmpeg, splits it into ADTS frames, finds each block's END position,
    // then writes one SBR payload per frame and inserts it as a fill element. On an ffmpeg error
    // or bad bands the result has no stream; bad bands in a later header give an empty Built.
    Built out;
    const std::string szCore = dir.file(std::string(c.szName) + "_core.aac");
    const std::string szSrc = c.szCoreSignal ? c.szCoreSignal : c.nChannels == 2 ? "0.4*sin(2*PI*(300+200*t)*t)+0.2*sin(2*PI*1500*t)+0.03*(random(0)-0.5)|0.35*sin(2*PI*(500+150*t)*t)+0.2*sin(2*PI*2500*t)+0.03*(random(1)-0.5)"
                                               : "0.4*sin(2*PI*(300+200*t)*t)+0.15*sin(2*PI*1700*t)+0.1*sin(2*PI*3100*t)+0.03*(random(0)-0.5)";
    const std::string err = ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + szSrc + ":s=" + std::to_string(c.nCoreRate) + ":d=1.5",
                                    "-c:a", "aac", "-aac_pns", "0", "-b:a", c.nChannels == 2 ? "64k" : "40k", szCore});
    if (!err.empty())
        return out;
    const std::vector<std::uint8_t> core = read_bytes(szCore);
    const std::vector<AdtsFrame> frames = split_adts(core);
    const std::vector<std::uint32_t> ends = end_positions(core, frames);
    out.bands = std_bands(2 * c.nCoreRate, c.header);
    if (!out.bands.bOk)
        return out;
    std::array<ChannelWriter, 2> writers{};
    PsShape lastPs;
    SbrHeaderShape prev = c.header;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // A listed kLastBlock makes the final frame bare.
        const bool bLast = f + 1 == frames.size() && std::find(bare.begin(), bare.end(), kLastBlock) != bare.end();
        if (bLast || std::find(bare.begin(), bare.end(), f) != bare.end()) {
            // The block as the core encoder made it: the writers keep their delta state.
            out.blocks.push_back(frames[f].block);
            out.fillAt.push_back(ends[f]);
            const std::vector<std::uint8_t> a = adts_of(frames[f], frames[f].block);
            out.adts.insert(out.adts.end(), a.begin(), a.end());
            continue;
        }
        BitWriter p;
        const int fi = int(f);
        const SbrHeaderShape h = c.headerAt ? c.headerAt(fi) : c.header;
        // A reset happens on the first frame and whenever a field behind the band tables changes;
        // a reset frame codes every value in frequency direction, so no delta refers to the old
        // tables.
        const bool bReset = f == 0 || std::tie(h.nStart, h.nStop, h.nXover, h.nFreqScale, h.nAlterScale, h.nNoiseBands) !=
                                          std::tie(prev.nStart, prev.nStop, prev.nXover, prev.nFreqScale, prev.nAlterScale, prev.nNoiseBands);
        prev = h;
        // Bands are recomputed per frame only when the header can change.
        const StdBands bands = c.headerAt ? std_bands(2 * c.nCoreRate, h) : out.bands;
        if (!bands.bOk)
            return {};
        // A header goes out every nHeaderEvery frames and on each reset; its optional fields are
        // left out only when bHeaderExtras is false and all of them are at their defaults.
        const bool bHeader = f % std::size_t(c.nHeaderEvery) == 0 || bReset;
        p.put(bHeader ? 1 : 0, 1);
        if (bHeader)
            put_header(p, h, c.bHeaderExtras || !optional_defaults(h));
        // bs_data_extra and the reserved bits of each channel.
        auto dataExtra = [&](int nChannels) {
            // The flag, then 4 bits per channel taken from the low end of the constant.
            p.put(c.bDataExtra ? 1 : 0, 1);
            if (c.bDataExtra)
                p.put(0b10110101u, 4 * nChannels);
        };
        // Mono order: grid, envelope and noise direction flags, invf, envelopes, noise floors,
        // harmonics, then the extension flag.
        if (c.nChannels == 1) {
            const ChannelShape s = channel_frame(c, bands, fi, 0, bReset, false);
            dataExtra(1);
            put_grid(p, s.grid);
            for (int v : s.dfEnv) p.put(std::uint32_t(v), 1);
            for (int v : s.dfNoise) p.put(std::uint32_t(v), 1);
            for (int v : s.invf) p.put(std::uint32_t(v), 2);
            writers[0].envelope(p, s, bands, h.nAmpRes, false);
            writers[0].noise(p, s, false);
            put_harmonics(p, s);
            PsShape shape = c.bPs ? c.ps(fi) : PsShape{};
            if (c.bPs && !shape.bOmit) {
                BitWriter ps;
                // The PS header follows nHeaderEvery only, not the SBR resets.
                shape.bHeader = f % std::size_t(c.nHeaderEvery) == 0;
                shape.prevIid = lastPs.iid.empty() ? std::vector<int>() : lastPs.iid.back();
                shape.prevIcc = lastPs.icc.empty() ? std::vector<int>() : lastPs.icc.back();
                put_ps(ps, shape);
                // Frames with reserved modes 6 or 7 do not become the time-delta reference for the
                // next frame.
                if (shape.nIidMode <= 5 && shape.nIccMode <= 5)
                    lastPs = shape;
                // PS extension: id 2 in 2 bits, the PS bits, padded to bytes; the count sends 15
                // then nBytes - 15 in 8 bits when 15 or more, e.g. 20 bytes give 15 and 5.
                BitWriter ext;
                ext.put(2, 2);      // EXTENSION_ID_PS
                for (int i = 0; i < ps.nBits; ++i)
                    ext.put((ps.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
                ext.align();
                const int nBytes = int(ext.bytes.size());
                p.put(1, 1);
                if (nBytes >= 15) {
                    p.put(15, 4);
                    p.put(std::uint32_t(nBytes - 15), 8);
                } else {
                    p.put(std::uint32_t(nBytes), 4);
                }
                // All nBytes*8 bits go out, the padding included.
                for (int i = 0; i < nBytes * 8; ++i)
                    p.put((ext.bytes[std::size_t(i / 8)] >> (7 - i % 8)) & 1u, 1);
            } else {
                p.put(0, 1);
            }
        } else {
            dataExtra(2);
            p.put(c.bCoupled ? 1 : 0, 1);
            const ChannelShape s0 = channel_frame(c, bands, fi, 0, bReset, false);
            // A coupled pair's second channel carries balance values for the same frame; uncoupled
            // it uses frame f + 3 so the two channels differ.
            ChannelShape s1 = channel_frame(c, bands, fi + (c.bCoupled ? 0 : 3), 1, bReset, c.bCoupled);
            // Coupled: one grid and one invf set for both channels, then envelope and noise of
            // channel 0 before those of channel 1; uncoupled sends two grids and all envelopes
            // before all noise floors.
            if (c.bCoupled) {
                s1.grid = s0.grid;
                s1.invf = s0.invf;
                put_grid(p, s0.grid);
                for (int v : s0.dfEnv) p.put(std::uint32_t(v), 1);
                for (int v : s0.dfNoise) p.put(std::uint32_t(v), 1);
                for (int v : s1.dfEnv) p.put(std::uint32_t(v), 1);
                for (int v : s1.dfNoise) p.put(std::uint32_t(v), 1);
                for (int v : s0.invf) p.put(std::uint32_t(v), 2);
                writers[0].envelope(p, s0, bands, h.nAmpRes, false);
                writers[0].noise(p, s0, false);
                writers[1].envelope(p, s1, bands, h.nAmpRes, true);
                writers[1].noise(p, s1, true);
            } else {
                put_grid(p, s0.grid);
                put_grid(p, s1.grid);
                for (int v : s0.dfEnv) p.put(std::uint32_t(v), 1);
                for (int v : s0.dfNoise) p.put(std::uint32_t(v), 1);
                for (int v : s1.dfEnv) p.put(std::uint32_t(v), 1);
                for (int v : s1.dfNoise) p.put(std::uint32_t(v), 1);
                for (int v : s0.invf) p.put(std::uint32_t(v), 2);
                for (int v : s1.invf) p.put(std::uint32_t(v), 2);
                writers[0].envelope(p, s0, bands, h.nAmpRes, false);
                writers[1].envelope(p, s1, bands, h.nAmpRes, false);
                writers[0].noise(p, s0, false);
                writers[1].noise(p, s1, false);
            }
            put_harmonics(p, s0);
            put_harmonics(p, s1);
            // The pair never carries an extension.
            p.put(0, 1);
        }
        // The fill element goes where END stood; fillAt records that bit position and adts_of
        // wraps the new block.
        const std::vector<std::uint8_t> blk = with_fill(frames[f], ends[f], fill_element(p, c.bCrc));
        out.blocks.push_back(blk);
        out.fillAt.push_back(ends[f]);
        const std::vector<std::uint8_t> a = adts_of(frames[f], blk);
        out.adts.insert(out.adts.end(), a.begin(), a.end());
    }
    return out;
}

struct Pcm {
    std::vector<std::int16_t> s;    // interleaved pairs
    int nRate = 0;
    // nExt is the extension object type the decoder reports; nFailures counts calls that returned
    // neither output nor AACDEC_NO_OUTPUT.
    int nExt = 0;
    int nFailures = 0;
    bool bLowPower = false;         // the SBR stage ran on real subbands at the end
};

// Each successful call adds 2048 times the upsample factor interleaved samples; decoding stops
// when the input is used up or after more than 20 failures.
inline Pcm decode_ours(const std::vector<std::uint8_t>& adts)
{
    Decoder d(2);
    d.ext.bSbrEnabled = 1;
    aacdec_init(&d.ext, d.dec());
    Pcm out;
    while (d.ext.nInputUsed < std::int32_t(adts.size())) {
        const std::int32_t r = d.frame(adts.data(), adts.size());
        if (r == AACDEC_OK)
            out.s.insert(out.s.end(), d.pcm.begin(), d.pcm.begin() + 2048 * d.ext.nUpsampleFactor);
        else if (r != AACDEC_NO_OUTPUT && ++out.nFailures > 20)
            break;
    }
    out.nRate = d.ext.nSampleRate;
    out.nExt = d.ext.nExtObjectType;
    out.bLowPower = aacdec_sbr_low_power(*d.dec()) != 0;
    return out;
}

// Channel ch of interleaved samples with n channels.
inline std::vector<double> channel_of(const std::vector<std::int16_t>& v, int n, int ch)
{
    // Every n-th sample from index ch.
    std::vector<double> o;
    for (std::size_t i = std::size_t(ch); i < v.size(); i += std::size_t(n))
        o.push_back(v[i]);
    return o;
}

// Offset of b against a (b[i + d] ~ a[i]) with the smallest difference, within +-nRange.
inline int best_offset(const std::vector<double>& a, const std::vector<double>& b, int nRange)
{
    // Sum of squared differences over every third sample, 4096 in from either end; the smallest
    // sum wins and ties keep the lower offset. Samples whose partner falls outside b are skipped.
    double best = 1e300;
    int nBest = 0;
    const std::size_t n0 = 4096, n1 = std::min(a.size(), b.size()) - 4096;
    for (int d = -nRange; d <= nRange; ++d) {
        double e = 0;
        for (std::size_t i = n0; i < n1; i += 3) {
            const long j = long(i) + d;
            if (j < 0 || j >= long(b.size()))
                continue;
            e += (a[i] - b[std::size_t(j)]) * (a[i] - b[std::size_t(j)]);
        }
        if (e < best) {
            best = e;
            nBest = d;
        }
    }
    return nBest;
}

// Adding 1 to both sums keeps the log finite for silence or an exact match, e.g. s 99 and e 0 give
// 10*log10(100) = 20 dB.
inline double snr_db(const std::vector<double>& a, const std::vector<double>& b, int d)
{
    double s = 0, e = 0;
    for (std::size_t i = 4096; i + 4096 < std::min(a.size(), b.size()); ++i) {
        const long j = long(i) + d;
        if (j < 0 || j >= long(b.size()))
            continue;
        s += a[i] * a[i];
        e += (a[i] - b[std::size_t(j)]) * (a[i] - b[std::size_t(j)]);
    }
    return 10 * std::log10((s + 1) / (e + 1));
}

// Configures from the AudioSpecificConfig first (a failure returns one failure and no samples),
// then feeds each block as its own input with used bytes and leftover bits cleared; failures are
// counted without a limit.
inline Pcm decode_raw_blocks(const std::vector<std::uint8_t>& asc, const std::vector<std::vector<std::uint8_t>>& blocks)
{
    Decoder d(2);
    d.ext.bSbrEnabled = 1;
    aacdec_init(&d.ext, d.dec());
    Pcm out;
    d.ext.pInput = asc.data();
    d.ext.nInputBytes = std::int32_t(asc.size());
    if (aacdec_config(&d.ext, d.dec()) != AACDEC_OK) {
        out.nFailures = 1;
        return out;
    }
    for (const auto& blk : blocks) {
        d.ext.nInputUsed = 0;
        d.ext.nInputBitsLeft = 0;
        const std::int32_t r = d.frame(blk.data(), blk.size());
        if (r == AACDEC_OK)
            out.s.insert(out.s.end(), d.pcm.begin(), d.pcm.begin() + 2048 * d.ext.nUpsampleFactor);
        else if (r != AACDEC_NO_OUTPUT)
            ++out.nFailures;
    }
    out.nRate = d.ext.nSampleRate;
    out.nExt = d.ext.nExtObjectType;
    out.bLowPower = aacdec_sbr_low_power(*d.dec()) != 0;
    return out;
}
