// The USB camera feed on the simulated UVC camera and the simulated co-processor: set-up at each
// output size, the frame checks, the dequeue-failure and timeout limits, the camera controls,
// and unplug/replug through the USB port power file with the hand-off on both sides.
#include "file_bits_uvc_internal.h"

#include "camera.h"
#include "kit.h"
#include "main_loop_stand_in.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "sys.h"
#include "sys_context.h"
#include "test_board.h"
#include "usb_port.h"
#include "wdt_msg.h"
#include "sys_boot.h"
#include "sys_modules.h"
#include "sys_chain.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

class Camera : public ::testing::Test {
protected:
    Camera() {
        kit_reset();
        sys_set_module_groups_enabled(false);  // the test plays the camera thread's part itself
        board.configure("camera.sim.plug_delay_ms = 0");
        board.write("/dev/dev_dma", "");  // the EDMA device, so user-pointer frames go by DMA
        plat_camera_init();
        plat_camera_sim_reset();
    }
    ~Camera() override {
        file_bits_uvc_delete();
        plat_camera_sim_reset();
        kit_reset();
    }

    // Boots the chain at an output resolution; the camera then works from the boot snapshot.
    void start(int nResolution, int nFrameRateIndex = 2) {
        ASSERT_EQ(oballoc_init(nullptr, std::size_t{4} << 20, OBALLOC_FLAG_FALLBACK), 0);
        settings_load_defaults();
        settings_set_v_resolution(nResolution);
        settings_set_v_frame_rate(nFrameRateIndex);
        settings_backup();
        settings_restore_backup();
        bUvcUserPtr = (nResolution < 3 || nResolution > 7) ? 1 : 0;
        sys_init_context();
        file_bits_uvc_create_state_only();
        sys_start_chain();
        ASSERT_EQ(SYS_STATE_LIVE, sys_get_run_state());
    }

    void plug() const {
        board.write(PLAT_USB_POWER_FILE, "1\n");
        ASSERT_TRUE(wait_until([this] { return !board.read("/sys/class/video4linux/video0/dev").empty(); }));
    }

    // Scan, node, open and set-up as the camera thread does them.
    void open_and_setup() const {
        plug();
        ASSERT_EQ(1, file_bits_find_video_device());
        ASSERT_EQ(0, file_bits_make_video_node());
        ASSERT_EQ(0, file_bits_open_camera());
        ASSERT_EQ(2, plat_camera_sim_xu_mappings());
        ASSERT_EQ(0, file_bits_setup_camera());
    }

    TestBoard board;

    static void file_bits_uvc_create_state_only();
};

// The module state as the create function leaves it, without starting the thread.
void Camera::file_bits_uvc_create_state_only() {
    ASSERT_EQ(0, file_bits_uvc_create());
    file_bits_uvc_delete();
}

struct SizeCase {
    int nResolution;
    std::uint32_t nWidth;
    std::uint32_t nHeight;
};

class CameraSizes : public Camera, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CameraSizes, OpensConfiguresAndForwardsFrames) {
    const SizeCase c = GetParam();
    start(c.nResolution);
    open_and_setup();
    EXPECT_EQ(1, file_bits_is_camera_open());
    EXPECT_EQ(c.nWidth, file_bits_get_capture_width());
    EXPECT_EQ(c.nHeight, file_bits_get_capture_height());
    EXPECT_EQ(c.nWidth * c.nHeight, file_bits_get_frame_limit());
    EXPECT_EQ(0, file_bits_get_error());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(3, file_bits_get_setup_frame_count());
    EXPECT_EQ(3, file_bits_get_frame_count());
    EXPECT_TRUE(wait_until([] { return kit_get_stats().nFramesIn >= 3; }));
    EXPECT_TRUE(wait_until([] { return kit_get_stats().nFramesDecoded >= 1; }));
    EXPECT_EQ(0u, kit_get_stats().nBadFrames);
    file_bits_close_camera();
    EXPECT_EQ(0, file_bits_is_camera_open());
    EXPECT_EQ(1, file_bits_get_reopen_count());
    EXPECT_EQ(0u, kit_fault_count()) << "every buffer went back, every copy hit contiguous memory";
}

