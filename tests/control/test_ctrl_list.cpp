// The record list on the card: rebuild from the list file, what it keeps and drops, each file
// named once, the free-space policy at its thresholds, and locking; free names for new
// recordings and pictures.
#include "board.h"
#include "ctrl_fixture.h"
#include "sdcard.h"
#include "sdformat.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

std::string rec(int n, bool bLocked = false, const char* szExt = ".MOV") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/mnt/%s201305%02d%02d0000%s", bLocked ? "@" : "", 1 + n / 24, n % 24, szExt);
    return buf;
}

// The list file's lines for recordings, oldest first.
std::string lines_for(const std::vector<std::string>& recs) {
    std::string text;
    for (const std::string& r : recs) text += "0," + r + "\n";
    return text;
}

class RecordList : public CtrlFixture {
protected:
    void SetUp() override {
        CtrlFixture::SetUp();
        control_set_list_ready(1);
        ctrl_state().bMounted = 1;
    }
    void make_file(const std::string& path) { board.write(path, "x"); }
    std::string list_file() { return board.read("/mnt/recordFileList.txt"); }
    void write_list(const std::string& text) { board.write("/mnt/recordFileList.txt", text); }
    std::string entry(int nList, int nIndex) {
        char out[CTRL_NAME_SIZE] = "junk";
        control_get_list_entry(nList, nIndex, out);
        return out;
    }
    // The next recording goes after the kept entries, in the lists and in the list file.
    void expect_next_recording_follows(const std::vector<std::string>& kept, const std::string& next) {
        make_file(next);
        control_list_append_file(next.c_str());
        std::vector<std::string> want = kept;
        want.push_back(next);
        EXPECT_EQ(want, listed());
        EXPECT_EQ(lines_for(want), list_file());
        std::filesystem::remove(board.path(next));
    }
};

TEST_F(RecordList, RebuildKeepsValidEntriesAndSwapsFiles) {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        make_file(rec(i));
        text += "0," + rec(i) + "\n";
    }
    make_file(rec(3, true));
    text += "0," + rec(3, true) + "\n";
    write_list(text);
    control_list_rebuild();
    EXPECT_EQ(4, control_get_list_count(0));
    EXPECT_EQ(1, control_get_list_count(1));
    EXPECT_EQ(rec(0), entry(0, 1));
    EXPECT_EQ(rec(3, true), entry(0, 4));
    EXPECT_EQ(rec(3, true), entry(1, 1));
    EXPECT_EQ(text, list_file());
    EXPECT_EQ(text, board.read("/mnt/recordFileList.del.txt"));
    EXPECT_FALSE(std::filesystem::exists(board.path("/mnt/recordFileList.new.txt")));
    // Index 0 and past the end leave the text empty.
    EXPECT_EQ("", entry(0, 0));
    EXPECT_EQ("", entry(0, 5));
    EXPECT_EQ("", entry(1, 2));
}

TEST_F(RecordList, ParsePassesOverAForeignLineAndDropsMissingAndCutEntries) {
    for (int i = 0; i < 4; ++i) make_file(rec(i));
    struct Case {
        const char* szWhat;
        std::string text;
        int nKept;
    };
    const std::vector<Case> cases = {
        {"third line starts with a letter", "0," + rec(0) + "\n0," + rec(1) + "\nx," + rec(2) + "\n0," + rec(3) + "\n", 3},
        {"a file deleted from the card", "0," + rec(0) + "\n0," + rec(9) + "\n0," + rec(1) + "\n", 2},
        {"a list cut in its last line", "0," + rec(0) + "\n0," + rec(1) + "\n0,/mnt/2013", 2},
        {"a 40-character line without a newline", "0," + rec(0) + "\n0,/mnt/" + std::string(33, '1') + "\n", 1},
        {"shorter than one entry", "0,/mnt/1.MOV\n", 0},
    };
    for (const Case& c : cases) {
        write_list(c.text);
        control_list_rebuild();
        EXPECT_EQ(c.nKept, control_get_list_count(0)) << c.szWhat;
        EXPECT_EQ(static_cast<std::size_t>(c.nKept), count_in(list_file(), "\n")) << c.szWhat;
    }
}

TEST_F(RecordList, LinesPointingOutsideTheCardAreNeverTouched) {
    board.write("/etc/keep.MOV", "precious");
    board.write("/mnt/20130501000000.MOV.txt", "not a recording");
    make_file(rec(1));
    write_list("0,/mnt/../etc/keep.MOV\n0,/mnt/20130501000000.MOV.txt\n0,/etc/keep.MOV\n0," + rec(1) + "\n");
    control_list_rebuild();
    EXPECT_EQ(std::vector<std::string>{rec(1)}, listed()) << "only the recording on the card";
    EXPECT_EQ("0," + rec(1) + "\n", list_file());
    write_list("0," + rec(1) + "\n0,/mnt/@../../etc/keep.MOV\n");
    control_list_rebuild();
    EXPECT_EQ(1, control_get_list_count(0));
    EXPECT_EQ(1, control_list_delete_oldest());
    EXPECT_EQ(0, control_list_delete_oldest());
    EXPECT_EQ("precious", board.read("/etc/keep.MOV"));
    EXPECT_FALSE(std::filesystem::exists(board.path(rec(1))));
    // Lines added in memory follow the same rule.
    control_list_add("0,/mnt/../../etc/keep.MOV\n");
    control_list_add("0,/mnt/2013050100000.MOV\n");
    EXPECT_EQ(0, control_get_list_count(0));
}

std::string numbered(int i, bool bLocked = false) {
    char name[64];
    std::snprintf(name, sizeof name, "/mnt/%s2014%010d.MOV", bLocked ? "@" : "", i);
    return name;
}

