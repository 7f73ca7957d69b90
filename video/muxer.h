// The frame distributor: takes every descriptor the ring posts, hands each video and audio frame
// to the streaming server at once, and keeps the latest frames in a pre-record window counted in
// key units, releasing older descriptors to the ring. It also carries the MP4 recording path.
#pragma once

#include "membuf.h"
#include "msgq.h"

#include <array>
#include <cstdint>

struct RtspFrame;
struct AVFormatContext;
struct AVStream;

enum MuxerCmd : int {
    MUXER_CMD_RECORD = 0,     // value: the recording (see muxer_recording_handle)
    MUXER_CMD_STOP = 1,
    MUXER_CMD_CONFIGURE = 2,  // read the pre-record depth again
    MUXER_CMD_FLUSH = 3,
    MUXER_CMD_COUNT = 4,
};

// Recording streams by index (each AVStream's id is given beside it).
enum MuxerStream : int {
    MUXER_ST_VIDEO0 = 0,  // id 0: H.264 channel 0
    MUXER_ST_AUDIO0 = 1,  // id 1: AAC channel 0
    MUXER_ST_VIDEO1 = 2,  // id 2: H.264 channel 1
    MUXER_ST_AUDIO1 = 3,  // id 3: AAC channel 1
    MUXER_ST_GPS = 4,     // id 5
    MUXER_ST_EVENT = 5,   // id 6: motion and IO marks
    MUXER_ST_CTRL = 6,    // id 7: control data
    MUXER_ST_PRODUCT = 7, // id 8: the product text
    MUXER_ST_COUNT = 8,
};

// A recording: the media library's output and what the distributor keeps about it.
struct MuxerRecording {
    AVFormatContext* pFmt = nullptr;
    std::array<AVStream*, MUXER_ST_COUNT> apStreams{};
    std::array<std::uint64_t, 2> anFirstUs{};       // time of each video channel's first packet
    std::array<int, 2> abHasFirst{};
    std::array<std::int64_t, 2> anLastVideoMs{};    // last video time stamp per channel
    std::array<std::int64_t, MUXER_ST_COUNT> anPackets{};
    std::array<std::int64_t, MUXER_ST_COUNT> anTextEndMs{};  // end of the last text sample
    std::int64_t nAudioSamples[2] = {0, 0};
    int nProductSamples = 0;
    int nVideo0Frames = 0;
    int nWindowCount = 0;   // window frames to write out
    int nWindowNext = 0;    // next window index to write
    std::uint64_t nWriteStartUs = 0;
    std::uint64_t nWriteEndUs = 0;
    std::uint64_t nWindowTimeUs = 0;
    long nWriteSecs = 0;
    long nWriteUsecs = 0;
    int bImmediate = 1;
    int nSerial = 0;
    int nWriteErrors = 0;
};

// Opens an MP4 recording of every stream at szPath through the write-behind output, header
// written; the file must be new: one that exists is refused and left as it is. NULL for an empty
// path, a file that exists or cannot be set up, or with every slot taken; *pnError (when given)
// then holds the media library's negative error code, AVERROR(EEXIST) for a file that exists.
MuxerRecording* muxer_open_recording(const char* szPath, int* pnError = nullptr);
// Writes the trailer and closes the file (a failed write is reported to the controller), copies
// its path into szNameOut (128 bytes, may be NULL) and sets *ppRec to NULL; NULL does nothing.
void muxer_close_recording(MuxerRecording** ppRec, char* szNameOut);
// Writes one ring item to its stream; items it does not record give 0. -1 for a NULL
// recording or item, else the media library's negative error code of a failed write.
int muxer_write_frame(MuxerRecording* pRec, const MembufDesc* pDesc);
// A queue message carries a 32-bit value, so a recording travels as its serial number (0 for NULL).
int muxer_recording_handle(const MuxerRecording* pRec);
// The open recording with that serial number, or NULL.
MuxerRecording* muxer_recording_from_handle(int nHandle);

// Looks up the distributor's queues and starts muxer_thread; waits until the system context
// set-up has given it its work buffer. 0, or the thread creation's error.
int muxer_create();
// Posts a command (MuxerCmd) to the distributor and clears its acknowledgement; a message that
// cannot be allocated or posted is dropped.
void muxer_send_command(int nIgnored, int nCmd, int nArg);
// Waits until the distributor has acknowledged nCmd, then clears the acknowledgement; an
// unknown command returns at once.
void muxer_wait_ack(int nCmd);
// Clears the distributor's status word.
void muxer_clear_status();

// Where frames are forwarded (the streaming server's frame feed); NULL forwards nothing.
using MuxerFrameSink = void (*)(const RtspFrame* pFrame);
void muxer_set_frame_sink(MuxerFrameSink pSink);
