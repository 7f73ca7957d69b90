// Wi-Fi bring-up: the hostapd and wpa_supplicant configuration files, and WPS push-button
// pairing (started by the WPS key, followed once a second until it ends).
#pragma once

inline constexpr const char* WIFI_HOSTAPD_CONF = "/tmp/hostapd.v2.ol_r8.a8.10.conf";
inline constexpr const char* WIFI_WPA_CONF = "/tmp/wpa.v2.ol_r8.a8.10.conf";
inline constexpr const char* WIFI_WPA_STATUS = "/tmp/wpa.status";
inline constexpr int WIFI_WPS_CLIENT_TRIES = 5;
inline constexpr int WIFI_WPS_AP_STEPS = 120;

// Each writes its file from the settings (hostapd's for the access point, wpa_supplicant's for
// the client), readable by the owner only; a file that cannot be created is left unwritten.
void wifi_write_hostapd_conf();
void wifi_write_wpa_conf();
// Starts WPS push-button pairing (wpa_cli as a client, hostapd_cli as an access point) with the
// red WPS LED blinking: 1. Nothing starts when the WPS mode is off (0) or on an open or WEP access
// point (its encryption, 0 or 1).
int wifi_wps_start();
// The once-a-second progress step. A client's pairing ends on "COMPLETED" (the credentials are
// imported) or after WIFI_WPS_CLIENT_TRIES looks in a row that find it inactive or without a
// state; an access point's after WIFI_WPS_AP_STEPS steps. At its end the WPS LEDs turn back to blue.
void wifi_wps_poll();
// Takes the SSID and the key or passphrase that wpa_supplicant saved in its file into the
// client settings and saves them: 1, or 0 (nothing saved) when the file has neither.
int wifi_wps_import_credentials();
// 1 while a pairing runs, else 0.
int wifi_wps_is_active();
