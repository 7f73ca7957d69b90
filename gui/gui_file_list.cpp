// The recording list: five recordings a page over the list background, newest first, a title
// and an "n/m" page counter; the rows' keys move the focus, turn the pages, open a recording
// and go back to the live view.
#include "gui_pages.h"

#include "ctrl.h"
#include "gui_module.h"
#include "settings.h"
#include "sys.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using RowText = std::array<char, GUI_LIST_ROW_TEXT>;

// All of the page's state lives in this one global so the window, its widgets and the row texts
// share a lifetime; gui_file_list_reset replaces it wholesale, which is why the window's widget
// pointer is set again on every gui_file_list_window call.
struct ListState {
    std::array<GraphWidget, GUI_LIST_WIDGETS> widgets;
    GraphWindow window;
    // gui_show_file_list stores 1 or 2 as given and turns any other value into 0.
    int nList;   // 0 all recordings, 1 locked, 2
    int nCount;  // recordings of that list
    int nPage;   // 0-based
    int nFirst;  // index of the page's first row: page x 5
    int nFocus;  // the focused row's widget index, 2..6
    std::array<RowText, GUI_LIST_ROWS> rows;
    char szCounter[32];  // "n/m"
    char szPlayPath[GUI_LIST_ROW_TEXT];
    // A 1-based row, kept with nPlayPage so gui_file_list_return reopens the list where a
    // recording was opened; before any open this is row 1 of page 0.
    int nPlayRow;  // where the list was when a recording was opened
    int nPlayPage;
    std::uint16_t* pBg;
    // An image slot, -1 for none; list_init clears it and take_images fills it again on the next
    // show.
    int nTitleSlot;
    int nStatusSlot;
};

// Declared ahead because program_load puts list_init into the window before its definition.
int list_init(GraphContext* pCtx, GraphWindow* pWin, int nIndex);

// Builds the start state by value; the widget pointer stays null here because a pointer into the
// local would dangle once it is copied into g_list.
ListState program_load() {
    ListState s{};
    s.widgets[GUI_LIST_W_BG] = gui_widget(GRAPH_W_BUFFER, 0, 0);
    s.widgets[GUI_LIST_W_TITLE] = gui_widget(GRAPH_W_DYNPNG, 106, 0);
    // The five row widgets' y positions, top row first.
    constexpr std::array<int, GUI_LIST_ROWS> kRowY = {82, 162, 244, 326, 408};
    for (int i = 0; i < GUI_LIST_ROWS; ++i) {
        GraphWidget& w = s.widgets[static_cast<std::size_t>(GUI_LIST_W_ROW1 + i)];
        w = gui_widget(GRAPH_W_FILENAME, 96, kRowY[static_cast<std::size_t>(i)], GRAPH_DEFAULT_FONT_SIZE);
        // Every row routes its keys to gui_list_row_key, which finds the row again by widget
        // address.
        w.pfnKey = gui_list_row_key;
    }
    s.widgets[GUI_LIST_W_COUNTER] = gui_widget(GRAPH_W_COUNTER, 583, 39, GRAPH_DEFAULT_FONT_SIZE);
    s.widgets[GUI_LIST_W_STATUS] = gui_widget(GRAPH_W_DYNPNG, 90, 196);
    s.window = GraphWindow{GUI_PAGE_FILE_LIST, nullptr, GUI_LIST_WIDGETS, nullptr, list_init, nullptr};
    s.nFocus = GUI_LIST_W_ROW1;
    s.nPlayRow = 1;
    s.nTitleSlot = -1;
    s.nStatusSlot = -1;
    // Rows start blank (" "), which holds_recording reads as no recording.
    for (RowText& r : s.rows) std::snprintf(r.data(), r.size(), " ");
    return s;
}

ListState g_list = program_load();

GraphWidget& widget(int nIndex) { return g_list.widgets[static_cast<std::size_t>(nIndex)]; }
// Rows are 1-based (1..GUI_LIST_ROWS map to 0..4) and nothing here checks the range, so callers
// must keep it.
RowText& row_text(int nRow) { return g_list.rows[static_cast<std::size_t>(nRow - 1)]; }

// The page count rounded up and never below 1: 0 or 5 recordings give 1 page, 12 give 3.
int page_count(int nCount) { return nCount < GUI_LIST_ROWS ? 1 : nCount / GUI_LIST_ROWS + (nCount % GUI_LIST_ROWS != 0 ? 1 : 0); }

// Turns a first-row index into a 1-based page number; fill_page keeps nFirst a multiple of 5, so
// the last term is 0, e.g. nFirst 10 gives page 3.
int page_number(int nFirst) {
    if (nFirst < GUI_LIST_ROWS) return 1;
    return nFirst / GUI_LIST_ROWS + 1 + (nFirst % GUI_LIST_ROWS != 0 ? 1 : 0);
}

// A row holds a recording unless its text is blank (" ") or empty (an entry the list could not
// give).
bool holds_recording(int nRow) {
    const RowText& t = row_text(nRow);
    return t[0] != ' ' && t[0] != '\0';
}

