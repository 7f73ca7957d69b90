// What the system services need from other modules, reached in one place so that the module
// lists stay easy to extend. A module that is not part of the build yet reads as 0 (or does
// nothing) here until its call is wired in sys_modules.cpp.
#pragma once

// Status words of the status text.
int sys_peer_audio_capture_get_error();
int sys_peer_discover_get_status();
int sys_peer_key_detect_get_error();
int sys_peer_flash_get_error();
int sys_peer_rtsp_get_error();
int sys_peer_web_get_error();
int sys_peer_file_bits_get_error();
int sys_peer_file_bits_get_bad_frame_count();
int sys_peer_file_bits_get_frame_count();

// The distributor forgets its stream status when the run state changes.
void sys_peer_muxer_clear_status();
// 1 while the USB camera is open.
int sys_peer_camera_is_open();

// The interval statistics of the modules, in the dump's order.
void sys_print_module_stats();
