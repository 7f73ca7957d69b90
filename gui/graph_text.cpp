// Text: FreeType drawing and measuring, the two text widgets, and the built-in bitmap font.
#include "graph_text_internal.h"

#include "board.h"
#include "graph_font.h"
#include "graph_pixels_internal.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// Holds one FreeType library and face; graph_font_close releases whichever is non-null, so a
// partly opened font can still be closed.
struct GraphFont {
    FT_Library lib;
    FT_Face face;
};

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kYellow = 0xFFFF00;
constexpr std::uint32_t kRed = 0xFF0000;

// Paths on the card are shown without their "/mnt".
std::string_view shown_text(const char* szText) {
    std::string_view s = szText != nullptr ? szText : "";
    // Only "/mnt" is removed and the following slash stays; null text becomes empty.
    if (s.starts_with("/mnt/")) s.remove_prefix(4);
    return s;
}

// Loads and renders one character at the pen; false (with its message) on a failure.
bool render_glyph(FT_Face face, char c, FT_Vector* pPen) {
    // Measuring passes a null pen, which means a zero translation; with a pen, bitmap_left and
    // bitmap_top come out already shifted by it.
    FT_Set_Transform(face, nullptr, pPen);
    const FT_UInt nIndex = FT_Get_Char_Index(face, static_cast<unsigned char>(c));
    if (FT_Load_Glyph(face, nIndex, FT_LOAD_DEFAULT) != 0) {
        std::printf("Failed to load glyph for character %c\n", c);
        return false;
    }
    // Glyphs that load as bitmaps need no rendering; others are rendered to 8-bit grey coverage.
    if (face->glyph->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
        std::printf("Failed to render glyph for character %c\n", c);
        return false;
    }
    return true;
}

// Colour overwrites covered pixels with the colour scaled by coverage; OrWhite ORs grey coverage
// into the pixel, so it never darkens one.
enum class Ink { Colour, OrWhite };

// Returns -1 without drawing when the font, face or target surface is missing, else 0, even when a
// failed glyph ends the text early. x and y are the start of the baseline in screen coordinates.
int draw_text(GraphFont* pFont, const char* szText, int nSize, std::uint32_t nRgb, Ink ink, int x, int y,
              HBuf* pTarget, int nStride) {
    GraphSurface s{};
    if (pFont == nullptr || pFont->face == nullptr || !graph_surface(pTarget, nStride, s)) return -1;
    FT_Face face = pFont->face;
    // 26.6 fixed point at 100 dpi: size 27 gives about 37 pixels.
    FT_Set_Char_Size(face, nSize * 64, nSize * 64, 100, 100);
    graph_init_color_tables();
    const std::string_view text = shown_text(szText);
    // Text lands inside the frame and the target, whichever is smaller.
    const int nMaxX = std::min(GRAPH_WIDTH, s.nWidth);
    const int nMaxY = std::min(GRAPH_HEIGHT, s.nHeight);
    // Positions in 64 bits: a pen or glyph near the int limits must not overflow.
    FT_Vector pen{static_cast<FT_Pos>(x) * 64, (FT_Pos{GRAPH_HEIGHT} - y) * 64};
    // FreeType's y axis points up, so the pen was flipped against GRAPH_HEIGHT and each bitmap_top
    // is flipped back: a baseline at screen y 100 stays at row 100.
    for (char c : text) {
        if (!render_glyph(face, c, &pen)) break;
        const FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        // The coloured text is kept whole at the top and left edges; the white text is cut there.
        const std::int64_t nTop = std::int64_t{GRAPH_HEIGHT} - g->bitmap_top;
        const std::int64_t top = ink == Ink::Colour ? std::max<std::int64_t>(nTop, 0) : nTop;
        const std::int64_t left = ink == Ink::Colour ? std::max<std::int64_t>(g->bitmap_left, 0) : g->bitmap_left;
        // Glyphs in other pixel modes are not drawn but still advance the pen.
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
            for (int r = 0; r < static_cast<int>(bm.rows); ++r) {
                const std::int64_t py = top + r;
                // Clipping is per pixel, so a glyph partly off the edge keeps its visible part.
                if (py < 0 || py >= nMaxY) continue;
                const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
                std::uint16_t* out = s.pPixels + static_cast<std::ptrdiff_t>(py) * s.nStridePx;
                for (int col = 0; col < static_cast<int>(bm.width); ++col) {
                    const std::int64_t px = left + col;
                    if (px < 0 || px >= nMaxX) continue;
                    const std::uint32_t cov = src[col];
                    if (ink == Ink::OrWhite) {
                        out[px] = static_cast<std::uint16_t>(out[px] | graph_rgb565(cov << 16 | cov << 8 | cov));
                    } else if (cov != 0) {
                        // Scaled against black, not blended: yellow at coverage 128 becomes
                        // 0x808000 before RGB565 conversion.
                        const std::uint32_t r8 = ((nRgb >> 16) & 0xFF) * cov / 255;
                        const std::uint32_t g8 = ((nRgb >> 8) & 0xFF) * cov / 255;
                        const std::uint32_t b8 = (nRgb & 0xFF) * cov / 255;
                        out[px] = graph_rgb565(r8 << 16 | g8 << 8 | b8);
                    }
                }
            }
        }
        pen.x += g->advance.x;
        pen.y += g->advance.y;
    }
    return 0;
}

