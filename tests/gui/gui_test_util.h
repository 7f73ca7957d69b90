// Shared by the display toolkit's tests: an allocator and a board root per test, PNG files made
// in the test, frames, the built-in icons as the image source, and the fixture comparison.
#pragma once

#include "board.h"
#include "graph.h"
#include "graph_icon_internal.h"
#include "graph_widget.h"
#include "oballoc.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace guitest {

namespace fs = std::filesystem;

// The source tree, found from this header's own path (the build compiles it by absolute path).
inline std::string source_dir() { return fs::path(__FILE__).parent_path().parent_path().parent_path().string(); }

// Reads the whole file in binary. A missing or unreadable file gives an empty vector, and
// expect_fixture relies on that to report a missing fixture.
inline std::vector<std::uint8_t> read_bytes(const std::string& szFile) {
    std::ifstream in(szFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent directories first, then truncates, so a new fixture or board file can be
// written into a fresh tree.
inline void write_bytes(const std::string& szFile, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(fs::path(szFile).parent_path());
    std::ofstream out(szFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// How a PNG made in a test looks: its header and the samples of each pixel (channels in file
// order, each within the bit depth), with a palette and transparency where given.
struct PngShape {
    int nWidth = 2;
    int nHeight = 1;
    int nColorType = PNG_COLOR_TYPE_RGB;
    int nBitDepth = 8;
    bool bInterlace = false;
    // Called once per pixel. It returns up to four channel values in file order, and only the
    // first channels_of(nColorType) of them are used.
    std::function<std::array<unsigned, 4>(int x, int y)> sample;
    // Written as the PLTE chunk only when not empty, which a PNG_COLOR_TYPE_PALETTE image needs.
    std::vector<png_color> palette;
    // Passed to png_set_tRNS as per-entry alpha values, with no colour-key value.
    std::vector<png_byte> trns;
};

// Every other colour type, in practice palette, counts as one sample per pixel.
inline int channels_of(int nColorType) {
    switch (nColorType) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;  // palette index
    }
}

inline std::vector<std::uint8_t> make_png(const PngShape& shape) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const int nChannels = channels_of(shape.nColorType);
    // Bytes per row, rounded up from bits. For example, 3 gray pixels at depth 2 take 6 bits, so
    // (6 + 7) / 8 = 1 byte; 2 RGB pixels at depth 16 take 96 bits, so 12 bytes.
    const std::size_t nRowBytes = (static_cast<std::size_t>(shape.nWidth) * nChannels * shape.nBitDepth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(shape.nHeight), std::vector<png_byte>(nRowBytes));
    for (int y = 0; y < shape.nHeight; ++y) {
        std::size_t nBit = 0;
        for (int x = 0; x < shape.nWidth; ++x) {
            const auto s = shape.sample(x, y);
            for (int c = 0; c < nChannels; ++c, nBit += static_cast<std::size_t>(shape.nBitDepth)) {
                auto& row = rows[static_cast<std::size_t>(y)];
                const unsigned v = s[static_cast<std::size_t>(c)];
                // Sixteen-bit samples are stored big-endian, high byte first, as PNG orders them.
                if (shape.nBitDepth == 16) {
                    row[nBit / 8] = static_cast<png_byte>(v >> 8);
                    row[nBit / 8 + 1] = static_cast<png_byte>(v);
                } else {
                    // Samples below 8 bits are packed from the most significant bit down. At depth
                    // 2 the shifts for the first three pixels are 6, 4 and 2. Rows start zeroed,
                    // so OR-ing places each sample.
                    const int shift = 8 - shape.nBitDepth - static_cast<int>(nBit % 8);
                    row[nBit / 8] = static_cast<png_byte>(row[nBit / 8] | (v << shift));
                }
            }
        }
    }
    std::vector<png_bytep> ptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    // libpng's default error handler longjmps back here on failure, and the else branch then
    // returns an empty vector.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep d, png_size_t n) {
                auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
                v->insert(v->end(), d, d + n);
            },
            nullptr);
        png_set_IHDR(png, info, static_cast<png_uint_32>(shape.nWidth), static_cast<png_uint_32>(shape.nHeight),
                     shape.nBitDepth, shape.nColorType, shape.bInterlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!shape.palette.empty()) {
            png_set_PLTE(png, info, shape.palette.data(), static_cast<int>(shape.palette.size()));
        }
        if (!shape.trns.empty()) {
            png_set_tRNS(png, info, shape.trns.data(), static_cast<int>(shape.trns.size()), nullptr);
        }
        png_write_info(png, info);
        // Turned on after png_write_info so that png_write_image builds the Adam7 passes from the
        // full rows.
        if (shape.bInterlace) png_set_interlace_handling(png);
        png_write_image(png, ptrs.data());
        png_write_end(png, nullptr);
    } else {
        out.clear();
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

// An RGB565 block (row after row) as an 8-bit RGB PNG.
inline std::vector<std::uint8_t> png_of_rgb(int w, int h, std::function<std::uint32_t(int, int)> rgb) {
    // rgb returns 0xRRGGBB, split into three 8-bit samples; for example, 0x123456 gives 0x12,
    // 0x34, 0x56. The fourth value is ignored because RGB has three channels.
    PngShape shape;
    shape.nWidth = w;
    shape.nHeight = h;
    shape.sample = [rgb](int x, int y) {
        const std::uint32_t v = rgb(x, y);
        return std::array<unsigned, 4>{(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, 0};
    };
    return make_png(shape);
}

// Keeps the top 5, 6 and 5 bits of red, green and blue. For example, 0xFF8040 gives 31<<11 | 32<<5
// | 8 = 0xFC08.
constexpr std::uint16_t rgb565(std::uint32_t rgb) {
    return static_cast<std::uint16_t>(((rgb >> 19) & 0x1F) << 11 | ((rgb >> 10) & 0x3F) << 5 | ((rgb >> 3) & 0x1F));
}

// A frame buffer of 720 x 480 RGB565 pixels.
class Frame {
public:
    // The buffer holds GRAPH_FRAME_SIZE bytes and starts as all zero pixels, the default
    // background that expect_fixture checks for.
    Frame() : m_h(hbuf_create(GRAPH_FRAME_SIZE, 0)) { clear(); }
    ~Frame() { hbuf_delete(m_h); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    HBuf* hbuf() const { return m_h; }
    std::uint16_t* px() const { return static_cast<std::uint16_t*>(hbuf_get_data(m_h)); }
    // Row-major with rows GRAPH_WIDTH pixels apart; x and y must lie inside the frame.
    std::uint16_t at(int x, int y) const { return px()[y * GRAPH_WIDTH + x]; }
    // const because it writes through the buffer, not to a member.
    void clear(std::uint16_t v = 0) const { std::fill_n(px(), GRAPH_WIDTH * GRAPH_HEIGHT, v); }

private:
    HBuf* m_h;
};

// Each test gets a fresh allocator arena and a board root of its own.
class GuiTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, giving each test its own directory, which
    // plat_set_root makes the board root.
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, OBALLOC_PROCESS_ARENA, 0), 0);
        std::string tmpl = (fs::temp_directory_path() / "doccam-gui-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_szRoot = tmpl;
        plat_set_root(m_szRoot);
        // The image source and icon caches are reset so that nothing loaded by a previous test's
        // context is reused.
        graph_set_png_source(nullptr);
        graph_reset_icon_caches();
        icon_slots().clear();
    }
    // The image source and slot map are cleared before the arena is released. The root is removed
    // with an error_code so that a failed removal does not throw.
    void TearDown() override {
        graph_set_png_source(nullptr);
        icon_slots().clear();
        oballoc_exit();
        std::error_code ec;
        fs::remove_all(m_szRoot, ec);
    }

    // Board paths start with "/", so "/mnt/a.png" maps to root + "/mnt/a.png".
    std::string host(const std::string& boardPath) const { return m_szRoot + boardPath; }
    void put(const std::string& boardPath, const std::vector<std::uint8_t>& bytes) const { write_bytes(host(boardPath), bytes); }

    // The built-in icons as the image source, loaded the way the system loads every image:
    // written as PNG files on the board and added as image slots.
    static std::map<int, int>& icon_slots() {
        // Shared by every test through this static; SetUp and TearDown clear it.
        static std::map<int, int> m;
        return m;
    }
    // Results are memoised per id, failures too (-1), so each icon is written and added as a slot
    // at most once per test.
    static int builtin_icon_source(GraphContext* pCtx, int nId) {
        auto it = icon_slots().find(nId);
        if (it != icon_slots().end()) return it->second;
        std::vector<std::uint16_t> px;
        int w = 0;
        int h = 0;
        int nSlot = -1;
        if (graph_icon_picture(nId, px, w, h)) {
            const std::string szPath = "/usr/local/bin/data/pngs/icon_" + std::to_string(nId) + ".png";
            plat_make_dirs("/usr/local/bin/data/pngs");
            // The stride is w * 2 because each RGB565 pixel takes two bytes.
            if (graph_write_png(szPath.c_str(), px.data(), w, h, w * 2) == 0) nSlot = graph_add_image_slot(pCtx, szPath.c_str());
        }
        icon_slots()[nId] = nSlot;
        return nSlot;
    }

    std::string m_szRoot;
};

