// The PNG loader against PNG files made here: every colour type and bit depth libpng reads,
// interlacing, the size limit and broken files.
#include "gui_test_util.h"

#include <cctype>
#include <cstring>

#include <zlib.h>

using namespace guitest;

namespace {

class PngLoad : public GuiTest {};

using Rgb = std::array<unsigned, 3>;

// One loader case: the file to make and the colour expected at each pixel.
struct Case {
    const char* szName;
    PngShape shape;
    std::function<Rgb(int x, int y)> want;  // empty: the loader refuses the file
};

// A distinct value per pixel and channel, within the bit depth.
unsigned value(int x, int y, int c, int nDepth) {
    // For example x = 1, y = 2, channel 0 gives 34, which is 34 at depth 8 and 0 at depth 1.
    const unsigned nMax = (1u << nDepth) - 1;
    return static_cast<unsigned>(x * 7 + y * 13 + c * 5 + 1) % (nMax + 1);
}

// Fills all four channels, and the encoder keeps those the colour type uses.
PngShape spec_of(int w, int h, int nColor, int nDepth, bool bInterlace = false) {
    PngShape s;
    s.nWidth = w;
    s.nHeight = h;
    s.nColorType = nColor;
    s.nBitDepth = nDepth;
    s.bInterlace = bInterlace;
    s.sample = [nDepth](int x, int y) {
        return std::array<unsigned, 4>{value(x, y, 0, nDepth), value(x, y, 1, nDepth), value(x, y, 2, nDepth),
                                       value(x, y, 3, nDepth)};
    };
    return s;
}

std::vector<png_color> palette(int n) {
    std::vector<png_color> p;
    for (int i = 0; i < n; ++i) {
        // Entry i is (40i, 255 - 30i, 17i + 3); with at most 7 entries, the last is (240, 75,
        // 105), still within a byte.
        p.push_back({static_cast<png_byte>(i * 40), static_cast<png_byte>(255 - i * 30), static_cast<png_byte>(i * 17 + 3)});
    }
    return p;
}

PngShape palette_spec(int w, int h, int nDepth, int nEntries, bool bInterlace = false) {
    PngShape s = spec_of(w, h, PNG_COLOR_TYPE_PALETTE, nDepth, bInterlace);
    s.palette = palette(nEntries);
    // Index (x + 2y) mod the entry count, the same formula from_palette uses to look up the
    // expected colour.
    s.sample = [nEntries](int x, int y) { return std::array<unsigned, 4>{static_cast<unsigned>(x + 2 * y) % static_cast<unsigned>(nEntries), 0, 0, 0}; };
    return s;
}

Rgb from_palette(int x, int y, int nEntries) {
    const auto p = palette(nEntries)[static_cast<std::size_t>((x + 2 * y) % nEntries)];
    return {p.red, p.green, p.blue};
}

// Grey of a low bit depth scaled to eight bits as libpng does.
unsigned grey8(unsigned v, int nDepth) { return v * 255u / ((1u << nDepth) - 1); }

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"rgb8", spec_of(5, 3, PNG_COLOR_TYPE_RGB, 8),
                 [](int x, int y) { return Rgb{value(x, y, 0, 8), value(x, y, 1, 8), value(x, y, 2, 8)}; }});
    c.push_back({"rgba8 loses its alpha, not its colour", spec_of(5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8),
                 [](int x, int y) { return Rgb{value(x, y, 0, 8), value(x, y, 1, 8), value(x, y, 2, 8)}; }});
    c.push_back({"rgb16 keeps the high bytes", spec_of(4, 2, PNG_COLOR_TYPE_RGB, 16),
                 [](int x, int y) { return Rgb{value(x, y, 0, 16) >> 8, value(x, y, 1, 16) >> 8, value(x, y, 2, 16) >> 8}; }});
    c.push_back({"rgba16", spec_of(4, 2, PNG_COLOR_TYPE_RGB_ALPHA, 16),
                 [](int x, int y) { return Rgb{value(x, y, 0, 16) >> 8, value(x, y, 1, 16) >> 8, value(x, y, 2, 16) >> 8}; }});
    for (int nDepth : {1, 2, 4, 8}) {
        // 2 entries at depth 1, 4 at depth 2, and 7 at depths 4 and 8.
        const int nEntries = std::min(1 << nDepth, 7);
        c.push_back({nDepth == 1 ? "palette1" : nDepth == 2 ? "palette2" : nDepth == 4 ? "palette4" : "palette8",
                     palette_spec(11, 3, nDepth, nEntries), [nEntries](int x, int y) { return from_palette(x, y, nEntries); }});
    }
    {
        PngShape s = palette_spec(6, 2, 8, 5);
        s.trns = {0, 128};  // transparency adds alpha, which goes again
        c.push_back({"palette with transparency", s, [](int x, int y) { return from_palette(x, y, 5); }});
    }
    for (int nDepth : {1, 2, 4, 8, 16}) {
        c.push_back({nDepth == 1 ? "grey1" : nDepth == 2 ? "grey2" : nDepth == 4 ? "grey4" : nDepth == 8 ? "grey8" : "grey16",
                     spec_of(13, 3, PNG_COLOR_TYPE_GRAY, nDepth), [nDepth](int x, int y) {
                         // 16-bit grey keeps its high byte, while lower depths are scaled: depth 2
                         // value 2 becomes 2 × 255 / 3 = 170.
                         const unsigned g = nDepth == 16 ? value(x, y, 0, 16) >> 8 : grey8(value(x, y, 0, nDepth), nDepth);
                         return Rgb{g, g, g};
                     }});
    }
    c.push_back({"grey with alpha", spec_of(4, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8), [](int x, int y) {
                     // At depth 8 the grey value is the expected colour unchanged.
                     const unsigned g = value(x, y, 0, 8);
                     return Rgb{g, g, g};
                 }});
    c.push_back({"interlaced rgb", spec_of(17, 9, PNG_COLOR_TYPE_RGB, 8, true),
                 [](int x, int y) { return Rgb{value(x, y, 0, 8), value(x, y, 1, 8), value(x, y, 2, 8)}; }});
    c.push_back({"interlaced palette", palette_spec(9, 9, 4, 7, true), [](int x, int y) { return from_palette(x, y, 7); }});
    c.push_back({"interlaced grey2", spec_of(10, 10, PNG_COLOR_TYPE_GRAY, 2, true), [](int x, int y) {
                     const unsigned g = grey8(value(x, y, 0, 2), 2);
                     return Rgb{g, g, g};
                 }});
    // The RGB565 form must fit the 1,382,400-byte scratch buffer: 960 x 720 just does.
    c.push_back({"as large as the scratch", spec_of(960, 720, PNG_COLOR_TYPE_GRAY, 1),
                 [](int x, int y) {
                     const unsigned g = grey8(value(x, y, 0, 1), 1);
                     return Rgb{g, g, g};
                 }});
    // 960 × 721 × 2 = 1,384,320 bytes, over the scratch.
    c.push_back({"one row larger than the scratch", spec_of(960, 721, PNG_COLOR_TYPE_GRAY, 1), nullptr});
    // 691,201 × 2 = 1,382,402 bytes, two over.
    c.push_back({"wider than the scratch", spec_of(691201, 1, PNG_COLOR_TYPE_GRAY, 1), nullptr});
    // Each row costs a read and an allocation: no more rows than the scratch holds at the
    // frame's stride.
    c.push_back({"as tall as the row bound", spec_of(1, GRAPH_PNG_MAX_ROWS, PNG_COLOR_TYPE_GRAY, 8),
                 [](int x, int y) {
                     const unsigned g = value(x, y, 0, 8);
                     return Rgb{g, g, g};
                 }});
    // A single row past the bound is refused, even at one pixel wide.
    c.push_back({"one row taller than the row bound", spec_of(1, GRAPH_PNG_MAX_ROWS + 1, PNG_COLOR_TYPE_GRAY, 8), nullptr});
    return c;
}

