#include "sim_pngs.h"

#include "graph_font.h"
#include "graph_icon.h"
#include "graph_pixels.h"
#include "graph_png.h"
#include "graph_text.h"
#include "graph_types.h"
#include "gui_images.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The language folders the image tables' localized names are looked up in.
constexpr std::array<std::string_view, 3> kLanguages = {"cht", "chs", "eng"};
constexpr std::string_view kPngDir = "usr/local/bin/data/pngs";

struct Picture {
    int w = 0;
    int h = 0;
    std::vector<std::uint16_t> px;

    Picture() = default;
    Picture(int nW, int nH, std::uint32_t rgb) : w(nW), h(nH), px(static_cast<std::size_t>(nW * nH), graph_rgb565(rgb)) {}
    void set(int x, int y, std::uint32_t rgb) {
        if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<std::size_t>(y * w + x)] = graph_rgb565(rgb);
    }
    void fill(int x, int y, int nW, int nH, std::uint32_t rgb) {
        for (int j = y; j < y + nH; ++j) {
            for (int i = x; i < x + nW; ++i) set(i, j, rgb);
        }
    }
};

int text_width(std::string_view s, int nScale) { return static_cast<int>(s.size()) * GRAPH_FONT_W * nScale; }

// Text in the display's built-in bitmap font, each pixel nScale x nScale.
void put_text(Picture& p, int x, int y, std::string_view s, int nScale, std::uint32_t rgb) {
    for (char c : s) {
        const std::size_t base = static_cast<std::size_t>(graph_font_glyph_index(c)) * GRAPH_FONT_W * GRAPH_FONT_H;
        for (int gy = 0; gy < GRAPH_FONT_H; ++gy) {
            for (int gx = 0; gx < GRAPH_FONT_W; ++gx) {
                if (kGraphFont[base + static_cast<std::size_t>(gy * GRAPH_FONT_W + gx)] != 0) {
                    p.fill(x + gx * nScale, y + gy * nScale, nScale, nScale, rgb);
                }
            }
        }
        x += GRAPH_FONT_W * nScale;
    }
}

void put_text_centred(Picture& p, int y, std::string_view s, int nScale, std::uint32_t rgb) {
    put_text(p, (p.w - text_width(s, nScale)) / 2, y, s, nScale, rgb);
}

std::uint32_t mix(std::uint32_t a, std::uint32_t b, int n, int nOf) {
    std::uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        out |= static_cast<std::uint32_t>(ca + (cb - ca) * n / nOf) << shift;
    }
    return out;
}

// A full-screen background: a vertical gradient with a line under the header band, and a label
// low on the left where the screen leaves room for one.
Picture background(std::uint32_t top, std::uint32_t bottom, std::uint32_t line, std::string_view label) {
    Picture p(GRAPH_WIDTH, GRAPH_HEIGHT, 0);
    for (int y = 0; y < p.h; ++y) p.fill(0, y, p.w, 1, mix(top, bottom, y, p.h));
    p.fill(0, 76, p.w, 2, line);
    if (!label.empty()) put_text(p, 16, 440, label, 1, line);
    return p;
}

// A warning sign: a yellow triangle with a black bar and dot.
Picture warning() {
    Picture p(48, 48, 0);
    for (int y = 4; y < 44; ++y) {
        const int half = (y - 4) * 22 / 40;
        p.fill(24 - half, y, 2 * half, 1, 0xFFD000);
    }
    p.fill(22, 16, 4, 16, 0);
    p.fill(22, 35, 4, 4, 0);
    return p;
}

// A plate that says which picture stands here: the screens' own pictures are not part of the
// system, so a person looking at a screen sees each one's place and id.
Picture plate(std::string_view line1, std::string_view line2, int nScale) {
    const int w = std::max(text_width(line1, nScale), text_width(line2, 1)) + 24;
    const int h = GRAPH_FONT_H * nScale + GRAPH_FONT_H + 12;
    Picture p(w, h, 0x283848);
    p.fill(0, 0, w, 2, 0xA0B0C0);
    p.fill(0, h - 2, w, 2, 0xA0B0C0);
    p.fill(0, 0, 2, h, 0xA0B0C0);
    p.fill(w - 2, 0, 2, h, 0xA0B0C0);
    put_text_centred(p, 4, line1, nScale, 0xFFFFFF);
    put_text_centred(p, 6 + GRAPH_FONT_H * nScale, line2, 1, 0xA0C0E0);
    return p;
}

bool picture_of(int nPngId, std::string_view language, Picture& p) {
    if (graph_icon_picture(nPngId, p.px, p.w, p.h)) return true;
    const std::string lang(language);
    if (nPngId == GUI_PNG_WARNING) {
        p = warning();
    } else if (nPngId == GUI_PNG_LIST_TITLE) {
        p = plate("RECORDINGS", lang, 2);
    } else {
        p = plate("PNG " + std::to_string(nPngId), lang, 1);
    }
    return true;
}

bool write_if_missing(const fs::path& file, const Picture& p) {
    std::error_code ec;
    if (fs::exists(file, ec)) return true;
    fs::create_directories(file.parent_path(), ec);
    const std::vector<std::uint8_t> bytes = graph_encode_png(p.px.data(), p.w, p.h, p.w * 2);
    if (bytes.empty()) return false;
    const fs::path tmp = file.string() + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return false;
    }
    fs::rename(tmp, file, ec);
    return !ec;
}

// Where an entry's file lies on the board: its own path, or its name in a language folder.
fs::path board_file(const fs::path& root, const GuiPngEntry& e, std::string_view language) {
    const std::string_view path(e.szPath);
    if (e.bLocalized != 0) return root / kPngDir / language / path;
    return root / path.substr(path.starts_with('/') ? 1 : 0);
}

}  // namespace

bool pngs_init_board(const fs::path& root) {
    bool ok = true;
    const auto table = gui_png_table();
    for (std::size_t id = 0; id < table.size(); ++id) {
        const GuiPngEntry& e = table[id];
        if (e.szPath[0] == '\0') continue;
        for (std::string_view lang : kLanguages) {
            Picture p;
            ok = picture_of(static_cast<int>(id), lang, p) && write_if_missing(board_file(root, e, lang), p) && ok;
            if (e.bLocalized == 0) break;
        }
    }
    const auto bgs = gui_bg_table();
    const std::array<Picture, 2> pictures = {background(0x183060, 0x040810, 0x4080C0, ""),
                                             background(0x303030, 0x080808, 0xC08040, "PLAYBACK BACKGROUND")};
    for (std::size_t i = 0; i < bgs.size() && i < pictures.size(); ++i) {
        if (bgs[i].szPath[0] != '\0') ok = write_if_missing(board_file(root, bgs[i], kLanguages.back()), pictures[i]) && ok;
    }
    return ok;
}
