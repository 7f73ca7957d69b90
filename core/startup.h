// Start-up state and the board steps of the start-up sequence shared with the run-time services.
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

int sys_get_boot_errors();
void sys_add_boot_error(int nFlag);

// "00.07.0033", formatted once by main.
void sys_format_version();
const char* sys_get_version_text();
void sys_print_banner();

void sys_usb_power_on();
void sys_usb_power_off();
void sys_load_usb_modules();
void sys_unload_usb_modules();
