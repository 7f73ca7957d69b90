// The camera thread's own steps, shared by its source files and its tests.
#pragma once

#include "file_bits_uvc.h"

#include <cstdint>

struct FileBitsBufList;
struct IpcBitsOutBufReq;

inline constexpr std::uint32_t FILE_BITS_XU_CTRL_ID = 0x20900;
inline constexpr int FILE_BITS_UVC_PRIORITY = 5;
inline constexpr long FILE_BITS_FIRST_FRAME_TIMEOUT_US = 10000000;
inline constexpr long FILE_BITS_FRAME_TIMEOUT_US = 2000000;
inline constexpr int FILE_BITS_MAX_DQBUF_FAILURES = 30;

// ioctl on the camera, repeated on EINTR, EAGAIN and ETIMEDOUT, at most 8 attempts.
int file_bits_ioctl(int fd, unsigned long nRequest, void* pArg);

// Bits-out link.
int file_bits_get_empty_out_list(const IpcBitsOutBufReq* pReq, FileBitsBufList* pList);
int file_bits_get_empty_out_buf(FileBitsBufList* pList);
int file_bits_put_full_out_list(FileBitsBufList* pList);
void file_bits_reset_frame_count();
int file_bits_send_to_decoder(const std::uint8_t* pData, std::uint32_t nPhys, std::uint32_t nLen);
void file_bits_decode_picture(std::uint32_t nLen);

// Camera steps after the set-up, in the order the thread takes them.
int file_bits_start_capture();
int File_processVideoDecodeBuffer();
// One second of the no-video watch with the audio capture's read count.
void file_bits_watch_no_video(int nAudioReads);

// For tests: the frame-size limit and capture size in force, and the frames forwarded since
// the camera was set up.
std::uint32_t file_bits_get_frame_limit();
std::uint32_t file_bits_get_capture_width();
std::uint32_t file_bits_get_capture_height();
int file_bits_get_setup_frame_count();
int file_bits_get_valid_bytes();
