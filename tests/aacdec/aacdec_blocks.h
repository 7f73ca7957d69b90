// Raw data blocks written by hand, long windows only: single channel and channel pair elements
// whose bands, codebooks, scale factors, quantised values, TNS filters and M/S masks a test sets.
#pragma once

#include "aacdec_bits.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Band offsets of the long window at a sampling index (0 first, 1024 last), from the table data.
inline std::vector<int> long_band_offsets(int nIndex)
{
    std::ifstream f(test_source_dir() + "/tools/aactables/data/swb_offsets.json");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    std::size_t pos = s.find("\"per_sampling_index\"");
    const std::string szIndex = "\"index\": " + std::to_string(nIndex) + ",";
    pos = s.find(szIndex, pos);
    pos = s.find("\"swb_offset_long_window\"", pos);
    pos = s.find('[', pos) + 1;
    std::vector<int> out;
    std::stringstream list(s.substr(pos, s.find(']', pos) - pos));
    std::string item;
    while (std::getline(list, item, ','))
        out.push_back(std::stoi(item));
    return out;
}

struct TnsFilter {
    int nLength = 0;            // bands below the top
    int nOrder = 0;
    int nDirection = 0;         // 1: downwards
    int nCoefCompress = 0;
    std::vector<int> coefs;     // 4-bit indexes (coef_res 1), sign-extended by the decoder
};

// One individual channel stream of a long-window frame.
struct IcsShape {
    int nGlobalGain = 100;
    int nWindowShape = 0;
    int nMaxSfb = 0;
    std::vector<int> codebooks;     // per band below max_sfb: 0, 11, 14 or 15
    std::vector<int> scalefactors;  // per band: scale factor (11) or intensity position (14, 15)
    std::vector<int> q;             // 1024 quantised values (read in codebook 11 bands)
    bool bTns = false;              // tns_data_present, with the filters below (may be none)
    std::vector<TnsFilter> tns;
};

// Codebook-11 values of one band: pairs with sign bits and escapes.
inline void put_cb11(BitWriter& w, const std::vector<int>& v)
{
    static const auto cb = read_codebooks("spectrum_codebooks.json");
    static const std::map<long, std::pair<int, std::uint32_t>> codes = [] {
        std::map<long, std::pair<int, std::uint32_t>> m;
        for (const auto& e : cb.at(10))
            m[e[0]] = {int(e[1]), std::uint32_t(e[2])};
        return m;
    }();
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
        const int a = v[i], b = v[i + 1];
        const int ya = std::min(std::abs(a), 16), yb = std::min(std::abs(b), 16);
        const auto& c = codes.at(17 * ya + yb);
        w.put(c.second, c.first);
        for (int x : {a, b})
            if (x != 0)
                w.put(x < 0 ? 1 : 0, 1);
        for (int x : {a, b}) {
            const int m = std::abs(x);
            if (m < 16)
                continue;
            int n = 4;
            while ((m >> (n + 1)) != 0)
                ++n;
            for (int k = 4; k < n; ++k)
                w.put(1, 1);
            w.put(0, 1);
            w.put(std::uint32_t(m - (1 << n)), n);
        }
    }
}

inline void put_scalefactor_delta(BitWriter& w, int nDelta)
{
    static const auto codes = read_codebooks("scalefactor_codebook.json").at(0);
    for (const auto& e : codes)
        if (e[0] == nDelta + 60) {
            w.put(std::uint32_t(e[2]), int(e[1]));
            return;
        }
}

inline void put_ics_info(BitWriter& w, const IcsShape& s)
{
    w.put(0, 1);                // ics_reserved_bit
    w.put(0, 2);                // only long
    w.put(std::uint32_t(s.nWindowShape), 1);
    w.put(std::uint32_t(s.nMaxSfb), 6);
    w.put(0, 1);                // predictor_data_present
}

