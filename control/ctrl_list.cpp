// The record list: the hidden list file on the card and its two in-memory lists (all
// recordings, locked recordings), the lock queue and the list queries of the GUI.
#include "ctrl_internal.h"
#include "ctrl_state.h"

#include "board.h"
#include "oballoc.h"
#include "plat_fd.h"
#include "sdcard.h"
#include "sysops.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <utime.h>
#include <vector>

namespace {

constexpr const char* kList = "/mnt/recordFileList.txt";
constexpr const char* kListNew = "/mnt/recordFileList.new.txt";
constexpr const char* kListOld = "/mnt/recordFileList.old.txt";
constexpr const char* kListDel = "/mnt/recordFileList.del.txt";
constexpr const char* kUnlockedFmt = "/mnt/%04d%02d%02d%02d%02d%02d%s";
constexpr const char* kLockedFmt = "/mnt/@%04d%02d%02d%02d%02d%02d%s";
constexpr std::uint32_t kAttrHidden = 2;

CtrlState& S() { return ctrl_state(); }

char* main_slot(int i) { return S().pMain + static_cast<std::ptrdiff_t>(i) * CTRL_LIST_SLOT; }
char* locked_slot(int i) { return S().pLocked + static_cast<std::ptrdiff_t>(i) * CTRL_LIST_SLOT; }

// Length of a slot's entry with its newline (26 unlocked, 27 locked); 0 when it holds none.
int slot_len(const char* s) { return s[25] == '\n' ? 26 : s[26] == '\n' ? 27 : 0; }

int main_count() {
    const int n = S().nMainCount;
    return n >= 1 && n <= CTRL_LIST_MAIN_MAX ? n : 0;
}
int locked_count() {
    const int n = S().nLockedCount;
    return n >= 1 && n <= CTRL_LIST_LOCKED_MAX ? n : 0;
}

bool slot_contains(const char* s, std::string_view what) {
    const std::string_view slot(s, CTRL_LIST_SLOT);
    return !what.empty() && slot.find(what) != std::string_view::npos;
}

bool is_locked_path(std::string_view path) { return path.size() > 5 && path.find('@', 5) != std::string_view::npos; }

// The parts of a recording name: date and time, extension.
struct RecName {
    int y, mo, d, h, mi, s;
    char szExt[8];
    bool bLocked;
};

bool parse_name(std::string_view path, RecName& r) {
    if (!control_list_path_valid(path.data(), static_cast<int>(path.size()))) return false;
    r.bLocked = path[5] == '@';
    const std::string_view digits = path.substr(r.bLocked ? 6 : 5, 14);
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = 0; i < len; ++i) v = v * 10 + (digits[at + i] - '0');
        return v;
    };
    r.y = num(0, 4);
    r.mo = num(4, 2);
    r.d = num(6, 2);
    r.h = num(8, 2);
    r.mi = num(10, 2);
    r.s = num(12, 2);
    std::memcpy(r.szExt, path.data() + path.size() - 4, 4);
    r.szExt[4] = '\0';
    return true;
}

void format_name(const RecName& r, bool bLocked, char* szOut) {
    std::snprintf(szOut, CTRL_NAME_SIZE, bLocked ? kLockedFmt : kUnlockedFmt, r.y, r.mo, r.d, r.h, r.mi, r.s, r.szExt);
}

// The path of a slot's entry (after "d,"), without the newline.
std::string_view slot_path(const char* s) {
    const int n = slot_len(s);
    if (n < 3 || s[1] != ',') return {};
    return std::string_view(s + 2, static_cast<std::size_t>(n - 3));
}

