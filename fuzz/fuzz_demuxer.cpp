// libFuzzer target for the playback engine's file path: whatever bytes stand in a recording's
// place are opened and checked by demuxer_open_file, and a file it takes is read to its end with
// every packet put through the signature test, as the engine's read step does.
#include "board.h"
#include "demuxer_internal.h"
#include "oballoc.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The board root the inputs are written to, removed when the fuzzer exits.
struct ScratchRoot {
    std::string szPath;
    ScratchRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-demuxer-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) szPath = tmpl;
    }
    ~ScratchRoot() {
        std::error_code ec;
        if (!szPath.empty()) std::filesystem::remove_all(szPath, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchRoot scratch;
    static const bool bReady = [] {
        if (scratch.szPath.empty()) return false;
        std::filesystem::create_directories(scratch.szPath + "/mnt");
        plat_set_root(scratch.szPath);
        if (oballoc_init(nullptr, OBALLOC_PROCESS_ARENA, OBALLOC_FLAG_FALLBACK) != 0) return false;
        static DemuxerCtx engine{};
        demuxer_state_init(&engine);  // the signature text
        return true;
    }();
    if (!bReady) return 0;
    std::ofstream(plat_path("/mnt/fuzz.mp4"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    DemuxerPlayCtx* p = demuxer_open_file("/mnt/fuzz.mp4");
    if (p == nullptr) return 0;
    AVPacket* pkt = av_packet_alloc();
    for (int n = 0; n < 100000 && pkt != nullptr && av_read_frame(p->pFmt, pkt) >= 0; ++n) {
        demuxer_check_signature(pkt);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    demuxer_close_file(&p);
    return 0;
}