// The individual channel stream after its ics_info (or with it, without a common window).
inline void put_ics(BitWriter& w, const IcsShape& s, const std::vector<int>& offsets, bool bCommon)
{
    w.put(std::uint32_t(s.nGlobalGain), 8);
    if (!bCommon)
        put_ics_info(w, s);
    for (int k = 0; k < s.nMaxSfb;) {
        int n = 1;
        while (k + n < s.nMaxSfb && s.codebooks[std::size_t(k + n)] == s.codebooks[std::size_t(k)])
            ++n;
        w.put(std::uint32_t(s.codebooks[std::size_t(k)]), 4);
        for (int left = n; ; left -= 31) {
            w.put(std::uint32_t(std::min(left, 31)), 5);
            if (left < 31)
                break;
        }
        k += n;
    }
    int nSf = s.nGlobalGain, nIs = 0;
    for (int k = 0; k < s.nMaxSfb; ++k) {
        const int cb = s.codebooks[std::size_t(k)];
        const int v = s.scalefactors[std::size_t(k)];
        if (cb >= 1 && cb <= 11) {
            put_scalefactor_delta(w, v - nSf);
            nSf = v;
        } else if (cb == 14 || cb == 15) {
            put_scalefactor_delta(w, v - nIs);
            nIs = v;
        }
    }
    w.put(0, 1);                // pulse_data_present
    w.put(s.bTns ? 1 : 0, 1);
    if (s.bTns) {
        w.put(std::uint32_t(s.tns.size()), 2);
        if (!s.tns.empty())
            w.put(1, 1);        // coef_res: 4-bit coefficients
        for (const TnsFilter& t : s.tns) {
            w.put(std::uint32_t(t.nLength), 6);
            w.put(std::uint32_t(t.nOrder), 5);
            if (t.nOrder == 0)
                continue;
            w.put(std::uint32_t(t.nDirection), 1);
            w.put(std::uint32_t(t.nCoefCompress), 1);
            for (int c : t.coefs)
                w.put(std::uint32_t(c) & ((1u << (4 - t.nCoefCompress)) - 1u), 4 - t.nCoefCompress);
        }
    }
    w.put(0, 1);                // gain_control_data_present
    for (int k = 0; k < s.nMaxSfb; ++k)
        if (s.codebooks[std::size_t(k)] == 11)
            put_cb11(w, std::vector<int>(s.q.begin() + offsets[std::size_t(k)], s.q.begin() + offsets[std::size_t(k + 1)]));
}

inline std::vector<std::uint8_t> sce_block(const IcsShape& s, const std::vector<int>& offsets)
{
    BitWriter w;
    w.put(0, 3);
    w.put(0, 4);
    put_ics(w, s, offsets, false);
    w.put(7, 3);
    w.align();
    return w.bytes;
}

// A pair with a common window takes the left channel's ics_info; msMask: ms_mask_present and,
// for 1, one flag per band.
inline std::vector<std::uint8_t> cpe_block(const IcsShape& l, const IcsShape& r, const std::vector<int>& offsets, bool bCommon,
                                           int nMsPresent = 0, const std::vector<int>& msFlags = {})
{
    BitWriter w;
    w.put(1, 3);
    w.put(0, 4);
    w.put(bCommon ? 1 : 0, 1);
    if (bCommon) {
        put_ics_info(w, l);
        w.put(std::uint32_t(nMsPresent), 2);
        if (nMsPresent == 1)
            for (int k = 0; k < l.nMaxSfb; ++k)
                w.put(std::uint32_t(msFlags[std::size_t(k)]), 1);
    }
    put_ics(w, l, offsets, bCommon);
    put_ics(w, r, offsets, bCommon);
    w.put(7, 3);
    w.align();
    return w.bytes;
}

// An ADTS frame of AAC LC without CRC around one raw data block.
inline std::vector<std::uint8_t> adts_frame(const std::vector<std::uint8_t>& block, int nIndex, int nChannelConfig)
{
    const std::size_t n = block.size() + 7;
    BitWriter w;
    w.put(0xFFF, 12);
    w.put(0, 1);                // MPEG-4
    w.put(0, 2);
    w.put(1, 1);                // no CRC
    w.put(1, 2);                // LC
    w.put(std::uint32_t(nIndex), 4);
    w.put(0, 1);
    w.put(std::uint32_t(nChannelConfig), 3);
    w.put(0, 4);
    w.put(std::uint32_t(n), 13);
    w.put(0x7FF, 11);
    w.put(0, 2);
    w.bytes.insert(w.bytes.end(), block.begin(), block.end());
    return w.bytes;
}
