// Icon caches and the icon widgets: every character, digit, mark and frame these widgets draw
// is a small image slot, found by its GUI PNG id through the registered source.
#include "graph_icon_internal.h"

#include "graph_font.h"
#include "graph_pixels_internal.h"
#include "graph_slots.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace {

// Each set is a run of icons with consecutive PNG ids, cached on its own. The enum value indexes
// both kSetIds and the cache arrays.
enum IconSet : int {
    SET_ROW,             // list row: normal, focused
    SET_GPS,             // GPS mark: normal, focused
    SET_OVERLAY,         // image overlays: state 2, state 3
    SET_FRAME_LOW,       // time-text frame below row 220: normal, focused
    SET_FRAME,           // time-text frame above: normal, focused
    // Plain, highlighted, protected and protected-highlighted characters, chosen by show_char.
    SET_CHARS,           // the four character sets
    SET_CHARS_HIGHLIGHT,
    SET_CHARS_PROTECT,
    SET_CHARS_PROTECT_HIGHLIGHT,
    SET_DATETIME,
    SET_COUNTER,
    SET_DIGITS1,
    SET_DIGITS2,
    SET_DIGITS_DEFAULT,
    SET_COUNT,
};

// Size of the largest sets (the 22-icon character sets) and the length of each cache row.
constexpr int kMaxIcons = 22;

struct SetIds {
    int nFirstId;
    int nCount;
};

// The ids of each set: consecutive, from the first.
constexpr std::array<SetIds, SET_COUNT> kSetIds = {{
    {GRAPH_PNG_ROW, 2},
    {GRAPH_PNG_GPS, 2},
    {GRAPH_PNG_OVERLAY2, 2},
    {GRAPH_PNG_FRAME_LOW, 2},
    {GRAPH_PNG_FRAME, 2},
    {GRAPH_PNG_CHARS, 22},
    {GRAPH_PNG_CHARS_HIGHLIGHT, 22},
    {GRAPH_PNG_CHARS_PROTECT, 22},
    {GRAPH_PNG_CHARS_PROTECT_HIGHLIGHT, 12},
    {GRAPH_PNG_DATETIME, 14},
    {GRAPH_PNG_COUNTER, 11},
    {GRAPH_PNG_DIGITS1, 11},
    {GRAPH_PNG_DIGITS2, 11},
    {GRAPH_PNG_DIGITS_DEFAULT, 11},
}};

// The separator map of the date and time icons: ' ', '+', '-', ':' are icons 10 to 13.
constexpr std::string_view kTimeSeparators = " +-:";
// Index 10 of a digit set. Digits use icons 0 to 9, and every other character draws this icon.
constexpr int kDigitOther = 10;   // a digit set's icon for a non-digit
// Index 10 of the counter set, drawn for '/'.
constexpr int kCounterSlash = 10;

// Per set: slot numbers by icon index, -1 while not found, and the pixel width of icon 0, 0 until
// known.
struct IconCache {
    std::array<std::array<int, kMaxIcons>, SET_COUNT> slots;
    std::array<int, SET_COUNT> widths;
};

struct IconState {
    // Null until graph_set_png_source is called. Until then graph_get_png gives -1 for every id.
    GraphPngSource pfnSource;
    IconCache cache;
};

// Starts with every slot at -1 and every width at 0, the same state graph_reset_icon_caches
// restores.
IconState g_icons = [] {
    IconState s{};
    for (auto& set : s.cache.slots) set.fill(-1);
    return s;
}();

// Only slots still negative are fetched, so a repeat call costs nothing for found icons and
// retries missing ones. The width is read once from icon 0 and serves as the step for every icon
// of the set.
void load_set(GraphContext* pCtx, IconSet nSet) {
    auto& slots = g_icons.cache.slots[static_cast<std::size_t>(nSet)];
    const SetIds ids = kSetIds[static_cast<std::size_t>(nSet)];
    for (int i = 0; i < ids.nCount; ++i) {
        int& slot = slots[static_cast<std::size_t>(i)];
        if (slot < 0) slot = graph_get_png(pCtx, ids.nFirstId + i);
    }
    int& nWidth = g_icons.cache.widths[static_cast<std::size_t>(nSet)];
    if (nWidth == 0 && slots[0] >= 0) nWidth = graph_get_slot_width(pCtx, slots[0]);
}

