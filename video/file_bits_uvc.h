// USB camera feed: the camera thread finds the UVC camera, sets it up for MJPEG at the boot
// resolution and the configured rate, and hands every complete JPEG frame to the co-processor's
// decoder through the host bits-out link. It switches the mosaic between the live picture and
// the no-camera picture, watches for sound without pictures, and takes part in the USB hot-plug
// hand-off with the main loop. The web pages use its camera controls and status counters.
#pragma once

#include <cstdint>

struct MsgqMsg;

// The camera steps' error codes (file_bits_get_error).
inline constexpr int UVC_ERR_OPEN = 0x8001;
inline constexpr int UVC_ERR_NOT_CAPTURE = 0x8002;
inline constexpr int UVC_ERR_FORMAT = 0x8004;
inline constexpr int UVC_ERR_FRAME_RATE = 0x8008;
inline constexpr int UVC_ERR_REQBUFS = 0x8010;
inline constexpr int UVC_ERR_TABLE = 0x8020;
inline constexpr int UVC_ERR_QUERYBUF = 0x8040;
inline constexpr int UVC_ERR_MMAP = 0x8080;
inline constexpr int UVC_ERR_QBUF = 0x8100;
inline constexpr int UVC_ERR_STREAMON = 0x8200;
inline constexpr int UVC_ERR_BAD_FRAME = 0x8400;

inline constexpr int FILE_BITS_CTRL_NO_CAMERA = -256;
inline constexpr int FILE_BITS_CMD_COUNT = 10;

// Starts file_bits_uvc_thread (the camera half of File_bitsWriteCreate). 0, or -1 when the
// thread could not be created (after the assertion text).
int file_bits_uvc_create();
// Asks the camera thread to end and waits for it (nothing in the running system calls it).
void file_bits_uvc_delete();
// The camera thread: finds, opens and streams the camera until asked to stop; returns NULL.
void* file_bits_uvc_thread(void* pArg);

// Camera controls for the web back-end; -256 when no camera is open. The set calls return the
// ioctl's result (0 or -1); the get call 0, or -256 also when the read fails.
int file_bits_set_ctrl(std::uint32_t nId, std::int32_t nValue);
int file_bits_get_ctrl(std::uint32_t nId, std::int32_t* pValue);
int file_bits_set_xu_ctrl(int nIgnored, std::int32_t nValue);
// Writes the extension-unit control and reads it back into *pOut: the read's result (0 or -1).
int file_bits_set_get_xu_ctrl(std::int32_t nValue, std::int32_t* pOut);

// The camera thread stops handing frames to the decoder until the camera is next set up.
void file_bits_drop_video();
// 1 while the camera is open, else 0.
int file_bits_is_camera_open();
// The audio capture module registers its read count: a picture that stops while the microphone
// goes on reading makes the camera thread force a USB recovery.
void file_bits_set_audio_read_source(int (*pGet)());
// The last UVC_ERR_ code of the camera steps (0 after a good open).
int file_bits_get_error();
// Counters: frames refused as bad and camera closes since the thread was created; frames
// forwarded since file_bits_print_stats or the camera's last set-up.
int file_bits_get_bad_frame_count();
int file_bits_get_frame_count();
int file_bits_get_reopen_count();
// Prints "VD Frames[n]" and clears the frame and byte counts.
void file_bits_print_stats();

// Commands on MSGQ_BITS_CMD (sender: the playback engine). The send clears the command's
// acknowledgement: 0, or -1 when the message cannot be allocated or posted.
int file_bits_send_command(int nCmd, int nArg);
// Waits until the camera thread has acknowledged nCmd, then clears it; other codes return at once.
void file_bits_wait_ack(int nCmd);
// Carries out one command message (frees it) and acknowledges it; unknown codes get no answer.
void file_bits_handle_command(MsgqMsg* pMsg);
// The feed state (0 stopped, 1 feeding, 2 fast) that the commands leave.
int file_bits_get_feed_state();

// Camera steps, in the order the thread takes them.
// 1 when the board's sysfs shows a USB camera's vendor or product id, else 0.
int uvc_is_camera_present();
// 1 when a video4linux device (major 81) is listed, its minor kept; else 0.
int file_bits_find_video_device();
// Makes /dev/videoN for the minor found when it is missing: 0 when it exists afterwards, else -1.
int file_bits_make_video_node();
// Opens the node and installs the extension-unit mappings: 0, or -1 (UVC_ERR_OPEN kept).
int file_bits_open_camera();
// Format, rate, buffers and stream on: 0, or the UVC_ERR_ code of the step that failed (kept).
int file_bits_setup_camera();
// Stream off, buffers released, the descriptor closed; counts a reopen.
void file_bits_close_camera();
