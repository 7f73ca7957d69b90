// The module lists of the system context: the two module groups in their start order and the
// other modules' services that the system services read. Each entry is one call; a module
// joins by adding its call where its comment stands.
#include "sys_context.h"
#include "sys_peers.h"

#include "flash_io.h"
#include "systemDump.h"

void sys_create_module_group1() {
    // GUI page set-up and image preload thread, wdt_create, gps_create, muxer_create,
    // membuf_create, control_create, fileclose_create come here, in this order.
    systemDump_create();
    // File_bitsWriteCreate, demuxer_create, web_create, rtsp_server_create, discover_create.
}

void sys_create_module_group2() {
    // key_detect_create, gui_main_create, audio_playback_create, audio_capture_create.
}

int sys_peer_audio_capture_get_error() { return 0; }  // audio_capture_get_error
int sys_peer_discover_get_status() { return 0; }      // discover_get_status
int sys_peer_key_detect_get_error() { return 0; }     // key_detect_get_error
int sys_peer_flash_get_error() { return flash_get_error(); }
int sys_peer_rtsp_get_error() { return 0; }           // rtsp_get_error
int sys_peer_web_get_error() { return 0; }            // web_get_error
int sys_peer_file_bits_get_error() { return 0; }      // file_bits_get_error
int sys_peer_file_bits_get_bad_frame_count() { return 0; }  // file_bits_get_bad_frame_count
int sys_peer_file_bits_get_frame_count() { return 0; }      // file_bits_get_frame_count

void sys_peer_muxer_clear_status() {}  // muxer_clear_status
int sys_peer_camera_is_open() { return 0; }  // file_bits_is_camera_open
