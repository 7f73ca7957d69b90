// The image caches beside the two tables, the lookup by id and the preload steps. Images and
// backgrounds, once loaded, stay for the life of the process.
#include "gui_images_internal.h"

#include "ctrl.h"
#include "gui_module.h"

#include <cstdio>
#include <cstring>

namespace {

// A slot of -1 or a null background means not loaded; the four cursors let the preload run one
// entry per call.
struct ImageCaches {
    std::array<int, GUI_PNG_ENTRIES> pngSlots;
    std::array<std::uint16_t*, GUI_BG_ENTRIES> backgrounds;
    // GUI_PNG_ENTRIES (GUI_BG_ENTRIES) means the pass has finished.
    int nPngLoad;
    // The reload pass's position; gui_reset_image_tables leaves it as it is.
    int nPngReload;
    int nBgLoad;
    int nBgReload;
};

// All cursors start at the end, so the preload steps do nothing until gui_reset_image_tables
// rewinds the load cursors to 0.
ImageCaches g_img = [] {
    ImageCaches c{};
    c.pngSlots.fill(-1);
    c.backgrounds.fill(nullptr);
    c.nPngLoad = GUI_PNG_ENTRIES;
    c.nPngReload = GUI_PNG_ENTRIES;
    c.nBgLoad = GUI_BG_ENTRIES;
    c.nBgReload = GUI_BG_ENTRIES;
    return c;
}();

// An entry with an empty path has no file and is never loaded.
bool has_path(const GuiPngEntry& e) { return e.szPath[0] != '\0'; }

// Looks up, loads or reloads a GUI PNG entry; its cached slot and whether it is usable.
int get_png(GraphContext* pCtx, int nPngId, bool& bOk) {
    bOk = false;
    if (nPngId < 0 || nPngId >= GUI_PNG_ENTRIES) return -1;
    std::lock_guard g(gui_lock());
    GuiPngEntry& e = gui_png_entries()[static_cast<std::size_t>(nPngId)];
    int& nSlot = g_img.pngSlots[static_cast<std::size_t>(nPngId)];
    char szPath[128];
    if (nSlot == -1) {
        if (has_path(e)) {
            gui_entry_path(e, szPath);
            nSlot = graph_add_image_slot(pCtx, szPath);
        }
    } else if (e.bReload != 0) {
        e.bReload = 0;
        gui_entry_path(e, szPath);
        graph_reload_image_slot(pCtx, nSlot, szPath);
    }
    // bReload was cleared above when a reload ran, so bOk is false mainly when the slot is still
    // -1.
    bOk = nSlot != -1 && e.bReload == 0;
    return nSlot;
}

}  // namespace

void gui_entry_path(const GuiPngEntry& entry, char (&szOut)[128]) {
    if (entry.bLocalized != 0) {
        // The language folder's path and a name of at most 63 characters fit.
        control_get_png_path(szOut, entry.szPath);
    } else {
        std::snprintf(szOut, sizeof szOut, "%s", entry.szPath);
    }
}

// Clears slots, backgrounds and reload flags and rewinds both load passes to 0 for a new preload.
void gui_reset_image_tables() {
    std::lock_guard g(gui_lock());
    g_img.pngSlots.fill(-1);
    for (GuiPngEntry& e : gui_png_entries()) e.bReload = 0;
    g_img.nPngLoad = 0;
    g_img.backgrounds.fill(nullptr);
    for (GuiPngEntry& e : gui_bg_entries()) e.bReload = 0;
    g_img.nBgLoad = 0;
}

int dvr_get_gui_png(GraphContext* pCtx, int nPngId) {
    bool bOk = false;
    const int nSlot = get_png(pCtx, nPngId, bOk);
    // Logs but still returns the slot, which may be -1.
    if (!bOk) std::printf("dvr_get_gui_png fail nPngId[%d][state:%d] == -1\r\n", nPngId, nSlot);
    return nSlot;
}

int gui_get_png_by_id(GraphContext* pCtx, int nPngId) {
    bool bOk = false;
    return get_png(pCtx, nPngId, bOk);
}