TEST_F(RecordList, OversizedListKeepsItsUnreadTailAndItsNewestEntries) {
    std::string text;
    const int nEntries = 1100;  // 28 600 bytes: more than one read
    for (int i = 0; i < nEntries; ++i) {
        make_file(numbered(i));
        text += "0," + numbered(i) + "\n";
    }
    ASSERT_GT(text.size(), static_cast<std::size_t>(CTRL_LIST_READ_SIZE));
    write_list(text);
    control_list_rebuild();
    EXPECT_EQ(text, list_file());
    // One read holds 1063 whole entries; the lists keep the newest 1024 of them, oldest first.
    const int nRead = CTRL_LIST_READ_SIZE / 26;
    EXPECT_EQ(CTRL_LIST_MAIN_MAX, control_get_list_count(0));
    EXPECT_EQ(numbered(nRead - CTRL_LIST_MAIN_MAX), entry(0, 1));
    EXPECT_EQ(numbered(nRead - 1), entry(0, CTRL_LIST_MAIN_MAX));
    EXPECT_EQ("", entry(0, CTRL_LIST_MAIN_MAX + 1));
    // Loop recording on a full card still frees space: the oldest listed recording goes.
    set_reserve_and_loop(5, 1);
    control_space_apply(100);
    EXPECT_FALSE(std::filesystem::exists(board.path(numbered(nRead - CTRL_LIST_MAIN_MAX))));
    EXPECT_TRUE(std::filesystem::exists(board.path(numbered(0)))) << "what the lists do not hold is left alone";
    EXPECT_EQ(CTRL_LIST_MAIN_MAX - 1, control_get_list_count(0));
    EXPECT_EQ(numbered(nRead - CTRL_LIST_MAIN_MAX + 1), entry(0, 1));
}

TEST_F(RecordList, MoreThanTenLockedKeepTheNewestTenAndLockingStillDeletesOne) {
    std::string text;
    const int nLocked = 13;
    for (int i = 0; i < nLocked; ++i) {
        make_file(rec(i, true));
        text += "0," + rec(i, true) + "\n";
    }
    make_file(rec(40));
    text += "0," + rec(40) + "\n";
    write_list(text);
    control_list_rebuild();
    EXPECT_EQ(text, list_file());
    ASSERT_EQ(CTRL_LIST_LOCKED_MAX, control_get_list_count(1));
    EXPECT_EQ(rec(nLocked - CTRL_LIST_LOCKED_MAX, true), entry(1, 1));
    EXPECT_EQ(rec(nLocked - 1, true), entry(1, CTRL_LIST_LOCKED_MAX));
    EXPECT_EQ(nLocked + 1, control_get_list_count(0));
    // The next lock deletes the oldest locked recording the list holds and stays at ten.
    const std::string closed = rec(41);
    make_file(closed);
    std::snprintf(ctrl_state().szLockNextName.data(), CTRL_NAME_SIZE, "%s", closed.c_str());
    control_list_append_file(closed.c_str());
    control_lock_step(closed.c_str());
    EXPECT_FALSE(std::filesystem::exists(board.path(rec(nLocked - CTRL_LIST_LOCKED_MAX, true))));
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(41, true))));
    EXPECT_EQ(CTRL_LIST_LOCKED_MAX, control_get_list_count(1));
    EXPECT_EQ(rec(41, true), entry(1, CTRL_LIST_LOCKED_MAX));
}

TEST_F(RecordList, AppendRemoveAndNeighbours) {
    for (int i = 0; i < 3; ++i) {
        make_file(rec(i));
        control_list_append_file(rec(i).c_str());
    }
    control_list_append_file(rec(2).c_str());  // the same entry twice stays once in memory
    EXPECT_EQ(3, control_get_list_count(0));
    char name[CTRL_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", rec(1).c_str());
    ASSERT_NE(0, control_list_find_next(0, name));
    EXPECT_EQ(rec(2), name);
    ASSERT_NE(0, control_list_find_prev(0, name));
    EXPECT_EQ(rec(1), name);
    control_list_remove(rec(1).c_str());
    EXPECT_EQ(2, control_get_list_count(0));
    EXPECT_EQ(rec(2), entry(0, 2));
    EXPECT_EQ(0, control_list_find_next(0, name)) << "a removed entry has no neighbours";
}

TEST_F(RecordList, EleventhLockDeletesTheOldestLocked) {
    for (int i = 0; i < 10; ++i) {
        make_file(rec(i, true));
        control_list_append_file(rec(i, true).c_str());
    }
    ASSERT_EQ(10, control_get_list_count(1));
    const std::string closed = rec(20);
    make_file(closed);
    CtrlState& st = ctrl_state();
    std::snprintf(st.szLockNextName.data(), CTRL_NAME_SIZE, "%s", closed.c_str());
    control_list_append_file(closed.c_str());
    control_lock_step(closed.c_str());
    EXPECT_FALSE(std::filesystem::exists(board.path(rec(0, true)))) << "the oldest locked recording goes";
    EXPECT_FALSE(std::filesystem::exists(board.path(closed)));
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(20, true))));
    EXPECT_EQ(10, control_get_list_count(1));
    EXPECT_EQ(rec(1, true), entry(1, 1));
    EXPECT_EQ(rec(20, true), entry(1, 10));
    EXPECT_EQ("", std::string(st.szLockNextName.data()));
}

