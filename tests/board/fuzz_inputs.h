// Inputs for the bounded randomised runs of a fuzz target's checks: its seed corpus as it is,
// mutated (bytes flipped, cut, inserted, spliced) and plain random bytes. Fixed seeds, so a
// failure repeats.
#pragma once

#include "test_board.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using FuzzInput = std::vector<std::uint8_t>;

// Reads each file in the corpus directory for the name as one input of raw bytes, in
// directory_iterator order, which the standard leaves unspecified; a missing directory makes the
// iterator constructor throw.
inline std::vector<FuzzInput> fuzz_corpus(const std::string& szName) {
    std::vector<FuzzInput> seeds;
    const std::filesystem::path dir = std::filesystem::path(test_source_dir()) / "fuzz/corpus" / szName;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// An input as hex digits, for a failure message that lets the case be replayed.
inline std::string fuzz_hex(const FuzzInput& in) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : in) {
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0F];
    }
    return s;
}

class FuzzInputs {
public:
    FuzzInputs(std::vector<FuzzInput> seeds, std::uint32_t nSeed) : m_seeds(std::move(seeds)), m_rng(nSeed) {}

    // Picks one of four kinds with equal odds: 0 gives random bytes, 1 a seed as it is, 2 and 3 a
    // seed with one to eight mutations. With no seeds every call gives random bytes, which also
    // keeps mutate's splice from indexing an empty seed list.
    FuzzInput next(std::size_t nMaxRandom) {
        const unsigned nKind = below(4);
        if (nKind == 0 || m_seeds.empty()) {
            // The length is drawn from 0..nMaxRandom inclusive, so 300 gives below(301). Each byte
            // keeps the low 8 bits of one 32-bit draw.
            FuzzInput v(below(static_cast<unsigned>(nMaxRandom) + 1));
            for (auto& b : v) b = static_cast<std::uint8_t>(m_rng());
            return v;
        }
        FuzzInput v = m_seeds[below(static_cast<unsigned>(m_seeds.size()))];
        if (nKind == 1) return v;
        for (unsigned n = below(8) + 1; n > 0; --n) mutate(v);
        return v;
    }

private:
    // The n == 0 guard keeps the modulo from dividing by zero when a vector's size is passed.
    unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(m_rng() % n); }

    void mutate(FuzzInput& v) {
        // Gives a position in 0..size inclusive, so an insert may append at the end.
        const auto at = [&] { return static_cast<std::ptrdiff_t>(below(static_cast<unsigned>(v.size()) + 1)); };
        switch (below(5)) {
            case 0:
                if (!v.empty()) v[static_cast<std::size_t>(below(static_cast<unsigned>(v.size())))] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:
                // at() can return size, and the modulo folds it back into 0..size-1 so erase never
                // gets end().
                if (!v.empty()) v.erase(v.begin() + at() % static_cast<std::ptrdiff_t>(v.size()));
                break;
            case 2:
                v.insert(v.begin() + at(), static_cast<std::uint8_t>(m_rng()));
                break;
            case 3:
                // Cuts the input to a length no longer than it was, possibly to empty.
                v.resize(static_cast<std::size_t>(at()));
                break;
            default: {
                // Splices in a suffix of a random seed, starting at from in 0..size, so the suffix
                // may be empty.
                const FuzzInput& other = m_seeds[below(static_cast<unsigned>(m_seeds.size()))];
                const auto from = static_cast<std::ptrdiff_t>(below(static_cast<unsigned>(other.size()) + 1));
                v.insert(v.begin() + at(), other.begin() + from, other.end());
                break;
            }
        }
    }

    std::vector<FuzzInput> m_seeds;
    std::mt19937 m_rng;
};