void mark_hidden(const char* szPath) {
    const int fd = ::open(plat_path(szPath).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    std::uint32_t nAttr = 0;
    plat_fat_get_attributes(fd, &nAttr);
    plat_fat_set_attributes(fd, kAttrHidden);
    ::close(fd);
}

void remove_from(char* pBase, std::atomic<int>& nCount, int nValid, std::string_view path) {
    const int n = nCount;
    if (n < 1 || n > nValid) return;
    for (int i = 0; i < n; ++i) {
        char* s = pBase + static_cast<std::ptrdiff_t>(i) * CTRL_LIST_SLOT;
        if (!slot_contains(s, path)) continue;
        std::memmove(s, s + CTRL_LIST_SLOT, static_cast<std::size_t>(n - 1 - i) * CTRL_LIST_SLOT);
        std::memset(pBase + static_cast<std::ptrdiff_t>(n - 1) * CTRL_LIST_SLOT, 0, CTRL_LIST_SLOT);
        nCount = n - 1;
        return;
    }
}

// Appends a line to a list unless it repeats the last entry; never past the list's slots.
void append_to(char* pBase, std::atomic<int>& nCount, int nSlots, const char* szLine, std::size_t nLen) {
    const int n = nCount;
    if (n < 0 || n >= nSlots) return;
    if (n > 0 && std::memcmp(pBase + static_cast<std::ptrdiff_t>(n - 1) * CTRL_LIST_SLOT, szLine, nLen) == 0) return;
    char* s = pBase + static_cast<std::ptrdiff_t>(n) * CTRL_LIST_SLOT;
    std::memset(s, 0, CTRL_LIST_SLOT);
    std::memcpy(s, szLine, nLen);
    nCount = n + 1;
}

// A list with more entries than a count may hold keeps its newest ones: entry n goes to slot
// n mod the window, and the window is turned oldest first when the parse ends. A count out of
// range would hide every entry, so loop recording could delete nothing and locking could not
// keep to ten. The slot holds the entry with its newline.
void put_in_window(char* pBase, int nWindow, int n, std::string_view entry) {
    char* s = pBase + static_cast<std::ptrdiff_t>(n % nWindow) * CTRL_LIST_SLOT;
    std::memset(s, 0, CTRL_LIST_SLOT);
    std::memcpy(s, entry.data(), entry.size());
    s[entry.size()] = '\n';
}

int close_window(char* pBase, int nWindow, int n) {
    if (n <= nWindow) return n;
    std::rotate(pBase, pBase + static_cast<std::ptrdiff_t>(n % nWindow) * CTRL_LIST_SLOT,
                pBase + static_cast<std::ptrdiff_t>(nWindow) * CTRL_LIST_SLOT);
    return nWindow;
}

// An entry's text without its newline: a flag digit, a comma and a recording's name.
constexpr std::size_t kLongestEntry = CTRL_LIST_SLOT - 1;

// The entry that begins at text[i]; empty when none does.
std::string_view entry_at(std::string_view text, std::size_t i) {
    if (i + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[i])) || text[i + 1] != ',') return {};
    const std::size_t nLen = i + 7 < text.size() && text[i + 7] == '@' ? kLongestEntry : kLongestEntry - 1;
    if (i + nLen > text.size() || !control_list_path_valid(text.data() + i + 2, static_cast<int>(nLen - 2))) return {};
    return text.substr(i, nLen);
}

// The path an entry names.
std::string_view entry_path(std::string_view entry) { return entry.substr(2); }

// Calls fnEntry for every entry the text holds, in order. Whatever else stands there (a note, the
// NUL bytes a power cut leaves in a FAT file, an overlong line, a line cut short with the next
// entry written behind it) is passed over: a line the device cannot read costs only itself.
// Unless bEnd, the text goes on elsewhere: the scan stops before the last bytes that may begin an
// entry the text cuts short. Returns where it stopped.
template <class Fn>
std::size_t scan_entries(std::string_view text, bool bEnd, Fn fnEntry) {
    std::size_t i = 0;
    while (i < text.size() && (bEnd || text.size() - i >= kLongestEntry)) {
        const std::string_view entry = entry_at(text, i);
        if (entry.empty()) {
            ++i;
            continue;
        }
        fnEntry(entry);
        i += entry.size();
    }
    return i;
}

// The error of a read that failed (a worn card answers EIO now and then).
int read_error() { return errno != 0 ? errno : EIO; }

// The list file for reading; null with errno when it cannot be opened.
PlatFile open_list() { return PlatFile(plat_sd_fopen_read(kList)); }

// A list read with an error is not known whole: nothing is rewritten from it, and it is said once.
void report_unreadable(int nErr) {
    std::printf("record list: %s could not be read (%s); the list file is left as it is\r\n", kList,
                std::strerror(nErr));
}

