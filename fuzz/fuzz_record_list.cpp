// libFuzzer target for the record list on the card: whatever bytes stand in the list file are
// read and rewritten by the rebuild; every entry it keeps must be a recording's name on the card,
// and the oldest-recording walk must name nothing else.
#include "board.h"
#include "ctrl.h"
#include "ctrl_state.h"
#include "oballoc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
        plat_set_root(scratch.szPath);
        if (oballoc_init(nullptr, std::size_t{8} << 20, OBALLOC_FLAG_FALLBACK) != 0) return false;
        ctrl_list_init();
        // A few recordings the list may name.
        for (const char* sz : {"/mnt/20130501000000.MOV", "/mnt/@20130501000100.MOV", "/mnt/20130501000200.JPG"})
            std::ofstream(plat_path(sz)) << "x";
        return true;
    }();
    if (!bReady) return 0;
    // The transcript of syncs is not what is tested here.
    std::filesystem::remove(plat_path("/var/log/commands.log"));
    std::ofstream(plat_path("/mnt/recordFileList.txt"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    control_set_list_ready(1);
    control_list_rebuild();
    const int n = control_get_list_count(0);
    if (n < 0 || n > CTRL_LIST_MAIN_MAX) std::abort();
    char out[CTRL_NAME_SIZE];
    for (int i = 1; i <= n; ++i) {
        control_get_list_entry(0, i, out);
        if (!control_list_path_valid(out, static_cast<int>(std::strlen(out)))) std::abort();
    }
    if (control_list_oldest_unlocked(0, out) != 0 && !control_list_path_valid(out, static_cast<int>(std::strlen(out))))
        std::abort();
    return 0;
}