TEST_F(RecordList, FailedLockRenameLeavesTheListAlone) {
    const std::string closed = rec(5);  // listed, but its file is gone
    control_list_append_file(closed.c_str());
    CtrlState& st = ctrl_state();
    std::snprintf(st.szLockNextName.data(), CTRL_NAME_SIZE, "%s", closed.c_str());
    control_lock_step(closed.c_str());
    EXPECT_EQ(1, control_get_list_count(0));
    EXPECT_EQ(closed, entry(0, 1));
    EXPECT_EQ(0, ctrl_state().nLockedCount.load());
}

// 2014-03-05 06:07:08 local time, the device's clock in the naming tests.
std::time_t device_time() {
    std::tm t{};
    t.tm_year = 2014 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 6;
    t.tm_min = 7;
    t.tm_sec = 8;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// A recording named now takes the device's clock (the clock plus its offset, local time) and is
// one the list keeps across a rebuild, as a .MOV; another extension is not listed.
TEST_F(RecordList, ARecordingNamedNowIsOneTheListKeeps) {
    control_set_time_offset(static_cast<int>(device_time() - std::time(nullptr)));
    char name[CTRL_NAME_SIZE] = {};
    control_recording_name(".MOV", name);
    const std::string got = name;
    // A second may pass between setting the offset and naming.
    EXPECT_TRUE(got == "/mnt/20140305060708.MOV" || got == "/mnt/20140305060709.MOV") << got;
    char other[CTRL_NAME_SIZE] = {};
    control_recording_name(".mp4", other);
    make_file(got);
    make_file(other);
    control_list_append_file(name);
    control_list_append_file(other);
    control_list_rebuild();
    EXPECT_EQ("0," + got + "\n", list_file());
    EXPECT_EQ(1, control_get_list_count(0));
}

// The device's clock restarted at device_time(); the name stem ("/mnt/YYYYMMDDhhmmss") of that
// time plus k seconds.
class FreeNames : public RecordList {
protected:
    void restart_clock() const { control_set_time_offset(static_cast<int>(m_t0 - std::time(nullptr))); }
    std::string stem(int k) const {
        const std::time_t t = m_t0 + k;
        std::tm lt{};
        ::localtime_r(&t, &lt);
        char buf[32];
        std::strftime(buf, sizeof buf, "/mnt/%Y%m%d%H%M%S", &lt);
        return buf;
    }
    std::string locked(int k) const { return "/mnt/@" + stem(k).substr(5); }
    std::string named(const char* szExt) const {
        char out[CTRL_NAME_SIZE] = "junk";
        EXPECT_EQ(0, control_recording_name(szExt, out)) << szExt;
        return out;
    }
    const std::time_t m_t0 = device_time();
};

// A name's second is taken by a recording or a picture of it, locked or not; a new recording or
// picture takes the next free second. The files there first block the clock's second and the
// next, so a second passing while the test runs changes nothing.
TEST_F(FreeNames, ANewNameTakesTheNextSecondNoFileHolds) {
    struct Case {
        const char* szWhat;
        std::vector<std::string> files;
        int nFree;
    };
    const std::vector<Case> cases = {
        {"recordings", {stem(0) + ".MOV", stem(1) + ".MOV"}, 2},
        {"pictures", {stem(0) + ".JPG", stem(1) + ".JPG"}, 2},
        {"locked ones", {locked(0) + ".MOV", locked(1) + ".JPG"}, 2},
        {"a run of all kinds", {stem(0) + ".MOV", stem(1) + ".JPG", locked(2) + ".MOV", stem(3) + ".MOV"}, 4},
        {"files of a later second", {stem(2) + ".MOV", locked(2) + ".JPG"}, 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(board.path("/mnt"));
        std::filesystem::create_directories(board.path("/mnt"));
        for (const std::string& f : c.files) make_file(f);
        restart_clock();
        for (const char* szExt : {".MOV", ".JPG"}) {
            const std::string got = named(szExt);
            if (c.nFree == 0) {
                EXPECT_TRUE(got == stem(0) + szExt || got == stem(1) + szExt) << c.szWhat << ": " << got;
            } else {
                EXPECT_EQ(stem(c.nFree) + szExt, got) << c.szWhat;
            }
        }
        std::size_t nFiles = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(board.path("/mnt"))) ++nFiles;
        EXPECT_EQ(c.files.size(), nFiles) << c.szWhat << ": naming creates nothing";
    }
}

// A /mnt that cannot be looked into has no free name: naming gives up after a day of seconds
// with an error and an empty name, rather than naming a file it cannot see.
TEST_F(FreeNames, NoFreeNameIsAnErrorNotAnEndlessSearch) {
    std::filesystem::remove_all(board.path("/mnt"));
    board.write("/mnt", "not a directory");
    char out[CTRL_NAME_SIZE] = "junk";
    EXPECT_EQ(-1, control_recording_name(".MOV", out));
    EXPECT_STREQ("", out);
}

// A picture taken when a recording of that second exists, and one taken when a picture of that
// second exists, land under free names in the dated folder's day; nothing earlier changes. A
// picture's file is always a new one: a name taken meanwhile is refused and kept as it was.
TEST_F(FreeNames, APictureLandsUnderAFreeNameAndChangesNothingEarlier) {
    board.write(stem(0) + ".MOV", "recording 0");
    board.write(stem(1) + ".MOV", "recording 1");
    restart_clock();
    const std::string first = named(".JPG");
    EXPECT_EQ(stem(2) + ".JPG", first);
    ASSERT_EQ(0, control_save_picture(first.c_str(), "picture A", 9));
    restart_clock();
    const std::string second = named(".JPG");
    EXPECT_EQ(stem(3) + ".JPG", second);
    ASSERT_EQ(0, control_save_picture(second.c_str(), "picture B", 9));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, control_save_picture(first.c_str(), "picture C", 9));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(first));

    EXPECT_EQ("recording 0", board.read(stem(0) + ".MOV"));
    EXPECT_EQ("recording 1", board.read(stem(1) + ".MOV"));
    EXPECT_EQ("picture A", board.read(first));
    EXPECT_EQ("picture B", board.read(second));
    EXPECT_TRUE(std::filesystem::is_directory(board.path("/mnt/picture/20140305")));
    EXPECT_EQ("0," + first + "\n0," + second + "\n", list_file());
    EXPECT_EQ(2, control_get_list_count(0));
}

