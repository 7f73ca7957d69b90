// What start-up leaves for the modules to read: the start-up error word, the version text, the
// product and host names, the USB camera's buffer mode, the codec lock, the console print and
// the USB port's power switch.
#pragma once

#include <atomic>
#include <pthread.h>

inline constexpr int BOOT_ERR_WIFI = 0x4001;
inline constexpr int BOOT_ERR_UVC_MODULE = 0x4002;
inline constexpr int BOOT_ERR_WPA_SUPPLICANT = 0x4004;
inline constexpr int BOOT_ERR_HOSTAPD = 0x4008;
inline constexpr int BOOT_ERR_DHCP_CLIENT = 0x4010;
inline constexpr int BOOT_ERR_DHCP_SERVER = 0x4020;

inline constexpr const char* SYS_PRODUCT_NAME = "QUARNO_1080P";
inline constexpr const char* SYS_HOST_NAME = "KT-R38";

extern std::atomic<int> nBootErrors;
extern std::atomic<int> bUvcUserPtr;
extern pthread_mutex_t codecMutex;

// Prints a console text and flushes it at once.
void sys_print(const char* szText);

// The start-up error word: the BOOT_ERR_* flags added so far.
int sys_get_boot_errors();
// Adds a flag to the word.
void sys_add_boot_error(int nFlag);

// "00.07.0033", formatted once by main.
void sys_format_version();
// The version text; empty until sys_format_version.
const char* sys_get_version_text();

// The USB port's power switch (an LED-class file): the camera and the microphone follow it. A
// board without the switch's files is left alone.
void sys_usb_power_on();
void sys_usb_power_off();
