// One description per numeric setting that more than one place checks: the values it may hold,
// its factory default and its unit. The defaults, the Save forms, the API setters, the start-up
// and the main loop all read it here. Most setters store whatever they are given and leave the
// test to their callers; bSetterChecks says which ones enforce the rule themselves.
#pragma once

#include "sys_encoder.h"

#include <array>
#include <cstddef>

struct SettingsRange {
    int nLow;
    int nHigh;
    const char* szWhose = nullptr;  // what holds these values, for the console
};

struct SettingsField {
    const char* szName;  // the record's field, also the form field's name
    int nMin;
    int nMax;
    int nStep;  // accepted values are nMin + k * nStep
    int nDefault;
    const char* szUnit;
    bool bSetterChecks;
    // Values inside nMin..nMax that are refused all the same (an empty range has nLow > nHigh).
    std::array<SettingsRange, 3> aReserved{{{1, 0}, {1, 0}, {1, 0}}};
    // A TCP port that may not be the HTTP server's, which the platform knows (80 on the board).
    bool bNotHttpPort = false;
};

enum SettingsFieldId : int {
    SETTINGS_FIELD_V_BITRATE = 0,
    SETTINGS_FIELD_V_FRAME_RATE,
    SETTINGS_FIELD_V_RESOLUTION,
    SETTINGS_FIELD_V_PORT,
    SETTINGS_FIELD_WIFI_MODE,
    SETTINGS_FIELD_COUNT,
};

// The web back-end's FastCGI port on the board's own loopback.
inline constexpr int SETTINGS_WEB_BACKEND_PORT = 8000;

inline constexpr std::array<SettingsField, SETTINGS_FIELD_COUNT> settingsFields = {{
    {"nVBitrate", 1000, SYS_ENCODER_TOP_KBPS, 1000, SYS_ENCODER_TOP_KBPS, "kbit/s", false},
    {"nVFrameRate", 0, 2, 1, 2, "index into the resolution's row of frameRateTable", false},
    {"nVResolution", 2, 7, 1, 2, "output mode code (2 is 1080p)", false},
    // RTSP cannot share a port with the device's other servers: a server that took the HTTP
    // server's port at start would leave the web pages without a port until the reset key.
    {"nVPort", 1, 65535, 1, 8557, "TCP port", false,
     {{{5000, 5015, "an RTP server port"}, {7000, 7015, "an RTP server port"},
       {SETTINGS_WEB_BACKEND_PORT, SETTINGS_WEB_BACKEND_PORT, "the web back-end's port"}}},
     true},
    {"nWifiMode", 0, 3, 1, 0, "access-point mode", true},
}};

constexpr const SettingsField& settings_field(SettingsFieldId id) { return settingsFields[static_cast<std::size_t>(id)]; }

// Why the field may not hold the value ("out of range", or what holds it: "the web server's
// port"); nullptr when it may.
const char* settings_field_refusal(SettingsFieldId id, long long n);

// True when the value is one the field may hold.
inline bool settings_field_accepts(SettingsFieldId id, long long n) { return settings_field_refusal(id, n) == nullptr; }

// The value when the field may hold it, else the field's default.
inline int settings_field_or_default(SettingsFieldId id, long long n) {
    return settings_field_accepts(id, n) ? static_cast<int>(n) : settings_field(id).nDefault;
}