int slot_of(IconSet nSet, int nIcon) {
    // An icon outside the set, such as 12 in the 12-icon protected highlighted set, gives -1.
    if (nIcon < 0 || nIcon >= kSetIds[static_cast<std::size_t>(nSet)].nCount) return -1;
    return g_icons.cache.slots[static_cast<std::size_t>(nSet)][static_cast<std::size_t>(nIcon)];
}

int width_of(IconSet nSet) { return g_icons.cache.widths[static_cast<std::size_t>(nSet)]; }

// Draws one icon of a set at (x, y); the set's width, the step to the next icon.
int show(GraphContext* pCtx, HBuf* pTarget, int x, int y, IconSet nSet, int nIcon) {
    // The set's width is returned even when the icon has no pixels, so text keeps its spacing over
    // missing icons. Before icon 0 loads the width is 0, and the following icons land at the same
    // x.
    const int nSlot = slot_of(nSet, nIcon);
    graph_show_dynpng_icon(pCtx, pTarget, x, y, nSlot, graph_get_slot_width(pCtx, nSlot));
    return width_of(nSet);
}

// A character in one of the four character sets; the protected highlighted set has only the
// first 12 characters and takes the rest from the highlighted set.
int show_char(GraphContext* pCtx, HBuf* pTarget, int x, int y, char c, bool bHighlight, bool bProtect) {
    // Characters outside the icon alphabet map to 21, the blank icon.
    const int nIcon = graph_icon_char_index(c);
    IconSet nSet = bHighlight ? (bProtect ? SET_CHARS_PROTECT_HIGHLIGHT : SET_CHARS_HIGHLIGHT)
                              : (bProtect ? SET_CHARS_PROTECT : SET_CHARS);
    // The protected highlighted set covers icons 0 to 11: the digits, '.' and '/'. ':' (12) and
    // the letters come from the highlighted set instead.
    if (nSet == SET_CHARS_PROTECT_HIGHLIGHT && nIcon >= kSetIds[SET_CHARS_PROTECT_HIGHLIGHT].nCount) {
        nSet = SET_CHARS_HIGHLIGHT;
    }
    return show(pCtx, pTarget, x, y, nSet, nIcon);
}

std::string_view text_of(const GraphWidget* pWidget) {
    // A null text reads as empty, so the draw loops draw no characters.
    return pWidget->szText != nullptr ? std::string_view(pWidget->szText) : std::string_view();
}

// Characters 6 to 23 of a recording path, and the 24th when the 6th is the lock mark.
std::string_view name_of(std::string_view s) {
    // Paths of five or fewer characters give nothing. With '@' at index 5, 19 characters from
    // index 5 are kept, otherwise 18, and substr stops early at a shorter path's end.
    if (s.size() <= 5) return {};
    const std::size_t n = s[5] == '@' ? 19 : 18;
    return s.substr(5, n);
}

