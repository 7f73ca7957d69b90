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
    std::array<SettingsRange, 2> aReserved{{{1, 0}, {1, 0}}};
};

enum SettingsFieldId : int {
    SETTINGS_FIELD_V_BITRATE = 0,
    SETTINGS_FIELD_V_FRAME_RATE,
    SETTINGS_FIELD_V_RESOLUTION,
    SETTINGS_FIELD_V_PORT,
    SETTINGS_FIELD_WIFI_MODE,
    SETTINGS_FIELD_COUNT,
};

inline constexpr std::array<SettingsField, SETTINGS_FIELD_COUNT> settingsFields = {{
    {"nVBitrate", 1000, SYS_ENCODER_TOP_KBPS, 1000, SYS_ENCODER_TOP_KBPS, "kbit/s", false},
    {"nVFrameRate", 0, 2, 1, 2, "index into the resolution's row of frameRateTable", false},
    {"nVResolution", 2, 7, 1, 2, "output mode code (2 is 1080p)", false},
    // The RTP server's own ports cannot carry RTSP as well.
    {"nVPort", 1, 65535, 1, 8557, "TCP port", false, {{{5000, 5015}, {7000, 7015}}}},
    {"nWifiMode", 0, 3, 1, 0, "access-point mode", true},
}};

constexpr const SettingsField& settings_field(SettingsFieldId id) { return settingsFields[static_cast<std::size_t>(id)]; }

// True when the value is one the field may hold.
constexpr bool settings_field_accepts(SettingsFieldId id, long long n) {
    const SettingsField& f = settings_field(id);
    if (n < f.nMin || n > f.nMax || (n - f.nMin) % f.nStep != 0) return false;
    for (const SettingsRange& r : f.aReserved) {
        if (n >= r.nLow && n <= r.nHigh) return false;
    }
    return true;
}

// The value when the field may hold it, else the field's default.
constexpr int settings_field_or_default(SettingsFieldId id, long long n) {
    return settings_field_accepts(id, n) ? static_cast<int>(n) : settings_field(id).nDefault;
}
