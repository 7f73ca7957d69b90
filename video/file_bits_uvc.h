// USB camera feed: the camera thread finds the UVC camera, sets it up for MJPEG at the boot
// resolution and the configured rate, and hands every complete JPEG frame to the co-processor's
// decoder through the host bits-out link. It switches the mosaic between the live picture and
// the no-camera picture, watches for sound without pictures, and takes part in the USB hot-plug
// hand-off with the main loop. The web pages use its camera controls and status counters.
#pragma once

#include <cstdint>

struct FileBitsBufList;
struct IpcBitsOutBufReq;
struct MsgqMsg;

// nUvcError codes.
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
inline constexpr std::uint32_t FILE_BITS_XU_CTRL_ID = 0x20900;
inline constexpr int FILE_BITS_CMD_COUNT = 10;
inline constexpr int FILE_BITS_UVC_PRIORITY = 5;
inline constexpr long FILE_BITS_FIRST_FRAME_TIMEOUT_US = 10000000;
inline constexpr long FILE_BITS_FRAME_TIMEOUT_US = 2000000;
inline constexpr int FILE_BITS_MAX_DQBUF_FAILURES = 30;

// Starts file_bits_uvc_thread (the camera half of File_bitsWriteCreate). 0, or -1 when the
// thread could not be created (after the assertion text).
int file_bits_uvc_create();
// Asks the camera thread to end and waits for it (nothing in the running system calls it).
void file_bits_uvc_delete();
void* file_bits_uvc_thread(void* pArg);

// Camera controls for the web back-end; -256 when no camera is open.
int file_bits_set_ctrl(std::uint32_t nId, std::int32_t nValue);
int file_bits_get_ctrl(std::uint32_t nId, std::int32_t* pValue);
int file_bits_set_xu_ctrl(int nIgnored, std::int32_t nValue);
int file_bits_set_get_xu_ctrl(std::int32_t nValue, std::int32_t* pOut);
// ioctl on the camera, repeated on EINTR, EAGAIN and ETIMEDOUT, at most 8 attempts.
int file_bits_ioctl(int fd, unsigned long nRequest, void* pArg);

void file_bits_drop_video();
int file_bits_is_camera_open();
// The audio capture module registers its read count: a picture that stops while the microphone
// goes on reading makes the camera thread force a USB recovery.
void file_bits_set_audio_read_source(int (*pGet)());
int file_bits_get_error();
int file_bits_get_bad_frame_count();
int file_bits_get_frame_count();
int file_bits_get_reopen_count();
void file_bits_print_stats();

// Commands on MSGQ_BITS_CMD (sender: the playback engine).
int file_bits_send_command(int nCmd, int nArg);
void file_bits_wait_ack(int nCmd);
void file_bits_handle_command(MsgqMsg* pMsg);
// The feed state (0 stopped, 1 feeding, 2 fast) that the commands leave.
int file_bits_get_feed_state();

// Bits-out link.
int file_bits_get_empty_out_list(const IpcBitsOutBufReq* pReq, FileBitsBufList* pList);
int file_bits_get_empty_out_buf(FileBitsBufList* pList);
int file_bits_put_full_out_list(FileBitsBufList* pList);
void file_bits_reset_frame_count();
int file_bits_send_to_decoder(const std::uint8_t* pData, std::uint32_t nPhys, std::uint32_t nLen);
void file_bits_decode_picture(std::uint32_t nLen);

// Camera steps, in the order the thread takes them.
int uvc_is_camera_present();
int file_bits_find_video_device();
int file_bits_make_video_node();
int file_bits_open_camera();
int file_bits_setup_camera();
int file_bits_start_capture();
int File_processVideoDecodeBuffer();
void file_bits_close_camera();
// One second of the no-video watch with the audio capture's read count.
void file_bits_watch_no_video(int nAudioReads);

// For tests: the frame-size limit and capture size in force, and the frames forwarded since
// the camera was set up.
std::uint32_t file_bits_get_frame_limit();
std::uint32_t file_bits_get_capture_width();
std::uint32_t file_bits_get_capture_height();
int file_bits_get_setup_frame_count();
int file_bits_get_valid_bytes();