INSTANTIATE_TEST_SUITE_P(AllSizes, CameraSizes,
                         ::testing::Values(SizeCase{2, 1920, 1080}, SizeCase{3, 1280, 720}, SizeCase{4, 1280, 960},
                                           SizeCase{5, 1024, 768}, SizeCase{6, 800, 600}, SizeCase{7, 640, 480}),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                             return "Res" + std::to_string(i.param.nResolution) + "_" +
                                    std::to_string(i.param.nWidth) + "x" + std::to_string(i.param.nHeight);
                         });

TEST_F(Camera, AnUnknownResolutionIsRewrittenTo1080p) {
    start(9);
    open_and_setup();
    EXPECT_EQ(2, settings_get_v_resolution());
    EXPECT_EQ(1920u, file_bits_get_capture_width());
    EXPECT_EQ(1080u, file_bits_get_capture_height());
    file_bits_close_camera();
}

TEST_F(Camera, UsesTheBootResolutionNotALaterLiveChange) {
    start(7);
    settings_set_v_resolution(2);  // changed on the web page; the chain still runs at 640 x 480
    open_and_setup();
    EXPECT_EQ(640u, file_bits_get_capture_width());
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(1, file_bits_get_frame_count()) << "a bits-out buffer was granted";
    file_bits_close_camera();
}

TEST_F(Camera, AcceptsOnlyCompleteFramesWithinWidthTimesHeight) {
    start(7);
    open_and_setup();

    plat_camera_sim_inject(PLAT_CAM_FAULT_EXACT_SIZE, 1);
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(1, file_bits_get_frame_count()) << "exactly width x height bytes is forwarded";
    EXPECT_EQ(640 * 480, file_bits_get_valid_bytes());

    plat_camera_sim_inject(PLAT_CAM_FAULT_OVERSIZE, 1);
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(1, file_bits_get_frame_count()) << "one byte more is dropped";
    EXPECT_EQ(0, file_bits_get_bad_frame_count()) << "silently";
    EXPECT_EQ(0, file_bits_get_error());

    plat_camera_sim_inject(PLAT_CAM_FAULT_NO_EOI, 1);
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(1, file_bits_get_frame_count());
    EXPECT_EQ(1, file_bits_get_bad_frame_count());
    EXPECT_EQ(UVC_ERR_BAD_FRAME, file_bits_get_error());

    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(2, file_bits_get_frame_count());
    EXPECT_EQ(0, file_bits_get_error()) << "the next good frame clears the error word";

    // Dropped video: tested and counted as valid bytes, but not forwarded.
    file_bits_drop_video();
    const int nBytes = file_bits_get_valid_bytes();
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(2, file_bits_get_frame_count());
    EXPECT_GT(file_bits_get_valid_bytes(), nBytes);
    EXPECT_TRUE(wait_until([] { return kit_get_stats().nFramesIn == 2; }));
    file_bits_close_camera();
    EXPECT_EQ(0u, kit_fault_count());
}

TEST_F(Camera, TheThirtiethDequeueFailureInARowEndsTheStream) {
    start(7);
    open_and_setup();
    plat_camera_sim_inject(PLAT_CAM_FAULT_DQBUF_ERROR, 29);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(0, File_processVideoDecodeBuffer()) << i;
    ASSERT_EQ(0, File_processVideoDecodeBuffer());  // a success clears the run
    EXPECT_EQ(1, file_bits_get_frame_count());
    plat_camera_sim_inject(PLAT_CAM_FAULT_DQBUF_ERROR, 30);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(0, File_processVideoDecodeBuffer()) << i;
    EXPECT_EQ(-1, File_processVideoDecodeBuffer());
    file_bits_close_camera();
}

TEST_F(Camera, WaitsTenSecondsForTheFirstFrameThenTwo) {
    start(7);
    open_and_setup();
    // The simulated camera stalls on a fake clock: the wait gives up at once, as if its whole
    // timeout had passed.
    plat_camera_sim_inject(PLAT_CAM_FAULT_STALL, 1);
    EXPECT_EQ(-1, File_processVideoDecodeBuffer());
    EXPECT_EQ(10000000, plat_camera_sim_last_wait_us());

    ASSERT_EQ(0, File_processVideoDecodeBuffer());  // the first frame
    EXPECT_EQ(10000000, plat_camera_sim_last_wait_us());
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    EXPECT_EQ(2000000, plat_camera_sim_last_wait_us());
    plat_camera_sim_inject(PLAT_CAM_FAULT_STALL, 1);
    EXPECT_EQ(-1, File_processVideoDecodeBuffer());
    EXPECT_EQ(12000000, plat_camera_sim_stalled_us());
    file_bits_close_camera();
}

