// The network steps of start-up: eth0 from the factory record, the Wi-Fi modules and the
// access-point or client bring-up, and DHCP; the app's own.
#pragma once

#include "boot_net.h"

inline constexpr const char* BOOT_DHCP_CONF = "/tmp/dhcp.ini";
inline constexpr const char* BOOT_DHCP_LEASES = "/tmp/udhcpd.leases";
inline constexpr int BOOT_HOSTAPD_PULSE_GPIO = 52;

void sys_setup_eth0();
void sys_write_udhcpd_conf();

// Loopback, Wi-Fi modules, regulatory domain, then client or access-point bring-up. A hostapd
// that fails to start ends here: the board waits for the supervisor to reset it.
void sys_boot_wifi();
// The DHCP client or server of the chosen mode.
void sys_boot_dhcp();