struct Placement {
    int x;
    int nBaseline;
};

// Where a text widget's text goes: centred in its box (align 1, box large enough) or at its
// corner, otherwise at x and centred vertically; the baseline lies one font size below.
Placement place(const GraphWidget& w, int nSize, int nTextW, int nTextH) {
    int x = w.nX;
    int y = w.nY;
    if (w.nAlign == GRAPH_ALIGN_CENTRE) {
        if (w.nX2 - w.nX >= nTextW && w.nY2 - w.nY >= nTextH) {
            // Example: box 100..300 by 50..110, text 80 x 30 and size 27 give x 160, y 65 and
            // baseline 92. A box too small in either direction leaves the text at its corner
            // without vertical centring.
            x = w.nX + (w.nX2 - w.nX - nTextW) / 2;
            y = w.nY + (w.nY2 - w.nY - nTextH) / 2;
        }
    } else {
        // A box shorter than the text gives a negative offset and moves the text up.
        y += (w.nY2 - w.nY - nTextH) / 2;
    }
    return {x, y + nSize};
}

int font_size(const GraphWidget& w) { return w.nFontSize != 0 ? w.nFontSize : GRAPH_DEFAULT_FONT_SIZE; }

// "protect" at the 14th to 20th characters marks a protected recording.
bool is_protected(const char* szText) {
    const std::string_view s = szText != nullptr ? szText : "";
    // The length test keeps indexes 13 to 19 inside the string.
    return s.size() >= 20 && s.substr(13, 7) == "protect";
}

}  // namespace

GraphFont* graph_font_open(const char* szPath) {
    if (szPath == nullptr) return nullptr;
    // calloc leaves lib and face null, so the failure path can use graph_font_close.
    auto* pFont = static_cast<GraphFont*>(oballoc_calloc(1, sizeof(GraphFont)));
    if (pFont == nullptr) return nullptr;
    const std::string szFile = plat_path(szPath);
    if (FT_Init_FreeType(&pFont->lib) != 0 || FT_New_Face(pFont->lib, szFile.c_str(), 0, &pFont->face) != 0) {
        graph_font_close(pFont);
        return nullptr;
    }
    return pFont;
}

void graph_font_close(GraphFont* pFont) {
    if (pFont == nullptr) return;
    if (pFont->face != nullptr) FT_Done_Face(pFont->face);
    if (pFont->lib != nullptr) FT_Done_FreeType(pFont->lib);
    oballoc_free(pFont);
}

int graph_ft_draw_text(GraphFont* pFont, const char* szText, int nSize, int x, int y, HBuf* pTarget, int nStride) {
    return draw_text(pFont, szText, nSize, kWhite, Ink::OrWhite, x, y, pTarget, nStride);
}

int graph_ft_draw_text_color(GraphFont* pFont, const char* szText, int nSize, std::uint32_t nRgb, int x, int y,
                             HBuf* pTarget, int nStride) {
    return draw_text(pFont, szText, nSize, nRgb, Ink::Colour, x, y, pTarget, nStride);
}

