// The write-behind output's own steps: the MOV writer's other flags, the start and stop of the
// I/O thread, and the rest of what the media library's I/O context calls.
#pragma once

#include "wbfile.h"

#include <cstdint>

// The MOV writer's flags: the QuickTime tag table for MP2 audio (setting it also clears the
// extra trailer buffer size) and that size.
void movenc_set_qt_audio_tags(int b);
void movenc_set_trailer_extra(int n);
int movenc_get_trailer_extra();

// Starts the output: buffer size max(nBufSize, 204 800), statistics cleared, the job pipe and
// wbfile_io_thread at nPriority. 0, or -1 when the pipe or the thread cannot be made (files are
// then written directly). A second start only changes the buffer size.
int wbfile_start(int nBufSize, int nIgnored, int nPriority);
// Ends the I/O thread once every job is written (tests; the running system never stops it).
void wbfile_stop();

// "file", as the public calls beside them.
int wbfile_read(WbUrl* h, std::uint8_t* pBuf, int nLen);
std::int64_t wbfile_seek(WbUrl* h, std::int64_t nPos, int nWhence);
void* wbfile_get_handle(WbUrl* h);
// "pipe": the descriptor after "pipe:", else 1 for writing and 0 for reading; unbuffered and
// not seekable.
int wbfile_pipe_open(WbUrl* h, const char* szUrl, int nFlags);
int wbfile_pipe_read(WbUrl* h, std::uint8_t* pBuf, int nLen);
int wbfile_pipe_write(WbUrl* h, const std::uint8_t* pBuf, int nLen);