// With DOCCAM_REGEN_FIXTURES=1 the inputs become the PNG fuzz target's seed corpus.
void save_seed(const std::string& szName, const std::vector<std::uint8_t>& bytes) {
    const char* regen = std::getenv("DOCCAM_REGEN_FIXTURES");
    // Only the exact value "1" writes the seeds.
    if (regen == nullptr || std::string(regen) != "1") return;
    std::string szFile = szName;
    // Every character that is not a letter or digit becomes '_', so a case name with spaces and
    // commas makes a usable file name.
    for (char& ch : szFile) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    write_bytes(source_dir() + "/fuzz/corpus/png/" + szFile + ".png", bytes);
}

// Checks the size, an RGB565 row of two bytes a pixel, and the separate red, green and blue planes
// indexed y × width + x.
void expect_planes(const char* szName, const GraphPng* png, const Case& c) {
    ASSERT_NE(png, nullptr) << szName;
    ASSERT_EQ(png->nWidth, c.shape.nWidth) << szName;
    ASSERT_EQ(png->nHeight, c.shape.nHeight) << szName;
    EXPECT_EQ(png->nRowBytes, c.shape.nWidth * 2) << szName;
    int nBad = 0;
    for (int y = 0; y < png->nHeight; ++y) {
        for (int x = 0; x < png->nWidth; ++x) {
            const Rgb want = c.want(x, y);
            const std::size_t i = static_cast<std::size_t>(y * png->nWidth + x);
            const Rgb got{png->pRed[i], png->pGreen[i], png->pBlue[i]};
            // Every mismatch is counted, but only the first three are reported per image.
            if (got != want && nBad++ < 3) {
                ADD_FAILURE() << szName << " at (" << x << ", " << y << "): " << got[0] << "," << got[1] << "," << got[2]
                              << " want " << want[0] << "," << want[1] << "," << want[2];
            }
        }
    }
}

}  // namespace

