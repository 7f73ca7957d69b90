// The GPS receiver's text: whatever arrives, the reader gathers it into chunks no longer than its
// buffer, and the sentence parser reads every field inside its sentence. The first input byte
// chooses how the rest is cut into reads.
#include "board.h"
#include "gps_internal.h"
#include "oballoc.h"
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kNow = 1700000000;
bool g_bBadValue = false;

void on_fix(int n) { g_bBadValue = g_bBadValue || (n != 0 && n != 1); }
void on_speed(double d) { g_bBadValue = g_bBadValue || !std::isfinite(d); }
void on_offset(int) {}

std::string g_szRoot;

void remove_root() {
    std::error_code ec;
    std::filesystem::remove_all(g_szRoot, ec);
}

// A scratch board for the settings the clock path reads (time sync on, a time zone).
bool set_up() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "doccam-fuzz-gps-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_szRoot = tmpl;
    std::atexit(remove_root);
    plat_set_root(g_szRoot);
    oballoc_init(nullptr, 1 << 20, OBALLOC_FLAG_FALLBACK);
    settings_load_defaults();
    settings_set_staged_gps_time_sync(1);
    settings_set_staged_time_zone(-3.5f);
    settings_commit_staged();
    gps_set_fix_hook(on_fix);
    gps_set_speed_hook(on_speed);
    gps_set_time_offset_hook(on_offset);
    return true;
}

}  // namespace

// Empty when the input behaves, else what went wrong.
std::string gps_nmea_fuzz_check(const std::uint8_t* pData, std::size_t nSize) {
    static const bool bReady = set_up();
    (void)bReady;
    if (nSize == 0 || nSize > 3 * GPS_LINE_SIZE) return "";
    const std::size_t nStep = (pData[0] & 0x3F) * 7u + 1u;
    // Exactly the input's size on the heap, so the sanitizer sees any read beyond it.
    const std::vector<char> in(pData + 1, pData + nSize);
    g_bBadValue = false;
    gps_init();
    gps_handle_text(std::string_view(in.data(), in.size()), kNow);

    GpsUart u{};
    u.fd = -1;
    std::vector<char> dst(GPS_LINE_SIZE);
    std::int64_t nNow = kNow;
    // Each read takes at most what the line buffer has room for, as the reader asks the port.
    for (std::size_t off = 0; off < in.size(); nNow += 3) {
        const std::size_t nRoom = static_cast<std::size_t>(GPS_LINE_SIZE - 1 - u.nFill);
        const int nLen = static_cast<int>(std::min({nStep, in.size() - off, nRoom}));
        const int nResult = uart_gps_take(&u, in.data() + off, nLen, dst.data());
        off += static_cast<std::size_t>(nLen);
        if (nResult > GPS_LINE_SIZE) return "a chunk longer than the line buffer";
        if (nResult > 0 && dst[static_cast<std::size_t>(nResult - 1)] != '\0') return "a chunk without its zero byte";
        gps_pass(nResult > 0 ? dst.data() : nullptr, nResult, nNow);
        if (u.nFill < 0 || u.nFill > GPS_LINE_SIZE - 1) return "a fill count outside the line buffer";
    }
    if (gps_get_fix() > 1) return "a fix flag other than 0 or 1";
    if (!std::isfinite(gps_get_speed()) || !std::isfinite(gps_get_course())) return "a speed or course not finite";
    if (g_bBadValue) return "the controller was told a fix other than 0 or 1, or a speed not finite";
    return "";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (!gps_nmea_fuzz_check(pData, nSize).empty()) std::abort();
    return 0;
}
