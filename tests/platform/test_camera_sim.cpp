// The camera seam on the simulated UVC camera: presence through the USB port power file, the
// V4L2 requests the camera module makes, MJPEG frames, and the injected faults.
#include "camera_internal.h"
#include "frame_mark.h"
#include "test_board.h"
#include "usb_port.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <span>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kPower = PLAT_USB_POWER_FILE;

// Decodes one JPEG; returns its width and height, or {0, 0} when it does not decode.
std::pair<int, int> decode_jpeg(std::span<const std::uint8_t> data) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::pair<int, int> wh{0, 0};
    std::vector<std::uint8_t> buf(data.begin(), data.end());
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = buf.data();
    pkt->size = static_cast<int>(data.size());
    if (avcodec_open2(ctx, codec, nullptr) == 0 && avcodec_send_packet(ctx, pkt) == 0 &&
        avcodec_receive_frame(ctx, frame) == 0)
        wh = {frame->width, frame->height};
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return wh;
}

// A decoded picture's size and luma plane (empty when it does not decode).
struct Luma {
    int w = 0;
    int h = 0;
    std::vector<std::uint8_t> y;
    long mark() const { return y.empty() ? -1 : frame_mark_read(y.data(), w, w, h); }
    // Mean luma of a rectangle.
    int mean(int x0, int y0, int x1, int y1) const {
        long sum = 0;
        for (int r = y0; r < y1; ++r)
            for (int c = x0; c < x1; ++c) sum += y[static_cast<std::size_t>(r * w + c)];
        return static_cast<int>(sum / ((x1 - x0) * (y1 - y0)));
    }
};

Luma decode_luma(std::span<const std::uint8_t> data) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Luma out;
    std::vector<std::uint8_t> buf(data.begin(), data.end());
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = buf.data();
    pkt->size = static_cast<int>(data.size());
    if (avcodec_open2(ctx, codec, nullptr) == 0 && avcodec_send_packet(ctx, pkt) == 0 &&
        avcodec_receive_frame(ctx, frame) == 0) {
        out.w = frame->width;
        out.h = frame->height;
        out.y.resize(static_cast<std::size_t>(out.w * out.h));
        for (int r = 0; r < out.h; ++r)
            std::memcpy(&out.y[static_cast<std::size_t>(r * out.w)], frame->data[0] + r * frame->linesize[0],
                        static_cast<std::size_t>(out.w));
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A buffer's time stamp (CLOCK_MONOTONIC, as the flags say).
std::int64_t stamp_ns(const v4l2_buffer& b) {
    EXPECT_EQ(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK);
    return static_cast<std::int64_t>(b.timestamp.tv_sec) * 1'000'000'000 + b.timestamp.tv_usec * 1000;
}

// Runs a command line; true when it exits 0.
bool run(const std::string& szCommand) { return std::system(szCommand.c_str()) == 0; }

class CameraSim : public ::testing::Test {
protected:
    void SetUp() override {
        board.configure("camera.sim.plug_delay_ms = 0");
        plat_camera_init();
        plat_camera_sim_reset();
    }
    void TearDown() override {
        if (fd >= 0) plat_camera_close(fd);
        plat_camera_sim_reset();
    }

    void power(bool on) const { board.write(kPower, on ? "1\n" : "0\n"); }

    void plug() {
        power(true);
        ASSERT_TRUE(wait_until([&] { return !board.read("/sys/class/video4linux/video0/dev").empty(); }));
        ASSERT_EQ(0, plat_camera_make_node("/dev/video0", 81, 0));
    }

    void open_cam() {
        plug();
        fd = plat_camera_open("/dev/video0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }

    v4l2_format set_format(std::uint32_t w, std::uint32_t h) const {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = w;
        f.fmt.pix.height = h;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        EXPECT_EQ(0, plat_camera_ioctl(fd, VIDIOC_S_FMT, &f));
        return f;
    }

    std::uint32_t set_fps(std::uint32_t fps) const {
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe = {1, fps};
        EXPECT_EQ(0, plat_camera_ioctl(fd, VIDIOC_S_PARM, &p));
        return p.parm.capture.timeperframe.denominator / std::max(1u, p.parm.capture.timeperframe.numerator);
    }

    // mmap streaming with four buffers.
    void start_mmap() {
        v4l2_requestbuffers r{};
        r.count = 4;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_REQBUFS, &r));
        ASSERT_EQ(4u, r.count);
        for (std::uint32_t i = 0; i < r.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_QUERYBUF, &b));
            void* p = plat_camera_mmap(fd, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, b.m.offset);
            ASSERT_NE(MAP_FAILED, p);
            maps.push_back({static_cast<std::uint8_t*>(p), b.length});
            ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_QBUF, &b));
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_STREAMON, &type));
    }

    // Waits for and dequeues one frame; copies it out and queues the buffer again.
    int next_frame(std::vector<std::uint8_t>& out, v4l2_buffer* pInfo = nullptr) const {
        if (plat_camera_wait(fd, 2000000) <= 0) return -2;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (plat_camera_ioctl(fd, VIDIOC_DQBUF, &b) != 0) return -1;
        out.assign(maps[b.index].first, maps[b.index].first + b.bytesused);
        if (pInfo) *pInfo = b;
        plat_camera_ioctl(fd, VIDIOC_QBUF, &b);
        return 0;
    }

    // The next frame that arrives within the time given: a clip's camera loses a frame when its
    // picture is not ready in time, as a camera whose own encoder falls behind.
    int next_arriving(std::vector<std::uint8_t>& out, v4l2_buffer* pInfo) const {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            const int rc = next_frame(out, pInfo);
            if (rc == 0 || errno != EAGAIN) return rc;
        }
        return -2;
    }

    void stop_mmap() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        plat_camera_ioctl(fd, VIDIOC_STREAMOFF, &type);
        for (auto& [p, n] : maps) EXPECT_EQ(0, plat_camera_munmap(fd, p, n));
        maps.clear();
    }

    TestBoard board;
    int fd = -1;
    std::vector<std::pair<std::uint8_t*, std::size_t>> maps;
};

