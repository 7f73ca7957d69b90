// The image caches of the GUI's two tables, the lookup by id and the preload steps; the GUI's
// own.
#pragma once

#include "graph.h"
#include "gui_images.h"

#include <cstdint>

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
