// The USB camera (V4L2 with the UVC driver). The camera module talks V4L2 through these calls
// exactly as it would to the kernel: same requests, same records, same errno values.
//
// Two back ends:
// - real: the board configuration names a device ("camera.device = /dev/video0"); the calls go
//   to that node, so a PC webcam offering MJPEG works. While the board's USB port power file
//   reads 1 and the device exists, its video4linux entry and USB ids are shown in the board
//   root's sysfs, as the kernel shows them on the board.
// - simulated (no "camera.device"): a UVC camera on the board's USB port. It appears in the
//   board root's sysfs some time after the port power file
//   (/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off) turns 1 and disappears when
//   it turns 0; open descriptors of a vanished camera become readable and fail with ENODEV.
//   It streams MJPEG frames of a moving picture with a clock at the format and rate set with
//   VIDIOC_S_FMT / VIDIOC_S_PARM, through mmap or user-pointer buffers, and its descriptor is
//   readable with select() while a frame is waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Starts the back end's watch of the USB port (idempotent). Call before scanning sysfs.
void plat_camera_init();

// Device node: created with mknod(2) through the platform layer, only when it is missing.
// Returns 0 when the node exists afterwards.
int plat_camera_make_node(const char* szPath, unsigned nMajor, unsigned nMinor);

// The V4L2 calls. Paths are board paths ("/dev/video0"). Results and errno as the syscalls.
int plat_camera_open(const char* szPath, int nFlags);
int plat_camera_close(int fd);
int plat_camera_ioctl(int fd, unsigned long nRequest, void* pArg);
void* plat_camera_mmap(int fd, std::size_t nLength, int nProt, int nFlags, off_t nOffset);
int plat_camera_munmap(int fd, void* pAddr, std::size_t nLength);

// select() for reading on the camera descriptor: > 0 a frame is waiting (or the device is
// gone), 0 timeout, < 0 error.
int plat_camera_wait(int fd, long nTimeoutUs);

// --- Simulated camera: fault injection and observation (tests; board keys in README.md) ---

enum PlatCamFault : int {
    PLAT_CAM_FAULT_NO_EOI = 0,      // the next n frames lack their end marker (FF D9)
    PLAT_CAM_FAULT_OVERSIZE = 1,    // the next n frames are width x height + 1 bytes long
    PLAT_CAM_FAULT_EXACT_SIZE = 2,  // the next n frames are exactly width x height bytes long
    PLAT_CAM_FAULT_DQBUF_ERROR = 3, // the next n VIDIOC_DQBUF fail with EIO (the frame stays)
    PLAT_CAM_FAULT_STALL = 4,       // the next n waits find no frame and return at once, as if
                                    // their whole timeout had passed (a fake clock)
    PLAT_CAM_FAULT_VANISH = 5,      // the next n VIDIOC_S_FMT find the camera gone: it drops off
                                    // the bus, as if pulled out, and enumerates again while the
                                    // port keeps its power
};

// Arms fault nFault (PlatCamFault) for its next nCount occurrences, replacing an earlier count;
// an unknown fault is ignored.
void plat_camera_sim_inject(int nFault, int nCount);
// Clears injected faults and counters (a test's fresh start).
void plat_camera_sim_reset();
// Sum of the timeouts that stalled waits skipped, in microseconds.
std::int64_t plat_camera_sim_stalled_us();
// The timeout (microseconds) of the latest wait on a simulated camera.
long plat_camera_sim_last_wait_us();
// Number of extension-unit mappings installed on the open camera.
int plat_camera_sim_xu_mappings();
