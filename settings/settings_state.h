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