struct Rect {
    int x, y, w, h;
};

// Compares a rectangle of the frame with tests/gui/fixtures/<name>.png pixel by pixel, and
// checks that nothing outside the rectangle differs from the background value. With
// DOCCAM_REGEN_FIXTURES=1 the fixture is written from the frame instead.
inline void expect_fixture(const std::string& szName, const Frame& frame, Rect r, std::uint16_t nOutside = 0) {
    const std::string szFile = source_dir() + "/tests/gui/fixtures/" + szName + ".png";
    // Points at the rectangle's top-left pixel; its rows stay GRAPH_WIDTH pixels apart.
    const std::uint16_t* crop = frame.px() + r.y * GRAPH_WIDTH + r.x;
    const char* regen = std::getenv("DOCCAM_REGEN_FIXTURES");
    // After regenerating, the comparison still runs, so the written fixture is read back and
    // checked like any other.
    if (regen != nullptr && std::string(regen) == "1") {
        write_bytes(szFile, graph_encode_png(crop, r.w, r.h, GRAPH_STRIDE));
        std::printf("rewrote %s\n", szFile.c_str());
    }
    const std::vector<std::uint8_t> bytes = read_bytes(szFile);
    // ASSERT in a void function returns from expect_fixture, skipping the pixel checks.
    ASSERT_FALSE(bytes.empty()) << "missing fixture " << szFile << " (DOCCAM_REGEN_FIXTURES=1 writes it)";
    GraphPng* png = graph_load_png_from_memory(bytes);
    ASSERT_NE(png, nullptr) << szFile;
    EXPECT_EQ(png->nWidth, r.w) << szName;
    EXPECT_EQ(png->nHeight, r.h) << szName;
    int nDiffer = 0;
    int nFirstX = -1;
    int nFirstY = -1;
    // The loops cover only the overlap of the rectangle and the fixture, so a size mismatch
    // (already reported above) cannot read out of range.
    for (int y = 0; y < std::min(r.h, png->nHeight); ++y) {
        for (int x = 0; x < std::min(r.w, png->nWidth); ++x) {
            const std::size_t i = static_cast<std::size_t>(y * png->nWidth + x);
            // Fixture pixels are reduced to RGB565 so they compare at the frame's depth.
            const std::uint16_t want = rgb565(static_cast<std::uint32_t>(png->pRed[i]) << 16 |
                                              static_cast<std::uint32_t>(png->pGreen[i]) << 8 | png->pBlue[i]);
            // The post-increment is zero only for the first mismatch, so the reported coordinates
            // are those of the first differing pixel, in frame terms.
            if (crop[y * GRAPH_WIDTH + x] != want && nDiffer++ == 0) {
                nFirstX = r.x + x;
                nFirstY = r.y + y;
            }
        }
    }
    graph_free_png(png);
    EXPECT_EQ(nDiffer, 0) << szName << ": pixels differ from the fixture, first at (" << nFirstX << ", " << nFirstY << ")";
    int nOutsideDiffer = 0;
    // Scans the whole frame, so drawing anywhere outside the rectangle fails the test even if the
    // rectangle matches.
    for (int y = 0; y < GRAPH_HEIGHT; ++y) {
        for (int x = 0; x < GRAPH_WIDTH; ++x) {
            const bool bInside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
            if (!bInside && frame.at(x, y) != nOutside) ++nOutsideDiffer;
        }
    }
    EXPECT_EQ(nOutsideDiffer, 0) << szName << ": pixels drawn outside the compared rectangle";
}

}  // namespace guitest
