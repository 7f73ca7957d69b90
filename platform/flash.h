// Raw NAND partitions (the MTD character devices "/dev/mtdN"). Each call is one MTD operation:
// open/close, the ioctls MEMGETINFO, MEMGETBADBLOCK, MEMERASE and ECCGETSTATS, page reads and
// writes at an offset, fsync.
//
// On a PC the device is a file under the board root (<root>/dev/mtdN) with NAND semantics:
// geometry from the board configuration, erase to 0xFF by whole blocks, programming whole
// pages (a program only clears bits, as on the chip), bad blocks, ECC counters, and the board's
// write-protect switch (while it reads "0 1 " erase and program fail). Faults are scripted in
// the board configuration (see README.md); a power cut is set by the tests.
#pragma once

#include <cstdint>
#include <mtd/mtd-user.h>
#include <sys/types.h>

inline constexpr const char* PLAT_NAND_WP_SWITCH = "/sys/devices/virtual/davinci_display/ch0/nandwp";

// A handle >= 0, or -1 with errno set.
int plat_mtd_open(const char* szBoardPath, int nFlags);
// The calls below answer as their ioctls and pread/pwrite: 0 (or a byte count), -1 with errno
// (EBADF for an unknown handle, EIO for a failed, bad-block or write-protected operation).
int plat_mtd_close(int h);
int plat_mtd_get_info(int h, mtd_info_user* pInfo);
// 1 bad, 0 good, -1 error.
int plat_mtd_get_bad_block(int h, std::int64_t nOffset);
int plat_mtd_erase(int h, const erase_info_user* pErase);
int plat_mtd_get_ecc_stats(int h, mtd_ecc_stats* pStats);
ssize_t plat_mtd_pwrite(int h, const void* pData, std::size_t nLen, off_t nOffset);
ssize_t plat_mtd_pread(int h, void* pBuf, std::size_t nLen, off_t nOffset);
int plat_mtd_fsync(int h);

// ---- test hooks (host stand-in only) --------------------------------------------------------
// Cuts the power during the nOp-th erase-block or page-program operation counted from now:
// that operation is torn (half done), every later operation fails with EIO. 0 restores power
// and stops counting.
void plat_flash_set_power_cut(long nOp);
// Erase and program operations done since the last plat_flash_set_power_cut or reset.
long plat_flash_get_op_count();
// Power on, counters cleared, bad blocks grown by wear forgotten.
void plat_flash_reset();