// The list names each file once: appending a file it names already, as its last entry or further
// back and with any flag digit, adds no second line to the file or the lists; a list file lost
// from the card gets the line again, the lists still hold it once.
TEST_F(RecordList, AppendingAListedFileAddsNoSecondLine) {
    for (int i = 0; i < 3; ++i) make_file(rec(i));
    write_list("1," + rec(0) + "\n0," + rec(1) + "\n");
    control_list_rebuild();
    const std::string listed = list_file();
    for (const std::string& p : {rec(1), rec(0), rec(1)}) {
        control_list_append_file(p.c_str());
        EXPECT_EQ(listed, list_file()) << p;
        EXPECT_EQ(2, control_get_list_count(0)) << p;
    }
    control_list_append_file(rec(2).c_str());
    control_list_append_file(rec(2).c_str());
    EXPECT_EQ(listed + "0," + rec(2) + "\n", list_file());
    EXPECT_EQ(3, control_get_list_count(0));
    std::filesystem::remove(board.path("/mnt/recordFileList.txt"));
    control_list_append_file(rec(1).c_str());
    EXPECT_EQ("0," + rec(1) + "\n", list_file());
    EXPECT_EQ(3, control_get_list_count(0));
    EXPECT_EQ(rec(1), entry(0, 2));
}

// Older firmware could write a file's line twice. The rebuild keeps one line for it, at its
// latest position (the later line is the later recording), in the file and the lists alike, and
// loop recording deletes the files in the order of the remaining lines; a load alone reads the
// same lists.
TEST_F(RecordList, ARebuildKeepsOneLineForAFileAtItsLatestPosition) {
    const std::string x = rec(0), y = rec(1), z = rec(2), l = rec(3, true), gone = rec(9);
    for (const std::string& f : {x, y, z, l}) make_file(f);
    struct Case {
        const char* szWhat;
        std::string text;
        std::vector<std::string> kept;  // the list, oldest first
    };
    const std::vector<Case> cases = {
        {"the first and a later line", "0," + x + "\n0," + y + "\n0," + x + "\n0," + z + "\n", {y, x, z}},
        {"other flag digits", "1," + x + "\n0," + y + "\n7," + x + "\n", {y, x}},
        {"three times, and a locked one twice",
         "0," + l + "\n0," + x + "\n0," + l + "\n0," + y + "\n0," + x + "\n0," + x + "\n",
         {l, y, x}},
        {"the last line twice", "0," + y + "\n0," + x + "\n0," + x + "\n", {y, x}},
        {"around a missing file's lines", "0," + x + "\n0," + gone + "\n0," + y + "\n0," + gone + "\n0," + x + "\n", {y, x}},
    };
    set_reserve_and_loop(5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        for (const std::string& f : {x, y, z, l}) make_file(f);
        // Each kept file's last line, as it was written.
        std::string lines;
        for (const std::string& k : c.kept) lines += c.text.substr(c.text.rfind("," + k + "\n") - 1, k.size() + 3);
        write_list(c.text);
        control_list_load();
        std::vector<std::string> got;
        for (int i = 1; i <= control_get_list_count(0); ++i) got.push_back(entry(0, i));
        EXPECT_EQ(c.kept, got) << "loaded";
        control_list_rebuild();
        EXPECT_EQ(lines, list_file());
        got.clear();
        for (int i = 1; i <= control_get_list_count(0); ++i) got.push_back(entry(0, i));
        EXPECT_EQ(c.kept, got);
        EXPECT_EQ(c.text.find(l) != std::string::npos ? 1 : 0, ctrl_state().nLockedCount.load());
        // Loop recording: the unlocked files, oldest first; a locked one stays, and so does a
        // recording made after them, the newest.
        const std::string newest = rec(10);
        make_file(newest);
        control_list_append_file(newest.c_str());
        std::vector<std::string> unlocked;
        std::copy_if(c.kept.begin(), c.kept.end(), std::back_inserter(unlocked), [&](const std::string& k) { return k != l; });
        std::vector<std::string> deleted;
        for (std::size_t n = 0; n < unlocked.size(); ++n) {
            control_space_apply(200);
            for (const std::string& k : unlocked)
                if (!std::filesystem::exists(board.path(k)) && std::find(deleted.begin(), deleted.end(), k) == deleted.end())
                    deleted.push_back(k);
        }
        EXPECT_EQ(unlocked, deleted);
        EXPECT_TRUE(std::filesystem::exists(board.path(l)));
        EXPECT_TRUE(std::filesystem::exists(board.path(newest)));
    }
}

// A list longer than one read names a file again in the part it carries over unread: that later
// line is the one kept.
TEST_F(RecordList, ARepeatInTheUnreadPartOfALongListIsTheLineKept) {
    std::string text;
    for (int i = 0; i < 1100; ++i) {
        make_file(numbered(i));
        text += "0," + numbered(i) + "\n";
    }
    const std::string again = numbered(1000);  // in the read part and in the lists' window
    write_list(text + "0," + again + "\n");
    control_list_rebuild();
    std::string want = text;
    want.erase(want.find("0," + again + "\n"), again.size() + 3);
    EXPECT_EQ(want + "0," + again + "\n", list_file());
    for (int i = 1; i <= control_get_list_count(0); ++i) ASSERT_NE(again, entry(0, i)) << i;
    EXPECT_EQ(CTRL_LIST_MAIN_MAX, control_get_list_count(0));
}

