// The three screens: the live view, the recording list (five recordings a page, newest first,
// with a page counter) and the playback screen; their windows, their operations and their key
// handlers. Every operation draws into display A of the GUI's graph context.
#pragma once

#include "graph.h"

inline constexpr int GUI_PAGE_LIVE = 0;
inline constexpr int GUI_PAGE_FILE_LIST = 1;
inline constexpr int GUI_PAGE_PLAYBACK = 2;

// Key codes the screens answer.
inline constexpr int GUI_KEY_UP = 27;
inline constexpr int GUI_KEY_PAGE_UP = 28;
inline constexpr int GUI_KEY_DOWN = 31;
inline constexpr int GUI_KEY_PAGE_DOWN = 32;
inline constexpr int GUI_KEY_OPEN = 35;
inline constexpr int GUI_KEY_LEAVE = 36;
inline constexpr int GUI_KEY_LEAVE2 = 48;
inline constexpr int GUI_KEY_PLAY_STOP = '$';
inline constexpr int GUI_KEY_PLAY_STATE = '+';
inline constexpr int GUI_KEY_PLAY_BACK = '#';

inline constexpr int GUI_LIST_ROWS = 5;
inline constexpr int GUI_LIST_ROW_TEXT = 256;
// The list window's widgets: background, title, the five rows, the counter, the status icon.
inline constexpr int GUI_LIST_W_BG = 0;
inline constexpr int GUI_LIST_W_TITLE = 1;
inline constexpr int GUI_LIST_W_ROW1 = 2;
inline constexpr int GUI_LIST_W_COUNTER = 7;
inline constexpr int GUI_LIST_W_STATUS = 8;
inline constexpr int GUI_LIST_WIDGETS = 9;

GraphWindow* gui_live_window();
GraphWindow* gui_file_list_window();
GraphWindow* gui_playback_window();

// ---- Live view ----
// Shows only the live-view picture (PNG 463), focused, and draws the live view.
void gui_show_live_page();
int gui_is_live_page();
int gui_is_page(int nPageId);
void gui_set_rec_indicator(int nValue);
int gui_get_rec_indicator();
int gui_get_rec_counter();

// ---- Recording list ----
// List type 1 (locked) or 2 is kept, any other value means 0 (all recordings); shows page 1.
void gui_show_file_list(int nList);
void gui_show_file_list_first_page();
// The list at page p with row n focused (where leaving playback returns to).
void gui_show_file_list_at(int nRow, int nPage);
int gui_get_list_type();
int gui_get_list_page();
int gui_get_list_count();
int gui_get_list_focus();  // the focused row's widget index, 2 (row 1) to 6 (row 5)
const char* gui_get_list_row_text(int nRow);  // rows 1..5
const char* gui_get_list_counter_text();
const char* gui_get_play_path();

// ---- Playback ----
void gui_show_playback();
// With overlay 0 (PNG 429, focus on it) or 1 (PNG 428, focus on the playback mark).
void gui_show_playback_overlay(int nOverlay);
// 0..4; redraws when the playback screen is current.
void gui_set_play_state(int nState);
int gui_get_play_state();
int gui_get_play_toggle();  // 1 - state for states 0 and 1, else 0
int gui_get_overlay();
int gui_get_playback_shown();

// The key handlers, as the screens' widgets carry them.
int gui_live_key(GraphWidget* pWidget, int nKey, int nValue);
int gui_list_row_key(GraphWidget* pWidget, int nKey, int nValue);
int gui_playback_key(GraphWidget* pWidget, int nKey, int nValue);
