// The simulated UVC camera: a camera on the board's USB port that follows the port power file,
// answers the V4L2 requests the camera module makes and streams MJPEG frames of a moving picture
// with a clock. Frames are paced by a timerfd per open descriptor, which is also the descriptor
// the caller select()s on; a frame is drawn and encoded when it is dequeued, and stamped, as a UVC
// camera's, with the time its capture began on the camera's clock, not the time it was dequeued.
#include "board_internal.h"
#include "camera_internal.h"
#include "camera_backend.h"
#include "camera_clip.h"
#include "frame_mark_internal.h"
#include "sim_faults.h"
#include "thread_name.h"
#include "usb_port_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Minor number of the simulated node; cam_open accepts only "/dev/video" followed by this number,
// and show_in_sysfs writes it into the dev entry.
constexpr std::uint32_t kSimMinor = 0;
constexpr const char* kSimVendor = "1d6c";
constexpr const char* kSimProduct = "0410";
// Control id that G_CTRL and S_CTRL accept only once at least one extension-unit mapping is
// installed; its value is stored without clamping.
constexpr std::uint32_t kXuControlId = 0x20900;
// REQBUFS clamps its count to this, so a request for 20 buffers gets 16.
constexpr std::uint32_t kMaxBuffers = 16;
// Rate of a newly opened descriptor and the upper bound S_PARM clamps to.
constexpr std::uint32_t kMaxFps = 30;
// Period of the bus thread's steps, so presence follows the power file up to about this much later
// than the plug delay.
constexpr auto kBusPeriod = std::chrono::milliseconds(20);

struct FrameSize {
    std::uint32_t nWidth;
    std::uint32_t nHeight;
};
// nearest_size starts from the first entry and keeps the earlier one on a tie; ENUM_FRAMESIZES
// indexes this array directly.
constexpr std::array<FrameSize, 6> kFrameSizes = {{
    {1920, 1080}, {1280, 720}, {1280, 960}, {1024, 768}, {800, 600}, {640, 480},
}};

// One row per standard control: QUERYCTRL reports it, S_CTRL clamps to nMin..nMax, and nDefault
// seeds the device's table on each presence change.
struct CtrlInfo {
    std::uint32_t nId;
    const char* szName;
    std::uint32_t nType;
    std::int32_t nMin;
    std::int32_t nMax;
    std::int32_t nStep;
    std::int32_t nDefault;
};
constexpr std::array<CtrlInfo, 11> kControls = {{
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 64, 1, 32},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, 0, 128, 1, 64},
    {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_INTEGER, -40, 40, 1, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance Temperature, Auto", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1},
    {V4L2_CID_GAMMA, "Gamma", V4L2_CTRL_TYPE_INTEGER, 72, 500, 1, 100},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 2800, 6500, 1, 4600},
    {V4L2_CID_SHARPNESS, "Sharpness", V4L2_CTRL_TYPE_INTEGER, 0, 6, 1, 3},
    {V4L2_CID_EXPOSURE_AUTO, "Exposure, Auto", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 3},
    {V4L2_CID_FOCUS_ABSOLUTE, "Focus (absolute)", V4L2_CTRL_TYPE_INTEGER, 0, 1023, 1, 0},
    {V4L2_CID_FOCUS_AUTO, "Focus, Auto", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1},
}};

// Linear search; null for an id not in kControls, which callers turn into EINVAL.
const CtrlInfo* find_control(std::uint32_t nId) {
    for (const auto& c : kControls)
        if (c.nId == nId) return &c;
    return nullptr;
}

// Sets errno and returns -1, the syscall convention every V4L2 entry point here keeps.
int fail(int nErr) {
    errno = nErr;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The picture: colour bars, a square crossing them and a clock, drawn in YUV 4:2:0.

// 5 x 7 glyphs, one byte per row, bit 4 leftmost.
constexpr std::array<std::array<std::uint8_t, 7>, 13> kGlyphs = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
}};

// Any other character gives -1, which text() skips while still advancing the pen, so a space
// leaves a gap.
int glyph_index(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == ':') return 10;
    if (c == '.') return 11;
    if (c == '-') return 12;
    return -1;
}

struct Yuv {
    int y, u, v;
};
// 75 % bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Yuv, 8> kBars = {{
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198}, {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
}};

// Brightness shifts Y by up to 64 either way, so drawn values can leave the byte range and are
// clamped here.
std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Draws into a caller-owned YUV 4:2:0 frame; it neither allocates nor frees it.
class Picture {
public:
    explicit Picture(AVFrame* f) : m_f(f) {}

    // The rectangle is cut to the frame; the chroma planes, at half resolution, get it halved with
    // rounding up, so x = 3, w = 4 covers chroma columns 1 and 2.
    void fill_rect(int x, int y, int w, int h, Yuv c) {
        x = std::max(x, 0);
        y = std::max(y, 0);
        w = std::min(w, m_f->width - x);
        h = std::min(h, m_f->height - y);
        if (w <= 0 || h <= 0) return;
        for (int r = y; r < y + h; ++r)
            std::memset(m_f->data[0] + r * m_f->linesize[0] + x, clamp8(c.y), static_cast<std::size_t>(w));
        const int cx = x / 2, cy = y / 2, cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int r = cy; r < std::min(cy + ch, (m_f->height + 1) / 2); ++r) {
            const auto n = static_cast<std::size_t>(std::min(cw, (m_f->width + 1) / 2 - cx));
            std::memset(m_f->data[1] + r * m_f->linesize[1] + cx, clamp8(c.u), n);
            std::memset(m_f->data[2] + r * m_f->linesize[2] + cx, clamp8(c.v), n);
        }
    }

    // Text in the bitmap font, each font pixel a scale x scale block.
    void text(int x, int y, int scale, const char* sz, Yuv c) {
        // Each glyph cell is 6 font pixels wide: 5 of glyph and one of spacing.
        for (; *sz; ++sz, x += 6 * scale) {
            const int g = glyph_index(*sz);
            if (g < 0) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (kGlyphs[static_cast<std::size_t>(g)][static_cast<std::size_t>(row)] & (0x10 >> col))
                        fill_rect(x + col * scale, y + row * scale, scale, scale, c);
        }
    }

