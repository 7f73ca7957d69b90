// The camera's back-end choice and the simulated camera's presence, for the back ends and their
// tests.
#pragma once

#include "camera.h"

#include <string>

// Host path of the device the real back end uses, or "" for the simulated camera.
std::string plat_camera_device();

// 1 while the simulated camera is on the bus (shown in sysfs).
int plat_camera_sim_present();