// Resets the page's image slots, the row texts and the counter text.
int list_init(GraphContext*, GraphWindow*, int) {
    // gui_show_file_list and gui_list_row_key take this lock and then call functions that take it
    // again, so the nesting relies on gui_lock() letting the same thread lock it twice.
    std::lock_guard g(gui_lock());
    g_list.nTitleSlot = -1;
    g_list.nStatusSlot = -1;
    graph_set_image_slot(&widget(GUI_LIST_W_TITLE), -1);
    graph_set_image_slot(&widget(GUI_LIST_W_STATUS), -1);
    for (RowText& r : g_list.rows) std::snprintf(r.data(), r.size(), " ");
    g_list.szCounter[0] = '\0';
    return 0;
}

// The background, the icons the rows draw with and the title.
void take_images(int nBg) {
    // The background pointer can come back null and the title slot -1 when loading fails; both are
    // attached as they are.
    GraphContext* pCtx = gui_context();
    g_list.pBg = dvr_get_gui_bg_png(pCtx, nBg);
    graph_load_list_icons(pCtx);
    graph_load_char_icons(pCtx);
    g_list.nTitleSlot = dvr_get_gui_png(pCtx, GUI_PNG_LIST_TITLE);
}

// Every widget but the status one is made visible; fill_page must run first so the row texts hold
// this page's entries.
void attach_widgets() {
    for (int i = 0; i < GUI_LIST_WIDGETS; ++i) graph_set_visible(&widget(i), i != GUI_LIST_W_STATUS ? 1 : 0);
    graph_set_buffer(&widget(GUI_LIST_W_BG), g_list.pBg);
    graph_set_image_slot(&widget(GUI_LIST_W_TITLE), g_list.nTitleSlot);
    graph_set_image_slot(&widget(GUI_LIST_W_STATUS), g_list.nStatusSlot);
    for (int i = 1; i <= GUI_LIST_ROWS; ++i) graph_set_text(&widget(GUI_LIST_W_ROW1 + i - 1), row_text(i).data());
}

// Page numbers wrap: -1 becomes the last page and one past the end becomes page 0.
void fill_page(int nPage) {
    const int nPages = page_count(g_list.nCount);
    if (nPage < 0) nPage = nPages - 1;
    if (nPage >= nPages) nPage = 0;
    g_list.nPage = nPage;
    g_list.nFirst = nPage * GUI_LIST_ROWS;
    for (RowText& r : g_list.rows) std::snprintf(r.data(), r.size(), " ");
    for (int k = 0; k < GUI_LIST_ROWS; ++k) {
        // Entries are numbered from 1 and shown newest first: with 12 recordings page 0 asks for
        // 12 down to 8, page 2 for 2 and 1, and rows 3 to 5 stay blank.
        const int n = g_list.nCount - nPage * GUI_LIST_ROWS - k;
        if (n >= 1 && n <= g_list.nCount) control_get_list_entry(g_list.nList, n, row_text(k + 1).data());
    }
}

// The row is clamped to 1..5, so a page with no filled rows still focuses row 1; the focus and
// counter are set before the whole window is drawn.
void focus_row(int nRow) {
    if (nRow < 1) nRow = 1;
    if (nRow > GUI_LIST_ROWS) nRow = GUI_LIST_ROWS;
    for (GraphWidget& w : g_list.widgets) graph_set_focus(&w, 0);
    g_list.nFocus = GUI_LIST_W_ROW1 + nRow - 1;
    graph_set_focus(&widget(g_list.nFocus), 1);
    std::snprintf(g_list.szCounter, sizeof g_list.szCounter, "%d/%d", page_number(g_list.nFirst), page_count(g_list.nCount));
    graph_set_text(&widget(GUI_LIST_W_COUNTER), g_list.szCounter);
    graph_draw_window(gui_context(), gui_file_list_window());
}

// The order matters: the count is read fresh on every show, the page is filled from it, the texts
// attached, and focus_row draws last.
void show_at(int nBg, int nRow, int nPage) {
    take_images(nBg);
    g_list.nCount = control_get_list_count(g_list.nList);
    fill_page(nPage);
    attach_widgets();
    focus_row(nRow);
}

// The filled rows of the page shown.
int filled_rows() {
    // Counts filled rows from the top and stops at the first blank one, which on the last page is
    // the number of recordings there.
    int n = 0;
    while (n < GUI_LIST_ROWS && holds_recording(n + 1)) ++n;
    return n;
}

// Sets the run state and view mode (given as an integer carried in a pointer), syncs the mosaic
// mode and arms automatic recording before the live page is drawn.
void leave_to_live() {
    sys_set_run_state(SYS_STATE_LIVE);
    sys_set_view_mode(reinterpret_cast<void*>(std::intptr_t{2}));
    sys_sync_mosaic_mode();
    control_arm_auto_record();
    gui_show_live_page();
}

