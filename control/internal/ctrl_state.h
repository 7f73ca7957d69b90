// The controller's state, shared by its source files (one static block, cleared at creation).
#pragma once

#include "ctrl_internal.h"
#include "msgq.h"
#include "oballoc.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <pthread.h>

// The controller's module context record (MOD_SLOT_CONTROL).
struct CtrlCtx {
    MsgQ* pQCtrl;
    MsgQ* pQFileClose;
    MsgQ* pQWdt;
    MsgQ* pQMembufIo;
    MsgQ* pQMembufCtrl;
    std::array<HBuf*, CTRL_TEXT_BUFS> apText;
    std::int32_t nTextIndex;
    std::atomic<std::int32_t> nClockOffset;
    std::atomic<std::uint8_t> bCardFull;
};
static_assert(sizeof(CtrlCtx) <= MOD_CTX_SIZE);

using CtrlName = std::array<char, CTRL_NAME_SIZE>;

struct CtrlState {
    CtrlCtx* pCtx;
    // Thread and commands.
    std::atomic<int> bPowerOffRequest;
    std::atomic<int> nPowerMode;
    std::atomic<int> nPowerOffCountdown;
    int bCardError;
    int bCardErrorPrompted;
    std::atomic<int> bGuiMode;
    std::atomic<int> bGpsFix;
    int bAvOut;
    int nStartPasses;
    int nLoopPasses;
    std::int64_t nLastTick;
    std::int64_t nLastLoopTime;
    std::atomic<int> nTriggers;
    int nTriggerKind;
    std::int64_t nTriggerTimeA;
    std::int64_t nTriggerTimeB;
    std::atomic<int> bRecording;
    std::atomic<int> bReconfigure;
    std::atomic<int> bPlaying;
    std::atomic<int> bPlayNext;
    std::int64_t nRecordStart;
    std::atomic<int> nPendingCloses;
    std::atomic<void (*)()> pCloseCb;
    std::atomic<void (*)()> pDelayedCb;
    std::atomic<int> nDelayedCount;
    std::atomic<void (*)()> pTickCb;
    std::atomic<int> nUserWord;
    int nInputFd;
    std::int64_t nStartSec;
    // Clock, accelerometer, memory monitor.
    int bClockInvalid;
    std::atomic<int> bCalibRequest;
    int nCalibCount;
    std::array<double, 16> adRing;
    int nRingHead;
    int nRingCount;
    std::array<double, 3> adG;
    std::array<double, 3> adD2;
    std::int64_t nTextSec;
    std::atomic<double> dSpeed;
    int nMemCalls;
    CtrlName szPrevName;
    CtrlName szCurName;
    CtrlName szLockNextName;
    std::atomic<int> bLockNext;
    // Card and record list.
    std::atomic<int> nCardState;
    std::atomic<int> bMounted;
    std::atomic<int> bListReady;
    int bFormatted;
    int nListLoadState;
    int nListLoadMode;
    std::atomic<std::int64_t> nFreeMiB;
    // The mounted card's size in MiB as its file system reports it; 0 until first read.
    std::atomic<std::int64_t> nCardMiB;
    int bCardLow;
    int bLowWarned;
    int bWriteError;
    int bCardFullNoticed;
    std::int64_t nPresenceTime;
    std::int64_t nRemovalTime;
    std::int64_t nCardEventTime;
    std::int64_t nSpaceCheckTime;
    pthread_mutex_t listLock;
    char* pReadBuf;
    char* pMain;
    char* pLocked;
    std::atomic<int> nMainCount;
    std::atomic<int> nLockedCount;
    std::array<CtrlName, CTRL_LOCK_QUEUE> aLockQueue;
    int nLockHead;
    int nLockCount;
    int nListSelect;
    int nListCutPoint;  // test hook: where the next list rewrite stops (CtrlListCut)
};

CtrlState& ctrl_state();
CtrlCtx* ctrl_ctx();

// Helpers shared by the controller's files.
std::int64_t ctrl_now();
// The controller's heartbeat with its loop count, now.
void ctrl_send_heartbeat();
void ctrl_send_gui_event(int nCode);
void ctrl_gui_set_rec_indicator(int nValue);
int ctrl_gui_get_rec_counter();
// The GUI's registered functions; nothing happens while none is registered.
void ctrl_gui_show_file_list(int nValue);
int ctrl_gui_is_live_page();
void ctrl_gui_show_live_page();
void ctrl_heartbeat_if_tick();
void ctrl_list_lock();
void ctrl_list_unlock();
// The unmount sequence.
void ctrl_unmount_sequence();
// Allocation and clearing of the record-list buffers and the lock queue.
void ctrl_list_init();
