/*
 * Brings up the board's network at start-up. sys_setup_eth0 configures eth0 from the factory
 * record. sys_boot_wifi loads the Wi-Fi modules and then starts either the client (wpa_supplicant)
 * or the access point (hostapd with wlan0 and routes). sys_boot_dhcp then starts the DHCP client
 * or server for the same mode. Commands run through plat_system, and failures go to the boot error
 * set rather than stopping start-up; the exception is hostapd, which never returns. Every settings
 * value taken from a text field is parsed before it is placed in a shell command.
 */
#include "boot_net_internal.h"

#include "board.h"
#include "gpio.h"
#include "settings.h"
#include "settings_fields.h"
#include "shell.h"
#include "sys_boot.h"
#include "sysops.h"
#include "wifi.h"

#include <array>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kModDir = "/sbin/insmod /lib/modules/2.6.37_DM385_IPNC_3.50.00/updates/";

// Addresses go into commands only as written from their parsed numbers.
bool canonical_ipv4(const char* sz, std::string& out) {
    std::array<int, 4> a{};
    if (!settings_parse_ipv4(sz, 16, a)) return false;
    out = settings_ipv4_text(a);
    return true;
}

// A non-zero exit status from the shell counts as a failed step.
int run_step(const std::string& cmd) { return plat_system(cmd.c_str()); }

// "ifconfig wlan0" with the configured address and netmask; a value that does not parse fails the step.
void setup_wlan0() {
    std::string ip;
    std::string mask;
    if (!canonical_ipv4(settings_get_ip_add(), ip) || !canonical_ipv4(settings_get_net_mas(), mask) ||
        run_step("/sbin/ifconfig wlan0 " + ip + " netmask " + mask + " up > /dev/null") != 0)
        sys_add_boot_error(BOOT_ERR_WIFI);
}

void add_multicast_routes() {
    plat_system("/sbin/route add -net 225.1.1.1 netmask 255.255.255.255 eth0");
    plat_system("/sbin/route add -net 224.1.1.1 netmask 255.255.255.255 wlan0");
    plat_system("/sbin/route add -net 239.1.1.1 netmask 255.255.255.255 wlan0");
}

// Prints the error three times, dumps the interface and module lists to the console, then holds
// the GPIO high for one second before waiting for reset.
[[noreturn]] void hostapd_failed() {
    for (int i = 0; i < 3; ++i) sys_print("HostAp error\r\n");
    plat_system("/sbin/ifconfig -a");
    plat_system("/sbin/lsmod");
    gpio_write(BOOT_HOSTAPD_PULSE_GPIO, 1);
    ::sleep(1);
    gpio_write(BOOT_HOSTAPD_PULSE_GPIO, 0);
    ::sleep(1);
    plat_wait_for_reset("HostAp error wait reboot\r\n", 1);
}

} // namespace

void sys_setup_eth0() {
    std::array<int, 4> ip{};
    std::array<int, 6> mac{};
    // A first octet up to 223 rules out multicast and reserved addresses, and a last octet up to
    // 254 rules out .255.
    const bool ipOk = settings_parse_ipv4(settings_get_eth0_ip(), 16, ip) && ip[0] <= 223 && ip[3] <= 254;
    // An even first octet keeps the MAC unicast, since the lowest bit of that octet marks a group
    // address.
    const bool macOk = settings_parse_mac(settings_get_eth0_mac(), 17, mac) && mac[0] % 2 == 0 && mac[0] <= 254 &&
                       mac[1] <= 254 && mac[2] <= 254 && mac[3] <= 127;
    if (!ipOk || !macOk) {
        // With a bad IP or MAC, eth0 still comes up on the fixed fallback address with the
        // hardware's own MAC.
        plat_system("/sbin/ifconfig eth0 192.168.66.148 up > /dev/null");
        return;
    }
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "/sbin/ifconfig eth0 %d.%d.%d.%d hw ether %02X:%02X:%02X:%02X:%02X:%02X up > /dev/null",
                  ip[0], ip[1], ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    plat_system(cmd);
}

void sys_write_udhcpd_conf() {
    const std::string path = plat_path(BOOT_DHCP_CONF);
    std::FILE* f = std::fopen(path.c_str(), "w");
    // If the file cannot be opened, a stock configuration is copied to the same path, so udhcpd
    // still finds a file.
    if (f == nullptr) {
        plat_system("/bin/cp /opt/ipnc/web/opendhcp.ini /tmp/dhcp.ini");
        return;
    }
    std::fprintf(f, "start\t\t%s\n", settings_get_dhcp_add01());
    std::fprintf(f, "end\t\t%s\n", settings_get_dhcp_add02());
    std::fputs("interface\twlan0\n", f);
    std::fputs("max_leases\t21\n", f);
    std::fprintf(f, "option\tsubnet\t%s\n", settings_get_dhcp_subnet());
    // The lease time is in seconds: 864000 / 86400 = 10 days.
    std::fputs("option\tlease\t864000\n", f);
    std::fputs("lease_file\t/tmp/udhcpd.leases\n", f);
    std::fputs("pidfile\t/tmp/udhcpd.pid\n", f);
    std::fputs("option\tdomain\tKT-R38\n", f);
    std::fflush(f);
    std::fclose(f);
    // The lease file is reset to a single newline on each boot.
    plat_write_file(BOOT_DHCP_LEASES, "\n");
}

