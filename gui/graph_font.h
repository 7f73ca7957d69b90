// The display's built-in glyphs (generated into graph_font_data.cpp by tools/fontgen).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The bitmap font: 49 glyphs of 11 x 24 pixels, one byte per pixel (non-zero = ink), glyph
// after glyph in glyph-index order.
inline constexpr int GRAPH_FONT_W = 11;
inline constexpr int GRAPH_FONT_H = 24;
inline constexpr int GRAPH_FONT_GLYPHS = 49;
inline constexpr std::size_t GRAPH_FONT_BYTES = std::size_t{GRAPH_FONT_GLYPHS} * GRAPH_FONT_W * GRAPH_FONT_H;
extern const std::array<std::uint8_t, GRAPH_FONT_BYTES> kGraphFont;

// The glyphs the character icons are drawn from: coverage 0..255, 14 x 24 each, in the order
// of kGraphIconChars. The 22 characters of an icon set come first (the blank stands for every
// character outside the set), then the date and time separators '+' and '-'.
inline constexpr std::string_view kGraphIconChars = "0123456789./:@EMNOSVW +-";
inline constexpr int GRAPH_ICON_GLYPH_W = 14;
inline constexpr int GRAPH_ICON_GLYPH_H = 24;
inline constexpr std::size_t GRAPH_ICON_GLYPH_BYTES =
    kGraphIconChars.size() * GRAPH_ICON_GLYPH_W * GRAPH_ICON_GLYPH_H;
extern const std::array<std::uint8_t, GRAPH_ICON_GLYPH_BYTES> kGraphIconGlyphs;