TEST_F(Camera, ControlsNeedAnOpenCamera) {
    start(7);
    std::int32_t v = 0;
    EXPECT_EQ(FILE_BITS_CTRL_NO_CAMERA, file_bits_set_ctrl(V4L2_CID_BRIGHTNESS, 10));
    EXPECT_EQ(FILE_BITS_CTRL_NO_CAMERA, file_bits_get_ctrl(V4L2_CID_BRIGHTNESS, &v));
    EXPECT_EQ(FILE_BITS_CTRL_NO_CAMERA, file_bits_set_xu_ctrl(0, 1));
    EXPECT_EQ(FILE_BITS_CTRL_NO_CAMERA, file_bits_set_get_xu_ctrl(1, &v));

    open_and_setup();
    EXPECT_EQ(0, file_bits_set_ctrl(V4L2_CID_BRIGHTNESS, 10));
    ASSERT_EQ(0, file_bits_get_ctrl(V4L2_CID_BRIGHTNESS, &v));
    EXPECT_EQ(10, v);
    EXPECT_EQ(FILE_BITS_CTRL_NO_CAMERA, file_bits_get_ctrl(0x9a0999, &v)) << "an unknown control";
    EXPECT_EQ(0, file_bits_set_xu_ctrl(0, 77));
    std::int32_t out = 0;
    EXPECT_EQ(0, file_bits_set_get_xu_ctrl(3, &out));
    EXPECT_EQ(3, out);
    file_bits_close_camera();
}

TEST_F(Camera, SoundWithoutPicturesForMoreThanThreeSecondsForcesARecovery) {
    start(7);
    open_and_setup();
    sys_usb_force_recover(0);
    int nAudio = 0;
    // Two silent-camera seconds, a second with a frame, two more: four in all, not in a row.
    file_bits_watch_no_video(nAudio += 10);
    file_bits_watch_no_video(nAudio += 10);
    ASSERT_EQ(0, File_processVideoDecodeBuffer());
    file_bits_watch_no_video(nAudio += 10);
    file_bits_watch_no_video(nAudio += 10);
    EXPECT_EQ(0, sys_usb_get_recover()) << "three such seconds are tolerated";
    file_bits_watch_no_video(nAudio);  // no sound read: not counted
    EXPECT_EQ(0, sys_usb_get_recover());
    file_bits_watch_no_video(nAudio += 10);
    EXPECT_EQ(1, sys_usb_get_recover());

    // The count starts again after a recovery request.
    sys_usb_force_recover(0);
    for (int i = 0; i < 3; ++i) file_bits_watch_no_video(nAudio += 10);
    EXPECT_EQ(0, sys_usb_get_recover());
    file_bits_close_camera();
}

TEST_F(Camera, UnplugAndReplugThroughThePortPowerHandsOffOnBothSides) {
    start(7);
    ASSERT_EQ(0, file_bits_uvc_create());
    MainLoopStandIn loop;
    // Start-up marks both sides present; the main loop powers the port.
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([] { return file_bits_get_setup_frame_count() >= 5; }));
    EXPECT_EQ(1, file_bits_is_camera_open());
    EXPECT_EQ(0u, kit_get_stats().nMosaicMode) << "live picture";

    // The playback engine's commands reach the camera thread while it streams.
    ASSERT_EQ(0, file_bits_send_command(8, 0));
    file_bits_wait_ack(8);

    // Unplug: the camera vanishes, the thread tears down and waits for the port cycle.
    board.write(PLAT_USB_POWER_FILE, "0\n");
    ASSERT_TRUE(wait_until([] { return sys_usb_is_waiting(USB_SIDE_VIDEO) == 1; }));
    EXPECT_EQ(0, file_bits_is_camera_open());
    EXPECT_EQ(1, file_bits_get_reopen_count());
    EXPECT_EQ(1u, kit_get_stats().nMosaicMode) << "no-camera picture";

    // The audio side loses its device too, as the audio capture thread would.
    std::thread audio([] {
        sys_usb_set_present(0, USB_SIDE_AUDIO);
        sys_usb_wait(USB_SIDE_AUDIO);
        std::this_thread::sleep_for(1s);
        sys_usb_set_present(1, USB_SIDE_AUDIO);
    });
    audio.join();

    // Both sides back: the main loop powers the port, the camera returns and streams again.
    const std::uint64_t nBefore = kit_get_stats().nFramesIn;
    ASSERT_TRUE(wait_until([] { return file_bits_is_camera_open() == 1; }));
    ASSERT_TRUE(wait_until([&] { return kit_get_stats().nFramesIn >= nBefore + 5; }));
    EXPECT_EQ('1', board.read(PLAT_USB_POWER_FILE)[0]);
    EXPECT_EQ(0u, kit_get_stats().nMosaicMode);
    file_bits_uvc_delete();
    EXPECT_EQ(0u, kit_fault_count());
}