TEST_F(PngLoad, EveryKindOfPngFromFileAndMemory) {
    for (const Case& c : cases()) {
        const std::vector<std::uint8_t> bytes = make_png(c.shape);
        ASSERT_FALSE(bytes.empty()) << c.szName;
        save_seed(c.szName, bytes);
        put("/pngs/case.png", bytes);
        // Both loads run under one capture, so a refusal prints its message once for each.
        testing::internal::CaptureStdout();
        GraphPng* fromFile = graph_load_png("/pngs/case.png");
        GraphPng* fromMemory = graph_load_png_from_memory(bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!c.want) {
            EXPECT_EQ(fromFile, nullptr) << c.szName;
            EXPECT_EQ(fromMemory, nullptr) << c.szName;
            EXPECT_NE(out.find("too large"), std::string::npos) << c.szName << ": " << out;
        } else {
            expect_planes(c.szName, fromFile, c);
            expect_planes(c.szName, fromMemory, c);
            EXPECT_EQ(out, "") << c.szName;
        }
        // Both pointers are freed whether or not the load gave one.
        graph_free_png(fromFile);
        graph_free_png(fromMemory);
    }
}

TEST_F(PngLoad, BrokenFilesAreRefusedWithTheirMessage) {
    const std::vector<std::uint8_t> good = make_png(spec_of(16, 16, PNG_COLOR_TYPE_RGB, 8));
    struct Broken {
        const char* szName;
        std::vector<std::uint8_t> bytes;
        const char* szMessage;
    };
    std::vector<Broken> broken = {
        {"empty", {}, "Failed png_jmpbuf\n"},
        {"not a png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}, "Failed png_jmpbuf\n"},
        {"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8), "Failed png_jmpbuf\n"},
        {"cut in the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "Failed png_jmpbuf\n"},
        {"cut in the data", std::vector<std::uint8_t>(good.begin(), good.end() - 30), "Failed png_jmpbuf\n"},
    };
    {
        std::vector<std::uint8_t> bad = good;
        // Byte 29 is the first CRC byte of the header chunk: 8 + 4 + 4 + 13.
        bad[29] ^= 0xFF;  // the header chunk's CRC no longer matches
        broken.push_back({"header crc", bad, "Failed png_jmpbuf\n"});
    }
    {
        // A header that announces 100000 x 100000 pixels over a few bytes of data.
        std::vector<std::uint8_t> lie = good;
        const std::uint8_t big[] = {0x00, 0x01, 0x86, 0xA0};
        std::memcpy(&lie[16], big, 4);
        std::memcpy(&lie[20], big, 4);
        broken.push_back({"huge header", lie, "Failed png_jmpbuf\n"});  // the CRC check or the limit
    }
    {
        // One pixel wide and as tall as the scratch's whole area, with its header's CRC made
        // right: refused from the header, before its 691 200 rows are read.
        std::vector<std::uint8_t> tall = good;
        const std::uint8_t one[] = {0, 0, 0, 1};
        const std::uint8_t rows[] = {0x00, 0x0A, 0x8C, 0x00};  // 691 200
        std::memcpy(&tall[16], one, 4);
        std::memcpy(&tall[20], rows, 4);
        // The CRC covers the header's type and its 13 data bytes, 17 bytes from offset 12, and is
        // written back at 29.
        const uLong crc = crc32(0L, tall.data() + 12, 17);
        for (int i = 0; i < 4; ++i) tall[29 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        broken.push_back({"one pixel wide and the whole area tall", tall, "Png image too large [1x691200]\n"});
    }
    for (const Broken& b : broken) {
        save_seed(b.szName, b.bytes);
        put("/pngs/broken.png", b.bytes);
        testing::internal::CaptureStdout();
        GraphPng* fromFile = graph_load_png("/pngs/broken.png");
        GraphPng* fromMemory = graph_load_png_from_memory(b.bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fromFile, nullptr) << b.szName;
        EXPECT_EQ(fromMemory, nullptr) << b.szName;
        // The message is expected once from the file load and once from the memory load.
        EXPECT_EQ(out, std::string(b.szMessage) + b.szMessage) << b.szName;
    }
    testing::internal::CaptureStdout();
    // A missing file prints its message, while a null path adds nothing to the output.
    EXPECT_EQ(graph_load_png("/pngs/none.png"), nullptr);
    EXPECT_EQ(graph_load_png(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open image file [/pngs/none.png]\n");
}

TEST_F(PngLoad, NothingIsLeftAllocatedAfterAFailure) {
    const std::vector<std::uint8_t> good = make_png(spec_of(64, 64, PNG_COLOR_TYPE_RGB_ALPHA, 8, true));
    const std::size_t before = oballoc_bytes_in_use();
    testing::internal::CaptureStdout();
    // Prefixes of 0, 97, 194 bytes and so on, each shorter than the file, so every load must fail.
    for (std::size_t n = 0; n < good.size(); n += 97) {
        GraphPng* p = graph_load_png_from_memory(std::span(good.data(), n));
        EXPECT_EQ(p, nullptr) << n;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(oballoc_bytes_in_use(), before);
    // The whole file still loads, and freeing it brings the count back to the baseline.
    GraphPng* p = graph_load_png_from_memory(good);
    ASSERT_NE(p, nullptr);
    graph_free_png(p);
    EXPECT_EQ(oballoc_bytes_in_use(), before);
}