void open_row(int nRow) {
    // Ignored while something plays or when the row is blank.
    if (control_is_playing() != 0 || !holds_recording(nRow)) return;
    std::snprintf(g_list.szPlayPath, sizeof g_list.szPlayPath, "%s", row_text(nRow).data());
    settings_suspend_record_trigger();
    g_list.nPlayRow = nRow;
    g_list.nPlayPage = g_list.nPage;
    // The match is case-sensitive and anywhere in the path: ".JPG" changes only the view mode,
    // anything else also switches the run state to playback.
    if (std::strstr(g_list.szPlayPath, ".JPG") != nullptr) {
        sys_set_view_mode(reinterpret_cast<void*>(std::intptr_t{5}));
    } else {
        sys_set_run_state(SYS_STATE_PLAYBACK);
        sys_set_view_mode(reinterpret_cast<void*>(std::intptr_t{2}));
    }
    sys_sync_mosaic_mode();
    control_set_play_list(g_list.nList);
    gui_show_playback();
}

}  // namespace

// Leaves the window's widget pointer null until the next gui_file_list_window call.
void gui_file_list_reset() {
    std::lock_guard g(gui_lock());
    g_list = program_load();
}

GraphWindow* gui_file_list_window() {
    g_list.window.pWidgets = g_list.widgets.data();
    return &g_list.window;
}

void gui_show_file_list(int nList) {
    std::lock_guard g(gui_lock());
    g_list.nList = nList == 1 || nList == 2 ? nList : 0;
    gui_show_file_list_first_page();
}

void gui_show_file_list_first_page() {
    std::lock_guard g(gui_lock());
    show_at(GUI_BG_FILE_LIST, 1, 0);
}

void gui_show_file_list_at(int nRow, int nPage) {
    std::lock_guard g(gui_lock());
    show_at(GUI_BG_FILE_LIST, nRow, nPage);
}

void gui_file_list_return() {
    std::lock_guard g(gui_lock());
    // Uses the row and page saved by open_row; show_at clamps the row and fill_page wraps the
    // page.
    show_at(GUI_BG_FILE_LIST, g_list.nPlayRow, g_list.nPlayPage);
}

int gui_get_list_type() {
    std::lock_guard g(gui_lock());
    return g_list.nList;
}

int gui_get_list_page() {
    std::lock_guard g(gui_lock());
    return g_list.nPage;
}

int gui_get_list_count() {
    std::lock_guard g(gui_lock());
    return g_list.nCount;
}

int gui_get_list_focus() {
    std::lock_guard g(gui_lock());
    return g_list.nFocus;
}

const char* gui_get_list_row_text(int nRow) {
    std::lock_guard g(gui_lock());
    // The pointer refers to the list state itself, so its text changes with the next fill_page or
    // list_init.
    return nRow >= 1 && nRow <= GUI_LIST_ROWS ? row_text(nRow).data() : "";
}

const char* gui_get_list_counter_text() {
    std::lock_guard g(gui_lock());
    return g_list.szCounter;
}

const char* gui_get_play_path() {
    std::lock_guard g(gui_lock());
    return g_list.szPlayPath;
}

// Only the five row widgets are handled; any other widget, like every key, gets 0.
int gui_list_row_key(GraphWidget* pWidget, int nKey, int) {
    std::lock_guard g(gui_lock());
    int nRow = 0;
    for (int i = 1; i <= GUI_LIST_ROWS; ++i) {
        if (pWidget == &widget(GUI_LIST_W_ROW1 + i - 1)) nRow = i;
    }
    if (nRow == 0) return 0;
    switch (nKey) {
        case GUI_KEY_UP:
            if (nRow > 1) {
                focus_row(nRow - 1);
            } else if (g_list.nPage > 0) {
                fill_page(g_list.nPage - 1);
                focus_row(GUI_LIST_ROWS);
            } else {
                fill_page(-1);
                focus_row(filled_rows());
            }
            break;
        case GUI_KEY_DOWN:
            // Row 5 moves to row 1 of the next page, which fill_page wraps to page 0 after the
            // last.
            if (nRow == GUI_LIST_ROWS) {
                fill_page(g_list.nPage + 1);
                focus_row(1);
            } else if (holds_recording(nRow + 1)) {
                focus_row(nRow + 1);
            } else {
                // Past the last recording the list starts over with a full show, reloading images
                // and the count.
                gui_show_file_list_first_page();
            }
            break;
        case GUI_KEY_PAGE_UP:
            // On the first page this wraps to the last page.
            fill_page(g_list.nPage - 1);
            focus_row(1);
            break;
        case GUI_KEY_PAGE_DOWN:
            // On the last page a full show from page 0 replaces the plain page turn.
            if (g_list.nPage + 1 >= page_count(g_list.nCount)) {
                gui_show_file_list_first_page();
            } else {
                fill_page(g_list.nPage + 1);
                focus_row(1);
            }
            break;
        case GUI_KEY_OPEN:
            open_row(nRow);
            break;
        case GUI_KEY_LEAVE:
        case GUI_KEY_LEAVE2:
            leave_to_live();
            break;
        default:
            break;
    }
    return 0;
}
