// The system call that only the camera's node maker uses.
#pragma once

#include "sysops.h"

#include <sys/types.h>

// Recorded; the node is an empty file inside the board root, made when missing. Returns 0.
int plat_mknod(const char* szPath, mode_t nMode, dev_t nDev);