// Every delete takes the file's line out of the list file with its entry, through the rewrite
// and the swap (the list before it is the .del file); while the list is stopped by a write error
// the file is left as it is.
TEST_F(RecordList, EveryDeleteTakesItsLineOutOfTheListFile) {
    const std::string x = rec(0), y = rec(1), l = rec(2, true), z = rec(3);
    for (const std::string& f : {x, y, l, z}) make_file(f);
    write_list("0," + x + "\n0," + y + "\n0," + l + "\n0," + z + "\n");
    control_list_rebuild();
    struct Step {
        const char* szWhat;
        void (*pDelete)(const std::string&);
        std::string gone;
        std::string after;
    };
    const Step steps[] = {
        {"a recording", [](const std::string& p) { control_delete_recording(p.c_str()); }, y,
         "0," + x + "\n0," + l + "\n0," + z + "\n"},
        {"the oldest locked", [](const std::string&) { control_delete_oldest_locked(); }, l, "0," + x + "\n0," + z + "\n"},
        {"the oldest", [](const std::string&) { control_list_delete_oldest(); }, x, "0," + z + "\n"},
    };
    for (const Step& s : steps) {
        const std::string before = list_file();
        s.pDelete(s.gone);
        EXPECT_FALSE(std::filesystem::exists(board.path(s.gone))) << s.szWhat;
        EXPECT_EQ(s.after, list_file()) << s.szWhat;
        EXPECT_EQ(before, board.read("/mnt/recordFileList.del.txt")) << s.szWhat;
    }
    EXPECT_EQ(1, control_get_list_count(0));
    control_set_list_ready(0);
    EXPECT_EQ(1, control_list_delete_oldest());
    EXPECT_FALSE(std::filesystem::exists(board.path(z)));
    EXPECT_EQ("0," + z + "\n", list_file()) << "a stopped list is not written";
}

// What a new process has at a card's mount: empty lists, then the rebuild.
void start_again() {
    ctrl_state().nMainCount = 0;
    ctrl_state().nLockedCount = 0;
    control_list_rebuild();
}

// A rewrite of the list cut at each point of its swap (the rebuild at a start, a delete's, the
// append of a recording under a name a stale line holds), then a start and one more recording:
// the list names every recording on the card it named before the cut, and the new one, each once,
// in the order made.
TEST_F(RecordList, ACutAnywhereInARewriteLosesNoLine) {
    const std::string a = rec(0), b = rec(1), c = rec(2), x = rec(3), gone = rec(4), d = rec(5);
    struct Op {
        const char* szWhat;
        std::string list;   // the list file before the rewrite
        void (*pRun)(const std::string& x);
        std::vector<std::string> after;
    };
    const Op ops[] = {
        {"the rebuild at a start", lines_for({a, gone, b, c}), [](const std::string&) { control_list_rebuild(); },
         {a, b, c, d}},
        {"a delete", lines_for({a, b, c}), [](const std::string&) { control_list_delete_oldest(); }, {b, c, d}},
        {"an append", lines_for({a, x, b, c}),
         [](const std::string& szX) {
             std::ofstream(plat_path(szX)) << "x";
             control_list_append_file(szX.c_str());
         },
         {a, b, c, x, d}},
    };
    const std::pair<int, const char*> cuts[] = {
        {CTRL_LIST_CUT_WRITTEN, "the new file written"},
        {CTRL_LIST_CUT_OLD, "the list renamed to .old"},
        {CTRL_LIST_CUT_NEW, "the new file renamed to the list"},
        {CTRL_LIST_CUT_DEL, ".old renamed to .del"},
    };
    for (const Op& op : ops) {
        for (const auto& [nCut, szCut] : cuts) {
            SCOPED_TRACE(std::string(op.szWhat) + ", cut after " + szCut);
            std::filesystem::remove_all(board.path("/mnt"));
            std::filesystem::create_directories(board.path("/mnt"));
            for (const std::string& f : {a, b, c}) make_file(f);
            // The lists as the mount left them, then the list file as it stands.
            write_list(lines_for({a, b, c}));
            start_again();
            write_list(op.list);
            control_list_set_cut(nCut);
            op.pRun(x);
            ASSERT_EQ(0, ctrl_state().nListCutPoint) << "the rewrite reached the cut";
            start_again();
            make_file(d);
            control_list_append_file(d.c_str());
            EXPECT_EQ(lines_for(op.after), list_file());
            EXPECT_EQ(op.after, listed());
        }
    }
}