// The same over a file from where it stands to its end, in pieces, so a file of any length
// costs no more memory. 0 once the end is reached; the read's error when one failed, and then
// the entries of the piece it cut short are not passed on.
template <class Fn>
int scan_file(std::FILE* in, Fn fnEntry) {
    char buf[4096];
    std::size_t nHeld = 0;
    for (;;) {
        const std::size_t n = std::fread(buf + nHeld, 1, sizeof buf - nHeld, in);
        if (std::ferror(in)) return read_error();
        const std::size_t nHave = nHeld + n;
        const bool bEnd = n == 0;
        const std::size_t nUsed = scan_entries(std::string_view(buf, nHave), bEnd, fnEntry);
        if (bEnd) return 0;
        nHeld = nHave - nUsed;
        std::memmove(buf, buf + nUsed, nHeld);
    }
}

void put_entry(std::FILE* out, std::string_view entry) {
    std::fwrite(entry.data(), 1, entry.size(), out);
    std::fputc('\n', out);
}

// A rewritten list is on the card before it takes the list's name: a power cut after the rename
// must not leave the name on data that never reached the card. False when any write failed (a
// full card): such a file never replaces the list.
bool finish_new(std::FILE* out) {
    const bool bWritten = std::fflush(out) == 0 && !std::ferror(out) && ::fsync(::fileno(out)) == 0;
    return std::fclose(out) == 0 && bWritten;
}

// A cut between the swap's first two renames leaves no list file and the whole previous list
// under the .old name: it is taken back before the list is read, appended to or replaced, so
// nothing truncates or removes what may be the only whole list. It may still name a file
// deleted since; the rebuild drops such lines.
void take_back_old() {
    if (::access(plat_path(kList).c_str(), F_OK) == 0 || errno != ENOENT) return;
    if (::rename(plat_path(kListOld).c_str(), plat_path(kList).c_str()) == 0) mark_hidden(kList);
}

// Where a rewrite stops for the power-cut tests.
bool cut_here(int nPoint) {
    if (S().nListCutPoint != nPoint) return false;
    S().nListCutPoint = 0;
    return true;
}

// How many lines of the list file name the path (whatever their flag digit); 0 without a list
// file, -1 (reported) when it cannot be read: then nobody can say whether a line names it.
int lines_naming(std::string_view path) {
    const PlatFile in = open_list();
    if (!in) {
        if (errno == ENOENT) return 0;
        report_unreadable(errno);
        return -1;
    }
    int n = 0;
    if (const int nErr = scan_file(in.get(), [&](std::string_view entry) { n += entry_path(entry) == path ? 1 : 0; });
        nErr != 0) {
        report_unreadable(nErr);
        return -1;
    }
    return n;
}

// Puts the new file in the list file's place: the previous one goes to the .old name for the
// swap and then to the .del name, so a power cut leaves one of them whole under the list's name
// or the .old one. A failed rename restores the previous list (false).
bool swap_in_new() {
    if (cut_here(CTRL_LIST_CUT_WRITTEN)) return false;
    take_back_old();
    bool bDone = false;
    ::remove(plat_path(kListOld).c_str());
    if (::rename(plat_path(kList).c_str(), plat_path(kListOld).c_str()) == 0) {
        if (cut_here(CTRL_LIST_CUT_OLD)) return false;
        if (::rename(plat_path(kListNew).c_str(), plat_path(kList).c_str()) != 0) {
            ::rename(plat_path(kListOld).c_str(), plat_path(kList).c_str());
        } else {
            if (cut_here(CTRL_LIST_CUT_NEW)) return false;
            ::rename(plat_path(kListOld).c_str(), plat_path(kListDel).c_str());
            if (cut_here(CTRL_LIST_CUT_DEL)) return false;
            mark_hidden(kList);
            bDone = true;
        }
    }
    plat_sync();
    return bDone;
}

// Rewrites the list file without its lines that name the path, all of them or all but the last
// (bKeepLast), through the new file and the swap; nothing is written when no line would go. What
// no entry can be read from is left out. A list that cannot be read whole stays as it is (its
// stale lines go at the next start's rebuild).
void drop_lines(std::string_view path, bool bKeepLast) {
    const int nNamed = lines_naming(path);
    const int nDrop = bKeepLast ? nNamed - 1 : nNamed;
    if (nNamed < 0 || nDrop <= 0) return;
    PlatFile in = open_list();
    if (!in) {
        report_unreadable(errno);
        return;
    }
    std::FILE* out = std::fopen(plat_path(kListNew).c_str(), "wb");
    if (out == nullptr) return;
    int nSeen = 0;
    const int nErr = scan_file(in.get(), [&](std::string_view entry) {
        if (entry_path(entry) != path || ++nSeen > nDrop) put_entry(out, entry);
    });
    in.reset();
    if (nErr != 0) {
        std::fclose(out);
        ::remove(plat_path(kListNew).c_str());
        report_unreadable(nErr);
        return;
    }
    if (finish_new(out)) swap_in_new();
}

