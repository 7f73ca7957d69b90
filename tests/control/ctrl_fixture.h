// A controller on a scratch board without its thread: queues, module slots, default settings,
// the state and buffers as the thread's start leaves them.
#pragma once

#include "ctrl_internal.h"
#include "ctrl_state.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "test_board.h"
#include "voice_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class CtrlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, oballoc_init(nullptr, std::size_t{16} << 20, OBALLOC_FLAG_FALLBACK));
        msgq_create_all();
        sys_alloc_module_ctxs();
        settings_load_defaults();
        ASSERT_EQ(0, control_init());
        control_thread_start();
        voice_prompt_reset();
    }
    void TearDown() override {
        msgq_delete_all();
        sys_free_module_ctxs();
        oballoc_exit();
    }
    static void set_reserve_and_loop(int nReserve, int nLoop) {
        settings_set_staged_reserve_space(nReserve);
        settings_set_staged_loop_record(nLoop);
        settings_commit_staged();
    }
    static std::vector<int> prompts() {
        std::vector<int> out;
        int n = 0;
        while (voice_prompt_next(&n) != 0) out.push_back(n);
        return out;
    }
    // The main list's entries as the GUI and loop recording read them, oldest first.
    static std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (int i = 1; i <= control_get_list_count(0); ++i) {
            char name[CTRL_NAME_SIZE] = {};
            control_get_list_entry(0, i, name);
            out.emplace_back(name);
        }
        return out;
    }
    TestBoard board;
};
