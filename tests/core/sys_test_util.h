// Shared by the system-context tests: a fresh board and kit with the module threads left out.
#pragma once

#include "kit.h"
#include "settings.h"
#include "sys_context.h"
#include "test_board.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>

// The boot snapshot follows the live copy on a restore.
inline void take_boot_snapshot() {
    settings_backup();
    settings_restore_backup();
}

inline std::size_t count_in(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

struct SysTest : ::testing::Test {
    TestBoard board;
    SysTest() {
        kit_reset();
        sys_set_module_groups_enabled(false);
    }
    ~SysTest() override { kit_reset(); }
};