// A path is protected only when its text from index 13 on begins with "protect". A path of exactly
// 13 characters leaves an empty rest and is not protected.
bool holds_protect(std::string_view s) { return s.size() >= 13 && s.substr(13).starts_with("protect"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Built-in pictures.
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kYellow = 0xFFD800;
constexpr std::uint32_t kGrey = 0x808080;

struct CharStyle {
    std::uint32_t nFg;
    std::uint32_t nBg;
    int nCellW;
};

// Each channel is b + (f - b) * cov / 255, truncated. Coverage 0 gives the background and 255 the
// foreground, and 128 between black and white gives 128.
std::uint16_t blend(std::uint32_t nFg, std::uint32_t nBg, unsigned nCov) {
    auto mix = [&](int shift) {
        const int f = static_cast<int>((nFg >> shift) & 0xFF);
        const int b = static_cast<int>((nBg >> shift) & 0xFF);
        return static_cast<std::uint32_t>(b + (f - b) * static_cast<int>(nCov) / 255);
    };
    return graph_rgb565(mix(16) << 16 | mix(8) << 8 | mix(0));
}

// The cell is first filled with the background (coverage 0), then the 14-pixel glyph is centred.
// An 18-pixel cell leaves 2 pixels each side, and a 14-pixel cell none. nGlyph counts glyphs in
// kGraphIconChars order.
void char_picture(int nGlyph, CharStyle style, std::vector<std::uint16_t>& px, int& w, int& h) {
    w = style.nCellW;
    h = GRAPH_ICON_GLYPH_H;
    px.assign(static_cast<std::size_t>(w * h), blend(style.nFg, style.nBg, 0));
    const int pad = (w - GRAPH_ICON_GLYPH_W) / 2;
    const std::size_t base = static_cast<std::size_t>(nGlyph) * GRAPH_ICON_GLYPH_W * GRAPH_ICON_GLYPH_H;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < GRAPH_ICON_GLYPH_W; ++x) {
            const unsigned cov = kGraphIconGlyphs[base + static_cast<std::size_t>(y * GRAPH_ICON_GLYPH_W + x)];
            px[static_cast<std::size_t>(y * w + x + pad)] = blend(style.nFg, style.nBg, cov);
        }
    }
}

// A solid 240 x 4 bar, used for the time-text frames.
void bar_picture(std::uint32_t nRgb, std::vector<std::uint16_t>& px, int& w, int& h) {
    w = 240;
    h = 4;
    px.assign(static_cast<std::size_t>(w * h), graph_rgb565(nRgb));
}

// A frame of the given border around a black inside.
void row_picture(std::uint32_t nRgb, int nBorder, std::vector<std::uint16_t>& px, int& w, int& h) {
    w = 540;
    h = 72;
    px.assign(static_cast<std::size_t>(w * h), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (x < nBorder || y < nBorder || x >= w - nBorder || y >= h - nBorder) {
                px[static_cast<std::size_t>(y * w + x)] = graph_rgb565(nRgb);
            }
        }
    }
}

// 24 x 24 marks drawn from the squared distance to the centre (doubled coordinates).
template <class Inside>
void mark_picture(std::uint32_t nRgb, Inside inside, std::vector<std::uint16_t>& px, int& w, int& h) {
    w = 24;
    h = 24;
    px.assign(static_cast<std::size_t>(w * h), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int dx = 2 * x + 1 - w;
            const int dy = 2 * y + 1 - h;
            if (inside(dx, dy)) px[static_cast<std::size_t>(y * w + x)] = graph_rgb565(nRgb);
        }
    }
}

// Position in kGraphIconChars: '/' gives 11, '+' 22, '-' 23. Every call here passes a character of
// that string.
int glyph_of(char c) { return static_cast<int>(kGraphIconChars.find(c)); }

// Every id of every set, in kSetIds order: 2*5 + 22*3 + 12 + 14 + 11*4 = 146 entries, equal to the
// sum of the set counts, so every entry is filled.
constexpr auto kIconIds = [] {
    std::array<int, 2 * 5 + 22 * 3 + 12 + 14 + 11 * 4> ids{};
    std::size_t n = 0;
    for (const SetIds& set : kSetIds) {
        for (int i = 0; i < set.nCount; ++i) ids[n++] = set.nFirstId + i;
    }
    return ids;
}();

}  // namespace

void graph_set_png_source(GraphPngSource pfnSource) { g_icons.pfnSource = pfnSource; }

// -1 without a registered source. Otherwise the slot the source returns for the id.
int graph_get_png(GraphContext* pCtx, int nPngId) {
    return g_icons.pfnSource != nullptr ? g_icons.pfnSource(pCtx, nPngId) : -1;
}

// graph_create_context calls this, because a new context numbers its slots afresh.
void graph_reset_icon_caches() {
    for (auto& set : g_icons.cache.slots) set.fill(-1);
    g_icons.cache.widths.fill(0);
}

