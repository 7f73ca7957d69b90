// The GUI's two image tables (the GUI PNG table of 508 entries and the table of 5 full-screen
// backgrounds). Every screen and every icon obtains its images from them, by id.
#pragma once

#include <span>

// One table entry: a file path, used as it stands or (bLocalized) as a file name inside the
// language folder.
struct GuiPngEntry {
    int bLocalized;
    int bReload;  // a loaded image is to be read again (after a language change)
    char szPath[64];
};
static_assert(sizeof(GuiPngEntry) == 72);

inline constexpr int GUI_PNG_ENTRIES = 508;
inline constexpr int GUI_BG_ENTRIES = 5;

// The GUI PNG ids of the screens' own pictures (the icons' ids are in graph_icon.h).
inline constexpr int GUI_PNG_WARNING = 0;
inline constexpr int GUI_PNG_LIST_TITLE = 176;
inline constexpr int GUI_PNG_PLAY_STATE2 = 419;  // the playback mark in play state 2
inline constexpr int GUI_PNG_PLAY = 420;         // the playback mark in the other states
inline constexpr int GUI_PNG_PLAY_421 = 421;
inline constexpr int GUI_PNG_PLAY_OVERLAY1 = 428;  // the overlay of index 1
inline constexpr int GUI_PNG_PLAY_OVERLAY0 = 429;  // the overlay of index 0
inline constexpr int GUI_PNG_LIVE = 463;
inline constexpr int GUI_BG_FILE_LIST = 0;
inline constexpr int GUI_BG_PLAYBACK = 1;

// The tables as they stand (for those who lay the image files on a board): GUI_PNG_ENTRIES and
// GUI_BG_ENTRIES entries, an entry without a file with an empty path.
std::span<const GuiPngEntry> gui_png_table();
std::span<const GuiPngEntry> gui_bg_table();
