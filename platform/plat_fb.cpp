/*
 * Simulates Linux frame buffer devices for their screen-information ioctls. plat_fb_open gives
 * each accepted path a new handle from a counter that never reuses numbers. It reads the geometry
 * once into a Screen kept in a process-wide map under one mutex. A FBIOPUT_VSCREENINFO replaces
 * the stored variable info, so later FBIOGET_FSCREENINFO answers derive their sizes from it.
 */
#include "plat_fb.h"

#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/fb.h>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Screen {
    bool bOk = false;  // false: every request refused
    fb_var_screeninfo var{};
};

struct FbState {
    std::mutex lock;
    std::map<int, Screen> handles;
    int nNext = 1;
};

FbState& fb() {
    static FbState s;
    return s;
}

// The defaults stand when the file cannot be opened; an opened file must give three numbers, else
// bOk stays false. Example: text "1280 720 32" gives 1280 x 720 at 32 bits.
Screen read_screen(const char* szBoardPath) {
    Screen sc;
    unsigned w = 720, h = 480, bits = 16;
    if (std::FILE* f = std::fopen(plat_path(szBoardPath).c_str(), "r"); f != nullptr) {
        const int nGot = std::fscanf(f, "%u %u %u", &w, &h, &bits);
        std::fclose(f);
        if (nGot != 3) return sc;
    }
    sc.bOk = true;
    sc.var.xres = sc.var.xres_virtual = w;
    sc.var.yres = sc.var.yres_virtual = h;
    sc.var.bits_per_pixel = bits;
    return sc;
}

int fail(int e) {
    errno = e;
    return -1;
}

} // namespace

int plat_fb_open(const char* szBoardPath) {
    // Only the eighth character is checked to be a digit, so "/dev/fb12" is accepted and
    // "/dev/fbx" gets ENOENT.
    if (szBoardPath == nullptr || std::strncmp(szBoardPath, "/dev/fb", 7) != 0 || szBoardPath[7] < '0' ||
        szBoardPath[7] > '9') {
        return fail(ENOENT);
    }
    FbState& s = fb();
    std::lock_guard g(s.lock);
    const int h = s.nNext++;
    s.handles[h] = read_screen(szBoardPath);
    return h;
}

int plat_fb_ioctl(int h, unsigned long nRequest, void* pArg) {
    FbState& s = fb();
    std::lock_guard g(s.lock);
    const auto it = s.handles.find(h);
    if (it == s.handles.end()) return fail(EBADF);
    Screen& sc = it->second;
    if (!sc.bOk) return fail(EINVAL);
    if (pArg == nullptr) return fail(EFAULT);
    switch (nRequest) {
    case FBIOGET_VSCREENINFO:
        std::memcpy(pArg, &sc.var, sizeof sc.var);
        return 0;
    case FBIOPUT_VSCREENINFO:
        std::memcpy(&sc.var, pArg, sizeof sc.var);
        return 0;
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo fix{};
        std::snprintf(fix.id, sizeof fix.id, "%s", "simfb");
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = FB_VISUAL_TRUECOLOR;
        // With 720 x 480 at 16 bits, line_length is 720 * 16 / 8 = 1440 and smem_len is 1440 * 480
        // = 691200.
        fix.line_length = sc.var.xres_virtual * sc.var.bits_per_pixel / 8;
        fix.smem_len = fix.line_length * sc.var.yres_virtual;
        std::memcpy(pArg, &fix, sizeof fix);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int plat_fb_close(int h) {
    FbState& s = fb();
    std::lock_guard g(s.lock);
    return s.handles.erase(h) != 0 ? 0 : fail(EBADF);
}
