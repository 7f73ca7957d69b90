// The settings store's one state block, shared by its own source files only.
#pragma once

#include "settings.h"

#include <mutex>
#include <string>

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
    int nSpareWord1 = 0;
    int nSpareWord2 = 0;
};

SettingsState& settings_state();

// Provisioning values of the board (empty when not provisioned).
struct SettingsSecrets {
    std::string szPassphrase;
    std::string szApPin;
    std::string szWepKey;
    std::string szAdminPassword;
    std::string szUserPassword;
};
SettingsSecrets settings_read_secrets();

bool settings_records_equal(const SettingsRecord& a, const SettingsRecord& b);
// live with every field that differs between base and staged taken from staged.
SettingsRecord settings_merge(const SettingsRecord& base, const SettingsRecord& live, const SettingsRecord& staged);
