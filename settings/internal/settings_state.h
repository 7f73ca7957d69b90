// The settings store's one state block, shared by its own source files only.
#pragma once

#include "settings.h"

#include <mutex>

struct SettingsState {
    // Guards the copies against a setter on one thread and a whole-copy operation (save, commit,
    // backup) on another.
    std::mutex lock;
    SettingsRecord live;
    SettingsRecord boot;
    SettingsRecord staged;
    SettingsRecord backup;
    SettingsRecord stagedBase;  // the live copy as it was when the staged copy was taken
    SettingsFactory factory;
    SettingsCountryInfo countryInfo;
    int nSuspendedTrigger = 0;
};

SettingsState& settings_state();

// The factory record's range checks: a country code 0..6 and a known country index. The
// caller holds the lock.
inline bool settings_factory_ok_locked(const SettingsState& s) {
    return static_cast<std::uint32_t>(s.factory.nWifiCountry) <= 6 && s.factory.nCountryIndex >= 0 &&
           s.factory.nCountryIndex < s.countryInfo.nCountryCount;
}
