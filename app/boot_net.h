// The settings and network steps of start-up: settings load, eth0 from the factory record, the
// output resolution check, the Wi-Fi modules and the access-point or client bring-up, and DHCP.
#pragma once

inline constexpr const char* BOOT_DHCP_CONF = "/tmp/dhcp.ini";
inline constexpr const char* BOOT_DHCP_LEASES = "/tmp/udhcpd.leases";
inline constexpr int BOOT_HOSTAPD_PULSE_GPIO = 52;

void sys_setup_eth0();
void sys_write_udhcpd_conf();

// Settings load, eth0, output resolution check.
void sys_boot_settings();
// Loopback, Wi-Fi modules, regulatory domain, then client or access-point bring-up. A hostapd
// that fails to start ends here: the board waits for the supervisor to reset it.
void sys_boot_wifi();
// The DHCP client or server of the chosen mode.
void sys_boot_dhcp();
