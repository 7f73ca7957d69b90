// SBR envelope and noise-floor values: delta decoding in time and frequency, then the energies
// as mantissa/exponent pairs (uncoupled, or level and balance of a coupled pair).
#include "aacdec_sbr_int.h"

namespace {

constexpr std::int32_t kOne = 0x40000000;       // 1.0, Q30
constexpr std::int32_t kSqrt2 = 0x5A827980;     // sqrt 2, Q30

// High-resolution bands covered by band j of the given resolution.
void covered(const SbrChannel& c, bool bHigh, int j, int& nFirst, int& nCount)
{
    // With high resolution each band maps to itself. With low resolution and nShift 1, band 0
    // covers high band 0 and band j covers 2j - 1 and 2j (j = 2 gives 3 and 4). Otherwise band j
    // covers 2j and 2j + 1.
    if (bHigh) {
        nFirst = j;
        nCount = 1;
    } else if (c.nShift == 1) {
        nFirst = j == 0 ? 0 : 2 * j - 1;
        nCount = j == 0 ? 1 : 2;
    } else {
        nFirst = 2 * j;
        nCount = 2;
    }
}

// 1 / (1 + 2^-p) for the pan exponent p, Q30.
std::int32_t pan_factor(int p)
{
    // Entry p is 1 / (1 + 2^-p) in Q30; p = 0 gives 2^29, which is one half.
    static constexpr std::array<std::int32_t, 11> kPan = {
        536870912, 715827883, 858993459, 954437177, 1010580540, 1041204193,
        1057222719, 1065418244, 1069563840, 1071648760, 1072694271};
    // Above 10 the value is taken as 1 - 2^-p. Negative p uses 1 / (1 + 2^p) = 1 - 1 / (1 + 2^-p).
    if (p > 10)
        return kOne - (kOne >> std::min(p, 30));
    if (p >= 0)
        return kPan[std::size_t(p)];
    return kOne - kPan[std::size_t(-p)];
}

}  // namespace

void aacdec_sbr_env_decode(SbrChannel& c)
{
    const SbrGrid& g = c.sGrid;
    // n is the running offset of the current envelope in anEnv, which stores the envelopes back to
    // back.
    int n = 0;
    for (int l = 0; l < g.nEnv; ++l) {
        const bool bHigh = g.anFreqRes[std::size_t(l)] != 0;
        const int nBands = bHigh ? c.nHigh : c.nLow;
        for (int j = 0; j < nBands; ++j) {
            std::int32_t& v = c.anEnv[std::size_t(n + j)];
            int nFirst, nCount;
            covered(c, bHigh, j, nFirst, nCount);
            // A time delta adds the previous value at the first high band this band covers. A
            // frequency delta adds the band below, and band 0 is then absolute.
            if (c.abDfEnv[std::size_t(l)])
                v += c.anPrevEnv[std::size_t(nFirst)];
            else if (j > 0)
                v += c.anEnv[std::size_t(n + j - 1)];
        }
        // The previous envelope is kept at high resolution, with every covered band set. The next
        // delta can then be taken at either resolution.
        for (int j = 0; j < nBands; ++j) {
            int nFirst, nCount;
            covered(c, bHigh, j, nFirst, nCount);
            for (int i = 0; i < nCount; ++i)
                c.anPrevEnv[std::size_t(nFirst + i)] = c.anEnv[std::size_t(n + j)];
        }
        n += nBands;
    }
}

void aacdec_sbr_noise_decode(SbrChannel& c)
{
    for (int l = 0; l < c.sGrid.nNoiseEnv; ++l) {
        // Noise envelopes are stored one after another, nNq values each.
        std::int32_t* p = c.anNoise.data() + l * c.nNq;
        for (int k = 0; k < c.nNq; ++k) {
            if (c.abDfNoise[std::size_t(l)])
                p[k] += c.anPrevNoise[std::size_t(k)];
            else if (k > 0)
                p[k] += p[k - 1];
        }
        // The record is updated after each noise envelope, so a second envelope in the same frame
        // takes deltas against the first.
        for (int k = 0; k < c.nNq; ++k)
            c.anPrevNoise[std::size_t(k)] = p[k];
    }
}

