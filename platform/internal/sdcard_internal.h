// The card's side of the sysops' mount and unmount.
#pragma once

#include "sdcard.h"

// Mount and unmount of the card, for the sysops (plat_mount and plat_umount hand vfat and /mnt
// here). 1 when the call concerned the card (its result in *pResult), 0 otherwise.
int plat_sd_mount(const char* szSource, const char* szTarget, const char* szType, int* pResult);
int plat_sd_umount(const char* szTarget, int* pResult);
