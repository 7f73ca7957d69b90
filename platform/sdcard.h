// The SD card: its block devices, the mounted card's FAT file system, and the FAT attribute
// calls.
//
// On the board these are the kernel's: "/dev/mmcblk0" (the whole card), "/dev/mmcblk0p1" (its
// first partition), vfat mounted on /mnt, statfs and the FAT attribute ioctls. On a PC the card is
// an image file, <root>/dev/mmcblk0 (boardsim inserts, removes and resizes it); the partition
// device is a window onto that file as the image's own partition table places it; the mounted
// card is a directory that stands for the card's FAT file system (this kernel has no FAT
// driver): while it is mounted it is <root>/mnt, and its FAT attributes are kept beside it.
// Formatting writes the real FAT structures into the image, so real tools can check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

// Block devices of the card. A handle is a descriptor (>= 0), or -1 with errno set; the other
// calls answer as their system calls do (-1 with errno on failure). ioctl knows BLKSSZGET,
// BLKGETSIZE, BLKGETSIZE64, HDIO_GETGEO and BLKRRPART.
int plat_blk_open(const char* szPath, int nFlags);
ssize_t plat_blk_read(int h, void* pBuf, std::size_t nLen);
ssize_t plat_blk_write(int h, const void* pBuf, std::size_t nLen);
off_t plat_blk_lseek(int h, off_t nOffset, int nWhence);
int plat_blk_ioctl(int h, unsigned long nRequest, void* pArg);
int plat_blk_fstat(int h, struct stat* pSt);
int plat_blk_fsync(int h);
int plat_blk_close(int h);
// lstat of a card node; also brings the card's sysfs files (/sys/block/mmcblk0/...) up to date
// with what is inserted, as the kernel's hot-plug would. 0, or -1 with errno (ENOENT: no card).
int plat_blk_lstat(const char* szPath, struct stat* pSt);

// statfs of a mounted file system: the card's FAT geometry and what its files take. 0, or -1
// with errno.
int plat_statfs(const char* szPath, struct statfs* pSt);

// FAT_IOCTL_GET_ATTRIBUTES / FAT_IOCTL_SET_ATTRIBUTES on a descriptor of a file on the card.
// 0, or -1 with errno (ENOTTY for a file off the card).
int plat_fat_get_attributes(int fd, std::uint32_t* pAttr);
int plat_fat_set_attributes(int fd, std::uint32_t nAttr);

// Opens a file on the mounted card for reading, as fopen (szPath, "rb") does; nullptr with errno
// on failure. On a PC the board configuration can give one file a worn card's read error
// ("sdcard.read_fault = <board path> <offset>"): every read that reaches that byte fails with
// EIO, the bytes before it read as they stand, and seeks work.
std::FILE* plat_sd_fopen_read(const char* szPath);

// Board paths of the card as the stand-in keeps it (for tests and the board simulator).
inline constexpr const char* PLAT_SD_IMAGE = "/dev/mmcblk0";
inline constexpr const char* PLAT_SD_FILES = "/media/mmcblk0p1";