bool is_complete_jpeg(const std::vector<std::uint8_t>& f) {
    return f.size() >= 4 && f[0] == 0xFF && f[1] == 0xD8 && f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9;
}

TEST_F(CameraSim, FollowsThePortPowerFile) {
    power(false);
    ASSERT_TRUE(wait_until([] { return plat_camera_sim_present() == 0; }));
    EXPECT_EQ("", board.read("/sys/class/video4linux/video0/dev"));
    ASSERT_EQ(0, plat_camera_make_node("/dev/video0", 81, 0));
    EXPECT_EQ(-1, plat_camera_open("/dev/video0", O_RDWR | O_NONBLOCK));
    EXPECT_EQ(ENODEV, errno);

    open_cam();
    EXPECT_EQ("81:0\n", board.read("/sys/class/video4linux/video0/dev"));
    const std::string usb = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/";
    EXPECT_FALSE(board.read(usb + "idVendor").empty());
    EXPECT_FALSE(board.read(usb + "idProduct").empty());
    set_format(640, 480);
    start_mmap();
    std::vector<std::uint8_t> f;
    ASSERT_EQ(0, next_frame(f));

    // Power off: the entries go, the open descriptor turns readable and fails with ENODEV.
    power(false);
    ASSERT_TRUE(wait_until([&] {
        return board.read("/sys/class/video4linux/video0/dev").empty() && board.read(usb + "idVendor").empty();
    }));
    EXPECT_GT(plat_camera_wait(fd, 1000000), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_DQBUF, &b));
    EXPECT_EQ(ENODEV, errno);
    for (auto& [p, n] : maps) EXPECT_EQ(0, plat_camera_munmap(fd, p, n));
    maps.clear();
    EXPECT_EQ(0, plat_camera_close(fd));
    fd = -1;

    // Power back: the camera enumerates again and opens.
    open_cam();
}

TEST_F(CameraSim, MakesTheNodeOnlyWhenMissing) {
    ASSERT_EQ(0, plat_camera_make_node("/dev/video0", 81, 0));
    ASSERT_EQ(0, plat_camera_make_node("/dev/video0", 81, 0));
    const std::string t = board.transcript();
    EXPECT_NE(std::string::npos, t.find("@mknod /dev/video0 c 81 0"));
    EXPECT_EQ(t.find("@mknod"), t.rfind("@mknod"));
    EXPECT_EQ(std::string::npos, t.find("mknod /dev/video0 c 81 0 >"));  // never through the shell
}

