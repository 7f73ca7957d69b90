// The Linux frame buffer's screen information (FBIOGET_FSCREENINFO, FBIOGET_VSCREENINFO,
// FBIOPUT_VSCREENINFO on a device such as "/dev/fb0"). On a PC the device is a file under the
// board root whose text is "WIDTH HEIGHT BITS"; without the file the simulated board's OSD plane
// answers, 720 x 480 at 16 bits. A file without three numbers is a device whose every request
// is refused.
#pragma once

// A handle, or -1 for a path that is not a frame buffer ("/dev/fb" and a number).
int plat_fb_open(const char* szBoardPath);
// 0 or -1 (errno set), as ioctl answers; only the three screen-information requests are known.
int plat_fb_ioctl(int h, unsigned long nRequest, void* pArg);
// 0, or -1 with EBADF for a handle that is not open.
int plat_fb_close(int h);