// Appends a line to the list file (hidden, synced); false when it cannot be opened.
bool append_line(const char* szLine) {
    take_back_old();
    std::FILE* f = std::fopen(plat_path(kList).c_str(), "a");
    if (f == nullptr) return false;
    std::fputs(szLine, f);
    std::fflush(f);
    std::fclose(f);
    mark_hidden(kList);
    plat_sync();
    return true;
}

// Whether the main list holds an entry for the path.
bool memory_names(std::string_view path) {
    const int n = main_count();
    for (int i = 0; i < n; ++i)
        if (slot_path(main_slot(i)) == path) return true;
    return false;
}

// Reads and parses the list file into the lists and writes the kept entries to the new file.
// True when the list was read whole and the new file written whole. A read that fails leaves the
// lists what could be read and removes the new file: what came before the error is not the list.
bool read_list() {
    CtrlState& st = S();
    take_back_old();
    const PlatFile in = open_list();
    int nErr = !in && errno != ENOENT ? errno : 0;
    std::size_t nRead = 0;
    if (in) {
        nRead = std::fread(st.pReadBuf, 1, CTRL_LIST_READ_SIZE, in.get());
        if (std::ferror(in.get())) nErr = read_error();
    }
    // A list longer than the buffer: what follows the read part is carried over, not lost.
    bool bLonger = false;
    if (nErr == 0 && nRead == CTRL_LIST_READ_SIZE) {
        const int c = std::fgetc(in.get());
        bLonger = c != EOF;
        if (bLonger) std::ungetc(c, in.get());
        if (std::ferror(in.get())) nErr = read_error();
    }
    // The entries that stay: their file on the card, each path only at its last line (a later
    // line is a later recording; older lists could name a file twice). A lone entry may lack its
    // newline.
    std::vector<std::string_view> kept;
    std::unordered_map<std::string_view, std::size_t> last;
    const std::size_t nEnd =  // where the read part's parse ended
        scan_entries(std::string_view(st.pReadBuf, nRead), !bLonger, [&](std::string_view entry) {
            if (::access(plat_path(entry_path(entry)).c_str(), F_OK) != 0) return;
            last[entry_path(entry)] = kept.size();
            kept.push_back(entry);
        });
    // The unread part from where the parse ended; the read's error when it cannot be reached.
    auto scan_rest = [&](auto fnEntry) {
        if (std::fseek(in.get(), static_cast<long>(nEnd), SEEK_SET) != 0) return read_error();
        return scan_file(in.get(), fnEntry);
    };
    if (bLonger && nErr == 0) {
        // A path the unread part names again is the later recording there.
        nErr = scan_rest([&](std::string_view entry) {
            if (const auto it = last.find(entry_path(entry)); it != last.end()) it->second = kept.size();
        });
    }
    std::FILE* out = nErr == 0 ? std::fopen(plat_path(kListNew).c_str(), "wb") : nullptr;
    int nMain = 0;
    int nLocked = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string_view entry = kept[i];
        if (last.at(entry_path(entry)) != i) continue;
        if (is_locked_path(entry_path(entry))) put_in_window(st.pLocked, CTRL_LIST_LOCKED_MAX, nLocked++, entry);
        put_in_window(st.pMain, CTRL_LIST_MAIN_MAX, nMain++, entry);
        if (out != nullptr) {
            put_entry(out, entry);
            std::fflush(out);
        }
    }
    if (bLonger && out != nullptr) {
        // The unread part's entries as they stand, repeats among them too.
        nErr = scan_rest([&](std::string_view entry) { put_entry(out, entry); });
    }
    std::memset(st.pReadBuf, 0, CTRL_LIST_READ_SIZE);
    st.nMainCount = close_window(st.pMain, CTRL_LIST_MAIN_MAX, nMain);
    st.nLockedCount = close_window(st.pLocked, CTRL_LIST_LOCKED_MAX, nLocked);
    if (nErr != 0) {
        if (out != nullptr) std::fclose(out);
        ::remove(plat_path(kListNew).c_str());
        report_unreadable(nErr);
        return false;
    }
    return out != nullptr && finish_new(out);
}

}  // namespace

