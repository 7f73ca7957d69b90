// The camera seam: a real V4L2 device when the board configuration names one, otherwise the
// simulated camera (camera_sim.cpp).
#include "board_internal.h"
#include "camera_internal.h"
#include "camera_backend.h"
#include "sysops_internal.h"
#include "thread_name.h"
#include "usb_port_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

// Routes the platform's camera calls either to the simulated camera or to a real V4L2 device named
// by the "camera.device" setting; the setting is read again on each call, and an empty value
// selects the simulation. Descriptors opened on the real device are recorded in a mutex-guarded
// set, so close, ioctl and mmap can tell them from simulated ones and reject unknown descriptors
// with EBADF. For the real device, plat_camera_init starts one background thread that polls the
// USB port power and the device node about every 100 ms, publishes the power state, and mirrors
// the node's sysfs entry into the board root. The static state's destructor stops and joins that
// thread at program exit.
struct RealState {
    std::mutex lock;
    std::set<int> fds;  // descriptors opened on the real device
    std::once_flag started;
    // Set only by the destructor; the loop checks it once per pass, so the join waits at most one
    // sleep and one pass.
    std::atomic<bool> bStop{false};
    // The last port state the mirror thread saw; it is false until the first pass, which is why
    // open also asks plat_usb_power directly.
    std::atomic<bool> bPowered{false};
    std::thread thread;

    ~RealState() {
        bStop = true;
        if (thread.joinable()) thread.join();
    }
};

// Function-local static, built on first use.
RealState& real() {
    static RealState s;
    return s;
}

bool is_real_fd(int fd) {
    auto& r = real();
    std::lock_guard g(r.lock);
    return r.fds.count(fd) != 0;
}

