// The settings store: one SettingsRecord in four in-memory copies (live, boot snapshot, staged,
// backup) plus the factory record, their defaults, the accessors every other module uses, and
// the 4096-byte image on the settings partition.
//
// The records below are the in-memory form. The stored form (settings_serialize_*) writes them
// field by field, little-endian, with the padding bytes of the flash layout; the sizes of the
// stored forms are the SETTINGS_*_SIZE constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr std::size_t SETTINGS_RECORD_SIZE = 1880;
inline constexpr std::size_t SETTINGS_FACTORY_SIZE = 60;
inline constexpr std::size_t SETTINGS_RECORDER_SIZE = 456;
inline constexpr std::size_t SETTINGS_NETWORK_SIZE = 116;
inline constexpr std::size_t SETTINGS_WIFI_SIZE = 396;
inline constexpr std::size_t SETTINGS_MEDIA_SIZE = 32;
inline constexpr std::size_t SETTINGS_USER_SIZE = 44;
inline constexpr int SETTINGS_USER_COUNT = 8;
inline constexpr int SETTINGS_CTRL_OPTIONS = 30;
inline constexpr int SETTINGS_BLOCK_COUNT = 4;
inline constexpr std::size_t SETTINGS_BLOCK_SIZE = 48;

// The partition image: record, CRC, factory record, zero fill.
inline constexpr std::size_t SETTINGS_IMAGE_SIZE = 4096;
inline constexpr std::size_t SETTINGS_IMAGE_CRC_OFFSET = 1880;
inline constexpr std::size_t SETTINGS_IMAGE_FACTORY_OFFSET = 1884;
inline constexpr std::size_t SETTINGS_IMAGE_READ_SIZE = 1944;
inline constexpr std::uint32_t SETTINGS_CRC_SEED = 0xA55A5AA5u;
inline constexpr const char* SETTINGS_PARTITION = "/dev/mtd5";

// Provisioning secrets of the board (the defaults of the passphrase, AP PIN, WEP key and the
// two account passwords); see platform/README.md for the file format.
inline constexpr const char* SETTINGS_SECRETS_FILE = "/etc/doccam/secrets";

// Results of the text setters.
inline constexpr int SETTINGS_OK = 0;
inline constexpr int SETTINGS_ERR_REFUSED = 1;  // control characters, or a value the field's rule refuses

// Results of settings_save: 0, or what kept the image from the flash.
inline constexpr int SETTINGS_SAVE_OK = 0;
inline constexpr int SETTINGS_SAVE_ERR_MEMORY = 1;         // no buffer for the image
inline constexpr int SETTINGS_SAVE_ERR_ERASE = 2;          // an erase failed
inline constexpr int SETTINGS_SAVE_ERR_WRITE = 3;          // a write failed
inline constexpr int SETTINGS_SAVE_ERR_UNPROVISIONED = 4;  // defaults without the board's provisioning values

struct SettingsRecorder {
    std::int32_t nUnused0 = 0;
    std::int32_t nFontIndex = 0;
    std::int32_t nUnused8 = 0;
    std::int32_t nUnused12 = 0;
    std::int32_t nAutoRecord = 0;
    std::int32_t nRecordTrigger = 0;
    std::int32_t nUnused24 = 0;
    std::array<std::array<std::uint8_t, SETTINGS_BLOCK_SIZE>, SETTINGS_BLOCK_COUNT> aBlocks{};
    std::int32_t nLoopRecord = 0;
    std::int32_t nUnused224 = 0;
    std::int32_t nUnused228 = 0;
    std::int32_t nUnused232 = 0;
    std::int32_t nUnused236 = 0;
    std::int32_t nAudioMute = 0;
    std::int32_t nUnused244 = 0;
    std::int32_t nGpsAntenna = 0;
    std::int32_t nSpeedUnit = 0;
    std::int32_t nGpsTimeSync = 0;
    std::int32_t nGpsSyncInterval = 0;
    float fTimeZone = 0.0f;
    std::int32_t nReserveSpace = 0;
    std::int32_t nUnused272 = 0;
    std::int32_t nUnused276 = 0;
    std::int32_t nUnused280 = 0;
    std::int32_t nUnused284 = 0;
    std::int32_t nUnused288 = 0;
    std::int32_t nUnused292 = 0;
    std::int32_t nUnused296 = 0;
    std::int32_t nPowerOffDelay = 0;
    std::int32_t nGsensorMode1 = 0;
    std::int32_t nGsensorMode2 = 0;
    std::int32_t nGsensorMode3 = 0;
    std::int32_t nGsensorOffsetX = 0;
    std::int32_t nGsensorOffsetY = 0;
    std::int32_t nGsensorOffsetZ = 0;
    std::array<std::int32_t, SETTINGS_CTRL_OPTIONS> anCtrlOption{};
    std::array<std::int32_t, 2> anPair{};
};

