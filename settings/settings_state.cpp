// The settings store's one state block.
#include "settings_state.h"

SettingsState& settings_state() {
    static SettingsState s;
    return s;
}
