// The stream header store: the SPS and PPS of the first key frame, kept for the SDP.
#pragma once

#include <cstdint>

// Called by the encoded-stream input with a key frame while rtsp_get_stream_header_len() is 0;
// keeps its parameter sets (a frame without them leaves the store empty).
void rtsp_save_stream_header(void* pIgnored, const std::uint8_t* pData, int nLen);
// The stored bytes (valid for rtsp_get_stream_header_len() of them); never NULL.
const std::uint8_t* rtsp_get_stream_header();
// The stored length, 0 while the store is empty.
int rtsp_get_stream_header_len();
// Empties the store and the copy (tests only; the running system fills it once).
void rtsp_clear_stream_header();