// Width sums each glyph's bitmap width plus one, then adds one; height is the tallest bitmap plus
// one. Example: glyphs 10 x 20 and 9 x 14 give 22 x 21; empty or null text gives 1 x 1.
int graph_ft_measure_text(GraphFont* pFont, const char* szText, int nSize, int* pWidth, int* pHeight) {
    if (pFont == nullptr || pFont->face == nullptr || pWidth == nullptr || pHeight == nullptr) return -1;
    const std::string_view text = shown_text(szText);
    if (text.empty()) {
        *pWidth = 1;
        *pHeight = 1;
        return 0;
    }
    FT_Face face = pFont->face;
    FT_Set_Char_Size(face, nSize * 64, nSize * 64, 100, 100);
    int nWidth = 0;
    int nHeight = 0;
    int r = 0;
    for (char c : text) {
        if (!render_glyph(face, c, nullptr)) {
            r = -1;
            break;
        }
        nWidth += static_cast<int>(face->glyph->bitmap.width) + 1;
        nHeight = std::max(nHeight, static_cast<int>(face->glyph->bitmap.rows));
    }
    *pWidth = nWidth + 1;
    *pHeight = nHeight + 1;
    return r;
}

// Returns 1 for a missing widget or target, else 0, also when no font exists and nothing is drawn.
// A failed measurement still leaves its partial size for placement.
int graph_fttxt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    if (pCtx == nullptr || pCtx->pFont == nullptr) return 0;
    const int nSize = font_size(*pWidget);
    int w = 0;
    int h = 0;
    graph_ft_measure_text(pCtx->pFont, pWidget->szText, nSize, &w, &h);
    const Placement at = place(*pWidget, nSize, w, h);
    // Focus yellow wins over protected red, which wins over white.
    const std::uint32_t nRgb = bFocused != 0 ? kYellow : (is_protected(pWidget->szText) ? kRed : kWhite);
    graph_ft_draw_text_color(pCtx->pFont, pWidget->szText, nSize, nRgb, at.x, at.nBaseline, pTarget, GRAPH_STRIDE);
    return 0;
}

// Renders the text in yellow and in white into two packed bitmaps for graph_txt_draw. A missing
// font, missing scratch or unusable size returns before anything is freed; an allocation failure
// comes after the release and leaves no bitmaps, so drawing falls back to live text.
void graph_txt_init(GraphContext* pCtx, GraphWidget* pWidget) {
    if (pCtx == nullptr || pWidget == nullptr || pCtx->pFont == nullptr || pCtx->pScratch == nullptr) return;
    const int nSize = font_size(*pWidget);
    int w = 0;
    int h = 0;
    if (graph_ft_measure_text(pCtx->pFont, pWidget->szText, nSize, &w, &h) != 0) return;
    if (w < 1 || w > GRAPH_WIDTH - 1 || h < 1 || h > GRAPH_HEIGHT - 1) return;
    // The bitmap is drawn in the scratch buffer seen as a frame, so it is kept within one.
    const int nBmpH = std::min(std::max(h + nSize / 2, nSize), GRAPH_HEIGHT);
    const int nBmpW = std::min(w + nSize, GRAPH_WIDTH);
    const std::size_t nBytes = static_cast<std::size_t>(nBmpW) * static_cast<std::size_t>(nBmpH) * 2;
    // Freed first, so init can be repeated without leaking.
    graph_txt_release(pWidget);
    auto* pFocused = static_cast<std::uint16_t*>(oballoc_malloc(nBytes));
    auto* pNormal = static_cast<std::uint16_t*>(oballoc_malloc(nBytes));
    if (pFocused == nullptr || pNormal == nullptr) {
        oballoc_free(pFocused);
        oballoc_free(pNormal);
        return;
    }
    GraphSurface s{};
    graph_surface(pCtx->pScratch, GRAPH_STRIDE, s);
    auto copy_out = [&](std::uint16_t* pOut) {
        for (int row = 0; row < nBmpH; ++row) {
            std::memcpy(pOut + static_cast<std::ptrdiff_t>(row) * nBmpW, s.pPixels + static_cast<std::ptrdiff_t>(row) * s.nStridePx,
                        static_cast<std::size_t>(nBmpW) * 2);
        }
    };
    // Only the copied area is cleared; both passes draw the same glyphs at x 1 with the baseline
    // at row nSize, so the white pass overwrites exactly the pixels the yellow one set.
    graph_surface_fill(s, 0, 0, nBmpW, nBmpH, 0);
    graph_ft_draw_text_color(pCtx->pFont, pWidget->szText, nSize, kYellow, 1, nSize, pCtx->pScratch, GRAPH_STRIDE);
    copy_out(pFocused);
    graph_ft_draw_text_color(pCtx->pFont, pWidget->szText, nSize, kWhite, 1, nSize, pCtx->pScratch, GRAPH_STRIDE);
    copy_out(pNormal);
    pWidget->pTextFocused = pFocused;
    pWidget->pTextNormal = pNormal;
    pWidget->nBitmapW = nBmpW;
    pWidget->nBitmapH = nBmpH;
    pWidget->nTextW = w;
    pWidget->nTextH = h;
}