// Same pattern as get_png for the background table: null when the id is out of range, the entry
// has no path or the load fails.
std::uint16_t* dvr_get_gui_bg_png(GraphContext* pCtx, int nId) {
    if (nId < 0 || nId >= GUI_BG_ENTRIES) {
        std::printf("dvr_get_gui_bg_png fail nPngId[%d][state:%p] == NULL\r\n", nId, nullptr);
        return nullptr;
    }
    std::lock_guard g(gui_lock());
    GuiPngEntry& e = gui_bg_entries()[static_cast<std::size_t>(nId)];
    std::uint16_t*& pCopy = g_img.backgrounds[static_cast<std::size_t>(nId)];
    char szPath[128];
    if (pCopy == nullptr) {
        if (has_path(e)) {
            gui_entry_path(e, szPath);
            pCopy = graph_load_background(pCtx, szPath);
        }
    } else if (e.bReload != 0) {
        e.bReload = 0;
        gui_entry_path(e, szPath);
        graph_reload_background(pCtx, pCopy, szPath);
    }
    if (pCopy == nullptr || e.bReload != 0) {
        std::printf("dvr_get_gui_bg_png fail nPngId[%d][state:%p] == NULL\r\n", nId, static_cast<void*>(pCopy));
    }
    return pCopy;
}

// One step per call: in the load pass it loads the next unloaded entry with a path and moves the
// cursor past it, skipping entries screens have already loaded; once none remain the pass ends and
// later calls step through the entries flagged for reload.
void gui_load_next_png() {
    std::lock_guard g(gui_lock());
    GraphContext* pCtx = gui_context();
    if (pCtx == nullptr) return;
    auto& table = gui_png_entries();
    if (g_img.nPngLoad < GUI_PNG_ENTRIES) {
        // Entries without a file have nothing to load.
        for (int i = g_img.nPngLoad; i < GUI_PNG_ENTRIES; ++i) {
            if (g_img.pngSlots[static_cast<std::size_t>(i)] == -1 && has_path(table[static_cast<std::size_t>(i)])) {
                dvr_get_gui_png(pCtx, i);
                g_img.nPngLoad = i + 1;
                return;
            }
        }
        g_img.nPngLoad = GUI_PNG_ENTRIES;
        return;
    }
    for (int i = g_img.nPngReload; i < GUI_PNG_ENTRIES; ++i) {
        if (table[static_cast<std::size_t>(i)].bReload != 0) {
            dvr_get_gui_png(pCtx, i);
            g_img.nPngReload = i + 1;
            return;
        }
    }
    g_img.nPngReload = GUI_PNG_ENTRIES;
}

void gui_load_next_bg() {
    std::lock_guard g(gui_lock());
    GraphContext* pCtx = gui_context();
    if (pCtx == nullptr) return;
    auto& table = gui_bg_entries();
    if (g_img.nBgLoad < GUI_BG_ENTRIES) {
        for (int i = g_img.nBgLoad; i < GUI_BG_ENTRIES; ++i) {
            if (g_img.backgrounds[static_cast<std::size_t>(i)] == nullptr && has_path(table[static_cast<std::size_t>(i)])) {
                dvr_get_gui_bg_png(pCtx, i);
                g_img.nBgLoad = i + 1;
                return;
            }
        }
        g_img.nBgLoad = GUI_BG_ENTRIES;
        return;
    }
    for (int i = g_img.nBgReload; i < GUI_BG_ENTRIES; ++i) {
        if (table[static_cast<std::size_t>(i)].bReload != 0) {
            dvr_get_gui_bg_png(pCtx, i);
            g_img.nBgReload = i + 1;
            return;
        }
    }
    g_img.nBgReload = GUI_BG_ENTRIES;
}

// Flags only localized entries that are loaded; the reload pass restarts at 4, so flagged entries
// 0 to 3 are read again only when next looked up.
void gui_mark_png_reload() {
    std::lock_guard g(gui_lock());
    auto& table = gui_png_entries();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].bLocalized != 0 && g_img.pngSlots[i] != -1) table[i].bReload = 1;
    }
    g_img.nPngReload = 4;
}

int gui_png_cached_slot(int nPngId) {
    std::lock_guard g(gui_lock());
    return nPngId >= 0 && nPngId < GUI_PNG_ENTRIES ? g_img.pngSlots[static_cast<std::size_t>(nPngId)] : -1;
}

bool gui_bg_cached(int nId) {
    std::lock_guard g(gui_lock());
    return nId >= 0 && nId < GUI_BG_ENTRIES && g_img.backgrounds[static_cast<std::size_t>(nId)] != nullptr;
}

int gui_png_load_cursor() {
    std::lock_guard g(gui_lock());
    return g_img.nPngLoad;
}

int gui_bg_load_cursor() {
    std::lock_guard g(gui_lock());
    return g_img.nBgLoad;
}
