// libFuzzer target for the record list on the card: whatever bytes stand in the list file are
// read and rewritten by the rebuild; every entry it keeps must be a recording's name on the card,
// its counts must stay within what its readers take, the oldest-recording walk must name nothing
// else, and it names each file once: a list read whole is rewritten as the lists hold it; an
// entry on a line of its own after the bytes is read whatever they are, with or without its
// newline; and wherever a read of the list fails, the list file stays as it was.
#include "board.h"
#include "ctrl_internal.h"
#include "ctrl_state.h"
#include "oballoc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// The board root the inputs are written to, removed when the fuzzer exits.
struct ScratchRoot {
    std::string szPath;
    ScratchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-record-list-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) szPath = tmpl;
    }
    ~ScratchRoot() {
        std::error_code ec;
        if (!szPath.empty()) std::filesystem::remove_all(szPath, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchRoot scratch;
    static const bool bReady = [] {
        if (scratch.szPath.empty()) return false;
        std::filesystem::create_directories(scratch.szPath + "/mnt");
        std::filesystem::create_directories(scratch.szPath + "/var/log");
        std::filesystem::create_directories(scratch.szPath + "/etc");
        plat_set_root(scratch.szPath);
        // The console line of a list that cannot be read, once an input.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return false;
        if (oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK) != 0) return false;
        ctrl_list_init();
        // A few recordings the list may name, and more than the lists hold (the seeds many.txt
        // and locked.txt name them).
        for (const char* sz : {"/mnt/20130501000000.MOV", "/mnt/@20130501000100.MOV", "/mnt/20130501000200.JPG"})
            std::ofstream(plat_path(sz)) << "x";
        char name[32];
        for (int i = 0; i < 1100; ++i) {
            std::snprintf(name, sizeof name, "/mnt/2014%010d.MOV", i);
            std::ofstream(plat_path(name)) << "x";
        }
        for (int i = 0; i < 13; ++i) {
            std::snprintf(name, sizeof name, "/mnt/@2015%010d.MOV", i);
            std::ofstream(plat_path(name)) << "x";
        }
        return true;
    }();
    if (!bReady) return 0;
    // The transcript of syncs is not what is tested here.
    std::filesystem::remove(plat_path("/var/log/commands.log"));
    std::ofstream(plat_path("/mnt/recordFileList.txt"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    control_set_list_ready(1);
    control_list_rebuild();
    char out[CTRL_NAME_SIZE];
    // However long the list, its counts stay readable: the space policy and the ten-locked rule
    // see its entries.
    const int n = control_get_list_count(0);
    if (n < 0 || n > CTRL_LIST_MAIN_MAX || n != ctrl_state().nMainCount) std::abort();
    const int nLocked = ctrl_state().nLockedCount;
    if (nLocked < 0 || nLocked > CTRL_LIST_LOCKED_MAX || nLocked > n) std::abort();
    for (int i = 1; i <= nLocked; ++i) {
        control_get_list_entry(1, i, out);
        if (!control_list_path_valid(out, static_cast<int>(std::strlen(out))) || out[5] != '@') std::abort();
    }
    for (int i = 1; i <= n; ++i) {
        control_get_list_entry(0, i, out);
        if (!control_list_path_valid(out, static_cast<int>(std::strlen(out)))) std::abort();
    }
    if (control_list_oldest_unlocked(0, out) != 0 && !control_list_path_valid(out, static_cast<int>(std::strlen(out))))
        std::abort();
    std::set<std::string> seen;
    for (int i = 1; i <= n; ++i) {
        control_get_list_entry(0, i, out);
        if (!seen.insert(out).second) std::abort();
    }
    // A list read in one piece: the rewritten file holds the lists' entries, in their order.
    if (size <= static_cast<std::size_t>(CTRL_LIST_READ_SIZE) && n < CTRL_LIST_MAIN_MAX) {
        std::ifstream in(plat_path("/mnt/recordFileList.txt"), std::ios::binary);
        std::string line;
        int i = 0;
        while (std::getline(in, line)) {
            control_get_list_entry(0, ++i, out);
            if (i > n || line.size() < 2 || line.compare(2, std::string::npos, out) != 0) std::abort();
        }
        if (i != n) std::abort();
    }
    // Whatever stands before it, an entry on a line of its own whose file is there is read, with
    // its newline or without: a line the device cannot read costs only itself.
    static const std::string kGood = "/mnt/20130501000200.JPG";
    for (const char* szEnd : {"\n", ""}) {
        if (size + kGood.size() + 4 > static_cast<std::size_t>(CTRL_LIST_READ_SIZE)) break;
        std::ofstream list(plat_path("/mnt/recordFileList.txt"), std::ios::binary | std::ios::trunc);
        list.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        list << "\n0," << kGood << szEnd;
        list.close();
        control_list_rebuild();
        const int nAfter = control_get_list_count(0);
        if (nAfter < 1) std::abort();
        control_get_list_entry(0, nAfter, out);
        if (kGood != out) std::abort();
    }
    // A read of the list that fails at a byte the input picks, as a worn card's does: the list
    // file is left byte for byte, no new file is left, and the counts stay readable.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nFailAt = size == 0 ? 0 : (data[0] * 257u + data[size - 1]) % (size + 1);
    std::ofstream(plat_path("/mnt/recordFileList.txt"), std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(plat_path("/etc/board.conf"), std::ios::trunc)
        << "sdcard.read_fault = /mnt/recordFileList.txt " << nFailAt << "\n";
    plat_config_reload();
    control_list_rebuild();
    std::ofstream(plat_path("/etc/board.conf"), std::ios::trunc).close();
    plat_config_reload();
    std::ifstream in(plat_path("/mnt/recordFileList.txt"), std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after != bytes || std::filesystem::exists(plat_path("/mnt/recordFileList.new.txt"))) std::abort();
    if (ctrl_state().nMainCount < 0 || ctrl_state().nMainCount > CTRL_LIST_MAIN_MAX) std::abort();
    return 0;
}
