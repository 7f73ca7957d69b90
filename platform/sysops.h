// System calls that change the machine. On the board they are done; on a PC they are
// recorded in the transcript ("@mount ...", "@sethostname ...") and never done.
#pragma once

#include <cstddef>
#include <sys/types.h>

int plat_mount(const char* szSource, const char* szTarget, const char* szType, unsigned long nFlags,
               const void* pData);
int plat_umount(const char* szTarget);
int plat_sethostname(const char* szName, std::size_t nLen);
int plat_mknod(const char* szPath, mode_t nMode, dev_t nDev);
void plat_sync();
int plat_reboot();

// The loops that only a board reset ends (hostapd failure, reboot and power-off waits,
// out-of-memory waits): print the text every period, forever. Tests run them in a child.
[[noreturn]] void plat_wait_for_reset(const char* szText, unsigned nPeriodSeconds);
// The same wait for a loop that does more than print: pEach(pArg) every period, forever.
[[noreturn]] void plat_wait_for_reset_each(void (*pEach)(void*), void* pArg, unsigned nPeriodSeconds);
