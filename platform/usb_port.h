// The board's USB port, where the camera head's camera and sound card sit. Its power switch is
// an LED-class file; the devices behind it exist only while that file reads 1.
#pragma once

inline constexpr const char* PLAT_USB_POWER_FILE = "/sys/devices/platform/leds-norvo/leds/usb_pwr/default_on_off";