// Returns "" when the file cannot be read; trailing newlines and carriage returns are stripped, so
// "abcd\r\n" gives "abcd".
std::string read_host_line(const std::string& szPath) {
    std::string s;
    if (!plat_read_file(szPath, s)) return {};
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Shows the host device in the board root's sysfs while the board's USB port is powered, so the
// camera module finds it where the UVC driver puts it on the board.
void mirror_loop() {
    plat_thread_set_name("camv4l2_mirror");
    auto& r = real();
    std::string szShown;  // board path of the entry shown, "" when none
    while (!r.bStop) {
        const std::string szDevice = plat_camera_device();
        const int nPower = plat_usb_power();
        // A negative power value means the state could not be read; such a pass leaves the shown
        // entry as it is.
        const bool bRead = nPower >= 0;
        const bool bOn = nPower == 1;
        struct stat st{};
        // Only an existing character device counts; a missing path or any other file type gives no
        // entry.
        const bool bExists = !szDevice.empty() && ::stat(szDevice.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        r.bPowered = bOn;
        const std::string szEntry =
            bOn && bExists ? std::string(CAM_V4L_CLASS_DIR) + "/video" + std::to_string(minor(st.st_rdev)) : "";
        // Acts only when the wanted entry differs from the shown one, so an unchanged state writes
        // nothing on later passes.
        if (bRead && cam_board_root_alive() && szEntry != szShown) {
            std::error_code ec;
            if (!szShown.empty()) {
                // The old node entry and the USB ids directory are removed together; errors are
                // ignored through ec.
                std::filesystem::remove_all(plat_path(szShown), ec);
                std::filesystem::remove_all(plat_path(CAM_USB_DEVICE_DIR), ec);
            }
            if (!szEntry.empty()) {
                // The host's USB ids of the device, when it has them; written before the node's
                // entry, as the USB device enumerates first.
                const auto hostDev = std::filesystem::canonical(
                    "/sys/class/video4linux/" + std::filesystem::path(szDevice).filename().string() + "/device", ec);
                // When canonical fails, ec is set and both ids stay empty, so "ffff" is written
                // below.
                std::string szVendor, szProduct;
                if (!ec) {
                    szVendor = read_host_line((hostDev.parent_path() / "idVendor").string());
                    szProduct = read_host_line((hostDev.parent_path() / "idProduct").string());
                }
                plat_write_file(std::string(CAM_USB_DEVICE_DIR) + "/idVendor",
                                (szVendor.empty() ? "ffff" : szVendor) + "\n");
                plat_write_file(std::string(CAM_USB_DEVICE_DIR) + "/idProduct",
                                (szProduct.empty() ? "ffff" : szProduct) + "\n");
                // Written as "major:minor\n", for example "81:3".
                plat_write_file(szEntry + "/dev",
                                std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
            }
            // Recorded even when the entry is empty, so power-off or a vanished device removes the
            // old entry once and then stays quiet.
            szShown = szEntry;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

std::string plat_camera_device() { return plat_config_get("camera.device"); }

void plat_camera_init() {
    plat_root();
    const std::string szDevice = plat_camera_device();
    // No device configured: the simulated bus is used instead and no mirror thread is started.
    if (szDevice.empty()) {
        camsim::start_bus();
        return;
    }
    auto& r = real();
    // call_once keeps this to one mirror thread even though every real open calls init again.
    std::call_once(r.started, [&r] { r.thread = std::thread(mirror_loop); });
}

int plat_camera_make_node(const char* szPath, unsigned nMajor, unsigned nMinor) {
    if (szPath == nullptr) {
        errno = EFAULT;
        return -1;
    }
    struct stat st{};
    // Anything already at the path counts as done; its type is not checked.
    if (::stat(plat_path(szPath).c_str(), &st) == 0) return 0;
    return plat_mknod(szPath, S_IFCHR | 0660, makedev(nMajor, nMinor));
}

int plat_camera_open(const char* szPath, int nFlags) {
    const std::string szDevice = plat_camera_device();
    if (szDevice.empty()) return camsim::cam_open(szPath, nFlags);
    // The board's port power switches the camera: no device while it is off.
    plat_camera_init();
    auto& r = real();
    // Either the mirror thread already saw power or a direct read reports it on; the direct read
    // covers the up-to-100 ms lag of bPowered.
    if (!r.bPowered && plat_usb_power() != 1) {
        errno = ENODEV;
        return -1;
    }
    const int fd = ::open(szDevice.c_str(), nFlags | O_CLOEXEC);
    if (fd >= 0) {
        std::lock_guard g(r.lock);
        // Only successful opens are recorded, under the lock shared with close and the lookups.
        r.fds.insert(fd);
    }
    return fd;
}

int plat_camera_close(int fd) {
    if (camsim::owns(fd)) return camsim::cam_close(fd);
    auto& r = real();
    {
        std::lock_guard g(r.lock);
        // A descriptor not opened here gets EBADF and is not closed; it leaves the set before the
        // system close.
        if (r.fds.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
    }
    return ::close(fd);
}

int plat_camera_ioctl(int fd, unsigned long nRequest, void* pArg) {
    if (camsim::owns(fd)) return camsim::cam_ioctl(fd, nRequest, pArg);
    if (!is_real_fd(fd)) {
        errno = EBADF;
        return -1;
    }
    return ::ioctl(fd, nRequest, pArg);
}

void* plat_camera_mmap(int fd, std::size_t nLength, int nProt, int nFlags, off_t nOffset) {
    if (camsim::owns(fd)) return camsim::cam_mmap(fd, nLength, nProt, nFlags, nOffset);
    if (!is_real_fd(fd)) {
        errno = EBADF;
        return MAP_FAILED;
    }
    return ::mmap(nullptr, nLength, nProt, nFlags, fd, nOffset);
}

int plat_camera_munmap(int fd, void* pAddr, std::size_t nLength) {
    if (camsim::owns(fd)) return camsim::cam_munmap(fd, pAddr, nLength);
    return ::munmap(pAddr, nLength);
}

int plat_camera_wait(int fd, long nTimeoutUs) {
    // The simulated camera's descriptor is a timerfd: select() on it as on a real device.
    if (camsim::owns(fd) && camsim::wait_stalls(nTimeoutUs)) return 0;
    // FD_SET cannot represent descriptors at or above FD_SETSIZE.
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    // Microseconds split into seconds and remainder: 1500000 gives 1 s and 500000 µs.
    timeval tv{nTimeoutUs / 1000000, nTimeoutUs % 1000000};
    // Returns select's result: 1 when readable, 0 on timeout, -1 on error.
    return ::select(fd + 1, &rd, nullptr, nullptr, &tv);
}