struct SettingsNetwork {
    std::array<char, 17> szIpAdd{};
    std::array<char, 17> szNetMas{};
    std::array<char, 18> szMulticastAddr{};
    std::uint16_t nPort508 = 0;
    std::uint16_t nPort510 = 0;
    std::uint16_t nPort512 = 0;
    std::uint16_t nVPort = 0;
    std::int32_t nDhcpEnable = 0;
    std::array<char, 17> szDhcpAdd01{};
    std::array<char, 17> szDhcpAdd02{};
    std::array<char, 18> szDhcpSubnet{};
};

struct SettingsWifi {
    std::array<char, 36> szEss2_4G{};
    std::int32_t nWirelessCh2_4G = 0;
    std::array<char, 36> szEss5G{};
    std::int32_t nWirelessCh5G = 0;
    std::int32_t nFrequency = 0;
    std::int32_t nWifiMode = 0;
    std::int32_t nUnused88 = 0;
    std::int32_t nWmmEnable = 0;
    std::int32_t nShortGi = 0;
    std::int32_t nWirelessMode = 0;
    std::int32_t nDtimPeriod = 0;
    std::int32_t nBeaconInterval = 0;
    std::int32_t nRtsThreshold = 0;
    std::int32_t nEnc = 0;
    std::array<char, 65> szPriComKey{};
    std::array<char, 65> szPsk{};
    std::array<std::uint8_t, 2> abPad250{};
    std::int32_t nWPSMode = 0;
    std::array<char, 65> szApPin{};
    std::array<std::array<char, 17>, 4> aszWepKey{};
    std::array<std::uint8_t, 3> abPad389{};
    std::int32_t nWepKeyIndex = 0;
};

struct SettingsMedia {
    std::int32_t nUnused1364 = 0;
    std::int32_t nVResolution = 0;
    std::int32_t nVFrameRate = 0;
    std::int32_t nUnused1376 = 0;
    std::int32_t nVBitrate = 0;
    std::array<std::int32_t, 3> anUnused1384{};
};

struct SettingsUser {
    std::array<char, 17> szUserId{};
    std::array<char, 17> szUserPas{};
    std::array<std::uint8_t, 2> abPad34{};
    std::int32_t nLevel = 0;
    std::int32_t bActive = 0;
};

using SettingsUsers = std::array<SettingsUser, SETTINGS_USER_COUNT>;

struct SettingsRecord {
    SettingsRecorder recorder;
    SettingsNetwork network;
    SettingsWifi apWifi;
    SettingsWifi clientWifi;
    SettingsMedia media;
    SettingsUsers users;
    // 128 stored characters; the extra byte keeps a name of full length terminated in memory
    // (on flash the spare word behind it plays that part).
    std::array<char, 129> szDevName{};
    std::int32_t nSpare = 0;
};

struct SettingsFactory {
    std::array<char, 17> szEth0Ip{};
    std::array<char, 17> szEth0Gateway{};
    std::array<char, 18> szEth0Mac{};
    std::int32_t nWifiCountry = 0;
    std::int32_t nCountryIndex = 0;
};

struct SettingsCountryInfo {
    std::int32_t nUnitedStates = 0;
    std::int32_t nNorthKorea = 0;
    std::int32_t nTaiwan = 0;
    std::int32_t nIndonesia = 0;
    std::int32_t nArmenia = 0;
    std::int32_t nUnused5 = 0;
    std::int32_t nUnused6 = 0;
    std::int32_t nCountryCount = 0;
};

inline constexpr int SETTINGS_COUNTRY_COUNT = 94;
extern const std::array<const char*, SETTINGS_COUNTRY_COUNT + 1> countryNames;  // ends with ""
extern const std::array<std::array<int, 3>, 8> frameRateTable;

// ---- stored form ----------------------------------------------------------------------------
// Field by field, little-endian, with the flash layout's padding; they cannot fail.
void settings_serialize_record(const SettingsRecord& rec, std::span<std::uint8_t, SETTINGS_RECORD_SIZE> out);
void settings_deserialize_record(std::span<const std::uint8_t, SETTINGS_RECORD_SIZE> in, SettingsRecord& rec);
void settings_serialize_factory(const SettingsFactory& fac, std::span<std::uint8_t, SETTINGS_FACTORY_SIZE> out);
// The whole 4096-byte image from the given record and factory record.
void settings_build_image(const SettingsRecord& rec, const SettingsFactory& fac,
                          std::span<std::uint8_t, SETTINGS_IMAGE_SIZE> out);