TEST_F(CameraSim, GrantsEachOfTheSixSizesAndTheRate) {
    open_cam();
    v4l2_capability cap{};
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_QUERYCAP, &cap));
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);
    struct Case {
        std::uint32_t w, h;
    };
    for (const Case c : {Case{1920, 1080}, Case{1280, 720}, Case{1280, 960}, Case{1024, 768}, Case{800, 600},
                         Case{640, 480}}) {
        const v4l2_format f = set_format(c.w, c.h);
        EXPECT_EQ(c.w, f.fmt.pix.width);
        EXPECT_EQ(c.h, f.fmt.pix.height);
        EXPECT_EQ(static_cast<std::uint32_t>(V4L2_PIX_FMT_MJPEG), f.fmt.pix.pixelformat);
        EXPECT_GT(f.fmt.pix.sizeimage, c.w * c.h);  // an oversized frame still fits a buffer
    }
    // A size the camera lacks is granted as the nearest it has; the caller must read it back.
    const v4l2_format odd = set_format(1000, 700);
    EXPECT_EQ(1024u, odd.fmt.pix.width);
    EXPECT_EQ(768u, odd.fmt.pix.height);
    EXPECT_EQ(20u, set_fps(20));
    EXPECT_EQ(30u, set_fps(60));
}

// The pacing rule, on the times the camera stamps: frame n is captured from stream-on + n periods
// and handed over once that period has passed; the one handed over is the newest, the frames the
// reader was too late for counted in the sequence. Whatever the load on the reader.
TEST_F(CameraSim, StreamsDecodableMjpegAtTheSetRate) {
    open_cam();
    set_format(800, 600);
    set_fps(20);
    constexpr std::int64_t kPeriod = 50'000'000;  // ns
    constexpr std::int64_t kStampStep = 1000;     // stamps are whole microseconds
    const std::int64_t tOn = now_ns();
    start_mmap();
    std::vector<std::uint8_t> f;
    v4l2_buffer first{};
    for (int i = 0; i < 10; ++i) {
        v4l2_buffer b{};
        const std::int64_t tBefore = now_ns();
        ASSERT_EQ(0, next_frame(f, &b));
        const std::int64_t tAfter = now_ns();
        ASSERT_TRUE(is_complete_jpeg(f)) << "frame " << b.sequence;
        EXPECT_EQ((std::pair<int, int>{800, 600}), decode_jpeg(f)) << "frame " << b.sequence;
        const std::int64_t t = stamp_ns(b);
        EXPECT_LE(t + kPeriod, tAfter) << "frame " << b.sequence << " handed over before its period passed";
        EXPECT_GT(t + 2 * kPeriod + kStampStep, tBefore) << "frame " << b.sequence << " is not the newest";
        if (i == 0) {
            first = b;
            EXPECT_GE(t + kStampStep, tOn) << "captured before stream-on";
            continue;
        }
        EXPECT_NEAR(static_cast<double>(b.sequence - first.sequence) * kPeriod,
                    static_cast<double>(t - stamp_ns(first)), kStampStep)
            << "frame " << b.sequence << ": one period per frame number";
    }
    // None while streaming is off.
    stop_mmap();
    EXPECT_EQ(0, plat_camera_wait(fd, 100000));
}

TEST_F(CameraSim, FillsRealUserMemoryInUserPointerMode) {
    open_cam();
    const v4l2_format f = set_format(640, 480);
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_REQBUFS, &r));
    std::vector<std::vector<std::uint8_t>> mem(2, std::vector<std::uint8_t>(f.fmt.pix.sizeimage, 0));
    for (std::uint32_t i = 0; i < 2; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        b.index = i;
        b.m.userptr = reinterpret_cast<unsigned long>(mem[i].data());
        b.length = f.fmt.pix.sizeimage - 1;
        EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_QBUF, &b)) << "a buffer shorter than a frame is refused";
        b.length = f.fmt.pix.sizeimage;
        ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_QBUF, &b));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_STREAMON, &type));
    ASSERT_GT(plat_camera_wait(fd, 2000000), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_DQBUF, &b));
    ASSERT_LT(b.index, 2u);
    EXPECT_EQ(reinterpret_cast<unsigned long>(mem[b.index].data()), b.m.userptr);
    const std::vector<std::uint8_t> frame(mem[b.index].begin(), mem[b.index].begin() + b.bytesused);
    EXPECT_TRUE(is_complete_jpeg(frame));
    EXPECT_EQ((std::pair<int, int>{640, 480}), decode_jpeg(frame));
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_STREAMOFF, &type));
}

