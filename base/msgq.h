// Process message queues (a pipe carrying one pointer per message, so a receiver can select()
// over several queues and devices) and the module context slots.
#pragma once

#include <cstddef>

enum MsgqId : int {
    MSGQ_WDT = 0,
    MSGQ_BITS_NOTIFY = 1,
    MSGQ_BITS_RETURN = 2,
    MSGQ_BITS_AUX = 3,
    MSGQ_BITS_CMD = 4,
    MSGQ_MEMBUF_VIDEO = 5,
    MSGQ_MEMBUF_AUDIO = 6,
    MSGQ_MEMBUF_GPS = 7,
    MSGQ_MEMBUF_MOTION = 8,
    MSGQ_MEMBUF_IO = 9,
    MSGQ_MEMBUF_CTRL = 10,
    MSGQ_MEMBUF_SPARE = 11,
    MSGQ_MUXER_AUX = 12,
    MSGQ_MUXER_FRAMES = 13,
    MSGQ_MUXER_CMD = 14,
    MSGQ_FILECLOSE = 15,
    MSGQ_CTRL = 17,
    MSGQ_GUI = 18,
    MSGQ_CAPTURE_IN = 19,
    MSGQ_PLAYBACK_IN = 20,
    MSGQ_DEMUX_CMD = 21,
    MSGQ_DEMUX_VIDEO = 22,
    MSGQ_DEMUX_AUDIO = 23,
    MSGQ_DEMUX_AUX = 24,
    MSGQ_DEMUX_RETURN = 25,
    MSGQ_GPS_IN = 26,
    MSGQ_RTSP_IN = 28,
    MSGQ_COUNT = 29,
};

enum ModSlot : int {
    MOD_SLOT_WDT = 0,
    MOD_SLOT_MEMBUF = 1,
    MOD_SLOT_MUXER = 2,
    MOD_SLOT_CONTROL = 3,
    MOD_SLOT_FILECLOSE = 4,
    MOD_SLOT_GUI = 5,
    MOD_SLOT_KEY_DETECT = 6,
    MOD_SLOT_AUDIO_CAPTURE = 7,
    MOD_SLOT_AUDIO_PLAYBACK = 8,
    MOD_SLOT_DEMUXER = 9,
    MOD_SLOT_GPS = 10,
    MOD_SLOT_UNUSED = 11,
    MOD_SLOT_RTSP = 12,
    MOD_SLOT_WEB = 13,
    MOD_SLOT_DISCOVER = 14,
    MOD_SLOT_COUNT = 15,
};

// Every context record is this large (one allocator class); a module's record type must fit.
inline constexpr std::size_t MOD_CTX_SIZE = 2048;

// Command and event message of the command queues; allocated by the sender, freed by the receiver.
struct MsgqMsg {
    int nCode;
    int nValue;
};

struct MsgQ;

// A new queue; NULL for a NULL token or when its pipe cannot be made.
MsgQ* msgq_create(const void* pToken);
// Closes both ends and frees the queue: 0, or -3 when a close failed. NULL is ignored (0).
int msgq_delete(MsgQ* q);
// Puts one message pointer on the queue: 0, or -3 for a NULL queue or a failed pipe write.
int msgq_put(MsgQ* q, void* pMsg);
// A command message (nCode, nValue) taken from the object allocator and put on q. 0 when the
// queue took it; msgq_put's error when it did not (the message goes back to the allocator);
// MSGQ_POST_NO_MEMORY when none could be allocated.
inline constexpr int MSGQ_POST_NO_MEMORY = -4;
int msgq_post(MsgQ* q, int nCode, int nValue);
// Waits for the next message: 0 with it in *ppMsg; 1 (no message) once msgq_wake was called;
// -3 for a NULL argument or a failed pipe read.
int msgq_get(MsgQ* q, void** ppMsg);
// Wakes a reader blocked in msgq_get (it returns 1): 0, or -3 for a NULL queue or a failed write.
int msgq_wake(MsgQ* q);
// Messages put and not yet taken; 0 for a NULL queue.
int msgq_count(MsgQ* q);
// The read end, for select(); -1 for a NULL queue.
int msgq_get_fd(const MsgQ* q);

// Creates the MSGQ_COUNT process queues (a slot stays NULL when its queue cannot be made).
void msgq_create_all();
// Wakes and deletes every process queue; msgq_lookup's results are stale until msgq_create_all.
void msgq_delete_all();
// The process queue of an id; NULL for an id out of range or a queue not created.
MsgQ* msgq_lookup(int nId);

// The context record of a module slot; NULL out of range, for the unused slot or before
// sys_alloc_module_ctxs.
void* sys_get_module_ctx(int nSlot);
// Allocates every slot's zeroed MOD_CTX_SIZE record (a slot stays NULL when memory runs out).
void sys_alloc_module_ctxs();
// Frees the records and empties the slots.
void sys_free_module_ctxs();