// ---- defaults and persistence ---------------------------------------------------------------
// Every copy and the factory record to their defaults (the board's secrets read again).
void settings_load_defaults();
// The live record (boot and staged follow) to its defaults, the factory record kept; without the
// board's provisioning values nothing changes.
void settings_restore_defaults();
// Reads the partition; an image that fails its CRC, or fields out of range, leave the defaults
// in place (and the image is saved again); never fails.
void settings_load();
// Terminates the factory record's texts (a stored text may fill its field).
void settings_terminate_factory_strings();
// SETTINGS_SAVE_OK when the next start loads the image now saved, otherwise the step that failed
// (a failed erase or write is reported, never skipped in silence).
int settings_save();
// A change of the live settings (and the factory record) that counts only once it is on the flash:
// taken before the setters run, then saved with settings_change_save.
struct SettingsChange {
    SettingsRecord before;
    SettingsFactory factoryBefore;
};
SettingsChange settings_change_begin();
// settings_save's result. When the save fails, the fields the change set get their values from
// before it back, so the live settings never claim what the flash does not hold; what other
// threads set meanwhile in other fields stays.
int settings_change_save(const SettingsChange& change);
// Keeps a copy of the live record; settings_restore_backup makes it live (boot and staged follow).
void settings_backup();
void settings_restore_backup();
// The staged copy's changes into the live copy (live changes made meanwhile stay), then saved:
// settings_save's result.
int settings_commit_staged();
// 1 when the staged and live copies differ, else 0.
int settings_staged_differs();

// ---- accessors ------------------------------------------------------------------------------
// Int getters return the live value (boot: the value since start-up). Int setters store what they
// are given unless a rule is noted (settings_fields.h says which values the callers accept).
// Text getters return a per-thread copy, valid until the same getter runs again on that thread.
// Text setters store at most the noted number of characters and return SETTINGS_OK, or
// SETTINGS_ERR_REFUSED (nothing stored) for a null text, a control character or a value the
// field's rule refuses. Those noted "whole" are never cut: a value that breaks the rule in
// settings_rules.h (its length among it) is refused.

// Access-point Wi-Fi block.
const char* settings_get_ess_2_4g();
int settings_set_ess_2_4g(const char* sz);  // whole: 1..32 bytes
int settings_get_wireless_ch_2_4g();
void settings_set_wireless_ch_2_4g(int n);  // unchecked: callers test settings_ch_2_4g_refusal
const char* settings_get_ess_5g();
int settings_set_ess_5g(const char* sz);  // whole: 1..32 bytes
// A channel the country class does not allow is replaced (stored): 40 for class 4, else 157.
int settings_get_wireless_ch_5g();
void settings_set_wireless_ch_5g(int n);
int settings_get_frequency();
void settings_set_frequency(int n);
int settings_get_wifi_mode();
void settings_set_wifi_mode(int n);  // 0..3, any other value stores 0
int settings_get_wmm_enable();
int settings_get_short_gi();
int settings_get_wireless_mode();
void settings_set_wireless_mode(int n);
int settings_get_dtim_period();
int settings_get_beacon_interval();
int settings_get_rts_threshold();
int settings_get_enc();
void settings_set_enc(int n);
const char* settings_get_pri_com_key();
int settings_set_pri_com_key(const char* sz);  // whole: 8..63 printable ASCII
int settings_get_wps_mode();
void settings_set_wps_mode(int n);
const char* settings_get_ap_pin();
// Index 0..3; another index reads "" and stores nothing (SETTINGS_ERR_REFUSED).
const char* settings_get_wep_key(unsigned i);
int settings_set_wep_key(unsigned i, const char* sz);  // whole: 10 hexadecimal digits
void settings_set_wep_key_index(int n);

// Client Wi-Fi block.
const char* settings_get_ess_cm();
int settings_set_ess_cm(const char* sz);  // whole: 1..32 bytes
int settings_get_enc_cm();
void settings_set_enc_cm(int n);
const char* settings_get_pri_com_key_cm();
int settings_set_pri_com_key_cm(const char* sz);  // whole: 8..63 printable ASCII; also clears the PSK
const char* settings_get_psk_cm();
int settings_set_psk_cm(const char* sz);  // whole: 64 hexadecimal digits
const char* settings_get_wep_key_cm(unsigned i);
int settings_set_wep_key_cm(unsigned i, const char* sz);  // as settings_set_wep_key
void settings_set_wep_key_index_cm(int n);

