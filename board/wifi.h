// Wi-Fi bring-up: the hostapd and wpa_supplicant configuration files, and WPS push-button
// pairing (started by the WPS key, followed once a second until it ends).
#pragma once

inline constexpr const char* WIFI_HOSTAPD_CONF = "/tmp/hostapd.v2.ol_r8.a8.10.conf";
inline constexpr const char* WIFI_WPA_CONF = "/tmp/wpa.v2.ol_r8.a8.10.conf";
inline constexpr const char* WIFI_WPA_STATUS = "/tmp/wpa.status";
inline constexpr int WIFI_WPS_CLIENT_TRIES = 5;
inline constexpr int WIFI_WPS_AP_STEPS = 120;

void wifi_write_hostapd_conf();
void wifi_write_wpa_conf();
int wifi_wps_start();
void wifi_wps_poll();
int wifi_wps_import_credentials();
int wifi_wps_is_active();