int control_list_path_valid(const char* szPath, int nLen) {
    if (szPath == nullptr || nLen < 0) return 0;
    const std::string_view p(szPath, static_cast<std::size_t>(nLen));
    if (p.substr(0, 5) != "/mnt/") return 0;
    std::size_t i = 5;
    if (p.size() > i && p[i] == '@') ++i;
    if (p.size() != i + 14 + 4) return 0;
    for (std::size_t k = 0; k < 14; ++k)
        if (!std::isdigit(static_cast<unsigned char>(p[i + k]))) return 0;
    const std::string_view ext = p.substr(i + 14);
    return ext == ".MOV" || ext == ".JPG" ? 1 : 0;
}

void ctrl_list_init() {
    CtrlState& st = S();
    if (st.pReadBuf == nullptr) st.pReadBuf = static_cast<char*>(oballoc_calloc(1, CTRL_LIST_READ_SIZE));
    if (st.pMain == nullptr)
        st.pMain = static_cast<char*>(oballoc_calloc(1, static_cast<std::size_t>(CTRL_LIST_MAIN_SLOTS) * CTRL_LIST_SLOT));
    if (st.pLocked == nullptr)
        st.pLocked =
            static_cast<char*>(oballoc_calloc(1, static_cast<std::size_t>(CTRL_LIST_LOCKED_SLOTS) * CTRL_LIST_SLOT));
    st.szCurName[0] = '\0';
    st.szPrevName[0] = '\0';
    st.szLockNextName[0] = '\0';
    for (CtrlName& n : st.aLockQueue) n[0] = '\0';
    st.nLockHead = 0;
    st.nLockCount = 0;
}

void control_list_rebuild() {
    CtrlState& st = S();
    if (!st.bListReady || st.pReadBuf == nullptr) return;
    if (read_list()) swap_in_new();
    control_heartbeat();
}

void control_list_load() {
    CtrlState& st = S();
    if (!st.bListReady || st.pReadBuf == nullptr) return;
    read_list();
}

void control_list_append_entry(const char* szPath, int nFlag) {
    CtrlState& st = S();
    if (!st.bListReady || szPath == nullptr) return;
    char line[CTRL_NAME_SIZE + 16];
    std::snprintf(line, sizeof line, "%d,%s\n", nFlag, szPath);
    if (memory_names(szPath)) {
        // The same recording again keeps its one entry where it is; a list file that lost its
        // line gets it back.
        if (lines_naming(szPath) == 0) append_line(line);
    } else if (append_line(line)) {
        // A new recording under a name the file names already (the line of a file deleted
        // since, a repeat of an older list) is the newest: the earlier lines go, after the new
        // one is written, so a power cut between leaves the later line, which the rebuild keeps.
        drop_lines(szPath, true);
        control_list_add(line);
    }
    control_heartbeat();
}

void control_list_append_file(const char* szPath) { control_list_append_entry(szPath, 0); }

void control_list_add(const char* szLine) {
    CtrlState& st = S();
    if (szLine == nullptr || st.pMain == nullptr) return;
    if (st.nLockedCount > 8 || st.nMainCount > 1022) {
        control_list_rebuild();
        if (st.nLockedCount > 8 || st.nMainCount > 1022) return;
    }
    if (szLine[0] == '\0' || szLine[1] != ',') return;
    std::size_t nLen = std::strlen(szLine);
    if (nLen > CTRL_LIST_SLOT) return;
    // Only entries the system writes: a digit, a comma, a recording's name, a newline.
    const std::size_t nPath = szLine[nLen - 1] == '\n' ? nLen - 3 : nLen - 2;
    if (!control_list_path_valid(szLine + 2, static_cast<int>(nPath))) return;
    if (std::strchr(szLine, '@') != nullptr) append_to(st.pLocked, st.nLockedCount, CTRL_LIST_LOCKED_SLOTS, szLine, nLen);
    append_to(st.pMain, st.nMainCount, CTRL_LIST_MAIN_SLOTS, szLine, nLen);
}

