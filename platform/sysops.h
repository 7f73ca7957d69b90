// System calls that change the machine. On the board they are done; on a PC they are
// recorded in the transcript ("@mount ...", "@sethostname ...") and never done.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>

// Recorded and kept in <root>/etc/mtab; vfat on /mnt mounts the card's directory. 0, or -1 with
// errno when the card refuses (a missing or unformatted partition).
int plat_mount(const char* szSource, const char* szTarget, const char* szType, unsigned long nFlags,
               const void* pData);
// Recorded and taken out of the mount table; /mnt gives the card's files back. 0, or -1 with
// errno when the card refuses.
int plat_umount(const char* szTarget);
// umount2 (MNT_FORCE and the other flags are recorded).
int plat_umount2(const char* szTarget, int nFlags);
// Recorded only: returns 0.
int plat_sethostname(const char* szName, std::size_t nLen);
// Recorded only.
void plat_sync();
// Writes the value ("1", "3") to /proc/sys/vm/drop_caches: on a PC the board file, recorded,
// never the real kernel's.
void plat_drop_caches(const char* szValue);
// Sets the hardware clock of the RTC device (RTC_SET_TIME with a UTC broken-down time). On a PC
// the device is there when <root>/dev/rtc0 exists; the time is recorded and kept in the board's
// RTC files (/sys/class/rtc/rtc0/date, time, since_epoch), never set on the PC's clock.
// 0, or -1 when the device does not open.
int plat_rtc_set_time(const char* szDevice, const struct tm& t);
// Reads a /proc file: the board file when the board has one, else (for /proc/meminfo and
// /proc/stat) the running kernel's, read-only. False when neither is there.
bool plat_read_proc(const char* szBoardPath, std::string& out);

// The loops that only a board reset ends (hostapd failure, reboot and power-off waits,
// out-of-memory waits): print the text every period, forever. Tests run them in a child.
[[noreturn]] void plat_wait_for_reset(const char* szText, unsigned nPeriodSeconds);
// The same wait for a loop that does more than print: pEach(pArg) every period, forever.
[[noreturn]] void plat_wait_for_reset_each(void (*pEach)(void*), void* pArg, unsigned nPeriodSeconds);