TEST_F(CameraSim, InjectsFrameFaults) {
    open_cam();
    set_format(640, 480);
    start_mmap();
    constexpr std::size_t kArea = 640 * 480;
    std::vector<std::uint8_t> f;

    plat_camera_sim_inject(PLAT_CAM_FAULT_EXACT_SIZE, 1);
    ASSERT_EQ(0, next_frame(f));
    EXPECT_EQ(kArea, f.size());
    EXPECT_TRUE(is_complete_jpeg(f));
    EXPECT_EQ((std::pair<int, int>{640, 480}), decode_jpeg(f)) << "padding keeps the frame a valid JPEG";

    plat_camera_sim_inject(PLAT_CAM_FAULT_OVERSIZE, 1);
    ASSERT_EQ(0, next_frame(f));
    EXPECT_EQ(kArea + 1, f.size());
    EXPECT_TRUE(is_complete_jpeg(f));

    plat_camera_sim_inject(PLAT_CAM_FAULT_NO_EOI, 1);
    ASSERT_EQ(0, next_frame(f));
    EXPECT_FALSE(is_complete_jpeg(f));
    EXPECT_EQ(0xD8, f[1]);

    ASSERT_EQ(0, next_frame(f));
    EXPECT_TRUE(is_complete_jpeg(f)) << "faults last for the count given";
    EXPECT_LT(f.size(), kArea);

    // Dequeue errors leave the frame waiting.
    plat_camera_sim_inject(PLAT_CAM_FAULT_DQBUF_ERROR, 3);
    ASSERT_GT(plat_camera_wait(fd, 2000000), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_DQBUF, &b));
        EXPECT_EQ(EIO, errno);
        EXPECT_GT(plat_camera_wait(fd, 0), 0);
    }
    EXPECT_EQ(0, plat_camera_ioctl(fd, VIDIOC_DQBUF, &b));
    plat_camera_ioctl(fd, VIDIOC_QBUF, &b);

    // A stall skips whole timeouts on a fake clock: waiting them out would take 12 s.
    plat_camera_sim_inject(PLAT_CAM_FAULT_STALL, 2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, plat_camera_wait(fd, 10000000));
    EXPECT_EQ(0, plat_camera_wait(fd, 2000000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s) << "waited the stall out";
    EXPECT_EQ(12000000, plat_camera_sim_stalled_us());
    EXPECT_EQ(2000000, plat_camera_sim_last_wait_us());
    EXPECT_EQ(0, next_frame(f));
    stop_mmap();
}

TEST_F(CameraSim, StallAfterConfiguredFramesLastsUntilReplug) {
    board.configure("camera.sim.fault.stall_after = 2");
    open_cam();
    set_format(640, 480);
    set_fps(30);
    start_mmap();
    std::vector<std::uint8_t> f;
    ASSERT_EQ(0, next_frame(f));
    ASSERT_EQ(0, next_frame(f));
    EXPECT_EQ(0, plat_camera_wait(fd, 300000));
    stop_mmap();
}