// A list holding, between good entries, what no entry can be read from: after a start every good
// entry whose file is on the card is kept, in order, the rest is left out of the list file, and
// the next recording is its last line. Where the lines do not end where entries do, the entries
// are still read.
TEST_F(RecordList, ALineTheDeviceCannotReadCostsOnlyItself) {
    const std::string a = rec(0), b = rec(1), c = rec(2), e = rec(3), d = rec(4), gone = rec(9);
    for (const std::string& f : {a, b, c, e}) make_file(f);
    const std::string nuls(300, '\0');
    const std::string longLine = std::string(4999, '7') + "\n";
    struct Case {
        const char* szWhat;
        std::string junk;  // between the first entry and the others
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"a note", "# a note\n", {a, b, c}},
        {"300 NUL bytes", nuls, {a, b, c}},
        {"300 NUL bytes and a newline", nuls + "\n", {a, b, c}},
        {"a 5,000-byte line", longLine, {a, b, c}},
        {"an entry with no newline", "0," + e, {a, e, b, c}},
        {"a line cut short", "0,/mnt/2013050", {a, b, c}},
        {"a line with a carriage return", "0," + e + "\r\n", {a, e, b, c}},
        {"all of them", "# a note\n" + nuls + longLine + "0,/mnt/2013050" + nuls + "0," + e, {a, e, b, c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.szWhat);
        const std::string text = "0," + a + "\n" + k.junk + "0," + b + "\n0," + gone + "\n0," + c + "\n";
        write_list(text);
        control_list_load();
        EXPECT_EQ(k.kept, listed()) << "loaded";
        write_list(text);
        start_again();
        EXPECT_EQ(k.kept, listed());
        EXPECT_EQ(lines_for(k.kept), list_file());
        expect_next_recording_follows(k.kept, d);
    }
    // Past the part of a long list read at once, what no entry can be read from is left out too.
    std::string text;
    for (int i = 0; i < 1100; ++i) {
        make_file(numbered(i));
        text += "0," + numbered(i) + "\n";
        if (i == 1090) text += "# a note\n" + nuls;
    }
    write_list(text);
    control_list_rebuild();
    std::string want;
    for (int i = 0; i < 1100; ++i) want += "0," + numbered(i) + "\n";
    EXPECT_EQ(want, list_file());
}

// A list of one entry, locked or not, with or without its newline, and one of two whose last
// lacks it (as a cut first append or a hand edit leaves them): a start keeps every entry, and the
// next recording follows them.
TEST_F(RecordList, EveryEntryOfAShortListIsReadWithOrWithoutItsNewline) {
    const std::string a = rec(0), b = rec(1), l = rec(2, true), d = rec(3);
    for (const std::string& f : {a, b, l}) make_file(f);
    struct Case {
        const char* szWhat;
        std::string text;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"one unlocked entry without its newline", "0," + a, {a}},
        {"one locked entry without its newline", "0," + l, {l}},
        {"one entry with its newline", "0," + a + "\n", {a}},
        {"two entries, the last without its newline", "0," + a + "\n0," + b, {a, b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        write_list(c.text);
        control_list_load();
        EXPECT_EQ(c.kept, listed()) << "loaded";
        write_list(c.text);
        start_again();
        EXPECT_EQ(c.kept, listed());
        EXPECT_EQ(c.kept.front() == l ? 1 : 0, control_get_status().nLockedCount);
        EXPECT_EQ(lines_for(c.kept), list_file());
        expect_next_recording_follows(c.kept, d);
    }
}

// The list's reads failing with EIO after N bytes, as a worn card's do now and then (at the file's
// start, inside its first entry, between entries, at the end of the first read and past it on a
// longer list), at the rebuild of a start, a delete's rewrite and an append's, and at the append
// of a recording the lists hold (whose line the file may lack): the list file stays byte for byte
// as it was (an append's own line added at its end), no new file is left, the console says why,
// and the lists hold what was read before the error. The next start without the fault lists every
// recording on the card once, in the order made.
TEST_F(RecordList, AListTheDeviceCouldNotReadWholeIsNeverReplaced) {
    std::vector<std::string> shortList = {rec(0), rec(1), rec(2)};
    std::vector<std::string> longList;
    for (int i = 0; i < 1100; ++i) longList.push_back(numbered(i));
    const std::string newest = rec(30);
    struct Fault {
        const char* szWhat;
        bool bLong;
        std::size_t nAt;
    } const faults[] = {
        {"at the start", false, 0},
        {"inside the first entry", false, 10},
        {"between entries", false, 26},
        {"at the end of the first read", true, CTRL_LIST_READ_SIZE},
        {"past the first read", true, CTRL_LIST_READ_SIZE + 500},
    };
    using Recs = std::vector<std::string>;
    struct Op {
        const char* szWhat;
        void (*pRun)(const Recs& made, const std::string& newest);
        bool bAppends;
    } const ops[] = {
        {"the rebuild at a start", [](const Recs&, const std::string&) { start_again(); }, false},
        {"a delete", [](const Recs&, const std::string&) { control_list_delete_oldest(); }, false},
        {"an append",
         [](const Recs&, const std::string& p) {
             std::ofstream(plat_path(p)) << "x";
             control_list_append_file(p.c_str());
         },
         true},
        {"the append of a listed recording",
         [](const Recs& made, const std::string&) { control_list_append_file(made[made.size() / 2].c_str()); }, false},
    };
    const std::string said = "record list: /mnt/recordFileList.txt could not be read (Input/output error)";
    for (const Fault& f : faults) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.szWhat) + ", the read failing " + f.szWhat);
            const std::vector<std::string>& made = f.bLong ? longList : shortList;
            std::filesystem::remove_all(board.path("/mnt"));
            std::filesystem::create_directories(board.path("/mnt"));
            for (const std::string& r : made) make_file(r);
            const std::string before = lines_for(made);
            ASSERT_LT(f.nAt, before.size());
            write_list(before);
            start_again();
            board.configure("sdcard.read_fault = /mnt/recordFileList.txt " + std::to_string(f.nAt));
            testing::internal::CaptureStdout();
            op.pRun(made, newest);
            const std::string console = testing::internal::GetCapturedStdout();
            board.configure("sdcard.read_fault =");
            EXPECT_EQ(op.bAppends ? before + "0," + newest + "\n" : before, list_file());
            EXPECT_FALSE(std::filesystem::exists(board.path("/mnt/recordFileList.new.txt")));
            EXPECT_NE(std::string::npos, console.find(said)) << console;
            EXPECT_EQ(count_in(console, "\n"), count_in(console, said)) << "nothing else said\n" << console;
            if (!f.bLong && &op == &ops[0]) {  // the start
                const std::vector<std::string> read(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(f.nAt / 26));
                EXPECT_EQ(read, listed()) << "the entries before the error";
            }
            start_again();
            std::vector<std::string> want;
            for (const std::string& r : made)
                if (std::filesystem::exists(board.path(r))) want.push_back(r);
            if (op.bAppends) want.push_back(newest);
            EXPECT_EQ(lines_for(want), list_file());
            if (!f.bLong) {
                EXPECT_EQ(want, listed());
            }
        }
    }
}