void sys_boot_settings() {
    // Defaults come first so the loaded record only overrides them; strings are terminated before
    // sys_setup_eth0 reads them.
    settings_load_defaults();
    settings_load();
    settings_terminate_factory_strings();
    sys_setup_eth0();
    const int res = settings_get_v_resolution();
    // Code 2 is accepted but still uses user-pointer UVC buffers, the same as a rejected code;
    // bUvcUserPtr selects is_userptr in sys_load_usb_modules.
    if (res == 2) {
        bUvcUserPtr = 1;
    } else if (!settings_field_accepts(SETTINGS_FIELD_V_RESOLUTION, res)) {
        settings_set_v_resolution(settings_field(SETTINGS_FIELD_V_RESOLUTION).nDefault);  // live copy only, not saved
        bUvcUserPtr = 1;
    } else {
        bUvcUserPtr = 0;
    }
}

void sys_boot_wifi() {
    plat_system("/sbin/ifconfig lo 127.0.0.1 up > /dev/null");
    // The three base modules must load before the chip driver modules that use them; their
    // failures are not recorded.
    run_step(std::string(kModDir) + "compat/compat.ko");
    run_step(std::string(kModDir) + "net/wireless/cfg80211.ko");
    run_step(std::string(kModDir) + "net/mac80211/mac80211.ko");

    const bool bClient = settings_get_wireless_mode() == 1;
    // A client, or an access point on a non-zero frequency setting, loads the 40 MHz
    // configuration.
    const bool bWide = bClient || settings_get_frequency() != 0;
    if (run_step(std::string(kModDir) + "drivers/net/wireless/ti/wlcore/wlcore.ko wl_conf_name=" +
            (bWide ? "siso40" : "siso20")) != 0)
        sys_add_boot_error(BOOT_ERR_WIFI);
    if (run_step(std::string(kModDir) + "drivers/net/wireless/ti/wl18xx/wl18xx.ko n_antennas_2=1 n_antennas_5=1") != 0)
        sys_add_boot_error(BOOT_ERR_WIFI);
    if (run_step(std::string(kModDir) + "drivers/net/wireless/ti/wlcore/wlcore_sdio.ko") != 0)
        sys_add_boot_error(BOOT_ERR_WIFI);

    ::sleep(1);
    if (settings_get_wifi_country() != 6) plat_system("iw reg set US");
    ::sleep(1);

    // A client returns before configuring wlan0; sys_boot_dhcp then gives it an address by DHCP or
    // statically.
    if (bClient) {
        wifi_write_wpa_conf();
        if (plat_system("/usr/sbin/wpa_supplicant -Dnl80211 -iwlan0 -c/tmp/wpa.v2.ol_r8.a8.10.conf > /dev/null &") != 0)
            sys_add_boot_error(BOOT_ERR_WPA_SUPPLICANT);
        return;
    }

    // wlan0 needs its address before hostapd starts on it.
    setup_wlan0();
    wifi_write_hostapd_conf();
    if (plat_system("/usr/sbin/hostapd -B /tmp/hostapd.v2.ol_r8.a8.10.conf -P /tmp/hostapd.pid > /dev/null") != 0) {
        sys_add_boot_error(BOOT_ERR_HOSTAPD);
        hostapd_failed();
    }
    ::sleep(1);
    std::string gw;
    // The default route's gateway is the configured wlan0 address itself; it is skipped if that
    // does not parse.
    if (canonical_ipv4(settings_get_ip_add(), gw)) run_step("/sbin/route add -net 0.0.0.0 netmask 0.0.0.0 gw " + gw + " dev wlan0");
    add_multicast_routes();
}

void sys_boot_dhcp() {
    if (settings_get_wireless_mode() == 1) {
        if (settings_get_dhcp_enable() == 1) {
            if (plat_system("/sbin/udhcpc -b -i wlan0 &") != 0) sys_add_boot_error(BOOT_ERR_DHCP_CLIENT);
        } else {
            setup_wlan0();
        }
        ::sleep(1);
        add_multicast_routes();
        return;
    }
    // In access-point mode the configuration is always written, but the server starts only when
    // DHCP is enabled.
    sys_write_udhcpd_conf();
    if (settings_get_dhcp_enable() == 1 && plat_system("/usr/sbin/udhcpd -f /tmp/dhcp.ini > /tmp/dhcp.log &") != 0)
        sys_add_boot_error(BOOT_ERR_DHCP_SERVER);
}
