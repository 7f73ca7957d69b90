// The display dump: two frame buffers lent to display A for one draw of a screen, the frame
// written as PNG, display A and the current window given back as they were. The status file
// says what was drawn and what the running system itself draws (nothing).
#include "gui_dump_internal.h"

#include "board.h"
#include "gui_images_internal.h"
#include "gui_main_internal.h"
#include "gui_module.h"
#include "gui_pages.h"

#include <array>
#include <string>

namespace {

const char* screen_name(int nPage) {
    switch (nPage) {
        case GUI_PAGE_LIVE: return "live view";
        case GUI_PAGE_FILE_LIST: return "recording list";
        case GUI_PAGE_PLAYBACK: return "playback";
        default: return "none";
    }
}

GraphWindow* window_of(int nPage) {
    switch (nPage) {
        case GUI_PAGE_LIVE: return gui_live_window();
        case GUI_PAGE_FILE_LIST: return gui_file_list_window();
        case GUI_PAGE_PLAYBACK: return gui_playback_window();
        default: return nullptr;
    }
}

// Draws the screen the way the system shows it: the live view and the playback screen through
// their show operations, the recording list from its first page with the card's recordings.
// The current window (asked for as such) is drawn as it stands.
void draw(GraphContext* pCtx, int nScreen, GraphWindow* pPrev) {
    if (nScreen == GUI_DUMP_CURRENT && pPrev != nullptr) {
        graph_draw_window(pCtx, pPrev);
        return;
    }
    switch (nScreen) {
        case GUI_PAGE_FILE_LIST: gui_show_file_list(gui_get_list_type()); break;
        case GUI_PAGE_PLAYBACK: gui_show_playback(); break;
        default: gui_show_live_page(); break;
    }
}

std::string status_text(GraphContext* pCtx, int nDrawn, const GraphWindow* pPrev, bool bHadFrames, int nResult,
                        const char* szPngPath) {
    int nIcons = 0;
    for (int i = 0; i < GUI_PNG_ENTRIES; ++i) nIcons += gui_png_cached_slot(i) >= 0 ? 1 : 0;
    int nBgs = 0;
    for (int i = 0; i < GUI_BG_ENTRIES; ++i) nBgs += gui_bg_cached(i) ? 1 : 0;
    std::string s;
    s += "screen: " + std::string(screen_name(nDrawn)) + "\n";
    s += "png: " + std::string(nResult == 0 ? szPngPath : "not written") + "\n";
    s += "current window: " + std::string(pPrev != nullptr ? screen_name(pPrev->nId) : "none") + "\n";
    s += bHadFrames ? "display A: has frame buffers of its own\n"
                    : "display A: no frame buffers; the system draws no screen itself, this one was drawn for the dump\n";
    s += "image slots: " + std::to_string(pCtx != nullptr ? pCtx->nSlots : 0) + " (GUI PNGs loaded: " +
         std::to_string(nIcons) + ", backgrounds: " + std::to_string(nBgs) + ")\n";
    s += "preload: " + std::string(gui_png_preload_done() ? "done" : "not finished") + "\n";
    s += pCtx != nullptr && pCtx->pFont != nullptr
             ? "text font: open\n"
             : "text font: none (no FreeType face is opened, so text widgets draw nothing; these screens have none)\n";
    return s;
}

}  // namespace

int gui_dump_osd(int nScreen, const char* szPngPath, const char* szStatusPath) {
    if (szPngPath == nullptr) return -1;
    std::lock_guard g(gui_lock());
    GraphContext* pCtx = gui_context();
    if (pCtx == nullptr || pCtx->pDisplayA == nullptr) {
        if (szStatusPath != nullptr) plat_write_file(szStatusPath, "screen: none\nno graph context: nothing drawn\n");
        return -1;
    }
    GraphWindow* pPrev = graph_get_current_window(pCtx);
    const GraphDisplay saved = *pCtx->pDisplayA;
    const bool bHadFrames = saved.pFrames[0] != nullptr || saved.pFrames[1] != nullptr;
    std::array<HBuf*, 2> frames = {hbuf_create(GRAPH_FRAME_SIZE, 0), hbuf_create(GRAPH_FRAME_SIZE, 0)};
    int nResult = -1;
    int nDrawn = nScreen == GUI_DUMP_CURRENT ? (pPrev != nullptr ? pPrev->nId : GUI_PAGE_LIVE) : nScreen;
    if (window_of(nDrawn) == nullptr) nDrawn = GUI_PAGE_LIVE;
    if (frames[0] != nullptr && frames[1] != nullptr) {
        *pCtx->pDisplayA = GraphDisplay{frames, 0, 0};
        draw(pCtx, nScreen == GUI_DUMP_CURRENT ? nScreen : nDrawn, pPrev);
        nResult = graph_save_display_png(pCtx, szPngPath);
    }
    *pCtx->pDisplayA = saved;
    pCtx->pCurrent = pPrev;
    for (HBuf* h : frames) hbuf_delete(h);
    if (szStatusPath != nullptr) {
        plat_write_file(szStatusPath, status_text(pCtx, nDrawn, pPrev, bHadFrames, nResult, szPngPath));
    }
    return nResult;
}

void gui_dump_current() { gui_dump_osd(GUI_DUMP_CURRENT, GUI_DUMP_PNG, GUI_DUMP_STATUS); }
void gui_dump_live() { gui_dump_osd(GUI_PAGE_LIVE, GUI_DUMP_PNG, GUI_DUMP_STATUS); }
void gui_dump_list() { gui_dump_osd(GUI_PAGE_FILE_LIST, GUI_DUMP_PNG, GUI_DUMP_STATUS); }
void gui_dump_playback() { gui_dump_osd(GUI_PAGE_PLAYBACK, GUI_DUMP_PNG, GUI_DUMP_STATUS); }