TEST_F(RecordList, SpacePolicyAtItsThresholds) {
    // A 32 GB card; the size not read yet counts as a card large enough.
    for (const std::int64_t nCard : {std::int64_t{32751}, std::int64_t{0}}) {
        EXPECT_EQ(384, control_space_threshold(0, nCard)) << nCard;
        EXPECT_EQ(412, control_space_threshold(1, nCard)) << nCard;
        EXPECT_EQ(527, control_space_threshold(5, nCard)) << nCard;
    }
    // 64-bit: a reserve far beyond what 32 bits carry does not wrap to a small threshold.
    EXPECT_EQ((static_cast<std::int64_t>(100000) * 30000000 >> 20) + 384,
              control_space_threshold(100000, std::int64_t{8} << 20));

    make_file(rec(0));
    make_file(rec(1, true));
    control_list_append_file(rec(0).c_str());
    control_list_append_file(rec(1, true).c_str());
    set_reserve_and_loop(0, 1);
    control_space_apply(390);
    EXPECT_EQ(0, control_get_status().bCardLow);
    EXPECT_EQ(0, control_get_status().bCardFull);
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(0))));

    set_reserve_and_loop(1, 0);
    control_space_apply(390);
    EXPECT_EQ(1, control_get_status().bCardFull);
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(0)))) << "no loop recording: nothing deleted";

    set_reserve_and_loop(1, 1);
    control_space_apply(390);
    EXPECT_FALSE(std::filesystem::exists(board.path(rec(0)))) << "loop recording: the oldest unlocked goes";
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(1, true)))) << "a locked recording stays";
    control_space_apply(384);
    EXPECT_EQ(1, control_get_status().bCardLow);
}

TEST_F(RecordList, LowSpacePromptOnceUntilSpaceReturns) {
    set_reserve_and_loop(5, 1);
    control_space_apply(100);
    control_space_apply(90);
    EXPECT_EQ(std::vector<int>{15}, prompts());
    control_space_apply(600);
    control_space_apply(100);
    EXPECT_EQ(std::vector<int>{15}, prompts());
}

// The free-space target on cards near the size where half the card falls below the reserve's.
TEST(SpaceTarget, NeverMoreThanHalfTheCard) {
    struct Case {
        int nReserve;
        std::int64_t nCardMiB;
        std::int64_t nTarget;
    } const cases[] = {
        {5, 1055, 527}, {5, 1054, 527}, {5, 1053, 526}, {5, 511, 255}, {5, 1, 0},
        {0, 769, 384}, {0, 767, 383}, {100000, std::int64_t{8} << 20, (std::int64_t{100000} * 30000000 >> 20) + 384},
        {100000, 32751, 16375},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.nTarget, control_space_threshold(c.nReserve, c.nCardMiB)) << c.nReserve << " on " << c.nCardMiB << " MiB";
}

// A blank card of a size in the slot, formatted by the controller's format steps and mounted by
// its poll, as the device does with a new card; the card's recordings are sparse files, so a large
// one costs the test nothing.
class CardSpace : public CtrlFixture {
protected:
    void TearDown() override {
        control_unmount();
        CtrlFixture::TearDown();
    }
    void insert_formatted(std::uint64_t nBytes) {
        const int fd = ::open(board.path("/dev/mmcblk0").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(nBytes)));
        ::close(fd);
        ASSERT_EQ(0, sdformat_open_disk(nullptr));
        ASSERT_EQ(0, sdformat_make_partition(nullptr));
        ASSERT_EQ(0, sdformat_write_table(nullptr));
        ASSERT_EQ(0, sdformat_mkfs(nullptr));
        control_set_card_state(CTRL_CARD_MAY_MOUNT);
        control_card_poll();
        ASSERT_EQ(1, control_get_status().bMounted) << board.transcript();
    }
    void make_recording(const std::string& path, std::int64_t nMiB) {
        const int fd = ::open(board.path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(nMiB << 20)));
        ::close(fd);
    }
    // The card as its file system reports it: size and free space in MiB.
    static std::pair<std::int64_t, std::int64_t> card_mib() {
        struct statfs sf{};
        EXPECT_EQ(0, plat_statfs("/mnt", &sf));
        const auto nBlock = static_cast<std::uint64_t>(sf.f_bsize);
        return {static_cast<std::int64_t>(sf.f_blocks * nBlock >> 20), static_cast<std::int64_t>(sf.f_bfree * nBlock >> 20)};
    }
    // The clean-up that reads the card (at mount and after deletions), then the periodic check
    // n times, as the poll runs it every five seconds.
    static void space_checks(int n) {
        control_space_policy();
        for (int i = 0; i < n; ++i) {
            ctrl_state().nSpaceCheckTime = 0;
            control_card_poll();
        }
    }
    std::string list_file() { return board.read("/mnt/recordFileList.txt"); }
};

