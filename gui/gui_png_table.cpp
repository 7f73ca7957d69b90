// The contents of the two image tables: which file each GUI PNG id and each background comes
// from. Icons and backgrounds lie in the image folder itself; the screens' pictures, which may
// carry words, are file names inside the language folder.
#include "gui_module.h"

#include <string_view>

namespace {

constexpr std::string_view kDir = "/usr/local/bin/data/pngs/";

// A run of consecutive ids whose files are numbered from 00 (or one id with its own name).
struct Run {
    int nFirst;
    int nCount;
    bool bLocalized;
    std::string_view name;  // "<name>_NN.png" for a run, "<name>" for a single id
};

constexpr Run kPngRuns[] = {
    {GUI_PNG_WARNING, 1, false, "warning_0.png"},
    {GRAPH_PNG_FRAME, 2, false, "time_frame"},
    {GRAPH_PNG_DATETIME, 14, false, "datetime"},
    {GRAPH_PNG_COUNTER, 11, false, "counter"},
    {GUI_PNG_LIST_TITLE, 1, true, "list_title.png"},
    {GRAPH_PNG_DIGITS1, 11, false, "digits1"},
    {GRAPH_PNG_DIGITS2, 11, false, "digits2"},
    {GRAPH_PNG_DIGITS_DEFAULT, 11, false, "digits"},
    {GRAPH_PNG_CHARS, 22, false, "char"},
    {GRAPH_PNG_CHARS_HIGHLIGHT, 22, false, "char_focus"},
    {GRAPH_PNG_CHARS_PROTECT, 22, false, "char_protect"},
    {GRAPH_PNG_CHARS_PROTECT_HIGHLIGHT, 12, false, "char_protect_focus"},
    {GRAPH_PNG_ROW, 2, false, "list_row"},
    {GRAPH_PNG_OVERLAY2, 2, false, "overlay"},
    {GRAPH_PNG_FRAME_LOW, 2, false, "time_frame_low"},
    {GRAPH_PNG_GPS, 2, false, "gps"},
    {GUI_PNG_PLAY_STATE2, 1, true, "gui_419.png"},
    {GUI_PNG_PLAY, 1, true, "gui_420.png"},
    {GUI_PNG_PLAY_421, 1, true, "gui_421.png"},
    {GUI_PNG_PLAY_OVERLAY1, 1, true, "gui_428.png"},
    {GUI_PNG_PLAY_OVERLAY0, 1, true, "gui_429.png"},
    {GUI_PNG_LIVE, 1, true, "gui_463.png"},
};

constexpr Run kBgRuns[] = {
    {GUI_BG_FILE_LIST, 1, false, "decode_background.png"},
    {GUI_BG_PLAYBACK, 1, false, "playback_background.png"},
};

struct Text {
    char sz[64]{};
    std::size_t n = 0;
    constexpr void add(std::string_view s) {
        for (char c : s) sz[n++] = c;
    }
};

constexpr GuiPngEntry make_entry(const Run& run, int nIndex) {
    GuiPngEntry e{};
    e.bLocalized = run.bLocalized ? 1 : 0;
    Text t;
    if (!run.bLocalized) t.add(kDir);
    t.add(run.name);
    if (run.nCount > 1) {
        const char digits[] = {'_', static_cast<char>('0' + nIndex / 10), static_cast<char>('0' + nIndex % 10), '\0'};
        t.add(digits);
        t.add(".png");
    }
    for (std::size_t i = 0; i < t.n; ++i) e.szPath[i] = t.sz[i];
    return e;
}

template <std::size_t N, std::size_t R>
constexpr std::array<GuiPngEntry, N> make_table(const Run (&runs)[R]) {
    std::array<GuiPngEntry, N> table{};
    for (const Run& run : runs) {
        for (int i = 0; i < run.nCount; ++i) table[static_cast<std::size_t>(run.nFirst + i)] = make_entry(run, i);
    }
    return table;
}

constexpr auto kPngTable = make_table<GUI_PNG_ENTRIES>(kPngRuns);
constexpr auto kBgTable = make_table<GUI_BG_ENTRIES>(kBgRuns);
static_assert(std::string_view(kPngTable[0].szPath) == "/usr/local/bin/data/pngs/warning_0.png");
static_assert(std::string_view(kPngTable[GRAPH_PNG_CHARS + 21].szPath) == "/usr/local/bin/data/pngs/char_21.png");
static_assert(std::string_view(kPngTable[GUI_PNG_LIST_TITLE].szPath) == "list_title.png");
static_assert(std::string_view(kBgTable[0].szPath) == "/usr/local/bin/data/pngs/decode_background.png");

// The reload flags change; the paths do not.
std::array<GuiPngEntry, GUI_PNG_ENTRIES> g_pngTable = kPngTable;
std::array<GuiPngEntry, GUI_BG_ENTRIES> g_bgTable = kBgTable;

}  // namespace

std::array<GuiPngEntry, GUI_PNG_ENTRIES>& gui_png_entries() { return g_pngTable; }
std::array<GuiPngEntry, GUI_BG_ENTRIES>& gui_bg_entries() { return g_bgTable; }

std::span<const GuiPngEntry> gui_png_table() { return g_pngTable; }
std::span<const GuiPngEntry> gui_bg_table() { return g_bgTable; }