// Each loader fills only its own sets. The draw functions call the loaders they need, so a set is
// fetched on first use and retried while icons are missing.
void graph_load_list_icons(GraphContext* pCtx) {
    for (IconSet s : {SET_ROW, SET_GPS, SET_OVERLAY, SET_FRAME_LOW}) load_set(pCtx, s);
}
void graph_load_char_icons(GraphContext* pCtx) {
    for (IconSet s : {SET_CHARS, SET_CHARS_HIGHLIGHT, SET_CHARS_PROTECT, SET_CHARS_PROTECT_HIGHLIGHT}) load_set(pCtx, s);
}
void graph_load_datetime_icons(GraphContext* pCtx) { load_set(pCtx, SET_DATETIME); }
void graph_load_frame_icons(GraphContext* pCtx) { load_set(pCtx, SET_FRAME); }
void graph_load_digit_icons(GraphContext* pCtx) {
    for (IconSet s : {SET_COUNTER, SET_DIGITS1, SET_DIGITS2, SET_DIGITS_DEFAULT}) load_set(pCtx, s);
}
// Loads all fourteen sets.
void graph_load_all_icons(GraphContext* pCtx) {
    graph_load_list_icons(pCtx);
    graph_load_char_icons(pCtx);
    graph_load_datetime_icons(pCtx);
    graph_load_frame_icons(pCtx);
    graph_load_digit_icons(pCtx);
}

// The index in the 21-character alphabet, or 21 for anything else: 'E' gives 14, 'A' gives 21.
int graph_icon_char_index(char c) {
    constexpr std::string_view kChars = "0123456789./:@EMNOSVW";
    const std::size_t i = kChars.find(c);
    return c != '\0' && i != std::string_view::npos ? static_cast<int>(i) : static_cast<int>(kChars.size());
}

// A slot without pixels draws nothing and returns 0. Offscreen mode redirects the copy to its
// buffer and stride, and returns 1 when those are unset. At most nWidth columns are copied, and
// rows step by the slot's own width.
int graph_show_dynpng_icon(GraphContext* pCtx, HBuf* pTarget, int x, int y, int nSlot, int nWidth) {
    const std::uint16_t* pPixels = graph_get_slot_pixels(pCtx, nSlot);
    if (pPixels == nullptr) return 0;
    const GraphOffscreen& off = graph_offscreen();
    HBuf* pOut = pTarget;
    int nStride = GRAPH_STRIDE;
    if (off.bMode != 0) {
        if (off.pBuffer == nullptr || off.nStride <= 0) {
            std::printf("graph_show_dynpng_icon fail:[%p,%d]\r\n", static_cast<void*>(off.pBuffer), off.nStride);
            return 1;
        }
        pOut = off.pBuffer;
        nStride = off.nStride;
    }
    GraphSurface s{};
    if (!graph_surface(pOut, nStride, s)) return 1;
    const int nSlotW = graph_get_slot_width(pCtx, nSlot);
    graph_surface_copy(s, x, y, pPixels, std::min(nWidth, nSlotW), graph_get_slot_height(pCtx, nSlot), nSlotW);
    return 0;
}

int graph_icon_string_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    graph_load_char_icons(pCtx);
    int x = pWidget->nX;
    for (char c : text_of(pWidget)) x += show_char(pCtx, pTarget, x, pWidget->nY, c, false, false);
    return 0;
}

int graph_icon_digits_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    graph_load_char_icons(pCtx);
    int x = pWidget->nX;
    // Only the first 10 characters are drawn.
    for (char c : text_of(pWidget).substr(0, 10)) x += show_char(pCtx, pTarget, x, pWidget->nY, c, false, false);
    return 0;
}

int graph_edit_digits_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    const std::string_view s = text_of(pWidget);
    if (s.empty()) return 0;
    graph_load_char_icons(pCtx);
    // The first byte is the cursor position, and the rest are the shown characters. For "N..."
    // nSkipFrom is 4: p 3 lights character 3, and p 4 lights character 5. p 1 lights character 0,
    // and p 0 lights none.
    const int p = static_cast<unsigned char>(s[0]);
    const std::string_view chars = s.substr(1);
    // The cursor counts positions of the edited value; past its separator the shown text has
    // one more character.
    const int nSkipFrom = !chars.empty() && (chars[0] == 'N' || chars[0] == 'S') ? 4 : 5;
    const int nLit = p == 0 ? -1 : (p == 1 ? 0 : (p >= nSkipFrom ? p + 1 : p));
    int x = pWidget->nX;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        x += show_char(pCtx, pTarget, x, pWidget->nY, chars[i], static_cast<int>(i) == nLit, false);
    }
    return 0;
}

