// Text: the built-in 11 x 24 bitmap font's glyph lookup.
#pragma once

// The glyph of a character in kGraphFont (graph_font.h): '0'-'9' 1-10, 'A'-'Z' and 'a'-'z'
// 11-36, ":/<>*%-.{}()" 37-48; 0 (blank) for any other character.
int graph_font_glyph_index(char c);