// The port loses its power under the camera's set-up (the main loop's power check cut it while
// the camera was being opened, or the camera was pulled out then): the thread hands the port over
// as after a failed capture and streams again, instead of waiting for a board reset.
TEST_F(Camera, ACameraThatVanishesDuringItsSetUpIsHandedOverNotParked) {
    start(7);
    plat_camera_sim_inject(PLAT_CAM_FAULT_VANISH, 1);
    ASSERT_EQ(0, file_bits_uvc_create());
    MainLoopStandIn loop;
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([] { return sys_usb_is_waiting(USB_SIDE_VIDEO) == 1; }, 10000ms))
        << "the vanished camera goes to the hand-off";
    EXPECT_EQ(1, file_bits_get_reopen_count());
    std::thread audio([] {  // the audio side, as the audio capture thread does
        sys_usb_set_present(0, USB_SIDE_AUDIO);
        sys_usb_wait(USB_SIDE_AUDIO);
        std::this_thread::sleep_for(1s);
        sys_usb_set_present(1, USB_SIDE_AUDIO);
    });
    audio.join();
    ASSERT_TRUE(wait_until([] { return file_bits_get_setup_frame_count() >= 5; }, 10000ms))
        << "the camera streams again after the port cycle";
    EXPECT_EQ(0u, kit_get_stats().nMosaicMode) << "live picture";
    file_bits_uvc_delete();
}

// The web page forces a recovery while no camera is open: the audio side hands the port over,
// and the camera side has to join it, or the audio side waits for a port cycle that never comes.
TEST_F(Camera, ARecoveryForcedWithoutACameraStillCyclesThePort) {
    board.configure("camera.sim.plug_delay_ms = 600000");  // the port powers, no camera enumerates
    start(7);
    ASSERT_EQ(0, file_bits_uvc_create());
    MainLoopStandIn loop;
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([this] { return board.read(PLAT_USB_POWER_FILE)[0] == '1'; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(0, file_bits_is_camera_open());

    sys_usb_force_recover(1);
    std::atomic<bool> bBack{false};
    std::thread audio([&bBack] {  // as the audio capture thread does with no camera open
        sys_usb_set_present(0, USB_SIDE_AUDIO);
        sys_usb_wait(USB_SIDE_AUDIO);
        bBack = true;
        sys_usb_set_present(1, USB_SIDE_AUDIO);
    });
    const bool bCycled = wait_until([&bBack] { return bBack.load(); }, 10000ms);
    if (!bCycled) sys_usb_set_present(0, USB_SIDE_VIDEO);  // let the audio side go
    audio.join();
    EXPECT_TRUE(bCycled) << "the port was never cycled";
    EXPECT_TRUE(wait_until([] { return sys_usb_get_recover() == 0; })) << "the video side ends the request";
    file_bits_uvc_delete();
}

TEST_F(Camera, AStalledCameraStillOnTheBusForcesARecovery) {
    board.configure("camera.sim.fault.stall_after = 3");
    start(7);
    ASSERT_EQ(0, file_bits_uvc_create());
    MainLoopStandIn loop;
    sys_usb_set_present(1, USB_SIDE_VIDEO);
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([] { return file_bits_get_setup_frame_count() >= 3; }));
    // After 2 s without a frame the camera is still present: a forced recovery.
    ASSERT_TRUE(wait_until([] { return sys_usb_is_waiting(USB_SIDE_VIDEO) == 1; }));
    EXPECT_EQ(1, sys_usb_get_recover());
    sys_usb_set_present(0, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([] { return sys_usb_is_waiting(USB_SIDE_VIDEO) == 0; }));
    EXPECT_EQ(0, sys_usb_get_recover()) << "the wait ends the recovery request";
    sys_usb_set_present(1, USB_SIDE_AUDIO);
    ASSERT_TRUE(wait_until([] { return file_bits_get_reopen_count() == 1 && file_bits_is_camera_open() == 1; }));
    file_bits_uvc_delete();
}

} // namespace
