/*
 * Wraps POSIX threads, mutexes, condition variables and clocks in the kit's OSA calls, turning
 * each pthread failure into OSA_EFAIL. A thread handle's bValid flag marks a thread that can still
 * be joined, so delete or join succeeds once per created thread. The semaphore is a counter
 * guarded by its own mutex and condition variable.
 */
#include "osa.h"

#include "board_internal.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

int OSA_thrCreate(OSA_ThrHndl* pHndl, OSA_ThrEntryFunc pEntry, std::uint32_t nPri, std::uint32_t nStackSize,
                  void* pPrm) {
    if (pHndl == nullptr || pEntry == nullptr) return OSA_EFAIL;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return OSA_EFAIL;
    if (nStackSize != 0) pthread_attr_setstacksize(&attr, nStackSize);
    if (plat_config_get_int("sched.realtime", 0) == 1) {
        sched_param prm{};
        const int lo = sched_get_priority_min(SCHED_FIFO);
        const int hi = sched_get_priority_max(SCHED_FIFO);
        // The requested priority is clamped into the FIFO range the system reports: on Linux that
        // is 1 to 99, so nPri 0 becomes 1.
        prm.sched_priority = std::clamp(static_cast<int>(nPri), lo, hi);
        // Without explicit scheduling the new thread inherits the creator's policy and the two
        // settings below are ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &prm);
    }
    const int rc = pthread_create(&pHndl->hndl, &attr, pEntry, pPrm);
    pthread_attr_destroy(&attr);
    pHndl->bValid = (rc == 0);
    return rc == 0 ? OSA_SOK : OSA_EFAIL;
}

int OSA_thrDelete(OSA_ThrHndl* pHndl) {
    if (pHndl == nullptr || !pHndl->bValid) return OSA_EFAIL;
    // Cancellation takes effect at the thread's next cancellation point; the join then waits for
    // the thread to end.
    pthread_cancel(pHndl->hndl);
    pthread_join(pHndl->hndl, nullptr);
    pHndl->bValid = false;
    return OSA_SOK;
}

int OSA_thrJoin(OSA_ThrHndl* pHndl) {
    if (pHndl == nullptr || !pHndl->bValid) return OSA_EFAIL;
    pthread_join(pHndl->hndl, nullptr);
    pHndl->bValid = false;
    return OSA_SOK;
}

int OSA_mutexCreate(OSA_MutexHndl* pHndl) {
    if (pHndl == nullptr) return OSA_EFAIL;
    return pthread_mutex_init(&pHndl->lock, nullptr) == 0 ? OSA_SOK : OSA_EFAIL;
}

int OSA_mutexLock(OSA_MutexHndl* pHndl) {
    if (pHndl == nullptr) return OSA_EFAIL;
    return pthread_mutex_lock(&pHndl->lock) == 0 ? OSA_SOK : OSA_EFAIL;
}

int OSA_mutexUnlock(OSA_MutexHndl* pHndl) {
    if (pHndl == nullptr) return OSA_EFAIL;
    return pthread_mutex_unlock(&pHndl->lock) == 0 ? OSA_SOK : OSA_EFAIL;
}

int OSA_semCreate(OSA_SemHndl* pHndl, std::uint32_t nMaxCount, std::uint32_t nInitVal) {
    if (pHndl == nullptr || nMaxCount == 0) return OSA_EFAIL;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Timed waits on this condition variable follow the monotonic clock, so wall-clock changes do
    // not stretch or cut them.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const bool ok = pthread_mutex_init(&pHndl->lock, nullptr) == 0 && pthread_cond_init(&pHndl->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    pHndl->nMaxCount = nMaxCount;
    // The start count is capped at the maximum: nInitVal 3 with nMaxCount 1 gives 1.
    pHndl->nCount = std::min(nInitVal, nMaxCount);
    return ok ? OSA_SOK : OSA_EFAIL;
}

int OSA_semSignal(OSA_SemHndl* pHndl) {
    if (pHndl == nullptr) return OSA_EFAIL;
    pthread_mutex_lock(&pHndl->lock);
    // The count saturates at nMaxCount, so extra signals are lost, but a waiter is still woken.
    if (pHndl->nCount < pHndl->nMaxCount) ++pHndl->nCount;
    pthread_cond_signal(&pHndl->cond);
    pthread_mutex_unlock(&pHndl->lock);
    return OSA_SOK;
}

int OSA_semDelete(OSA_SemHndl* pHndl) {
    if (pHndl == nullptr) return OSA_EFAIL;
    pthread_cond_destroy(&pHndl->cond);
    pthread_mutex_destroy(&pHndl->lock);
    return OSA_SOK;
}

int OSA_waitMsecs(std::uint32_t nMsecs) {
    timespec ts{static_cast<time_t>(nMsecs / 1000), static_cast<long>(nMsecs % 1000) * 1000000L};
    // nanosleep writes the unslept rest into ts, so an interrupted sleep resumes with only the
    // remaining time; 1500 ms becomes 1 s plus 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return OSA_SOK;
}

std::uint32_t OSA_getCurTimeInMsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The value is cut to 32 bits and wraps about every 49.7 days; differences taken in unsigned
    // arithmetic stay correct across a wrap.
    return static_cast<std::uint32_t>(ts.tv_sec * 1000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000ULL);
}