private:
    AVFrame* m_f;
};

// Paints eight bars with brightness added to Y, the moving square, the time and frame number, and
// last the frame mark for nSequence over the result.
void draw_picture(AVFrame* f, std::uint32_t nSequence, int nBrightness) {
    Picture p(f);
    const int w = f->width, h = f->height;
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        const int x0 = static_cast<int>(i) * w / 8, x1 = (static_cast<int>(i) + 1) * w / 8;
        Yuv c = kBars[i];
        c.y += nBrightness;
        p.fill_rect(x0, 0, x1 - x0, h, c);
    }
    // A square crossing the picture once every four seconds (by wall clock, so the speed does
    // not depend on the frame rate).
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int side = h / 6;
    const long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const int travel = std::max(1, w - side);
    // With w = 640 and h = 480, side is 80 and travel 560; 2000 ms into a four-second cycle the
    // square's left edge is at 280.
    const int x = static_cast<int>((ms % 4000) * travel / 4000);
    p.fill_rect(x, h / 2 - side / 2, side, side, {16, 128, 128});
    // An inner square three quarters of the side, in light Y, leaves a dark border side/8 wide.
    p.fill_rect(x + side / 8, h / 2 - side / 2 + side / 8, side - side / 4, side - side / 4, {235, 128, 128});

    // The clock: local time with milliseconds, and the frame number below it.
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    std::array<char, 32> szTime{};
    std::snprintf(szTime.data(), szTime.size(), "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec,
                  ts.tv_nsec / 1000000);
    std::array<char, 16> szSeq{};
    std::snprintf(szSeq.data(), szSeq.size(), "%08u", nSequence);
    // The font scale follows the height: 480 rows give scale 4, so a text line is 36 rows and a
    // cell 24 columns.
    const int scale = std::max(1, h / 120);
    const int cell = 6 * scale, line = 9 * scale;
    // A dark box 13 cells wide behind both text lines keeps the digits readable over the bars.
    p.fill_rect(0, h - 2 * line - 2 * scale, 13 * cell, 2 * line + 2 * scale, {16, 128, 128});
    p.text(scale, h - 2 * line - scale, scale, szTime.data(), {235, 128, 128});
    p.text(scale, h - line - scale, scale, szSeq.data(), {235, 128, 128});
    frame_mark_draw(f->data[0], f->linesize[0], f->data[1], f->data[2], f->linesize[1], w, h, nSequence);
}

