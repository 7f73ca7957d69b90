// The stream ring: every producer of timed data (encoded video lists, AAC frames, GPS text,
// control data) is copied into one byte ring in uncached contiguous memory, described by one
// of 4096 descriptors and posted to the frame distributor, which gives each descriptor back
// when it is done with it. membuf_thread is the only writer of the ring.
#pragma once

#include "msgq.h"
#include "oballoc.h"

#include <atomic>
#include <cstdint>

enum MembufType : int {
    MEMBUF_TYPE_VIDEO = 0,
    MEMBUF_TYPE_AUDIO = 1,
    MEMBUF_TYPE_GPS = 2,
    MEMBUF_TYPE_MOTION = 3,
    MEMBUF_TYPE_IO = 4,
    MEMBUF_TYPE_CTRLDATA = 5,
};

struct MembufDesc {
    std::int32_t nLen = 0;
    std::uint64_t nTime = 0;
    unsigned char* pData = nullptr;
    unsigned char* pRingStart = nullptr;
    unsigned char* pRingEnd = nullptr;
    int nType = 0;
    int nChannel = 0;
    std::atomic<int> bInUse{0};  // the ring's waits read it without the lock
    // Where the ring's bytes of this item begin (its leading gap, or the tail it left unused when
    // it wrapped), nSpanStart bytes into the ring: the writer stops short of the oldest held one.
    std::uint32_t nSpanStart = 0;
};

// Looks up the ring's queues, sets the ring up in the large block and starts membuf_thread.
// 0; -1 without the module's context record, else the thread creation's error.
int membuf_create();
// Clears the per-interval reservation and release counts that the statistics dump reports.
void membuf_reset_stats();

// The snapshot handshake (nothing serves it): the request waits up to about three seconds for
// an answer, then leaves the result 0.
void membuf_request_snapshot();
int membuf_get_snapshot_result();
// The snapshot and still-picture buffers: NULL, as nothing on this system fills them.
void* membuf_get_snapshot_buffer();
void* membuf_get_picture_buffer();

// A producer's HBuf stays in flight from its post until the ring has copied it; a producer
// must not refill it meanwhile. membuf_post_hbuf refuses (-1) a buffer still in flight, so the
// producer drops that item and counts it; a failed post (-3) clears the flag again; 0 posted.
int membuf_post_hbuf(MsgQ* q, HBuf* h);
// 1 while h waits for the ring's copy, else 0.
int membuf_hbuf_in_flight(const HBuf* h);
// Clears h's in-flight flag (the ring calls it once it has copied the item).
void membuf_hbuf_done(const HBuf* h);