void aacdec_sbr_dequant(SbrChannel& c)
{
    for (int i = 0; i < c.nEnvValues; ++i) {
        const std::int32_t e = c.anEnv[std::size_t(i)];
        // With nAmpRes set, each step is a whole power of two: value e becomes 1.0 times 2^(e +
        // 6).
        if (c.nAmpRes) {
            c.anEnv[std::size_t(i)] = kOne;
            c.anEnvExp[std::size_t(i)] = std::int16_t(e + 6);
        } else {
            // With half steps, odd values take sqrt 2. Value 5 gives sqrt 2 times 2^8, and -1
            // gives sqrt 2 times 2^5 because the shift rounds down.
            c.anEnv[std::size_t(i)] = (e & 1) ? kSqrt2 : kOne;
            c.anEnvExp[std::size_t(i)] = std::int16_t((e >> 1) + 6);
        }
    }
    for (int i = 0; i < c.nNoiseValues; ++i) {
        // Noise values carry only an exponent: value q becomes 1.0 times 2^(6 - q).
        c.anNoiseExp[std::size_t(i)] = 6 - c.anNoise[std::size_t(i)];
        c.anNoise[std::size_t(i)] = kOne;
    }
}

void aacdec_sbr_dequant_coupled(SbrChannel& l, SbrChannel& r)
{
    const bool bFine = l.nAmpRes == 0;
    for (int i = 0; i < l.nEnvValues; ++i) {
        const std::int32_t nLevel = l.anEnv[std::size_t(i)];
        const std::int32_t nBal = r.anEnv[std::size_t(i)];
        // The balance is centred at 12 steps, so p is the left-over-right ratio in powers of two.
        // Left becomes m times 2^e and right m times 2^(e - p). With p = 2, m is 0.8, which gives
        // left 0.8 and right 0.2 times 2^e.
        const int p = (bFine ? (nBal >> 1) : nBal) - 12;
        const int e = (bFine ? (nLevel >> 1) : nLevel) + 7;
        const bool bOdd = bFine && (nLevel & 1);
        // At p of -11 or below, the right channel takes the whole level and the left keeps only
        // the mantissa at exponent 0.
        if (p <= -11) {
            l.anEnv[std::size_t(i)] = bOdd ? kSqrt2 : kOne;
            l.anEnvExp[std::size_t(i)] = 0;
            r.anEnv[std::size_t(i)] = bOdd ? kSqrt2 : kOne;
            r.anEnvExp[std::size_t(i)] = std::int16_t(e);
            continue;
        }
        std::int32_t m = pan_factor(p);
        // An odd level in half steps adds the factor sqrt 2 to both channels.
        if (bOdd)
            m = std::int32_t((std::int64_t(m) * kSqrt2) >> 30);
        l.anEnv[std::size_t(i)] = m;
        l.anEnvExp[std::size_t(i)] = std::int16_t(e);
        r.anEnv[std::size_t(i)] = m;
        r.anEnvExp[std::size_t(i)] = std::int16_t(e - p);
    }
    for (int i = 0; i < l.nNoiseValues; ++i) {
        // Noise balance and level are whole steps regardless of nAmpRes.
        const int p = r.anNoise[std::size_t(i)] - 12;
        const int e = 7 - l.anNoise[std::size_t(i)];
        // Far to the right the left share is below 2^-11: it keeps that bound.
        const std::int32_t m = p <= -11 ? (kOne >> 11) : pan_factor(p);
        l.anNoise[std::size_t(i)] = m;
        l.anNoiseExp[std::size_t(i)] = e;
        r.anNoise[std::size_t(i)] = p <= -11 ? kOne : m;
        r.anNoiseExp[std::size_t(i)] = p <= -11 ? e : e - p;
    }
}