TEST_F(CameraSim, AcceptsPictureControlsAndTheExtensionUnit) {
    open_cam();
    v4l2_control c{V4L2_CID_BRIGHTNESS, 20};
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_S_CTRL, &c));
    c = {V4L2_CID_BRIGHTNESS, 0};
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_G_CTRL, &c));
    EXPECT_EQ(20, c.value);
    c = {V4L2_CID_CONTRAST, 1000};
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_S_CTRL, &c));
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_G_CTRL, &c));
    EXPECT_EQ(64, c.value) << "out-of-range values are clamped";
    c = {0x9a0999, 1};
    EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_S_CTRL, &c));

    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    int n = 0;
    while (plat_camera_ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
        ++n;
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    EXPECT_EQ(11, n);

    // The extension-unit control exists once a mapping is installed.
    c = {0x20900, 5};
    EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_S_CTRL, &c));
    uvc_xu_control_mapping m{};
    m.id = 0x20900;
    std::snprintf(reinterpret_cast<char*>(m.name), sizeof m.name, "KT410 XU mapping");
    m.entity[0] = 1;
    m.selector = 1;
    m.size = 32;
    m.v4l2_type = 5;
    m.data_type = 2;
    ASSERT_EQ(0, plat_camera_ioctl(fd, UVCIOC_CTRL_MAP, &m));
    EXPECT_EQ(-1, plat_camera_ioctl(fd, UVCIOC_CTRL_MAP, &m));
    EXPECT_EQ(EEXIST, errno);
    m.entity[0] = 2;
    m.selector = 5;
    EXPECT_EQ(0, plat_camera_ioctl(fd, UVCIOC_CTRL_MAP, &m));
    EXPECT_EQ(2, plat_camera_sim_xu_mappings());
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_S_CTRL, &c));
    c.value = 0;
    ASSERT_EQ(0, plat_camera_ioctl(fd, VIDIOC_G_CTRL, &c));
    EXPECT_EQ(5, c.value);

    // No cropping, as the UVC driver.
    v4l2_cropcap cc{};
    cc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_CROPCAP, &cc));
}

TEST_F(CameraSim, PatternFramesCarryTheirNumber) {
    board.configure("camera.sim.frame_log = /var/log/frames.log");
    open_cam();
    set_format(640, 480);
    start_mmap();
    std::vector<std::uint8_t> f;
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 5; ++i) {
        v4l2_buffer b{};
        ASSERT_EQ(0, next_frame(f, &b));
        EXPECT_EQ(static_cast<long>(b.sequence), decode_luma(f).mark());
        seen.push_back(b.sequence);
    }
    stop_mmap();
    // Each delivered frame has its line: the number and when it was handed over.
    std::istringstream log(board.read("/var/log/frames.log"));
    std::vector<std::uint32_t> logged;
    std::uint32_t n = 0;
    long long t = 0, tLast = 0;
    while (log >> n >> t) {
        logged.push_back(n);
        EXPECT_GE(t, tLast);
        tLast = t;
    }
    EXPECT_EQ(seen, logged);
}

// A clip of ten grey pictures at 10 frames/s, each a step brighter: the camera at 30 frames/s
// shows picture (n * 10 / 30) mod 10 as frame n, scaled to its size, full range, marked.
TEST_F(CameraSim, PlaysAClipScaledPacedAndLooped) {
    const std::string clip = board.path("/clip.mp4");
    ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=black:s=320x240:r=10:d=1 "
                    "-vf \"geq=lum='20+20*N':cb=128:cr=128\" -c:v libx264 -qp 0 -pix_fmt yuv420p " + clip));
    board.configure("camera.sim.clip = " + clip + "\ncamera.sim.frame_log = /var/log/frames.log");
    open_cam();
    set_format(640, 480);
    set_fps(30);
    start_mmap();
    std::vector<std::uint8_t> f;
    v4l2_buffer first{}, b{};
    std::map<int, int> levels;  // clip picture -> frames that showed it
    bool bStartedOver = false;  // the clip's first picture shown again in a later pass
    // Until every picture has shown and the clip has started over, wherever the camera's clock
    // stood at the first frame; a reader that falls behind on a loaded host sees a picture on a
    // later pass (ten passes at most).
    do {
        ASSERT_EQ(0, next_arriving(f, &b));
        const std::int64_t tAfter = now_ns();
        if (levels.empty()) first = b;
        const Luma l = decode_luma(f);
        ASSERT_EQ(640, l.w);
        ASSERT_EQ(480, l.h);
        EXPECT_EQ(static_cast<long>(b.sequence), l.mark());
        const int j = static_cast<int>(b.sequence * 10 / 30 % 10);
        const int want = (20 + 20 * j - 16) * 255 / 219;  // limited range brought to full
        EXPECT_NEAR(want, l.mean(100, 100, 540, 400), 6) << "frame " << b.sequence;
        ++levels[j];
        bStartedOver = bStartedOver || (j == 0 && b.sequence / 30 > first.sequence / 30);
        // Paced by the camera's clock: frame n captured n periods of 1/30 s after the first
        // frame's number, never handed over before its capture.
        constexpr double kPeriod = 1e9 / 30;
        EXPECT_NEAR(static_cast<double>(b.sequence - first.sequence) * kPeriod,
                    static_cast<double>(stamp_ns(b) - stamp_ns(first)), 2000.0)
            << "frame " << b.sequence;
        EXPECT_LE(stamp_ns(b), tAfter) << "frame " << b.sequence << " handed over before its capture";
    } while ((levels.size() < 10 || !bStartedOver) && b.sequence < first.sequence + 300);
    EXPECT_EQ(10u, levels.size()) << "every picture of the clip shows";
    EXPECT_TRUE(bStartedOver) << "and the clip starts over";
    stop_mmap();
    EXPECT_GE(lines_of(board.read("/var/log/frames.log")).size(), levels.size());
}

