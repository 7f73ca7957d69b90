#!/usr/bin/env python3
"""Writes the AAC decoder's constant tables (aacdec/aacdec_tables.h and .cpp).

The standard's tables (spectrum and scale factor codebooks, band offsets, TNS band limits) are
read from the JSON files in data/; the tables defined by a formula (windows, cube roots, TNS
coefficients, rotation factors, FFT twiddles) are computed here. Python 3, standard library only.

    python3 tools/aactables/gen_aacdec_tables.py <output folder>

The build runs it into its own tree; the output never lives beside the sources, so it cannot
drift from the data.
"""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Peek width per spectrum codebook: the longest codeword of each.
SPECTRUM_PEEK = {1: 11, 2: 9, 3: 16, 4: 12, 5: 13, 6: 11, 7: 12, 8: 10, 9: 15, 10: 12, 11: 12}
# Scale factor codebook: 19-bit peek; a leading 0 is the 1-bit codeword of index 60, the values
# from 2^18 on go through the fixed range cascade (bound, shift).
SCF_PEEK = 19
SCF_RANGES = [(0x78000, 13), (0x7e800, 10), (0x7fd00, 7), (0x7ff40, 5),
              (0x7ffb8, 3), (0x7ffd2, 1), (0x80000, 0)]
SCF_ENTRIES = 188


def load(name):
    with open(os.path.join(HERE, 'data', name), encoding='utf-8') as f:
        return json.load(f)


def left_aligned(entries, width):
    """(start, end, index, length) of each codeword in the peeked value space, sorted."""
    out = []
    for index, length, code in entries:
        if length > width:
            sys.exit('codeword longer than its peek width')
        start = code << (width - length)
        out.append((start, start + (1 << (width - length)), index, length))
    out.sort()
    for a, b in zip(out, out[1:]):
        if a[1] != b[0]:
            sys.exit('codebook is not a complete prefix code')
    if out[0][0] != 0 or out[-1][1] != 1 << width:
        sys.exit('codebook does not cover its value space')
    return out


def fill_range(words, lo, hi, shift, width):
    """Entries index * 65536 + length for the values lo..hi-1 at resolution 2^shift."""
    entries = []
    for v in range(lo >> shift, hi >> shift):
        value = v << shift
        hit = [w for w in words if w[0] <= value < w[1]]
        start, end, index, length = hit[0]
        if length > width - shift:
            sys.exit('range resolution too coarse for a codeword')
        entries.append(index * 65536 + length)
    return entries


def cascade(words, width, range_cost=24):
    """Splits the codewords (in value order) into ranges, each indexed at the resolution of its
    longest codeword: fewest table entries plus a cost per range (dynamic programming)."""
    n = len(words)
    best = [0] + [None] * n
    choice = [0] * (n + 1)
    for j in range(1, n + 1):
        longest = 0
        for i in range(j - 1, -1, -1):
            longest = max(longest, words[i][3])
            shift = width - longest
            lo, hi = words[i][0], words[j - 1][1]
            if lo % (1 << shift) or hi % (1 << shift):
                continue
            cost = best[i] + ((hi - lo) >> shift) + range_cost
            if best[j] is None or cost < best[j]:
                best[j] = cost
                choice[j] = i
    cuts = []
    j = n
    while j > 0:
        cuts.append((choice[j], j))
        j = choice[j]
    cuts.reverse()
    ranges, entries = [], []
    for i, j in cuts:
        longest = max(w[3] for w in words[i:j])
        shift = width - longest
        lo, hi = words[i][0], words[j - 1][1]
        ranges.append((hi, shift, (lo >> shift) - len(entries)))
        entries += fill_range(words[i:j], lo, hi, shift, width)
    return ranges, entries


def fixed_cascade(words, width, bounds, lo):
    ranges, entries = [], []
    for hi, shift in bounds:
        ranges.append((hi, shift, (lo >> shift) - len(entries)))
        entries += fill_range([w for w in words if w[0] < hi and w[1] > lo], lo, hi, shift, width)
        lo = hi
    return ranges, entries


def q(x, bits):
    """Nearest integer, held below 2^bits."""
    return min(int(math.floor(x + 0.5)), (1 << bits) - 1)


def bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while term > 1e-20 * total:
        term *= (x / (2 * k)) ** 2
        total += term
        k += 1
    return total


