// The settings store's one state block, shared by its own source files only.
#pragma once

#include "settings_internal.h"

#include <mutex>
#include <span>
#include <type_traits>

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
    // The live copy holds defaults built without the board's provisioning values (empty
    // passwords and keys): such a record is never saved. The backup copy keeps its own mark.
    bool bUnprovisioned = false;
    bool bBackupUnprovisioned = false;
};

SettingsState& settings_state();

// A copy of one part of the store, taken under its lock and kept per thread and per selector
// (every call site's lambda is a type of its own): what a getter hands out by pointer stays whole
// while setters on other threads rewrite the store. The next call of the same getter on the same
// thread refreshes it.
template <class Sel> const auto& settings_copy(Sel sel) {
    using T = std::remove_cvref_t<decltype(sel(settings_state()))>;
    thread_local T copy{};
    auto& s = settings_state();
    std::lock_guard g(s.lock);
    copy = sel(s);
    return copy;
}

// The factory record's range checks: a country code 0..6 and a known country index. The
// caller holds the lock.
inline bool settings_factory_ok_locked(const SettingsState& s) {
    return static_cast<std::uint32_t>(s.factory.nWifiCountry) <= 6 && s.factory.nCountryIndex >= 0 &&
           s.factory.nCountryIndex < s.countryInfo.nCountryCount;
}

// True when a stored image (its first SETTINGS_IMAGE_READ_SIZE bytes) carries the CRC of its record.
bool settings_image_crc_ok(std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> img);
// Start-up's decision on the stored copies, applied to the live copy and the factory record: the
// first copy when its CRC holds, else the second (may be empty) when its CRC holds, else the
// defaults stay; a stored record's values outside their setters' rules and a factory record out
// of range get their defaults. Prints one line for each repair. True when the image is to be
// saved again.
bool settings_adopt_image(std::span<const std::uint8_t, SETTINGS_IMAGE_READ_SIZE> first,
                          std::span<const std::uint8_t> second);