TEST_F(CameraSim, AFileThatIsNoVideoLeavesTheTestPattern) {
    board.write("/clip.mp4", "not a video at all");
    board.configure("camera.sim.clip = " + board.path("/clip.mp4"));
    open_cam();
    set_format(640, 480);
    start_mmap();
    std::vector<std::uint8_t> f;
    v4l2_buffer b{};
    ASSERT_EQ(0, next_frame(f, &b));
    EXPECT_EQ(static_cast<long>(b.sequence), decode_luma(f).mark());
    stop_mmap();
}

// The document clip the benchmarks use, made small: it plays, scaled up to the camera's size.
TEST_F(CameraSim, PlaysTheDocumentClip) {
    const std::string clip = board.path("/doc.mp4");
    ASSERT_TRUE(run("bash " + test_source_dir() + "/bench/make_doc_clip.sh " + clip + " 640x360 1 10"));
    board.configure("camera.sim.clip = " + clip);
    open_cam();
    set_format(1280, 720);
    start_mmap();
    std::vector<std::uint8_t> f;
    v4l2_buffer b{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, next_arriving(f, &b));
        const Luma l = decode_luma(f);
        EXPECT_EQ(1280, l.w);
        EXPECT_EQ(720, l.h);
        EXPECT_EQ(static_cast<long>(b.sequence), l.mark());
        // A page: light paper with dark print on it.
        EXPECT_GT(l.mean(0, 100, 1280, 700), 150);
    }
    stop_mmap();
}

TEST_F(CameraSim, RealBackEndShowsNothingWithoutItsDevice) {
    board.configure("camera.device = /nonexistent/video9");
    EXPECT_EQ("/nonexistent/video9", plat_camera_device());
    plat_camera_init();
    power(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ("", board.read("/sys/class/video4linux/video9/dev"));
    ASSERT_EQ(0, plat_camera_make_node("/dev/video9", 81, 9));
    EXPECT_EQ(-1, plat_camera_open("/dev/video9", O_RDWR | O_NONBLOCK));
}

TEST_F(CameraSim, RealBackEndPassesCallsToTheNamedDevice) {
    // Any character device stands in for a webcam: it is shown in sysfs while the port is
    // powered, and the V4L2 calls reach it (a non-camera answers ENOTTY).
    board.configure("camera.device = /dev/null");
    plat_camera_init();
    power(true);
    ASSERT_TRUE(wait_until([&] { return board.read("/sys/class/video4linux/video3/dev") == "1:3\n"; }));
    EXPECT_FALSE(board.read("/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1/idVendor").empty());
    EXPECT_EQ(0, plat_camera_sim_present()) << "the simulated camera stays off the bus";
    ASSERT_EQ(0, plat_camera_make_node("/dev/video3", 1, 3));
    fd = plat_camera_open("/dev/video3", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(-1, plat_camera_ioctl(fd, VIDIOC_QUERYCAP, &cap));
    EXPECT_EQ(ENOTTY, errno);
    EXPECT_EQ(0, plat_camera_close(fd));
    fd = -1;
    power(false);
    ASSERT_TRUE(wait_until([&] { return board.read("/sys/class/video4linux/video3/dev").empty(); }));
    EXPECT_EQ(-1, plat_camera_open("/dev/video3", O_RDWR | O_NONBLOCK));
}

} // namespace
