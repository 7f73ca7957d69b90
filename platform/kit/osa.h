// The video kit's OSA layer: threads, mutexes and semaphores as the module code uses them.
// Threads get the real-time FIFO policy only when the board configuration asks for it
// ("sched.realtime = 1"); a spinning real-time thread can freeze a development machine.
#pragma once

#include <cstdint>
#include <pthread.h>

inline constexpr int OSA_SOK = 0;
inline constexpr int OSA_EFAIL = -1;
inline constexpr std::uint32_t OSA_TIMEOUT_NONE = 0;
inline constexpr std::uint32_t OSA_TIMEOUT_FOREVER = 0xFFFFFFFFu;

using OSA_ThrEntryFunc = void* (*)(void*);

struct OSA_ThrHndl {
    pthread_t hndl{};
    bool bValid = false;
};

struct OSA_MutexHndl {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

struct OSA_SemHndl {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::uint32_t nCount = 0;
    std::uint32_t nMaxCount = 1;
};

// Each call returns OSA_SOK, or OSA_EFAIL for a NULL or spent handle, a zero semaphore
// maximum, or a failed pthread call.
int OSA_thrCreate(OSA_ThrHndl* pHndl, OSA_ThrEntryFunc pEntry, std::uint32_t nPri, std::uint32_t nStackSize,
                  void* pPrm);
int OSA_thrDelete(OSA_ThrHndl* pHndl);
int OSA_thrJoin(OSA_ThrHndl* pHndl);

int OSA_mutexCreate(OSA_MutexHndl* pHndl);
int OSA_mutexLock(OSA_MutexHndl* pHndl);
int OSA_mutexUnlock(OSA_MutexHndl* pHndl);

int OSA_semCreate(OSA_SemHndl* pHndl, std::uint32_t nMaxCount, std::uint32_t nInitVal);
int OSA_semSignal(OSA_SemHndl* pHndl);
int OSA_semDelete(OSA_SemHndl* pHndl);

// Sleeps nMsecs (OSA_SOK); the monotonic time in milliseconds.
int OSA_waitMsecs(std::uint32_t nMsecs);
std::uint32_t OSA_getCurTimeInMsec();