// Loop recording's target for a card formatted by the device: the reserve's 527 MiB by default,
// half the card where that is less.
TEST_F(CardSpace, TargetOfADeviceFormattedCard) {
    struct Case {
        const char* szName;
        std::uint64_t nBytes;
        std::int64_t nCardMiB;  // the file system's size
        std::int64_t nTarget;
    } const cases[] = {
        {"512 MB", 512ull << 20, 511, 255},
        {"1 GB", 1ull << 30, 1021, 510},
        {"2 GB", 2ull << 30, 2043, 527},
        {"32 GB", 32ull << 30, 32751, 527},
    };
    set_reserve_and_loop(5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        control_unmount();
        ASSERT_NO_FATAL_FAILURE(insert_formatted(c.nBytes));
        const auto [nCard, nFree] = card_mib();
        EXPECT_EQ(c.nCardMiB, nCard);
        EXPECT_EQ(nCard, ctrl_state().nCardMiB.load()) << "the controller read the card's size at the mount";
        EXPECT_EQ(c.nTarget, control_space_threshold(5, nCard));
        EXPECT_EQ(0, control_get_status().bCardFull) << "an empty card is never full, " << nFree << " MiB free";
    }
}

// Three listed recordings on a 512 MB card with nothing recording: the card is low (361 MiB free)
// but its free space is above half the card, so the space checks leave every recording on the
// card and in the list.
TEST_F(CardSpace, ASmallCardKeepsItsRecordings) {
    set_reserve_and_loop(5, 1);
    ASSERT_NO_FATAL_FAILURE(insert_formatted(512ull << 20));
    std::string text;
    for (int i = 0; i < 3; ++i) {
        make_recording(rec(i), 50);
        text += "0," + rec(i) + "\n";
    }
    board.write("/mnt/recordFileList.txt", text);
    control_list_rebuild();
    ASSERT_EQ(3, control_get_list_count(0));
    space_checks(12);
    const auto [nCard, nFree] = card_mib();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(board.path(rec(i)))) << rec(i);
    EXPECT_EQ((std::vector<std::string>{rec(0), rec(1), rec(2)}), listed()) << nFree << " of " << nCard << " MiB free";
    control_list_rebuild();
    EXPECT_EQ(text, list_file());
    const CtrlStatus s = control_get_status();
    EXPECT_EQ(0, s.bCardFull);
    EXPECT_EQ(1, s.bCardLow) << "the card-low rule is the card's free MiB against 384, whatever its size";
    EXPECT_EQ(std::vector<int>{}, prompts());
}

// A 1 GB card whose oldest recording leaves less free space than the target (half the card): that
// one goes, and the newer ones stay, with the free space then a little above the target.
TEST_F(CardSpace, LoopRecordingStillDeletesTheOldestWhereTheTargetCanBeMet) {
    set_reserve_and_loop(5, 1);
    ASSERT_NO_FATAL_FAILURE(insert_formatted(1ull << 30));
    board.write("/mnt/recordFileList.txt", "0," + rec(0) + "\n0," + rec(1) + "\n0," + rec(2) + "\n");
    make_recording(rec(0), 100);
    make_recording(rec(2), 10);
    const auto [nCard, nFreeBefore] = card_mib();
    const std::int64_t nTarget = nCard / 2;
    ASSERT_LT(nTarget, 527) << "a card where half of it is the target";
    // With the oldest gone, the free space ends 8 MiB above the target.
    make_recording(rec(1), nFreeBefore - (nTarget + 8 - 100));
    control_list_rebuild();
    ASSERT_EQ(3, control_get_list_count(0));
    ASSERT_LT(card_mib().second, nTarget);
    space_checks(12);
    const std::int64_t nFreeAfter = card_mib().second;
    EXPECT_FALSE(std::filesystem::exists(board.path(rec(0)))) << "the oldest unlocked recording goes";
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(1))));
    EXPECT_TRUE(std::filesystem::exists(board.path(rec(2))));
    EXPECT_EQ((std::vector<std::string>{rec(1), rec(2)}), listed());
    EXPECT_GT(nFreeAfter, nTarget);
    EXPECT_LE(nFreeAfter, nTarget + 8);
    EXPECT_EQ(0, control_get_status().bCardFull);
}

// The parser facing the card: random and mutated list files never crash it, never leave a count
// beyond the slots and never name a path outside the card.
TEST_F(RecordList, RandomisedListFiles) {
    std::mt19937 rng(1234);
    std::string base;
    for (int i = 0; i < 6; ++i) {
        make_file(rec(i, i % 3 == 0));
        base += "0," + rec(i, i % 3 == 0) + "\n";
    }
    const std::string alphabet = "0123456789,/@.MOVJPGmnt\n\r x";
    for (int iter = 0; iter < 3000; ++iter) {
        std::string t = base;
        const int nMut = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < nMut; ++k) {
            const std::size_t at = rng() % (t.size() + 1);
            switch (rng() % 4) {
            case 0:
                if (!t.empty() && at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
                break;
            case 1:
                t.insert(at, 1, static_cast<char>(rng() % 256));
                break;
            case 2:
                if (at < t.size()) t.erase(at, 1 + rng() % 30);
                break;
            default:
                t.insert(at, base.substr(rng() % base.size(), rng() % 40));
                break;
            }
        }
        if (iter % 500 == 0) t = std::string(rng() % 40000, static_cast<char>('0' + rng() % 10));
        write_list(t);
        control_list_rebuild();
        const int n = control_get_list_count(0);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, CTRL_LIST_MAIN_MAX);
        ASSERT_LE(ctrl_state().nLockedCount.load(), CTRL_LIST_LOCKED_MAX);
        for (int i = 1; i <= n; ++i) {
            const std::string e = entry(0, i);
            ASSERT_EQ(1, control_list_path_valid(e.c_str(), static_cast<int>(e.size()))) << e;
        }
    }
}

}  // namespace