// Sizes are kept; graph_txt_draw ignores them unless both pointers are set.
void graph_txt_release(GraphWidget* pWidget) {
    if (pWidget == nullptr) return;
    oballoc_free(pWidget->pTextFocused);
    oballoc_free(pWidget->pTextNormal);
    pWidget->pTextFocused = nullptr;
    pWidget->pTextNormal = nullptr;
}

// Returns 1 for a missing widget or target, or for an unusable surface when bitmaps exist;
// otherwise 0, even with neither bitmaps nor font.
int graph_txt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    const int nSize = font_size(*pWidget);
    if (pWidget->pTextFocused != nullptr && pWidget->pTextNormal != nullptr) {
        GraphSurface s{};
        if (!graph_surface(pTarget, GRAPH_STRIDE, s)) return 1;
        // The bitmap holds the baseline at row nSize, as the placement does.
        const Placement at = place(*pWidget, nSize, pWidget->nTextW, pWidget->nTextH);
        // Because the text was rendered at x 1, it lands one pixel further right than live drawing
        // at at.x would put it.
        graph_surface_copy(s, at.x, at.nBaseline - nSize, bFocused != 0 ? pWidget->pTextFocused : pWidget->pTextNormal,
                           pWidget->nBitmapW, pWidget->nBitmapH, pWidget->nBitmapW, true);
        return 0;
    }
    // Without both bitmaps the text is drawn live, yellow when focused, else white.
    if (pCtx == nullptr || pCtx->pFont == nullptr) return 0;
    int w = 0;
    int h = 0;
    graph_ft_measure_text(pCtx->pFont, pWidget->szText, nSize, &w, &h);
    const Placement at = place(*pWidget, nSize, w, h);
    graph_ft_draw_text_color(pCtx->pFont, pWidget->szText, nSize, bFocused != 0 ? kYellow : kWhite, at.x, at.nBaseline,
                             pTarget, GRAPH_STRIDE);
    return 0;
}

int graph_font_glyph_index(char c) {
    // Letters ignore case. Example: '%' sits at index 5 of the others, giving 42.
    if (c >= '0' && c <= '9') return 1 + (c - '0');
    if (c >= 'A' && c <= 'Z') return 11 + (c - 'A');
    if (c >= 'a' && c <= 'z') return 11 + (c - 'a');
    constexpr std::string_view kOthers = ":/<>*%-.{}()";
    const std::size_t i = kOthers.find(c);
    return c != '\0' && i != std::string_view::npos ? 37 + static_cast<int>(i) : 0;
}

// Draws into the off-screen buffer whatever its mode; returns 1 for null text or an unusable
// buffer.
int graph_bitmap_text_draw(const char* szText, int x, int y) {
    const GraphOffscreen& off = graph_offscreen();
    GraphSurface s{};
    if (szText == nullptr || !graph_surface(off.pBuffer, off.nStride, s)) return 1;
    std::array<std::uint16_t, GRAPH_FONT_W * GRAPH_FONT_H> glyph{};
    for (const char* p = szText; *p != '\0'; ++p, x += GRAPH_FONT_W) {
        const std::size_t base = static_cast<std::size_t>(graph_font_glyph_index(*p)) * GRAPH_FONT_W * GRAPH_FONT_H;
        // Set bytes become white and clear ones black, so each cell overwrites its background.
        for (std::size_t i = 0; i < glyph.size(); ++i) glyph[i] = kGraphFont[base + i] != 0 ? 0xFFFF : 0x0000;
        graph_surface_copy(s, x, y, glyph.data(), GRAPH_FONT_W, GRAPH_FONT_H, GRAPH_FONT_W);
    }
    return 0;
}

int graph_bitmap_text_sample() { return graph_bitmap_text_draw("12:345", 120, 30); }
