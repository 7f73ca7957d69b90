// What the GUI's own files share: the module's graph context, the lock around the context, the
// image tables and the screens, and the tables themselves.
#pragma once

#include "gui_images_internal.h"

#include <array>
#include <mutex>

// The graph context the page set-up made (NULL before, or when it could not be made).
GraphContext* gui_context();
void gui_set_context(GraphContext* pCtx);
// Start-up, the preload thread, the controller's calls and the display dump may reach the
// context, the tables and the screens from different threads; each entry point holds this.
std::recursive_mutex& gui_lock();

std::array<GuiPngEntry, GUI_PNG_ENTRIES>& gui_png_entries();
std::array<GuiPngEntry, GUI_BG_ENTRIES>& gui_bg_entries();

// The screens back at their program-load state (windows, widgets, screen states).
void gui_pages_reset();
void gui_live_reset();
void gui_file_list_reset();
void gui_playback_reset();

// The recording list again where it was when a recording was opened.
void gui_file_list_return();

// A widget at its program-load state: visible, not focused, no image slot.
GraphWidget gui_widget(int nType, int x, int y, int nFontSize = 0);
