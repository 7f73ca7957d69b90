// The file-close worker's own records and steps, shared by its source file and its tests.
#pragma once

#include "fileclose.h"

struct MuxerRecording;

inline constexpr int FILECLOSE_PRIORITY = 2;
inline constexpr int FILECLOSE_NAMES = 16;

// The worker's module context record (MOD_SLOT_FILECLOSE).
struct FilecloseCtx {
    struct MsgQ* pQIn;
    struct MsgQ* pQWdt;
};

void* fileclose_thread(void* pCtx);
// Creation without the thread (state, context record, queues).
int fileclose_init();
// One pass of the worker before its 100 ms wait: every queued recording closed and reported in
// queue order, the heartbeat checked after each; -1 when a get failed (the next pass follows at
// once).
int fileclose_pass();
// The path in a name slot of the worker's ring (what CTRL_CMD_FILE_CLOSED carries); NULL for a
// slot outside the ring. A slot stays valid until 16 further closes.
const char* fileclose_get_name(int nSlot);
// Closes one recording into the next name slot, syncs and reports it; the slot used.
int fileclose_close_one(MuxerRecording* pRec);
// Prints the CPU usage since the previous call (since boot the first time).
void fileclose_print_cpu();
// The printer's reading of a /proc/stat text: the shares in per cent (us, sy, ni, id, wa, hi, si,
// st) against the previous reading; false when there is no cpu line.
bool fileclose_cpu_shares(const char* szStat, float afShares[8]);