int control_list_find(const char* szPath, int* pCount) {
    if (szPath == nullptr) return 0;
    const bool bLocked = std::strchr(szPath, '@') != nullptr;
    const int n = bLocked ? locked_count() : main_count();
    if (pCount != nullptr) *pCount = n;
    if (!S().bListReady) return 0;
    for (int i = 0; i < n; ++i) {
        const char* s = bLocked ? locked_slot(i) : main_slot(i);
        if (slot_len(s) == 0) continue;
        if (slot_contains(s, szPath)) return i;
    }
    return 0;
}

void control_list_remove(const char* szPath) {
    CtrlState& st = S();
    if (szPath == nullptr || st.pMain == nullptr) return;
    const std::string_view path(szPath);
    if (is_locked_path(path)) remove_from(st.pLocked, st.nLockedCount, CTRL_LIST_LOCKED_MAX, path);
    remove_from(st.pMain, st.nMainCount, CTRL_LIST_MAIN_MAX, path);
}

int control_list_oldest_unlocked(int /*nIgnored*/, char* szOut) {
    const int n = main_count();
    for (int i = 0; i < n; ++i) {
        const char* s = main_slot(i);
        const std::string_view path = slot_path(s);
        RecName r{};
        if (path.empty() || !parse_name(path, r)) return 0;
        if (r.bLocked) continue;
        format_name(r, false, szOut);
        return 7;
    }
    return 0;
}

namespace {

// Deletes a listed recording: its file, its entries and, once the file is gone, its lines in
// the list file. A stale line would keep the file's old place, and a new recording given the
// freed name would be taken for the oldest.
void delete_listed(const char* szPath) {
    const bool bGone = ::remove(plat_path(szPath).c_str()) == 0 || errno == ENOENT;
    if (bGone && S().bListReady) drop_lines(szPath, false);
    control_list_remove(szPath);
}

}  // namespace

int control_list_delete_oldest() {
    char name[CTRL_NAME_SIZE] = {};
    if (control_list_oldest_unlocked(0, name) == 0) return 0;
    delete_listed(name);
    return 1;
}

int control_list_oldest_locked(int /*nIgnored*/, char* szOut) {
    if (locked_count() == 0) return 0;
    RecName r{};
    const std::string_view path = slot_path(locked_slot(0));
    if (path.empty() || !parse_name(path, r) || !r.bLocked) return 0;
    format_name(r, true, szOut);
    return 7;
}

void control_delete_oldest_locked() {
    char name[CTRL_NAME_SIZE] = {};
    if (control_list_oldest_locked(0, name) == 0) return;
    delete_listed(name);
}

int control_delete_recording(const char* szPath) {
    if (szPath == nullptr || !control_list_path_valid(szPath, static_cast<int>(std::strlen(szPath)))) return 0;
    const bool bLocked = is_locked_path(szPath);
    if ((bLocked ? locked_count() : main_count()) == 0) return 0;
    delete_listed(szPath);
    return 0;
}

int control_remove_file(const char* szPath) { return szPath != nullptr ? ::remove(plat_path(szPath).c_str()) : -1; }
int control_delete_path(const char* szPath) { return szPath != nullptr ? ::remove(plat_path(szPath).c_str()) : -1; }

int control_list_last(int nList, char* szOut) {
    const int n = nList == 1 ? locked_count() : main_count();
    if (n == 0) return 0;
    const char* s = nList == 1 ? locked_slot(n - 1) : main_slot(n - 1);
    RecName r{};
    const std::string_view path = slot_path(s);
    if (path.empty() || !parse_name(path, r) || r.bLocked) return 0;
    format_name(r, false, szOut);
    return 7;
}

namespace {

// The index of the unlocked entry with the date and time of a path; -1 when none.
int find_same_time(int nList, const char* szPath, int& nCount) {
    nCount = nList == 1 ? locked_count() : main_count();
    RecName want{};
    if (szPath == nullptr || !parse_name(szPath, want)) return -1;
    for (int i = 0; i < nCount; ++i) {
        RecName r{};
        const std::string_view path = slot_path(nList == 1 ? locked_slot(i) : main_slot(i));
        if (path.empty() || !parse_name(path, r) || r.bLocked) continue;
        if (r.y == want.y && r.mo == want.mo && r.d == want.d && r.h == want.h && r.mi == want.mi && r.s == want.s)
            return i;
    }
    return -1;
}

int neighbour(int nList, char* szPath, int nStep) {
    int n = 0;
    const int i = find_same_time(nList, szPath, n);
    if (i < 0 || i + nStep < 0 || i + nStep >= n) return 0;
    RecName r{};
    const std::string_view path = slot_path(nList == 1 ? locked_slot(i + nStep) : main_slot(i + nStep));
    if (path.empty() || !parse_name(path, r) || r.bLocked) return 0;
    format_name(r, false, szPath);
    return 1;
}

}  // namespace

