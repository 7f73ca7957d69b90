// Shared by the system-context tests: a fresh board and kit with the module threads left out.
#pragma once

#include "kit.h"
#include "settings.h"
#include "sys_context.h"
#include "test_board.h"
#include "sys_modules.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>

// The boot snapshot follows the live copy on a restore.
inline void take_boot_snapshot() {
    settings_backup();
    settings_restore_backup();
}

struct SysTest : ::testing::Test {
    TestBoard board;
    SysTest() {
        kit_reset();
        sys_set_module_groups_enabled(false);
    }
    ~SysTest() override { kit_reset(); }
};
