// The port's power as the camera and sound stand-ins follow it.
#pragma once

#include "usb_port.h"

// 1 while the power file starts with a digit 1-9, 0 when it reads anything else, -1 when it
// cannot be read.
int plat_usb_power();