def kbd_rising(n_total, alpha):
    half = n_total // 2
    kernel = [bessel_i0(math.pi * alpha * math.sqrt(1.0 - ((j - half / 2) / (half / 2)) ** 2))
              for j in range(half + 1)]
    total = sum(kernel)
    out, run = [], 0.0
    for n in range(half):
        run += kernel[n]
        out.append(math.sqrt(run / total))
    return out


def sine_rising(n_total):
    return [math.sin(math.pi / n_total * (n + 0.5)) for n in range(n_total // 2)]


def digit_reverse_pairs(n_points):
    digits = int(round(math.log(n_points, 4)))
    pairs = []
    for i in range(n_points):
        r, v = 0, i
        for _ in range(digits):
            r = r * 4 + (v & 3)
            v >>= 2
        if i < r:
            pairs.append((i, r))
    return pairs


def prefix_tree(entries, what):
    """Prefix-code tree of signed-byte node pairs: a non-negative byte is the next node, a
    negative one a leaf holding value - 64. Node 0 is the root; n codes give n - 1 nodes."""
    nodes = [[None, None]]
    for value, length, code in entries:
        if not -64 <= value < 64:
            sys.exit(what + ': value out of range')
        at = 0
        for i in range(length - 1, -1, -1):
            bit = (code >> i) & 1
            if i == 0:
                if nodes[at][bit] is not None:
                    sys.exit(what + ': codes collide')
                nodes[at][bit] = value - 64
            else:
                if nodes[at][bit] is None:
                    nodes.append([None, None])
                    nodes[at][bit] = len(nodes) - 1
                elif nodes[at][bit] < 0:
                    sys.exit(what + ': code is a prefix of another')
                at = nodes[at][bit]
    if any(b is None for n in nodes for b in n) or len(nodes) != len(entries) - 1 or len(nodes) > 127:
        sys.exit(what + ': not a complete prefix code')
    return nodes


def nint(x):
    return int(math.floor(x + 0.5))


def q31(x):
    return max(min(nint(x * 2 ** 31), 2 ** 31 - 1), -2 ** 31)


def q30(x):
    return max(min(nint(x * 2 ** 30), 2 ** 31 - 1), -2 ** 31)


# SBR output rates the standard defines band tables for; index 9 stands for any other rate.
SBR_RATES = [16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000]


def sbr_ps_tables(w):
    sbr_huff = load('sbr_huffman.json')
    sbr = load('sbr_tables.json')
    ps = load('ps_tables.json')

    # Prefix-code trees.
    tree_names = {
        't_huffman_env_1_5dB': 'kSbrTreeEnv15T', 'f_huffman_env_1_5dB': 'kSbrTreeEnv15F',
        't_huffman_env_bal_1_5dB': 'kSbrTreeEnvBal15T', 'f_huffman_env_bal_1_5dB': 'kSbrTreeEnvBal15F',
        't_huffman_env_3_0dB': 'kSbrTreeEnv30T', 'f_huffman_env_3_0dB': 'kSbrTreeEnv30F',
        't_huffman_env_bal_3_0dB': 'kSbrTreeEnvBal30T', 'f_huffman_env_bal_3_0dB': 'kSbrTreeEnvBal30F',
        't_huffman_noise_3_0dB': 'kSbrTreeNoise30T', 't_huffman_noise_bal_3_0dB': 'kSbrTreeNoiseBal30T',
        'iid_fine_df': 'kPsTreeIidFineF', 'iid_fine_dt': 'kPsTreeIidFineT',
        'iid_default_df': 'kPsTreeIidF', 'iid_default_dt': 'kPsTreeIidT',
        'icc_df': 'kPsTreeIccF', 'icc_dt': 'kPsTreeIccT'}
    tables = sbr_huff['tables'] + [t for t in ps['huffman'] if t['name'] in tree_names]
    for t in tables:
        name = tree_names[t['name']]
        nodes = prefix_tree(t['entries'], t['name'])
        w.h.append('// %s: %d codes as %d nodes (successor for 0, for 1; negative = leaf value - 64).'
                   % (t['name'], len(t['entries']), len(nodes)))
        w.h.append('extern const std::array<std::array<std::int8_t, 2>, %d> %s;' % (len(nodes), name))
        w.c.append('constexpr std::array<std::array<std::int8_t, 2>, %d> %s = {{' % (len(nodes), name))
        for i in range(0, len(nodes), 8):
            w.c.append('    ' + ' '.join('{%d, %d},' % (a, b) for a, b in nodes[i:i + 8]))
        w.c.append('}};')
        w.c.append('')

    # QMF prototype window and noise table.
    win = sbr['qmf_window']['values']
    w.array('std::int32_t', 'kSbrQmfWindow', [q31(v) for v in win], 8,
            comment='QMF prototype window c[0..639], Q31.')
    noise = []
    for re_, im_ in sbr['noise_table']['values']:
        noise += [max(min(nint(re_ * 32768), 32767), -32768), max(min(nint(im_ * 32768), 32767), -32768)]
    w.array('std::int16_t', 'kSbrNoise', noise, 16, comment='SBR noise table, real and imaginary parts interleaved, Q15.')
    w.array('std::int16_t', 'kSbrNoiseReal', noise[0::2], 16, comment='SBR noise table, real parts alone (real subband signals), Q15.')

    # Rate groups: start minimum, offset row, stop bands (k2 for bs_stop_freq 0..12), goalSb.
    rows = [r['offsets'] for r in sbr['start_frequency_offsets']['rows']]
    rows.append([0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24, 28, 33])
    w.array('std::int8_t', 'kSbrStartOffsets', [v for r in rows for v in r], 16,
            comment='Start-frequency offsets, 16 per row: 16000, 22050, 24000, 32000, 44100 to 64000, above 64000, other rates.')
    start_min, start_row, stop, goal = [], [], [], []
    for fs in SBR_RATES + [0]:
        if fs == 0:
            start_min.append(0)
            start_row.append(6)
            fs = 44100
        else:
            base = 3000 if fs < 32000 else (4000 if fs < 64000 else 5000)
            start_min.append(nint(base * 128 / fs))
            start_row.append({16000: 0, 22050: 1, 24000: 2, 32000: 3}.get(fs, 4 if fs <= 64000 else 5))
        base = 6000 if fs < 32000 else (8000 if fs < 64000 else 10000)
        smin = nint(base * 128 / fs)
        dk = sorted(nint(smin * (64 / smin) ** ((p + 1) / 13)) - nint(smin * (64 / smin) ** (p / 13)) for p in range(13))
        stop.append([min(64, smin + sum(dk[:i])) for i in range(13)])
        goal.append(nint(2.048e6 / fs))
    w.array('std::int32_t', 'kSbrRates', SBR_RATES, comment='SBR output rates with tables of their own; index 9 serves any other rate.')
    w.array('std::uint8_t', 'kSbrStartMin', start_min)
    w.array('std::uint8_t', 'kSbrStartRow', start_row)
    w.array('std::uint8_t', 'kSbrStopBands', [v for r in stop for v in r], 13,
            comment='k2 for bs_stop_freq 0..12, 13 per rate index.')
    w.array('std::uint8_t', 'kSbrGoalSb', goal, comment='Patching goal band per rate index.')

    # Transform factors, Q31, as (cos, sin) pairs.
    def pairs(name, angles, comment):
        vals = []
        for a in angles:
            vals += [q31(math.cos(a)), q31(math.sin(a))]
        w.array('std::int32_t', name, vals, 8, comment=comment)
    pairs('kSbrFft32', [-2 * math.pi * k / 32 for k in range(16)], 'exp(-i 2 pi k / 32), k = 0..15: (cos, sin) in Q31.')
    pairs('kSbrAnaPre', [math.pi * m / 32 for m in range(32)], 'Analysis pre-rotation exp(i pi m / 32).')
    pairs('kSbrAnaPost1', [-math.pi * (k + 0.5) / 128 for k in range(32)], 'Analysis post-rotations exp(-i pi (k + 1/2) / 128)')
    pairs('kSbrAnaPost2', [3 * math.pi * (k + 0.5) / 128 for k in range(32)], 'and exp(3 i pi (k + 1/2) / 128).')
    pairs('kSbrAnaLp', [97 * math.pi * (k + 0.5) / 64 for k in range(32)],
          'Real analysis: rotation by 97 pi (k + 1/2) / 64 after the DCT-IV and DST-IV.')
    w.array('std::int32_t', 'kSbrDct2x8', [q31(math.cos(math.pi / 8 * (k + 0.5) * r)) for r in range(8) for k in range(8)], 8,
            comment='8-point DCT-II kernel cos(pi / 8 (k + 1/2) r), row r, Q31.')
    w.array('std::int32_t', 'kSbrDct4x8', [q31(math.cos(math.pi / 8 * (k + 0.5) * (r + 0.5))) for r in range(8) for k in range(8)], 8,
            comment='8-point DCT-IV kernel cos(pi / 8 (k + 1/2)(r + 1/2)), row r, Q31.')
    for n in (64, 32, 16):
        pairs('kSbrDct4Pre%d' % n, [-math.pi * (4 * m + 1) / (4 * n) for m in range(n // 2)],
              'DCT-IV of %d points: pre-rotation exp(-i pi (4m + 1) / %d).' % (n, 4 * n))
        pairs('kSbrDct4Post%d' % n, [-math.pi * k / n for k in range(n // 2)],
              'DCT-IV of %d points: post-rotation exp(-i pi k / %d).' % (n, n))

    # Parametric stereo.
    iq = ps['iid_quantisation']
    for kind, name in (('default', 'kPsIidScale'), ('fine', 'kPsIidScaleFine')):
        vals = [q30(math.sqrt(2 / (1 + 10 ** (db / 10)))) for db in iq[kind]['iid_db']]
        w.array('std::int32_t', name, vals, 8,
                comment='sqrt(2 / (1 + 10^(IID / 10))) over the %s IID grid, Q30.' % kind)
    rho = [1, 0.937, 0.84118, 0.60092, 0.36764, 0, -0.589, -1]
    icc = []
    for r in rho:
        a = 0.5 * math.acos(r)
        icc += [q30(math.cos(a)), q30(math.sin(a)), q30(a / math.sqrt(2))]
    w.array('std::int32_t', 'kPsIcc', icc, 9, comment='Per quantised coherence: cos a, sin a, a / sqrt 2 (a = arccos(rho) / 2), Q30.')
    hf = ps['hybrid_filters']
    g2 = hf['two_band_prototype']['taps_0_to_12']
    g8 = hf['eight_band_prototype_20_band_configuration']['taps_0_to_12']
    w.array('std::int32_t', 'kPsHybrid2', [q31(v) for v in g2], 13, comment='Two-band hybrid prototype g(0..12), Q31.')
    h8 = []
    for k in range(8):
        for n in range(13):
            a = 2 * math.pi / 8 * (k + 0.5) * (n - 6)
            h8 += [q31(g8[n] * math.cos(a)), q31(g8[n] * math.sin(a))]
    w.array('std::int32_t', 'kPsHybrid8', h8, 13, comment='Eight-band hybrid filters g(n) exp(i 2 pi (k + 1/2)(n - 6) / 8), k = 0..7, n = 0..12, (re, im) Q31.')
    fd = ps['decorrelator_fractional_delay']
    centres = [c / 8 for c in fd['hybrid_subband_centre_frequency_in_eighths_20_band_configuration']]
    centres += [k + 0.5 for k in range(3, 23)]      # QMF bands 3..22 of the all-pass range
    qs = [fd['direct_path_fractional_delay']] + fd['all_pass_link_fractional_delays']
    frac = []
    for f in centres:
        for qv in qs:
            a = -math.pi * qv * f
            frac += [q31(math.cos(a)), q31(math.sin(a))]
    w.array('std::int32_t', 'kPsFracDelay', frac, 8,
            comment='Decorrelator rotations per all-pass band (10 hybrid, QMF 3..22): direct path, links 0..2, (cos, sin) Q31.')
    decay = [q30(max(0.0, 1.0 if k <= 3 else 1.0 - 0.05 * (k - 3))) for k in range(3, 23)]
    w.array('std::int32_t', 'kPsDecaySlope', decay, 10, comment='All-pass decay slope of QMF bands 3..22, Q30.')
    pmap = ps['parameter_index_map_20_bands']['values']
    groups = [[k, k + 1, pmap[k]] for k in range(10)]
    k = 10
    while k < len(pmap):
        e = k
        while e < len(pmap) and pmap[e] == pmap[k]:
            e += 1
        groups.append([k - 7, e - 7, pmap[k]])
        k = e
    if len(groups) != 22:
        sys.exit('parameter map does not give 22 groups')
    w.array('std::uint8_t', 'kPsGroups', [v for g in groups for v in g], 12,
            comment='22 groups: hybrid bands 0..9 (first, end), then QMF ranges (first, end), each with its parameter band.')
    order = fd['hybrid_subband_centre_frequency_in_eighths_20_band_configuration'][:6]
    # Filter output k of the eight-band bank is centred at (2k + 1) / 8, folded into (-1, 1].
    out_centre = [((2 * k + 1 + 8) % 16) - 8 for k in range(8)]
    primary = [out_centre.index(c) for c in order]
    partner = [out_centre.index(-c) if abs(c) > 4 else 255 for c in order]
    w.array('std::uint8_t', 'kPsHybrid8Order', primary + partner, 12,
            comment='Hybrid bands 0..5 of QMF band 0: the eight-band output taken, then the output added to it (255: none).')


class Writer:
    def __init__(self):
        self.h = []
        self.c = []

    def array(self, ctype, name, values, per_line=12, comment=None):
        count = len(values)
        if comment:
            self.h.append('// ' + comment)
        self.h.append('extern const std::array<%s, %d> %s;' % (ctype, count, name))
        self.c.append('constexpr std::array<%s, %d> %s = {' % (ctype, count, name))
        for i in range(0, count, per_line):
            self.c.append('    ' + ', '.join(str(v) for v in values[i:i + per_line]) + ',')
        self.c.append('};')
        self.c.append('')


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: gen_aacdec_tables.py <output folder>')
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    w = Writer()
    spectrum = load('spectrum_codebooks.json')
    scf = load('scalefactor_codebook.json')
    swb = load('swb_offsets.json')

    # Scale factor codebook.
    words = left_aligned(scf['entries'], SCF_PEEK)
    if words[0][:2] != (0, 1 << (SCF_PEEK - 1)) or words[0][2] != 60:
        sys.exit('scale factor codebook: index 60 is not the codeword 0')
    ranges, entries = fixed_cascade(words, SCF_PEEK, SCF_RANGES, 1 << (SCF_PEEK - 1))
    for (hi, shift, off), want in zip(ranges, (32, 452, 3994, 16264, 65398, 261979, 524100)):
        if off != want:
            sys.exit('scale factor cascade offset %d, expected %d' % (off, want))
    if len(entries) != SCF_ENTRIES:
        sys.exit('scale factor table has %d entries' % len(entries))
    w.array('std::uint32_t', 'kAacdecScfHuff', entries,
            comment='Scale factor codebook, index * 65536 + codeword length, by the fixed cascade of ranges.')

    # Spectrum codebooks.
    range_rows, param_rows = [], []
    for cb in spectrum['codebooks']:
        n = cb['codebook']
        width = SPECTRUM_PEEK[n]
        words = left_aligned(cb['entries'], width)
        ranges, entries = cascade(words, width)
        w.array('std::uint32_t', 'kAacdecHuffCb%d' % n, entries,
                comment='Spectrum codebook %d (%s): index * 65536 + codeword length.' % (n, cb['standard_table']))
        range_rows.append((n, width, ranges))
        param_rows.append((n, cb['dimension'], cb['modulus'], cb['offset'], 0 if cb['unsigned'] else 1))
    # The cascades and codebook records are constants of the header, so that a decoder
    # specialised per codebook compiles its cascade into immediate compares.
    w.h.append('// Range cascade of each spectrum codebook: a peeked value below nBound reads entry')
    w.h.append('// (value >> nShift) - nOffset of the codebook\'s table.')
    for n, width, ranges in range_rows:
        w.h.append('inline constexpr std::array<AacdecHuffRange, %d> kAacdecHuffRanges%d = {{' % (len(ranges), n))
        for hi, shift, off in ranges:
            w.h.append('    {%d, %d, %d},' % (hi, shift, off))
        w.h.append('}};')
    w.h.append('inline constexpr std::array<AacdecHuffCodebook, 12> kAacdecHuffCodebooks = {{')
    w.h.append('    {0, 0, nullptr, nullptr, 0, 0, 0, 0, 0},')
    for (n, width, ranges), (_, dim, mod, off, signed) in zip(range_rows, param_rows):
        w.h.append('    {%d, %d, kAacdecHuffRanges%d.data(), &kAacdecHuffCb%d[0], %d, %d, %d, %d, %d},'
                   % (n, width, n, n, len(ranges), dim, mod, off, signed))
    w.h.append('}};')

    # Band tables: rates, band counts, TNS limits, and the shared band-end tables.
    rates = [r['rate_hz'] for r in swb['sampling_frequency_index']][:12]
    per = swb['per_sampling_index']
    w.array('std::int32_t', 'kAacdecSampleRates', rates, comment='Sampling rate of each sampling index 0..11.')
    w.array('std::uint8_t', 'kAacdecLongBands', [p['num_swb_long_window'] for p in per])
    w.array('std::uint8_t', 'kAacdecShortBands', [p['num_swb_short_window'] for p in per])
    w.array('std::uint8_t', 'kAacdecTnsMaxBandsLong', [p['tns_max_bands_long'] for p in per])
    w.array('std::uint8_t', 'kAacdecTnsMaxBandsShort', [p['tns_max_bands_short'] for p in per])
    long_ids, short_ids, long_tabs, short_tabs = [], [], [], []
    for p in per:
        for key, ids, tabs in (('swb_offset_long_window', long_ids, long_tabs),
                               ('swb_offset_short_window', short_ids, short_tabs)):
            t = p[key][1:]
            if t not in tabs:
                tabs.append(t)
            ids.append(tabs.index(t))
    w.h.append('// Band-end tables (16-bit, without the leading 0), shared between rates as the standard shares them.')
    w.h.append('extern const std::array<const std::int16_t*, 12> kAacdecLongBandEnds;')
    w.h.append('extern const std::array<const std::int16_t*, 12> kAacdecShortBandEnds;')
    w.c.append('namespace {')
    for kind, tabs in (('Long', long_tabs), ('Short', short_tabs)):
        for i, t in enumerate(tabs):
            w.c.append('constexpr std::array<std::int16_t, %d> k%sEnds%d = {' % (len(t), kind, i))
            for k in range(0, len(t), 16):
                w.c.append('    ' + ', '.join(str(v) for v in t[k:k + 16]) + ',')
            w.c.append('};')
    w.c.append('}  // namespace')
    w.c.append('')
    for kind, ids in (('Long', long_ids), ('Short', short_ids)):
        w.c.append('constexpr std::array<const std::int16_t*, 12> kAacdec%sBandEnds = {' % kind)
        w.c.append('    ' + ', '.join('k%sEnds%d.data()' % (kind, i) for i in ids) + ',')
        w.c.append('};')
        w.c.append('')

    # Windows, rising halves, Q15.
    w.array('std::int16_t', 'kAacdecSineLong', [q(v * 32768, 15) for v in sine_rising(2048)], 16,
            comment='Rising halves of the sine and KBD windows, Q15.')
    w.array('std::int16_t', 'kAacdecSineShort', [q(v * 32768, 15) for v in sine_rising(256)], 16)
    w.array('std::int16_t', 'kAacdecKbdLong', [q(v * 32768, 15) for v in kbd_rising(2048, 4)], 16)
    w.array('std::int16_t', 'kAacdecKbdShort', [q(v * 32768, 15) for v in kbd_rising(256, 6)], 16)
    w.array('std::int16_t', 'kAacdecSineLongFall', [q(v * 32768, 15) for v in reversed(sine_rising(2048))], 16,
            comment='Falling halves of the long windows (the rising halves reversed), Q15.')
    w.array('std::int16_t', 'kAacdecKbdLongFall', [q(v * 32768, 15) for v in reversed(kbd_rising(2048, 4))], 16)

    # Cube roots x^(1/3) * 2^27.
    w.array('std::uint32_t', 'kAacdecCubeRoot', [q(x ** (1.0 / 3.0) * (1 << 27), 32) for x in range(1025)], 8,
            comment='x^(1/3) * 2^27 for x = 0..1024.')

    # TNS coefficient dequantisation, Q31, by coefficient + 4 (3 bits) or + 8 (4 bits).
    for bits in (3, 4):
        half = 1 << (bits - 1)
        iq = (half - 0.5) / (math.pi / 2)
        iqm = (half + 0.5) / (math.pi / 2)
        vals = []
        for c in range(-half, half):
            s = math.sin(c / (iq if c >= 0 else iqm))
            vals.append(max(min(int(math.floor(s * 2 ** 31 + 0.5)), 2 ** 31 - 1), -2 ** 31))
        w.array('std::int32_t', 'kAacdecTnsCoef%d' % bits, vals, 8,
                comment='TNS reflection coefficients for %d-bit resolution, Q31.' % bits)

    # Pre-/post-rotation factors: cos and sin of 2 pi (n + 1/8) / N, times 2^15 / sqrt 2.
    for n_total, name in ((2048, 'Long'), (256, 'Short')):
        vals = []
        for n in range(n_total // 4):
            t = 2 * math.pi * (n + 0.125) / n_total
            c = int(math.floor(math.cos(t) * 32768 / math.sqrt(2) + 0.5))
            s = int(math.floor(math.sin(t) * 32768 / math.sqrt(2) + 0.5))
            vals.append('0x%08xu' % (((c & 0xffff) << 16) | (s & 0xffff)))
        w.array('std::uint32_t', 'kAacdecRot%s' % name, vals, 8,
                comment='Rotation factors: cos in the upper, sin in the lower half, Q15 / sqrt 2.')

    # FFT twiddles: cos and sin of 2 pi k / 512, Q15 (1.0 held at 32767), interleaved.
    tw = []
    for k in range(512):
        t = 2 * math.pi * k / 512
        tw += [q(math.cos(t) * 32768, 15), q(math.sin(t) * 32768, 15)]
    tw = [max(v, -32768) for v in tw]
    w.array('std::int16_t', 'kAacdecTwiddle512', tw, 16,
            comment='cos and sin of 2 pi k / 512 for k = 0..511, Q15, interleaved.')

    # The same twiddles laid out per radix-4 stage of groups of M = 256, 64, 16 points: for the
    # rotations j = 1..3 of butterfly k (angle j k 512 / M), M/4 cosines then M/4 sines.
    stages = []
    for m in (256, 64, 16):
        for j in (1, 2, 3):
            idx = [j * (512 // m) * k for k in range(m // 4)]
            stages += [tw[2 * i] for i in idx] + [tw[2 * i + 1] for i in idx]
    w.array('std::int16_t', 'kAacdecTwiddleStages', stages, 16,
            comment='Radix-4 stage twiddles (groups of 256, 64, 16 points), cosines then sines per rotation.')

    for n_points in (256, 64):
        pairs = digit_reverse_pairs(n_points)
        flat = [v for p in pairs for v in p]
        w.array('std::uint8_t', 'kAacdecDigitRev%d' % n_points, flat, 16,
                comment='Index pairs swapped by the base-4 digit reversal of %d points.' % n_points)

    sbr_ps_tables(w)

    header = ['// Generated by tools/aactables/gen_aacdec_tables.py from the tables in tools/aactables/data/.',
              '// Do not edit: change the generator and run it again.',
              '#pragma once', '', '#include <array>', '#include <cstdint>', '',
              'struct AacdecHuffRange {', '    std::uint32_t nBound;', '    std::int32_t nShift;',
              '    std::int32_t nOffset;', '};', '',
              '// One spectrum codebook: peek width, cascade, entries, and how an index unpacks.',
              'struct AacdecHuffCodebook {', '    std::int32_t nCodebook;', '    std::int32_t nPeekBits;',
              '    const AacdecHuffRange* pRanges;', '    const std::uint32_t* pEntries;',
              '    std::int32_t nRanges;', '    std::int32_t nDimension;', '    std::int32_t nModulus;',
              '    std::int32_t nOffset;', '    std::int32_t bSigned;', '};', '']
    body = ['// Generated by tools/aactables/gen_aacdec_tables.py from the tables in tools/aactables/data/.',
            '// Do not edit: change the generator and run it again.',
            '#include "aacdec_tables.h"', '']
    with open(os.path.join(out_dir, 'aacdec_tables.h'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(header + w.h) + '\n')
    with open(os.path.join(out_dir, 'aacdec_tables.cpp'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(body + w.c))


if __name__ == '__main__':
    main()
