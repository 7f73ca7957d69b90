// Icons: the GUI PNG ids of the icons and the built-in pictures of those ids.
#pragma once

#include <cstdint>
#include <vector>

// The built-in picture of a GUI PNG id (RGB565, row after row, its size in nWidth x nHeight):
// false, with the outputs untouched, for an id it does not draw.
bool graph_icon_picture(int nPngId, std::vector<std::uint16_t>& pixels, int& nWidth, int& nHeight);

// The GUI PNG ids of the icons.
inline constexpr int GRAPH_PNG_ROW = 411;
inline constexpr int GRAPH_PNG_ROW_FOCUSED = 412;
inline constexpr int GRAPH_PNG_OVERLAY2 = 413;
inline constexpr int GRAPH_PNG_OVERLAY3 = 414;
inline constexpr int GRAPH_PNG_FRAME_LOW = 415;
inline constexpr int GRAPH_PNG_FRAME_LOW_FOCUSED = 416;
inline constexpr int GRAPH_PNG_GPS = 417;
inline constexpr int GRAPH_PNG_GPS_FOCUSED = 418;
inline constexpr int GRAPH_PNG_FRAME = 2;
inline constexpr int GRAPH_PNG_FRAME_FOCUSED = 3;
inline constexpr int GRAPH_PNG_CHARS = 333;            // 22 normal icons
inline constexpr int GRAPH_PNG_CHARS_HIGHLIGHT = 355;  // 22 highlighted
inline constexpr int GRAPH_PNG_CHARS_PROTECT = 377;    // 22 protected
inline constexpr int GRAPH_PNG_CHARS_PROTECT_HIGHLIGHT = 399;  // 12: '0'..'9', '.', '/'
inline constexpr int GRAPH_PNG_DATETIME = 33;          // 14: '0'..'9', ' ', '+', '-', ':'
inline constexpr int GRAPH_PNG_COUNTER = 105;          // 11: '0'..'9', '/'
inline constexpr int GRAPH_PNG_DIGITS1 = 297;          // 11 of 12: '0'..'9', other
inline constexpr int GRAPH_PNG_DIGITS2 = 309;
inline constexpr int GRAPH_PNG_DIGITS_DEFAULT = 321;
