/*
 * Reads the USB power file: -1 when unreadable, 1 when it begins with a digit 1-9, else 0.
 */
#include "usb_port_internal.h"

#include "board.h"

#include <string>

int plat_usb_power() {
    std::string s;
    if (!plat_read_file(PLAT_USB_POWER_FILE, s)) return -1;
    return !s.empty() && s[0] >= '1' && s[0] <= '9' ? 1 : 0;
}
