// The store's accessors that only the store itself (and its tests) uses: whole copies, the staged
// copy's extra readers, the fields nothing outside reads, the channel and text rules.
#pragma once

#include "settings.h"

// ---- defaults -------------------------------------------------------------------------------
void settings_load_staged_defaults();
void settings_default_ap_wifi(SettingsWifi& wifi);
void settings_default_client_wifi(SettingsWifi& wifi);

// ---- staged copy ----------------------------------------------------------------------------
int settings_staged_resolution_differs();
void settings_discard_staged();

// Whole copies, read-only: per-thread copies taken under the lock.
const SettingsRecord& settings_live();
const SettingsRecord& settings_boot();
const SettingsRecord& settings_staged();
const SettingsFactory& settings_factory();
const SettingsCountryInfo& settings_country_info();

// ---- access-point and client Wi-Fi blocks (live) --------------------------------------------
void settings_set_wmm_enable(int n);
void settings_set_short_gi(int n);
void settings_set_dtim_period(int n);
void settings_set_beacon_interval(int n);
void settings_set_rts_threshold(int n);
int settings_get_current_enc();
int settings_set_ap_pin(const char* sz);
int settings_get_wep_key_index();
int settings_get_wep_key_index_cm();

// ---- network, media, users (live unless named staged) ---------------------------------------
int settings_set_dhcp_subnet(const char* sz);
int settings_get_media_unused0();
void settings_set_media_unused0(int n);
int settings_get_media_unused3();
void settings_set_media_unused3(int n);
int settings_get_staged_media_unused0();
int settings_get_staged_media_unused3();
int settings_get_staged_v_resolution();
int settings_get_staged_v_frame_rate();
const SettingsUser* settings_get_user(unsigned i);  // nullptr above 7
int settings_count_active_users();

// ---- factory record and boot snapshot -------------------------------------------------------
int settings_factory_is_valid();
const SettingsWifi& settings_get_boot_client_wifi();

// ---- recorder and control fields ------------------------------------------------------------
float settings_get_staged_time_zone();
// The int at offset 296: 10000 and above reads (and is stored) as 0.
int settings_get_recorder_int296();
// Opaque 48-byte blocks 0..3: set copies into live and staged; get returns 1 for a bad index
// or buffer, else 0.
int settings_set_recorder_block(unsigned i, std::span<const std::uint8_t, SETTINGS_BLOCK_SIZE> data);
int settings_get_recorder_block(unsigned i, std::uint8_t* pBuf);
// Control options 0..15 by index (0 above 15).
int settings_get_ctrl_option(unsigned i);
int settings_get_staged_ctrl_option(unsigned i);
int settings_get_ctrl_option22();
int settings_get_ctrl_option28();
int settings_get_ctrl_option29();
int settings_get_ctrl_interval();  // entry 29 as seconds: 1, 2, 3 -> 5, 10, 20, else 0

// ---- rules ----------------------------------------------------------------------------------
// 1 when the 5 GHz channel is allowed for the country class, else 0.
int settings_is_valid_ch_5g(int nChannel, int nClass);
// True when the text holds a control character (below 0x20, or 0x7F).
bool settings_has_control_chars(const char* sz);

// ---- the factory record's bytes --------------------------------------------------------------
// Field by field, little-endian, as the store reads it back; it cannot fail.
void settings_deserialize_factory(std::span<const std::uint8_t, SETTINGS_FACTORY_SIZE> in, SettingsFactory& fac);
