// A bit writer and the standard's spectrum codewords, for hand-made raw data blocks.
#pragma once

#include "test_board.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct BitWriter {
    std::vector<std::uint8_t> bytes;
    int nBits = 0;
    void put(std::uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (nBits % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1u)
                bytes.back() |= std::uint8_t(0x80u >> (nBits % 8));
            ++nBits;
        }
    }
    void align()
    {
        while (nBits % 8)
            put(0, 1);
    }
};

// Bytes of (value, width) fields written in turn, the last byte padded with zeros.
inline std::vector<std::uint8_t> asc_bytes(std::initializer_list<std::pair<std::uint32_t, int>> fields)
{
    BitWriter w;
    for (auto [v, n] : fields)
        w.put(v, n);
    w.align();
    return w.bytes;
}

// [index, length, codeword] entries of each "entries" list of a table file, in file order.
inline std::vector<std::vector<std::array<long, 3>>> read_codebooks(const std::string& szName)
{
    std::ifstream f(test_source_dir() + "/tools/aactables/data/" + szName);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    std::vector<std::vector<std::array<long, 3>>> out;
    std::size_t pos = 0;
    while ((pos = s.find("\"entries\"", pos)) != std::string::npos) {
        pos = s.find('[', pos) + 1;
        std::vector<std::array<long, 3>> v;
        for (;;) {
            const std::size_t a = s.find_first_of("[]", pos);
            if (a == std::string::npos || s[a] == ']') {
                pos = a + 1;
                break;
            }
            std::array<long, 3> e{};
            if (std::sscanf(s.c_str() + a, "[%ld, %ld, %ld]", &e[0], &e[1], &e[2]) == 3)
                v.push_back(e);
            pos = s.find(']', a) + 1;
        }
        out.push_back(v);
    }
    return out;
}
