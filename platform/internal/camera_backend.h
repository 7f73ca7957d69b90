// Inside the platform layer: the simulated camera's half of the camera seam (camera.h).
#pragma once

#include "board.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace camsim {

void start_bus();
bool owns(int fd);
int cam_open(const char* szPath, int nFlags);
int cam_close(int fd);
int cam_ioctl(int fd, unsigned long nRequest, void* pArg);
void* cam_mmap(int fd, std::size_t nLength, int nProt, int nFlags, off_t nOffset);
int cam_munmap(int fd, void* pAddr, std::size_t nLength);
// Records a wait on a simulated camera; true when an injected stall answers it as a timeout.
bool wait_stalls(long nTimeoutUs);

} // namespace camsim

// Board paths the camera's presence is shown at (the UVC driver's view on the board).
inline constexpr const char* CAM_V4L_CLASS_DIR = "/sys/class/video4linux";
inline constexpr const char* CAM_USB_DEVICE_DIR = "/sys/devices/platform/omap/ti81xx-usbss/musb-hdrc.0/usb1/1-1";
inline constexpr unsigned CAM_V4L_MAJOR = 81;

// False while the board root is being removed (its configuration is gone): the camera's sysfs
// entries are never laid into it then.
inline bool cam_board_root_alive() {
    struct stat st{};
    return ::stat(plat_path("/etc/board.conf").c_str(), &st) == 0;
}