int graph_digits2_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    const std::string_view s = text_of(pWidget);
    if (s.empty()) return 0;
    graph_load_digit_icons(pCtx);
    // The first byte picks the set: 1 and 2 pick their digit sets, and any other value picks the
    // default set.
    const IconSet nSet = s[0] == 1 ? SET_DIGITS1 : (s[0] == 2 ? SET_DIGITS2 : SET_DIGITS_DEFAULT);
    int x = pWidget->nX;
    for (char c : s.substr(1)) x += show(pCtx, pTarget, x, pWidget->nY, nSet, is_digit(c) ? c - '0' : kDigitOther);
    return 0;
}

int graph_counter_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    graph_load_digit_icons(pCtx);
    const std::string_view s = text_of(pWidget);
    const int nLen = static_cast<int>(s.size());
    // Texts of 3 to 7 characters are right-aligned to seven icon widths, so "1/10" starts 3 widths
    // right of nX. Characters other than digits and '/' count toward the length but draw nothing.
    int x = pWidget->nX + (nLen >= 3 && nLen <= 7 ? (7 - nLen) * width_of(SET_COUNTER) : 0);
    for (char c : s) {
        if (is_digit(c)) {
            x += show(pCtx, pTarget, x, pWidget->nY, SET_COUNTER, c - '0');
        } else if (c == '/') {
            x += show(pCtx, pTarget, x, pWidget->nY, SET_COUNTER, kCounterSlash);
        }
    }
    return 0;
}

int graph_gps_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    graph_load_list_icons(pCtx);
    graph_load_char_icons(pCtx);
    // The GPS mark comes first, and the text starts one set width after it.
    int x = pWidget->nX + show(pCtx, pTarget, pWidget->nX, pWidget->nY, SET_GPS, bFocused != 0 ? 1 : 0);
    const std::string_view s = text_of(pWidget);
    // Text is drawn only when shaped like a coordinate: 'N' or 'S' first, and 'W' or 'E' at index
    // 11.
    if (!s.empty() && (s[0] == 'N' || s[0] == 'S') && s.size() >= 12 && (s[11] == 'W' || s[11] == 'E')) {
        for (char c : s) x += show_char(pCtx, pTarget, x, pWidget->nY, c, bFocused != 0, false);
    }
    return 0;
}

int graph_filename_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused) {
    if (pWidget == nullptr || pTarget == nullptr) return 1;
    graph_load_list_icons(pCtx);
    graph_load_char_icons(pCtx);
    show(pCtx, pTarget, pWidget->nX, pWidget->nY, SET_ROW, bFocused != 0 ? 1 : 0);
    const std::string_view s = text_of(pWidget);
    // The row frame is always drawn. An empty text, or one starting with a blank, leaves the row
    // without a name.
    if (s.empty() || s[0] == ' ') return 0;
    const bool bProtect = holds_protect(s);
    // The name starts 10 pixels inside the row and 23 down, in the protected colours when
    // holds_protect finds the mark.
    int x = pWidget->nX + 10;
    for (char c : name_of(s)) x += show_char(pCtx, pTarget, x, pWidget->nY + 23, c, bFocused != 0, bProtect);
    return 0;
}

