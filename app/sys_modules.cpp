// The module lists of the program: the two module groups in their start order. Each entry is a
// create call, with the services the module offers to the floors below it (its status word, its
// hooks) registered beside it; a module joins by adding its lines where its name stands in the
// comments.
#include "sys_modules_internal.h"

#include "audio_capture.h"
#include "audio_playback.h"
#include "board_request.h"
#include "ctrl.h"
#include "demuxer.h"
#include "discover.h"
#include "file_bits.h"
#include "file_bits_uvc.h"
#include "fileclose.h"
#include "flash_io.h"
#include "gps.h"
#include "gui_dump.h"
#include "gui_main.h"
#include "key_detect.h"
#include "membuf.h"
#include "muxer.h"
#include "process.h"
#include "rtsp_server.h"
#include "sys.h"
#include "systemDump.h"
#include "wbfile.h"
#include "wdt.h"
#include "web.h"

#include <atomic>

namespace {

std::atomic<bool> g_bModuleGroups{true};

// What the modules offer to the floors below them, registered before any module runs: the words
// of the status text, the distributor's reset on a run-state change, the statistics printed by
// the fatal-signal handler.
void register_services() {
    sys_set_status_source(SYS_STATUS_AUDIO_CAPTURE, audio_capture_get_error);
    sys_set_status_source(SYS_STATUS_DISCOVER, discover_get_status);
    sys_set_status_source(SYS_STATUS_KEYS, key_detect_get_error);
    sys_set_status_source(SYS_STATUS_FLASH, flash_get_error);
    sys_set_status_source(SYS_STATUS_RTSP, rtsp_get_error);
    sys_set_status_source(SYS_STATUS_WEB, web_get_error);
    sys_set_status_source(SYS_STATUS_USB_CAMERA, file_bits_get_error);
    sys_set_status_source(SYS_STATUS_BAD_JPEG, file_bits_get_bad_frame_count);
    sys_set_status_source(SYS_STATUS_FRAMES, file_bits_get_frame_count);
    sys_set_run_state_hook(muxer_clear_status);
    sys_set_fatal_dump(systemDump_print_all);
}

}  // namespace

void sys_set_module_groups_enabled(bool bEnabled) { g_bModuleGroups = bEnabled; }

void sys_register_process_steps() { sys_set_media_setup(wbfile_process_setup); }

void sys_create_module_group1() {
    register_services();
    if (!g_bModuleGroups) {
        return;
    }
    gui_init_pages();
    gui_start_png_preload();
    // A person's look at the on-screen display, which the system itself never draws: the current
    // window (the live view when none is) or the screen the request names, as <root>/tmp/osd.png.
    plat_on_board_request("osd", gui_dump_current);
    plat_on_board_request("osd-live", gui_dump_live);
    plat_on_board_request("osd-list", gui_dump_list);
    plat_on_board_request("osd-playback", gui_dump_playback);
    wdt_create();
    gps_create();
    // The distributor hands every frame to the streaming server.
    muxer_set_frame_sink(rtsp_send_frame);
    muxer_create();
    membuf_create();
    control_create();
    // A person's format request on the simulated board stands for the GUI's format command.
    plat_on_board_request("sdformat", control_request_format);
    fileclose_create();
    systemDump_create();
    File_bitsWriteCreate();
    demuxer_create();
    web_create();
    rtsp_server_create();
    discover_create();
}

void sys_create_module_group2() {
    if (!g_bModuleGroups) {
        return;
    }
    key_detect_create();
    gui_main_create();
    audio_playback_create();
    audio_capture_create();
}
