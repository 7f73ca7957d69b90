// The module lists of the system context: the two module groups in their start order and the
// other modules' services that the system services read. Each entry is one call; a module
// joins by adding its call where its name stands in the comments.
#include "sys_context.h"
#include "sys_peers.h"

#include "audio_capture.h"
#include "file_bits.h"
#include "file_bits_in.h"
#include "file_bits_uvc.h"
#include "flash_io.h"
#include "membuf.h"
#include "muxer.h"
#include "rtsp_server.h"
#include "systemDump.h"
#include "wdt.h"

#include <atomic>

namespace {

std::atomic<bool> g_bModuleGroups{true};

}  // namespace

void sys_set_module_groups_enabled(bool bEnabled) { g_bModuleGroups = bEnabled; }

void sys_create_module_group1() {
    if (!g_bModuleGroups) {
        return;
    }
    // GUI page set-up and image preload thread.
    wdt_create();
    // gps_create.
    muxer_create();
    membuf_create();
    // control_create, fileclose_create.
    systemDump_create();
    File_bitsWriteCreate();
    // demuxer_create, web_create.
    rtsp_server_create();
    // discover_create.
}

void sys_create_module_group2() {
    if (!g_bModuleGroups) {
        return;
    }
    // key_detect_create, gui_main_create, audio_playback_create.
    audio_capture_create();
}

void sys_print_module_stats() {
    wdt_print_stats();
    file_bits_print_stats();
    audio_capture_print_stats();
    membuf_reset_stats();
}

int sys_peer_audio_capture_get_error() { return audio_capture_get_error(); }
int sys_peer_discover_get_status() { return 0; }      // discover_get_status
int sys_peer_key_detect_get_error() { return 0; }     // key_detect_get_error
int sys_peer_flash_get_error() { return flash_get_error(); }
int sys_peer_rtsp_get_error() { return rtsp_get_error(); }
int sys_peer_web_get_error() { return 0; }            // web_get_error
int sys_peer_file_bits_get_error() { return file_bits_get_error(); }
int sys_peer_file_bits_get_bad_frame_count() { return file_bits_get_bad_frame_count(); }
int sys_peer_file_bits_get_frame_count() { return file_bits_get_frame_count(); }

void sys_peer_muxer_clear_status() { muxer_clear_status(); }
int sys_peer_camera_is_open() { return file_bits_is_camera_open(); }