int graph_time_txt_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int bFocused) {
    if (pWidget == nullptr || pTarget == nullptr) {
        std::printf("graph_time_txt_draw:GRAPH_PROC_ERR");
        return 1;
    }
    const std::string_view s = text_of(pWidget);
    // A widget at row 80 is the date and time line. Digits and the four separators of name_of's
    // part are drawn, and other characters are skipped without advancing.
    if (pWidget->nY == 80) {
        graph_load_datetime_icons(pCtx);
        int x = pWidget->nX;
        for (char c : name_of(s)) {
            const std::size_t nSep = kTimeSeparators.find(c);
            if (is_digit(c)) {
                x += show(pCtx, pTarget, x, 80, SET_DATETIME, c - '0');
            } else if (nSep != std::string_view::npos) {
                // ' ' gives icon 10, '+' 11, '-' 12 and ':' 13.
                x += show(pCtx, pTarget, x, 80, SET_DATETIME, 10 + static_cast<int>(nSep));
            }
        }
        return 0;
    }
    graph_load_frame_icons(pCtx);
    graph_load_list_icons(pCtx);
    // Widgets below row 219 use the low frame set. Two bars are drawn, at nY and 103 below. The
    // text goes between them at nY + 46, starting 33 pixels left of nX. Texts under 3 characters
    // show only the bars.
    const IconSet nFrames = pWidget->nY > 219 ? SET_FRAME_LOW : SET_FRAME;
    const int nIcon = bFocused != 0 ? 1 : 0;
    show(pCtx, pTarget, pWidget->nX, pWidget->nY, nFrames, nIcon);
    show(pCtx, pTarget, pWidget->nX, pWidget->nY + 103, nFrames, nIcon);
    if (s.size() >= 3) {
        graph_load_char_icons(pCtx);
        int x = pWidget->nX - 33;
        for (char c : s) x += show_char(pCtx, pTarget, x, pWidget->nY + 46, c, false, false);
    }
    return 0;
}

int graph_dynpng_draw(GraphContext* pCtx, GraphWidget* pWidget, HBuf* pTarget, int) {
    if (pWidget == nullptr || pTarget == nullptr) {
        std::printf("graph_dynpng_draw fail\r\n");
        return 1;
    }
    // A slot without pixels leaves the widget undrawn, overlay included.
    if (graph_get_slot_pixels(pCtx, pWidget->nSlot) == nullptr) return 0;
    graph_show_dynpng_icon(pCtx, pTarget, pWidget->nX, pWidget->nY, pWidget->nSlot,
                           graph_get_slot_width(pCtx, pWidget->nSlot));
    // Overlay 2 draws icon 0 and overlay 3 draws icon 1 of the overlay set, 22 pixels below the
    // image's top. Other values draw no overlay.
    if (pWidget->nOverlay == 3 || pWidget->nOverlay == 2) {
        graph_load_list_icons(pCtx);
        show(pCtx, pTarget, pWidget->nX, pWidget->nY + 22, SET_OVERLAY, pWidget->nOverlay == 3 ? 1 : 0);
    }
    return 0;
}

std::span<const int> graph_icon_ids() { return kIconIds; }

