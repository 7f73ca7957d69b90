// The HDMI transmitter's status query ("/dev/TI81XX_HDMI", ioctl 0x80044e02 into one 32-bit
// word). On a PC the device is a file under the board root whose text is the status word
// ("0" with the monitor unplugged, "1" with one attached). Without the file the simulated
// board has a monitor attached; a file without a number fails as a refused query does.
#pragma once

#include <cstdint>

inline constexpr const char* PLAT_HDMI_DEVICE = "/dev/TI81XX_HDMI";

// 0 with the status word in *pStatus, or -1 when the query is refused (a file without a number).
int plat_hdmi_get_status(std::uint32_t* pStatus);