// Network, media, users, device.
const char* settings_get_ip_add();
int settings_set_ip_add(const char* sz);  // 16; also moves the DHCP pool into the new network
// (the network form stores address, netmask and pool together: settings_set_network)
const char* settings_get_net_mas();
int settings_set_net_mas(const char* sz);  // 16
int settings_get_dhcp_enable();
void settings_set_dhcp_enable(int n);
const char* settings_get_dhcp_add01();
int settings_set_dhcp_add01(const char* sz);  // 16
const char* settings_get_dhcp_add02();
int settings_set_dhcp_add02(const char* sz);  // 16
const char* settings_get_dhcp_subnet();
std::uint16_t settings_get_v_port();
void settings_set_v_port(std::uint16_t n);
int settings_get_v_resolution();
void settings_set_v_resolution(int n);
int settings_get_v_frame_rate();
void settings_set_v_frame_rate(int n);
int settings_get_v_bitrate();  // kbit/s
void settings_set_v_bitrate(int n);
const char* settings_get_dev_name();
int settings_set_dev_name(const char* sz);  // 128
const char* settings_get_user_id1();
const char* settings_get_user_id2();
int settings_set_user_pas1(const char* sz);  // whole: up to 16 bytes
int settings_set_user_pas2(const char* sz);  // whole: up to 16 bytes
// The live users table, as a per-thread copy.
const SettingsUsers& settings_get_users();

// Factory record.
const char* settings_get_eth0_ip();
int settings_set_eth0_ip(const char* sz);  // refused unless 192.168.c.d with c 0..254, d 1..254
const char* settings_get_eth0_gateway();
int settings_set_eth0_gateway(const char* sz);  // as settings_set_eth0_ip
const char* settings_get_eth0_mac();
int settings_set_eth0_mac(const char* sz);  // refused unless six hex octets with colons
// A stored code above 6 first resets the code and the country index to 0.
int settings_get_wifi_country();
void settings_set_wifi_country(int n);  // 0..6, any other value stores 0

// Boot snapshot.
const char* settings_get_boot_dev_name();
std::uint16_t settings_get_boot_v_port();
int settings_get_boot_v_resolution();
const SettingsUsers& settings_get_boot_users();
int settings_get_boot_wireless_mode();
int settings_get_boot_wifi_mode();
int settings_get_boot_frequency();
int settings_get_boot_v_bitrate();  // kbit/s
int settings_get_boot_wps_mode();

// Recorder and control fields: live getters, staged setters (saved by settings_commit_staged).
int settings_get_auto_record();
void settings_set_staged_auto_record(int n);
int settings_get_record_trigger();
void settings_set_staged_record_trigger(int n);
// Remembers the live record trigger and sets it to 0 (not saved); resume puts it back.
void settings_suspend_record_trigger();
void settings_resume_record_trigger();
int settings_get_loop_record();
void settings_set_staged_loop_record(int n);
int settings_get_audio_mute();
void settings_set_staged_audio_mute(int n);
int settings_get_gps_antenna();
void settings_set_gps_antenna(int n);  // live
int settings_get_speed_unit();
int settings_get_gps_time_sync();
void settings_set_staged_gps_time_sync(int n);
int settings_get_gps_sync_interval();
// A time zone below -12 or above 14 (or not a number) reads, and is stored, as 8.0.
float settings_get_time_zone();
void settings_set_staged_time_zone(float f);
int settings_get_reserve_space();
void settings_set_staged_reserve_space(int n);
int settings_get_power_off_delay();
void settings_set_staged_power_off_delay(int n);
int settings_get_gsensor_mode1();
int settings_get_gsensor_mode2();
int settings_get_gsensor_mode3();
void settings_set_staged_gsensor_mode1(int n);
void settings_set_staged_gsensor_mode2(int n);
void settings_set_staged_gsensor_mode3(int n);
int settings_get_gsensor_offset_x();
int settings_get_gsensor_offset_y();
int settings_get_gsensor_offset_z();
void settings_set_staged_gsensor_offset_x(int n);
void settings_set_staged_gsensor_offset_y(int n);
void settings_set_staged_gsensor_offset_z(int n);
// Control option i (0..15) into the staged copy; another index stores nothing.
void settings_set_staged_ctrl_option(int nValue, unsigned i);
// Named control options; a value out of an option's range is stored as its fallback.
int settings_get_prerecord_depth();  // always 0
int settings_get_trigger_hold();     // always 3
int settings_get_ctrl_option21();
int settings_get_ctrl_option23();    // above 15: 7
int settings_get_language();         // always 1
int settings_get_ctrl_option25();    // 2 and above: 1

// ---- derived --------------------------------------------------------------------------------
// Frames per second from frameRateTable, or -1 for a code outside 2..7 or an index outside 0..2.
int settings_lookup_frame_rate(int nResolution, int nIndex);

// ---- helpers shared with the network bring-up -----------------------------------------------
// Four decimal numbers 0..255 separated by dots, nothing else (at most nMax characters read).
bool settings_parse_ipv4(const char* sz, std::size_t nMax, std::array<int, 4>& out);
// The plain spelling of four parsed numbers ("%d.%d.%d.%d"): what goes into commands and files.
std::string settings_ipv4_text(const std::array<int, 4>& a);
// Six two-digit hexadecimal octets separated by colons, nothing else.
bool settings_parse_mac(const char* sz, std::size_t nMax, std::array<int, 6>& out);