// Builds the built-in picture for a PNG id into px, with its size, trying the id ranges in order.
// Ids of no set give false and leave px, w and h untouched.
bool graph_icon_picture(int nPngId, std::vector<std::uint16_t>& px, int& w, int& h) {
    const auto in = [&](int nFirst, int nCount) { return nPngId >= nFirst && nPngId < nFirst + nCount; };
    const int n = nPngId;
    if (in(GRAPH_PNG_CHARS, 22)) {
        char_picture(n - GRAPH_PNG_CHARS, {kWhite, kBlack, GRAPH_ICON_GLYPH_W}, px, w, h);
    } else if (in(GRAPH_PNG_CHARS_HIGHLIGHT, 22)) {
        char_picture(n - GRAPH_PNG_CHARS_HIGHLIGHT, {kBlack, kYellow, GRAPH_ICON_GLYPH_W}, px, w, h);
    } else if (in(GRAPH_PNG_CHARS_PROTECT, 22)) {
        char_picture(n - GRAPH_PNG_CHARS_PROTECT, {0xFF4040, kBlack, GRAPH_ICON_GLYPH_W}, px, w, h);
    } else if (in(GRAPH_PNG_CHARS_PROTECT_HIGHLIGHT, 12)) {
        char_picture(n - GRAPH_PNG_CHARS_PROTECT_HIGHLIGHT, {0xC00000, kYellow, GRAPH_ICON_GLYPH_W}, px, w, h);
    } else if (in(GRAPH_PNG_DATETIME, 14)) {
        const int i = n - GRAPH_PNG_DATETIME;
        // Date and time icons 10 to 13 take their separator's glyph: icon 12 is '-', glyph 23.
        char_picture(i < 10 ? i : glyph_of(kTimeSeparators[static_cast<std::size_t>(i - 10)]),
                     {0xC0E0FF, kBlack, GRAPH_ICON_GLYPH_W}, px, w, h);
    } else if (in(GRAPH_PNG_COUNTER, 11)) {
        const int i = n - GRAPH_PNG_COUNTER;
        char_picture(i < 10 ? i : glyph_of('/'), {kWhite, kBlack, GRAPH_ICON_GLYPH_W}, px, w, h);
    } else if (in(GRAPH_PNG_DIGITS1, 11) || in(GRAPH_PNG_DIGITS2, 11) || in(GRAPH_PNG_DIGITS_DEFAULT, 11)) {
        const int nFirst = in(GRAPH_PNG_DIGITS1, 11) ? GRAPH_PNG_DIGITS1
                           : in(GRAPH_PNG_DIGITS2, 11) ? GRAPH_PNG_DIGITS2
                                                       : GRAPH_PNG_DIGITS_DEFAULT;
        const int i = n - nFirst;
        // The default digit set uses an 18-pixel cell, which centres the 14-pixel glyph with 2
        // pixels each side.
        const CharStyle style = nFirst == GRAPH_PNG_DIGITS1   ? CharStyle{kWhite, kBlack, GRAPH_ICON_GLYPH_W}
                                : nFirst == GRAPH_PNG_DIGITS2 ? CharStyle{0x80FF80, kBlack, GRAPH_ICON_GLYPH_W}
                                                              : CharStyle{0xFFC040, kBlack, 18};
        // Icon 10 of each digit set shows '-'.
        char_picture(i < 10 ? i : glyph_of('-'), style, px, w, h);
    } else if (n == GRAPH_PNG_ROW || n == GRAPH_PNG_ROW_FOCUSED) {
        // Focused rows get a yellow 3-pixel border, and normal rows a grey 2-pixel one.
        row_picture(n == GRAPH_PNG_ROW ? kGrey : kYellow, n == GRAPH_PNG_ROW ? 2 : 3, px, w, h);
    } else if (n == GRAPH_PNG_GPS || n == GRAPH_PNG_GPS_FOCUSED) {
        // A centre dot up to doubled squared distance 36 (3 pixels), and a ring from 225 to 484
        // (7.5 to 11 pixels).
        const auto ring = [](int dx, int dy) {
            const int d = dx * dx + dy * dy;
            return d <= 36 || (d >= 225 && d <= 484);
        };
        mark_picture(n == GRAPH_PNG_GPS ? kWhite : kYellow, ring, px, w, h);
    } else if (n == GRAPH_PNG_OVERLAY2) {
        mark_picture(0xFF2020, [](int dx, int dy) { return dx * dx + dy * dy <= 400; }, px, w, h);
    } else if (n == GRAPH_PNG_OVERLAY3) {
        // A play mark: a triangle pointing right.
        mark_picture(0x20E020, [](int dx, int dy) { return dx >= -16 && 2 * (dy < 0 ? -dy : dy) <= 16 - dx; }, px, w, h);
    } else if (n == GRAPH_PNG_FRAME || n == GRAPH_PNG_FRAME_FOCUSED) {
        // The upper frame bars: grey, or yellow when focused.
        bar_picture(n == GRAPH_PNG_FRAME ? kGrey : kYellow, px, w, h);
    } else if (n == GRAPH_PNG_FRAME_LOW || n == GRAPH_PNG_FRAME_LOW_FOCUSED) {
        // The low frame bars use their own blue and cyan colours.
        bar_picture(n == GRAPH_PNG_FRAME_LOW ? 0x4080FF : 0x00FFFF, px, w, h);
    } else {
        return false;
    }
    return true;
}
