// The GUI on a board laid by the board simulator (so its image files are there): allocator,
// queues, module slots, default settings, and the controller without its thread, whose record
// list the screens show.
#pragma once

#include "ctrl_internal.h"
#include "gui_images_internal.h"
#include "gui_main_internal.h"
#include "gui_pages.h"
#include "gui_test_util.h"
#include "msgq.h"
#include "oballoc.h"
#include "settings.h"
#include "sys_context.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace guitest {

class GuiBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(oballoc_init(nullptr, OBALLOC_PROCESS_ARENA, 0), 0);
        msgq_create_all();
        sys_alloc_module_ctxs();
        settings_load_defaults();
        ASSERT_EQ(control_init(), 0);
        control_thread_start();
        sys_context_new();
    }
    void TearDown() override {
        graph_set_png_source(nullptr);
        msgq_delete_all();
        sys_free_module_ctxs();
        oballoc_exit();
    }

    // The board's record list: the recordings' files and the list file naming them, oldest
    // first, loaded by the controller.
    void set_recordings(const std::vector<std::string>& paths) {
        std::string text;
        for (const std::string& p : paths) {
            board.write(p, "x");
            text += "0," + p + "\n";
        }
        board.write("/mnt/recordFileList.txt", text);
        control_set_list_ready(1);
        control_list_rebuild();
    }

    // The path of recording n (1-based, in the order they were made).
    static std::string recording(int n, bool bLocked = false, const char* szExt = ".MOV") {
        char sz[64];
        std::snprintf(sz, sizeof sz, "/mnt/%s201305%02d%02d%02d00%s", bLocked ? "@" : "", 1 + n / 24, n % 24, n % 60, szExt);
        return sz;
    }

    TestBoard board;
};

}  // namespace guitest