int control_list_find_next(int nList, char* szPath) { return neighbour(nList, szPath, 1); }
int control_list_find_prev(int nList, char* szPath) { return neighbour(nList, szPath, -1); }

int control_get_list_count(int nList) {
    if (nList == 1 && locked_count() != 0) return locked_count();
    return main_count();
}

void control_get_list_entry(int nList, int nIndex, char* szOut) {
    if (szOut == nullptr) return;
    szOut[0] = '\0';
    CtrlState& st = S();
    if (!st.bListReady || st.pMain == nullptr) return;
    const int n = nList == 1 ? locked_count() : main_count();
    if (n == 0 || nIndex < 1 || nIndex > n) return;
    RecName r{};
    const std::string_view path = slot_path(nList == 1 ? locked_slot(nIndex - 1) : main_slot(nIndex - 1));
    if (path.empty() || !parse_name(path, r)) return;
    format_name(r, r.bLocked, szOut);
}

void control_list_set_cut(int nPoint) { S().nListCutPoint = nPoint; }

int control_get_list_select() { return S().nListSelect; }

void control_set_file_times(const char* szPath) {
    RecName r{};
    if (szPath == nullptr || !parse_name(szPath, r)) return;
    std::tm t{};
    t.tm_year = r.y - 1900;
    t.tm_mon = r.mo - 1;
    t.tm_mday = r.d;
    t.tm_hour = r.h;
    t.tm_min = r.mi;
    t.tm_sec = r.s;
    t.tm_isdst = 0;
    const std::time_t when = std::mktime(&t);
    utimbuf u{when, when};
    ::utime(plat_path(szPath).c_str(), &u);
}

void control_lock_step(const char* szClosedPath) {
    CtrlState& st = S();
    if (szClosedPath != nullptr && st.szLockNextName[0] != '\0' &&
        std::strcmp(szClosedPath, st.szLockNextName.data()) == 0) {
        if (st.nLockCount <= 15) {
            CtrlName& slot = st.aLockQueue[static_cast<std::size_t>((st.nLockHead + st.nLockCount) % CTRL_LOCK_QUEUE)];
            std::snprintf(slot.data(), CTRL_NAME_SIZE, "%s", szClosedPath);
            st.nLockCount++;
        }
        if (std::strcmp(st.szCurName.data(), szClosedPath) == 0) st.szCurName[0] = '\0';
        if (std::strcmp(st.szPrevName.data(), szClosedPath) == 0) st.szPrevName[0] = '\0';
        st.szLockNextName[0] = '\0';
    }
    for (int k = 0; k < CTRL_LOCK_QUEUE && st.nLockCount > 0; ++k) {
        CtrlName name = st.aLockQueue[static_cast<std::size_t>(st.nLockHead)];
        st.aLockQueue[static_cast<std::size_t>(st.nLockHead)][0] = '\0';
        st.nLockHead = (st.nLockHead + 1) % CTRL_LOCK_QUEUE;
        st.nLockCount--;
        RecName r{};
        if (!parse_name(name.data(), r) || r.bLocked) continue;
        char locked[CTRL_NAME_SIZE];
        format_name(r, true, locked);
        if (st.nLockedCount > 9) control_delete_oldest_locked();
        // The lists follow the file only when it really got its new name.
        if (::rename(plat_path(name.data()).c_str(), plat_path(locked).c_str()) != 0) continue;
        control_list_remove(name.data());
        control_list_append_file(locked);
    }
}

void control_temp_name(const char* szPath, char* szOut) {
    RecName r{};
    if (szOut == nullptr) return;
    szOut[0] = '\0';
    if (szPath == nullptr || !parse_name(szPath, r)) return;
    std::snprintf(szOut, CTRL_NAME_SIZE, "/mnt/%04d%02d%02d%02d%02d%02dtemp.bak", r.y, r.mo, r.d, r.h, r.mi, r.s);
}