// Grows a JPEG to exactly nTarget bytes with comment segments behind its start marker.
bool pad_jpeg(std::vector<std::uint8_t>& jpeg, std::size_t nTarget) {
    constexpr std::size_t kMaxSeg = 4 + 65533;  // marker, length field, largest payload
    // Needs at least 4 bytes of JPEG and room for one whole 4-byte comment segment; otherwise the
    // JPEG is left unchanged and false returned.
    if (jpeg.size() < 4 || nTarget < jpeg.size() + 4) return false;
    std::size_t nAdd = nTarget - jpeg.size();
    std::vector<std::uint8_t> pad(nAdd, 0x20);
    std::size_t pos = 0;
    while (nAdd >= 4) {
        std::size_t seg = std::min(nAdd, kMaxSeg);
        // A split leaving 1 to 3 bytes would strand bytes too short for a segment header, so this
        // segment gives up 4: adding 65540 bytes gives segments of 65533 and 7.
        if (nAdd - seg != 0 && nAdd - seg < 4) seg -= 4;
        // Adding 10 bytes gives one segment FF FE 00 08 followed by six spaces.
        const std::size_t len = seg - 2;  // the length field counts itself
        pad[pos] = 0xFF;
        pad[pos + 1] = 0xFE;
        pad[pos + 2] = static_cast<std::uint8_t>(len >> 8);
        pad[pos + 3] = static_cast<std::uint8_t>(len & 0xFF);
        pos += seg;
        nAdd -= seg;
    }
    // Inserting after the first two bytes puts the segments right behind the start marker and
    // leaves the end marker last.
    jpeg.insert(jpeg.begin() + 2, pad.begin(), pad.end());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Device and descriptor state.

// The buffer size the driver gives a frame: two bytes a pixel, as uncompressed 4:2:2 needs.
constexpr std::uint32_t image_size(std::uint32_t nWidth, std::uint32_t nHeight) { return nWidth * nHeight * 2; }

// One V4L2 buffer: its index is its place in SimCam::buffers, and nOffset is the key cam_mmap
// finds it by.
struct SimBuffer {
    std::unique_ptr<std::uint8_t[]> pMem;  // mmap mode
    std::size_t nLength = 0;
    std::size_t nOffset = 0;
    unsigned long nUserPtr = 0;  // user-pointer mode: the caller's memory
    std::size_t nUserLen = 0;
    // Set by QBUF, cleared when DQBUF fills the buffer or on STREAMOFF.
    bool bQueued = false;
    // Set by cam_mmap, cleared by cam_munmap; while any buffer is mapped REQBUFS fails with EBUSY.
    bool bMapped = false;
    std::uint32_t nBytesUsed = 0;
    std::uint32_t nSequence = 0;
    timeval ts{};
};

// Per-descriptor faults from the board configuration, read at open; 0 disables each. The Every
// fields fire on each multiple, so 3 hits frames 3, 6 and 9.
struct FaultPlan {
    long nNoEoiEvery = 0;
    long nOversizeEvery = 0;
    long nDqErrorEvery = 0;
    long nStallAfter = 0;
};

// State of one open descriptor, guarded by its lock; the map in SimBus and any caller holding a
// shared_ptr keep it alive.
struct SimCam {
    std::mutex lock;
    int fd = -1;  // timerfd: readable while a frame is due (or the camera is gone)
    // From O_NONBLOCK at open; only DQBUF looks at it.
    bool bNonBlock = true;
    // Once set, every ioctl and mmap fails with ENODEV; nothing clears it, so the descriptor must
    // be reopened.
    bool bGone = false;
    std::uint32_t nWidth = 640;
    std::uint32_t nHeight = 480;
    std::uint32_t nFps = kMaxFps;
    // 0 until REQBUFS grants buffers, then the V4L2 memory type that QBUF and DQBUF must match.
    std::uint32_t nMemory = 0;
    std::vector<SimBuffer> buffers;
    // Buffer indices in QBUF order; DQBUF fills the front one.
    std::deque<std::uint32_t> queued;
    bool bStreaming = false;
    bool bStalled = false;
    // Number the next delivered frame gets; set back to 0 by each STREAMON.
    std::uint32_t nSequence = 0;
    std::int64_t nStartNs = 0;     // CLOCK_MONOTONIC at stream-on: frame n is captured from
    std::int64_t nIntervalNs = 0;  // start + n periods and falls due one period later
    // Delivered frames since open, the count the fault plan's every-N and stall-after rules use.
    std::uint32_t nFrames = 0;
    // DQBUF calls that got past the argument and streaming checks, counted for dqbuf_error_every.
    std::uint32_t nDqCalls = 0;
    FaultPlan plan;
    camsim::MjpegEncoder enc;
    std::unique_ptr<camsim::ClipPlayer> clip;  // "camera.sim.clip": a video file instead of the pattern
    int nFrameLog = -1;                         // "camera.sim.frame_log": one line per delivered frame
    // The latest encoded picture, reused between frames and changed in place by the size and
    // end-marker faults.
    std::vector<std::uint8_t> jpeg;

    std::uint32_t size_image() const { return image_size(nWidth, nHeight); }
};

// The camera itself, shared by every descriptor: presence, control values and extension-unit
// mappings, under its own lock.
struct SimDevice {
    std::mutex lock;
    bool bPresent = false;
    std::map<std::uint32_t, std::int32_t> controls;
    std::vector<uvc_xu_control_mapping> mappings;

    // Caller holds lock. Restores every control to its default and drops all mappings, so a camera
    // that enumerates again forgets earlier settings.
    void reset_locked() {
        controls.clear();
        for (const auto& c : kControls) controls[c.nId] = c.nDefault;
        mappings.clear();
    }
};

// Process-wide simulation state reached through bus(). Locks nest as stepLock, then mapLock, then
// a camera's lock, then dev.lock, which is never held while another is taken.
struct SimBus {
    std::mutex stepLock;  // one bus step at a time; a reset waits for the step in progress
    std::mutex mapLock;
    // Keyed by the timerfd, which is also the descriptor handed to callers.
    std::map<int, std::shared_ptr<SimCam>> cams;
    SimDevice dev;
    std::once_flag started;
    std::atomic<bool> bStop{false};
    std::thread thread;
    SimFaults<6> faults;
    std::atomic<std::int64_t> nStalledUs{0};
    std::atomic<long> nLastWaitUs{0};

    ~SimBus() {
        // Stops the bus thread before closing descriptors; bStop is checked once per step, so this
        // waits about one bus period.
        bStop = true;
        if (thread.joinable()) thread.join();
        for (auto& [fd, cam] : cams) ::close(fd);
    }
};

// Function-local static: built on first use, destroyed at exit through the destructor above.
SimBus& bus() {
    static SimBus s;
    return s;
}

bool take_injected(int nFault) { return bus().faults.take(nFault); }

// nFirstNs from now, or on CLOCK_MONOTONIC when bAbsolute.
void arm_timer(int fd, long long nIntervalNs, long long nFirstNs, bool bAbsolute = false) {
    // An interval and first time both 0 disarm the timer; a first time of 1 ns with interval 0
    // fires once at once, which is how a gone camera becomes readable.
    itimerspec its{};
    its.it_interval.tv_sec = static_cast<time_t>(nIntervalNs / 1000000000);
    its.it_interval.tv_nsec = static_cast<long>(nIntervalNs % 1000000000);
    its.it_value.tv_sec = static_cast<time_t>(nFirstNs / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(nFirstNs % 1000000000);
    timerfd_settime(fd, bAbsolute ? TFD_TIMER_ABSTIME : 0, &its, nullptr);
}

// The timerfd is non-blocking, so reads stop with EAGAIN once no expiration is pending, and
// select() no longer reports it readable.
void drain_timer(int fd) {
    std::uint64_t n = 0;
    while (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    }
}

// The camera vanished: every later call fails with ENODEV and select() reports the descriptor
// readable, as the UVC driver does after a disconnect.
// Stops the picture sources of a camera that stops streaming.
void stop_sources_locked(SimCam& c) {
    // Closing the encoder lets the next STREAMON open it anew at the current size and rate.
    c.enc.close();
    c.clip.reset();
    if (c.nFrameLog >= 0) ::close(c.nFrameLog);
    c.nFrameLog = -1;
}

// Caller holds c.lock. Arming a 1 ns one-shot makes the descriptor readable, so a select() waiting
// on it wakes and the next call sees ENODEV.
void mark_gone_locked(SimCam& c) {
    c.bGone = true;
    c.bStreaming = false;
    stop_sources_locked(c);
    arm_timer(c.fd, 0, 1);
}

// Writes are skipped while cam_board_root_alive() is false; removal takes an error code, so
// missing entries are not errors.
void show_in_sysfs(bool bShow) {
    const std::string szDev = std::string(CAM_V4L_CLASS_DIR) + "/video" + std::to_string(kSimMinor);
    std::error_code ec;
    if (bShow) {
        if (!cam_board_root_alive()) return;
        // The USB device enumerates before its video node appears, so a reader that sees the
        // node also finds the ids.
        plat_write_file(std::string(CAM_USB_DEVICE_DIR) + "/idVendor", std::string(kSimVendor) + "\n");
        plat_write_file(std::string(CAM_USB_DEVICE_DIR) + "/idProduct", std::string(kSimProduct) + "\n");
        plat_write_file(std::string(CAM_USB_DEVICE_DIR) + "/product", "Simulated UVC Camera\n");
        plat_write_file(szDev + "/name", "Simulated UVC Camera\n");
        plat_write_file(szDev + "/dev", std::to_string(CAM_V4L_MAJOR) + ":" + std::to_string(kSimMinor) + "\n");
    } else {
        std::filesystem::remove_all(plat_path(szDev), ec);
        std::filesystem::remove_all(plat_path(CAM_USB_DEVICE_DIR), ec);
    }
}

// Acts only on a change of state, resetting controls and mappings each time; going absent marks
// every open descriptor gone before the sysfs entries go. dev.lock is released before any camera
// lock is taken.
void set_present(bool bPresent) {
    auto& b = bus();
    {
        std::lock_guard g(b.dev.lock);
        if (b.dev.bPresent == bPresent) return;
        b.dev.bPresent = bPresent;
        b.dev.reset_locked();
    }
    if (!bPresent) {
        std::lock_guard g(b.mapLock);
        for (auto& [fd, cam] : b.cams) {
            std::lock_guard cg(cam->lock);
            mark_gone_locked(*cam);
        }
    }
    show_in_sysfs(bPresent);
}

// Follows the port power file: the camera enumerates a little after power returns.
void bus_loop() {
    plat_thread_set_name("camsim_bus_loop");
    auto& b = bus();
    Clock::time_point onSince{};
    bool bOn = false;
    while (!b.bStop) {
        std::unique_lock step(b.stepLock);
        // A negative reading means the power file could not be read: the camera does not appear,
        // but it does not disappear either.
        const int nPower = plat_usb_power();
        const bool bRead = nPower >= 0;
        // With a real device configured the simulated one stays off the bus.
        const bool bNowOn = nPower == 1 && plat_config_get("camera.device").empty();
        // onSince changes only on an off-to-on edge, so after a vanish while power stays on the
        // delay has long passed and the camera returns at the next step.
        if (bNowOn && !bOn) onSince = Clock::now();
        bOn = bNowOn;
        if (bOn) {
            const auto delay = std::chrono::milliseconds(plat_config_get_int("camera.sim.plug_delay_ms", 500));
            // With the default 500 ms and 20 ms steps, the camera shows up about 25 steps after
            // power turns on.
            if (Clock::now() - onSince >= delay) {
                set_present(true);
                // A board root laid anew under a running bus gets its entries again.
                std::string szDev;
                if (!plat_read_file(std::string(CAM_V4L_CLASS_DIR) + "/video0/dev", szDev)) show_in_sysfs(true);
            }
        } else if (bRead) {
            set_present(false);
        }
        // Released before sleeping so a reset or a vanish can take the step lock between steps.
        step.unlock();
        std::this_thread::sleep_for(kBusPeriod);
    }
}

// The shared_ptr keeps the camera alive for the caller even if cam_close removes it from the map
// meanwhile.
std::shared_ptr<SimCam> find_cam(int fd) {
    auto& b = bus();
    std::lock_guard g(b.mapLock);
    const auto it = b.cams.find(fd);
    return it == b.cams.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// V4L2 requests.

void fill_pix_format(std::uint32_t nWidth, std::uint32_t nHeight, v4l2_pix_format& pix) {
    pix.width = nWidth;
    pix.height = nHeight;
    pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    pix.field = V4L2_FIELD_NONE;
    // 0, as for a compressed format.
    pix.bytesperline = 0;
    // Always 2 bytes a pixel whatever the JPEG's size: 640 x 480 reports 614400, and each buffer
    // is allocated that large.
    pix.sizeimage = image_size(nWidth, nHeight);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.priv = 0;
}

// Picks by the sum of width and height distances: 1280 x 800 is 80 from 1280 x 720 and 160 from
// 1280 x 960, so 720 wins.
const FrameSize& nearest_size(std::uint32_t w, std::uint32_t h) {
    const FrameSize* best = &kFrameSizes[0];
    long bestd = -1;
    for (const auto& s : kFrameSizes) {
        const long d = std::labs(static_cast<long>(s.nWidth) - static_cast<long>(w)) +
                       std::labs(static_cast<long>(s.nHeight) - static_cast<long>(h));
        if (bestd < 0 || d < bestd) best = &s, bestd = d;
    }
    return *best;
}

// The request is snapped to a supported size and written back; only S_FMT stores it, and not while
// streaming or holding buffers.
int do_fmt(SimCam& c, v4l2_format& f, bool bSet) {
    if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    const FrameSize& s = nearest_size(f.fmt.pix.width, f.fmt.pix.height);
    if (bSet) {
        if (c.bStreaming || !c.buffers.empty()) return fail(EBUSY);
        c.nWidth = s.nWidth;
        c.nHeight = s.nHeight;
    }
    fill_pix_format(s.nWidth, s.nHeight, f.fmt.pix);
    return 0;
}

int do_parm(SimCam& c, v4l2_streamparm& p, bool bSet) {
    if (p.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    if (bSet) {
        if (c.bStreaming) return fail(EBUSY);
        const auto& tpf = p.parm.capture.timeperframe;
        std::uint32_t fps = kMaxFps;
        if (tpf.numerator != 0 && tpf.denominator != 0)
            fps = (tpf.denominator + tpf.numerator / 2) / tpf.numerator;
        c.nFps = std::clamp<std::uint32_t>(fps, 1, kMaxFps);
    }
    // Every other capture field is zeroed before the current rate is reported, for G_PARM and
    // S_PARM alike.
    std::memset(&p.parm.capture, 0, sizeof p.parm.capture);
    p.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    p.parm.capture.timeperframe = {1, c.nFps};
    p.parm.capture.readbuffers = 0;
    return 0;
}

// Replaces all buffers; refused while streaming or while any is mapped. A count of 0 frees them
// and sets nMemory back to 0.
int do_reqbufs(SimCam& c, v4l2_requestbuffers& r) {
    if (r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    if (r.memory != V4L2_MEMORY_MMAP && r.memory != V4L2_MEMORY_USERPTR) return fail(EINVAL);
    if (c.bStreaming) return fail(EBUSY);
    for (const auto& b : c.buffers)
        if (b.bMapped) return fail(EBUSY);
    c.buffers.clear();
    c.queued.clear();
    const std::uint32_t n = std::min(r.count, kMaxBuffers);
    // Offsets are page-aligned: 1920 x 1080 needs 4147200 bytes, rounded up to 4149248, so buffer
    // 1 starts there; 614400 for 640 x 480 is already a multiple of 4096.
    const std::size_t nStride = (c.size_image() + 4095u) & ~std::size_t{4095};
    c.buffers.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        auto& b = c.buffers[i];
        b.nLength = c.size_image();
        b.nOffset = i * nStride;
        // Only mmap buffers own memory; user-pointer buffers get the caller's memory at QBUF.
        if (r.memory == V4L2_MEMORY_MMAP) b.pMem = std::make_unique<std::uint8_t[]>(b.nLength);
    }
    c.nMemory = n ? r.memory : 0;
    r.count = n;
    return 0;
}

// Reports the stored state of buffer i as QUERYBUF, QBUF and DQBUF return it; i must be a valid
// index.
void fill_buffer_info(const SimCam& c, std::uint32_t i, v4l2_buffer& b) {
    const auto& s = c.buffers[i];
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = c.nMemory;
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (s.bQueued ? V4L2_BUF_FLAG_QUEUED : 0u) |
              (s.bMapped ? V4L2_BUF_FLAG_MAPPED : 0u);
    b.field = V4L2_FIELD_NONE;
    b.bytesused = s.nBytesUsed;
    b.sequence = s.nSequence;
    b.timestamp = s.ts;
    if (c.nMemory == V4L2_MEMORY_USERPTR) {
        b.m.userptr = s.nUserPtr;
        b.length = static_cast<std::uint32_t>(s.nUserLen);
    } else {
        b.m.offset = static_cast<std::uint32_t>(s.nOffset);
        b.length = static_cast<std::uint32_t>(s.nLength);
    }
}

int do_querybuf(SimCam& c, v4l2_buffer& b) {
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= c.buffers.size()) return fail(EINVAL);
    fill_buffer_info(c, b.index, b);
    return 0;
}

// The memory type must match REQBUFS, a buffer may be queued only once, and a user pointer must be
// non-zero and hold a whole frame at 2 bytes a pixel.
int do_qbuf(SimCam& c, v4l2_buffer& b) {
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= c.buffers.size() || b.memory != c.nMemory)
        return fail(EINVAL);
    auto& s = c.buffers[b.index];
    if (s.bQueued) return fail(EINVAL);
    if (c.nMemory == V4L2_MEMORY_USERPTR) {
        if (b.m.userptr == 0 || b.length < c.size_image()) return fail(EINVAL);
        s.nUserPtr = b.m.userptr;
        s.nUserLen = b.length;
    }
    s.bQueued = true;
    c.queued.push_back(b.index);
    fill_buffer_info(c, b.index, b);
    return 0;
}

// The picture of frame nSeq into c.jpeg: the clip's (nSeq becomes the number of the one it had
// ready) or the test pattern. False when the clip had none: the frame is lost.
bool make_picture(SimCam& c, std::uint32_t& nSeq) {
    // With a clip running, the frame is whatever the clip has ready; once the clip has failed, the
    // descriptor draws the test pattern instead.
    if (c.clip != nullptr && !c.clip->failed()) return c.clip->take(nSeq, c.jpeg);
    std::int32_t nBrightness = 0;
    {
        auto& d = bus().dev;
        std::lock_guard g(d.lock);
        // Read under the device lock, nested inside the caller's camera lock.
        nBrightness = d.controls[V4L2_CID_BRIGHTNESS];
    }
    AVFrame* f = c.enc.frame();
    if (f != nullptr) draw_picture(f, nSeq, nBrightness);
    // When drawing or encoding fails the frame holds only the JPEG start and end markers, so a
    // frame is still delivered.
    if (f == nullptr || !c.enc.encode(c.jpeg)) c.jpeg.assign({0xFF, 0xD8, 0xFF, 0xD9});
    return true;
}

// One line per delivered frame, "<frame number> <CLOCK_MONOTONIC nanoseconds>", for a reader
// that times the frame from the camera to a viewer.
void log_delivery(const SimCam& c, std::uint32_t nSeq) {
    if (c.nFrameLog < 0) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::array<char, 48> sz{};
    const int n = std::snprintf(sz.data(), sz.size(), "%u %lld\n", nSeq & FRAME_MARK_MASK,
                                static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    if (n <= 0) return;
    // A short or failed write is ignored; the frame is delivered anyway.
    [[maybe_unused]] const ssize_t nWritten = ::write(c.nFrameLog, sz.data(), static_cast<std::size_t>(n));
}

// Lays frame nSeq, with the faults due for it, into the buffer's memory.
void produce_frame(SimCam& c, SimBuffer& s, std::uint32_t nSeq) {
    ++c.nFrames;

    const std::size_t nArea = static_cast<std::size_t>(c.nWidth) * c.nHeight;
    const auto every = [&](long n) { return n > 0 && c.nFrames % static_cast<std::uint32_t>(n) == 0; };
    // Size faults pad with comment segments, oversize to width x height + 1 bytes, exact size to
    // width x height; at 640 x 480 that is 307201 or 307200, both within the 614400-byte buffer.
    if (take_injected(PLAT_CAM_FAULT_OVERSIZE) || every(c.plan.nOversizeEvery))
        pad_jpeg(c.jpeg, nArea + 1);
    else if (take_injected(PLAT_CAM_FAULT_EXACT_SIZE))
        pad_jpeg(c.jpeg, nArea);
    // Dropping the last two bytes removes the end marker; after oversize padding the frame ends up
    // width x height - 1 bytes.
    if (take_injected(PLAT_CAM_FAULT_NO_EOI) || every(c.plan.nNoEoiEvery)) c.jpeg.resize(c.jpeg.size() - 2);

    std::uint8_t* pDst = c.nMemory == V4L2_MEMORY_USERPTR ? reinterpret_cast<std::uint8_t*>(s.nUserPtr) : s.pMem.get();
    const std::size_t nCap = c.nMemory == V4L2_MEMORY_USERPTR ? s.nUserLen : s.nLength;
    // A frame larger than its buffer is cut to the buffer's length.
    const std::size_t n = std::min(c.jpeg.size(), nCap);
    std::memcpy(pDst, c.jpeg.data(), n);
    s.nBytesUsed = static_cast<std::uint32_t>(n);
    s.nSequence = nSeq;
    // Stamped with its capture start on the stream's clock, not the delivery time: at 30 fps frame
    // 3 is stamped start + 99999999 ns.
    const std::int64_t nCaptureNs = c.nStartNs + static_cast<std::int64_t>(nSeq) * c.nIntervalNs;
    s.ts.tv_sec = static_cast<time_t>(nCaptureNs / 1000000000);
    s.ts.tv_usec = static_cast<suseconds_t>(nCaptureNs % 1000000000 / 1000);

    // The timer is disarmed and drained, so no frame comes due and select() times out; nFrames is
    // never reset, so every later frame on this descriptor stalls it again.
    if (c.plan.nStallAfter > 0 && c.nFrames >= static_cast<std::uint32_t>(c.plan.nStallAfter)) {
        c.bStalled = true;
        arm_timer(c.fd, 0, 0);
        drain_timer(c.fd);
    }
}

// g is the camera's lock, held on entry and on return.
int do_dqbuf(SimCam& c, std::unique_lock<std::mutex>& g, v4l2_buffer& b) {
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != c.nMemory) return fail(EINVAL);
    if (!c.bNonBlock) {
        // A blocking descriptor waits for the next frame without holding the device.
        while (!c.bGone && c.bStreaming) {
            pollfd p{c.fd, POLLIN, 0};
            g.unlock();
            const int rc = ::poll(&p, 1, 100);
            g.lock();
            if (rc > 0) break;
        }
        if (c.bGone) return fail(ENODEV);
    }
    if (!c.bStreaming) return fail(EINVAL);
    ++c.nDqCalls;
    // The error comes before the timer is read, so the due frame stays for the next call.
    if (take_injected(PLAT_CAM_FAULT_DQBUF_ERROR) ||
        (c.plan.nDqErrorEvery > 0 && c.nDqCalls % static_cast<std::uint32_t>(c.plan.nDqErrorEvery) == 0))
        return fail(EIO);
    std::uint64_t nExpired = 0;
    // No period has expired yet: EAGAIN, as a non-blocking V4L2 descriptor answers.
    if (::read(c.fd, &nExpired, sizeof nExpired) != static_cast<ssize_t>(sizeof nExpired) || nExpired == 0)
        return fail(EAGAIN);
    // Frames that came due while nobody dequeued were lost; the sequence shows the gap.
    c.nSequence += static_cast<std::uint32_t>(nExpired - 1);
    // The expirations are already read, so they are consumed even when no buffer is queued.
    if (c.queued.empty()) return fail(EAGAIN);  // no buffer to fill: the frame is lost
    // With nSequence at 10 and three expirations, 10 and 11 are skipped, 12 is delivered and the
    // next count starts from 13.
    std::uint32_t nSeq = c.nSequence;
    const bool bPicture = make_picture(c, nSeq);
    // The next number follows the picture actually delivered, which for a clip may be later than
    // asked.
    c.nSequence = nSeq + 1;
    if (!bPicture) return fail(EAGAIN);
    // Buffers are filled in QBUF order.
    const std::uint32_t i = c.queued.front();
    c.queued.pop_front();
    auto& s = c.buffers[i];
    s.bQueued = false;
    produce_frame(c, s, nSeq);
    fill_buffer_info(c, i, b);
    log_delivery(c, nSeq);
    return 0;
}

// Opens the encoder at the current size and rate, optionally a clip and a frame log, and arms the
// timer; STREAMON on a running stream changes nothing.
int do_streamon(SimCam& c, const int* pType) {
    if (pType == nullptr || *pType != V4L2_BUF_TYPE_VIDEO_CAPTURE || c.buffers.empty()) return fail(EINVAL);
    if (c.bStreaming) return 0;
    if (!c.enc.open(static_cast<int>(c.nWidth), static_cast<int>(c.nHeight), static_cast<int>(c.nFps)))
        return fail(EIO);
    // The clip's clock and the frame timer start together (the steady clock is CLOCK_MONOTONIC).
    const auto tStart = Clock::now();
    c.nStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(tStart.time_since_epoch()).count();
    // At 30 fps the period is 33333333 ns; at 7 fps it is 142857142 ns.
    c.nIntervalNs = 1000000000LL / c.nFps;
    if (const std::string szClip = plat_config_get("camera.sim.clip"); !szClip.empty()) {
        c.clip = std::make_unique<camsim::ClipPlayer>();
        std::string szError;
        if (!c.clip->start(szClip, static_cast<int>(c.nWidth), static_cast<int>(c.nHeight), static_cast<int>(c.nFps),
                           tStart, szError)) {
            std::fprintf(stderr, "camera.sim.clip: %s: %s; the camera shows its test pattern\n", szClip.c_str(),
                         szError.c_str());
            // A clip that fails to start falls back to the pattern instead of failing STREAMON.
            c.clip.reset();
        }
    }
    if (const std::string szLog = plat_config_get("camera.sim.frame_log"); !szLog.empty())
        c.nFrameLog = ::open(plat_path(szLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    c.bStreaming = true;
    c.bStalled = false;
    c.nSequence = 0;
    // Absolute first expiry at start plus one period: frame 0, captured from start, falls due one
    // period later.
    arm_timer(c.fd, c.nIntervalNs, c.nStartNs + c.nIntervalNs, true);
    return 0;
}

// Disarms and drains the timer, stops the sources and unqueues every buffer, so the caller must
// QBUF again before the next STREAMON; it also succeeds when not streaming.
int do_streamoff(SimCam& c, const int* pType) {
    if (pType == nullptr || *pType != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
    arm_timer(c.fd, 0, 0);
    drain_timer(c.fd);
    c.bStreaming = false;
    stop_sources_locked(c);
    c.queued.clear();
    for (auto& s : c.buffers) s.bQueued = false;
    return 0;
}

int do_queryctrl(v4l2_queryctrl& q) {
    const CtrlInfo* ci = nullptr;
    // Asks for the control with the smallest id above the given one; after the last one the answer
    // is EINVAL, which ends an enumeration.
    if (q.id & V4L2_CTRL_FLAG_NEXT_CTRL) {
        const std::uint32_t nAfter = q.id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
        for (const auto& c : kControls)
            if (c.nId > nAfter && (ci == nullptr || c.nId < ci->nId)) ci = &c;
    } else {
        ci = find_control(q.id);
    }
    if (ci == nullptr) return fail(EINVAL);
    std::memset(&q, 0, sizeof q);
    q.id = ci->nId;
    q.type = ci->nType;
    std::snprintf(reinterpret_cast<char*>(q.name), sizeof q.name, "%s", ci->szName);
    q.minimum = ci->nMin;
    q.maximum = ci->nMax;
    q.step = ci->nStep;
    q.default_value = ci->nDefault;
    return 0;
}

int do_ctrl(v4l2_control& ctl, bool bSet) {
    auto& d = bus().dev;
    std::lock_guard g(d.lock);
    if (ctl.id == kXuControlId) {
        if (d.mappings.empty()) return fail(EINVAL);
        if (bSet)
            d.controls[kXuControlId] = ctl.value;
        else
            ctl.value = d.controls[kXuControlId];
        return 0;
    }
    const CtrlInfo* ci = find_control(ctl.id);
    if (ci == nullptr) return fail(EINVAL);
    // Values are clamped to the control's range: Brightness 100 is stored as 64.
    if (bSet)
        d.controls[ctl.id] = std::clamp(ctl.value, ci->nMin, ci->nMax);
    else
        ctl.value = d.controls[ctl.id];
    return 0;
}

int do_ctrl_map(const uvc_xu_control_mapping& m) {
    // A mapping needs a size from 1 to 32, a name and a non-zero selector; the same id, entity and
    // selector a second time gives EEXIST.
    if (m.size == 0 || m.size > 32 || m.name[0] == '\0' || m.selector == 0) return fail(EINVAL);
    auto& d = bus().dev;
    std::lock_guard g(d.lock);
    for (const auto& x : d.mappings)
        if (x.id == m.id && std::memcmp(x.entity, m.entity, sizeof m.entity) == 0 && x.selector == m.selector)
            return fail(EEXIST);
    d.mappings.push_back(m);
    // The mapped id gets the value 0 unless it already has one.
    d.controls.try_emplace(m.id, 0);
    return 0;
}

} // namespace

namespace camsim {

void start_bus() {
    auto& b = bus();
    // Runs once per process: seeds the default controls and starts the bus thread, which runs
    // until SimBus is destroyed.
    std::call_once(b.started, [&b] {
        {
            std::lock_guard g(b.dev.lock);
            b.dev.reset_locked();
        }
        b.thread = std::thread(bus_loop);
    });
}

bool owns(int fd) { return find_cam(fd) != nullptr; }

int cam_open(const char* szPath, int nFlags) {
    start_bus();
    if (szPath == nullptr) return fail(EFAULT);
    struct stat st{};
    // The path is checked under the board root first, so a missing node is ENOENT for any name;
    // another existing node is ENXIO, and an absent camera ENODEV.
    if (::stat(plat_path(szPath).c_str(), &st) != 0) return fail(ENOENT);
    const std::string szName(szPath);
    if (szName != "/dev/video" + std::to_string(kSimMinor)) return fail(ENXIO);
    auto& b = bus();
    {
        std::lock_guard g(b.dev.lock);
        if (!b.dev.bPresent) return fail(ENODEV);
    }
    auto cam = std::make_shared<SimCam>();
    // The timerfd is the descriptor returned, so select() on it waits for frames; it is
    // non-blocking so DQBUF can read it without blocking.
    cam->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (cam->fd < 0) return -1;
    cam->bNonBlock = (nFlags & O_NONBLOCK) != 0;
    // The fault plan is read once here; a later configuration change reaches only descriptors
    // opened after it.
    cam->plan.nNoEoiEvery = plat_config_get_int("camera.sim.fault.no_eoi_every", 0);
    cam->plan.nOversizeEvery = plat_config_get_int("camera.sim.fault.oversize_every", 0);
    cam->plan.nDqErrorEvery = plat_config_get_int("camera.sim.fault.dqbuf_error_every", 0);
    cam->plan.nStallAfter = plat_config_get_int("camera.sim.fault.stall_after", 0);
    std::lock_guard g(b.mapLock);
    b.cams[cam->fd] = cam;
    return cam->fd;
}

// Removes the descriptor from the map first, so no new call finds it, then waits for any call
// holding its lock before closing the timerfd.
int cam_close(int fd) {
    std::shared_ptr<SimCam> cam;
    {
        auto& b = bus();
        std::lock_guard g(b.mapLock);
        const auto it = b.cams.find(fd);
        if (it == b.cams.end()) return fail(EBADF);
        cam = it->second;
        b.cams.erase(it);
    }
    std::lock_guard g(cam->lock);
    stop_sources_locked(*cam);
    cam->buffers.clear();
    return ::close(fd);
}

int cam_ioctl(int fd, unsigned long nRequest, void* pArg) {
    const auto cam = find_cam(fd);
    if (cam == nullptr) return fail(EBADF);
    std::unique_lock g(cam->lock);
    SimCam& c = *cam;
    // A gone camera fails every request with ENODEV before the argument is even checked.
    if (c.bGone) return fail(ENODEV);
    if (pArg == nullptr) return fail(EFAULT);
    switch (nRequest) {
    case VIDIOC_QUERYCAP: {
        auto& cap = *static_cast<v4l2_capability*>(pArg);
        std::memset(&cap, 0, sizeof cap);
        std::snprintf(reinterpret_cast<char*>(cap.driver), sizeof cap.driver, "uvcvideo");
        std::snprintf(reinterpret_cast<char*>(cap.card), sizeof cap.card, "Simulated UVC Camera");
        std::snprintf(reinterpret_cast<char*>(cap.bus_info), sizeof cap.bus_info, "usb-musb-hdrc.0-1");
        cap.version = 0x020625;
        cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto& f = *static_cast<v4l2_fmtdesc*>(pArg);
        if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f.index != 0) return fail(EINVAL);
        f.flags = V4L2_FMT_FLAG_COMPRESSED;
        std::snprintf(reinterpret_cast<char*>(f.description), sizeof f.description, "Motion-JPEG");
        f.pixelformat = V4L2_PIX_FMT_MJPEG;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& s = *static_cast<v4l2_frmsizeenum*>(pArg);
        if (s.pixel_format != V4L2_PIX_FMT_MJPEG || s.index >= kFrameSizes.size()) return fail(EINVAL);
        s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s.discrete = {kFrameSizes[s.index].nWidth, kFrameSizes[s.index].nHeight};
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto& f = *static_cast<v4l2_format*>(pArg);
        if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        fill_pix_format(c.nWidth, c.nHeight, f.fmt.pix);
        return 0;
    }
    case VIDIOC_S_FMT:
        // The camera lock is dropped first because set_present locks every open camera, this one
        // included; holding stepLock keeps the bus thread out meanwhile. While power stays on, the
        // camera returns on a later bus step.
        if (take_injected(PLAT_CAM_FAULT_VANISH)) {
            g.unlock();
            std::lock_guard step(bus().stepLock);
            set_present(false);
            return fail(ENODEV);
        }
        return do_fmt(c, *static_cast<v4l2_format*>(pArg), true);
    case VIDIOC_TRY_FMT: return do_fmt(c, *static_cast<v4l2_format*>(pArg), false);
    case VIDIOC_G_PARM: return do_parm(c, *static_cast<v4l2_streamparm*>(pArg), false);
    case VIDIOC_S_PARM: return do_parm(c, *static_cast<v4l2_streamparm*>(pArg), true);
    case VIDIOC_REQBUFS: return do_reqbufs(c, *static_cast<v4l2_requestbuffers*>(pArg));
    case VIDIOC_QUERYBUF: return do_querybuf(c, *static_cast<v4l2_buffer*>(pArg));
    case VIDIOC_QBUF: return do_qbuf(c, *static_cast<v4l2_buffer*>(pArg));
    case VIDIOC_DQBUF: return do_dqbuf(c, g, *static_cast<v4l2_buffer*>(pArg));
    case VIDIOC_STREAMON: return do_streamon(c, static_cast<const int*>(pArg));
    case VIDIOC_STREAMOFF: return do_streamoff(c, static_cast<const int*>(pArg));
    case VIDIOC_QUERYCTRL: return do_queryctrl(*static_cast<v4l2_queryctrl*>(pArg));
    case VIDIOC_G_CTRL: return do_ctrl(*static_cast<v4l2_control*>(pArg), false);
    case VIDIOC_S_CTRL: return do_ctrl(*static_cast<v4l2_control*>(pArg), true);
    case UVCIOC_CTRL_MAP: return do_ctrl_map(*static_cast<const uvc_xu_control_mapping*>(pArg));
    default: return fail(ENOTTY);  // cropping among them, as the UVC driver
    }
}

// Returns the buffer's own heap memory, found by its offset, instead of a new mapping; the
// protection is not used. A mapped buffer blocks REQBUFS until cam_munmap.
void* cam_mmap(int fd, std::size_t nLength, int /*nProt*/, int nFlags, off_t nOffset) {
    const auto cam = find_cam(fd);
    if (cam == nullptr) return errno = EBADF, MAP_FAILED;
    std::lock_guard g(cam->lock);
    if (cam->bGone) return errno = ENODEV, MAP_FAILED;
    if (!(nFlags & MAP_SHARED) || cam->nMemory != V4L2_MEMORY_MMAP) return errno = EINVAL, MAP_FAILED;
    for (auto& s : cam->buffers)
        if (static_cast<off_t>(s.nOffset) == nOffset) {
            if (nLength == 0 || nLength > s.nLength) return errno = EINVAL, MAP_FAILED;
            s.bMapped = true;
            return s.pMem.get();
        }
    return errno = EINVAL, MAP_FAILED;
}

// Matches by address alone; the length is ignored.
int cam_munmap(int fd, void* pAddr, std::size_t /*nLength*/) {
    const auto cam = find_cam(fd);
    if (cam == nullptr) return fail(EINVAL);
    std::lock_guard g(cam->lock);
    for (auto& s : cam->buffers)
        if (s.pMem.get() == pAddr && s.bMapped) {
            s.bMapped = false;
            return 0;
        }
    return fail(EINVAL);
}

// Records each wait's timeout; when an injected stall fires, its timeout is added to the stalled
// total and true is returned.
bool wait_stalls(long nTimeoutUs) {
    auto& b = bus();
    b.nLastWaitUs = nTimeoutUs;
    if (!take_injected(PLAT_CAM_FAULT_STALL)) return false;
    b.nStalledUs += nTimeoutUs;
    return true;
}

} // namespace camsim

void plat_camera_sim_inject(int nFault, int nCount) {
    bus().faults.inject(nFault, nCount);
}

// Holds the step lock so the bus thread cannot interleave; open descriptors become gone, and
// faults and counters are cleared.
void plat_camera_sim_reset() {
    camsim::start_bus();
    auto& b = bus();
    std::lock_guard step(b.stepLock);
    set_present(false);
    b.faults.clear();
    b.nStalledUs = 0;
    b.nLastWaitUs = 0;
}

std::int64_t plat_camera_sim_stalled_us() { return bus().nStalledUs.load(); }
long plat_camera_sim_last_wait_us() { return bus().nLastWaitUs.load(); }

// 1 while the simulated camera is on the bus, else 0.
int plat_camera_sim_present() {
    auto& d = bus().dev;
    std::lock_guard g(d.lock);
    return d.bPresent ? 1 : 0;
}

int plat_camera_sim_xu_mappings() {
    auto& d = bus().dev;
    std::lock_guard g(d.lock);
    return static_cast<int>(d.mappings.size());
}
