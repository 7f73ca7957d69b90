// The GUI's two image tables (the GUI PNG table of 508 entries and the table of 5 full-screen
// backgrounds), the caches of what has been loaded from them, and the preload steps. Every
// screen and every icon obtains its images here, by id.
#pragma once

#include "graph.h"

#include <cstdint>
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

// The tables as they stand (for those who lay the image files on a board).
std::span<const GuiPngEntry> gui_png_table();
std::span<const GuiPngEntry> gui_bg_table();
// The board path of an entry: its path, or the file name in the language folder.
void gui_entry_path(const GuiPngEntry& entry, char (&szOut)[128]);

// Every cache entry unloaded, every reload flag cleared, both load cursors at the start.
void gui_reset_image_tables();

// The image slot of a GUI PNG id, loaded (or reloaded) on first use; -1 when it cannot be
// loaded, with a "fail" line. gui_get_png_by_id is the same without the line.
int dvr_get_gui_png(GraphContext* pCtx, int nPngId);
int gui_get_png_by_id(GraphContext* pCtx, int nPngId);
// The full-screen RGB565 copy of a background (owned by the cache for the life of the
// process), loaded on first use; NULL when it cannot be loaded, with a "fail" line.
std::uint16_t* dvr_get_gui_bg_png(GraphContext* pCtx, int nId);

// One preload step each, on the GUI's graph context.
void gui_load_next_png();
void gui_load_next_bg();
// Marks the loaded localized entries to be read again.
void gui_mark_png_reload();

// For tests and the display dump: what the caches hold.
int gui_png_cached_slot(int nPngId);
bool gui_bg_cached(int nId);
int gui_png_load_cursor();
int gui_bg_load_cursor();
