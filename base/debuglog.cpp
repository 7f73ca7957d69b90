/*
 * Keeps the debug log in one global ring of 256 entries. debuglog_add copies a name and a text
 * into the slot just past the pending ones under a mutex, then publishes it by raising the pending
 * count. debuglog_flush_one, run by the flushing thread, takes entries from the head, clears each
 * slot and appends its text with a CRLF to /mnt/<name>.log. The stop state only moves forward:
 * debuglog_request_stop turns running into stop requested, the next flush turns that into stopped,
 * and from then on flushes return at once.
 */
#include "debuglog.h"

#include "board.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Length of a slot not filled since debuglog_init; a slot the flusher has emptied gets length 0
// instead.
constexpr std::uint8_t kNeverWritten = 0xFF;

struct DebugLogEntry {
    std::uint8_t nLen = kNeverWritten;
    std::array<char, DEBUGLOG_TEXT_MAX + 1> szFileName{};
    std::array<char, DEBUGLOG_TEXT_MAX + 1> szText{};
};

struct DebugLogState {
    std::array<DebugLogEntry, DEBUGLOG_ENTRIES> entries;
    // Shared between the adding threads and the watchdog thread without a lock: an entry is
    // published by the pending count, and the flusher keeps off the entry being written.
    std::atomic<std::uint8_t> nHead{0};
    std::atomic<int> nPending{0};
    std::atomic<int> nWriterBusy{0};
    std::atomic<int> nStopState{DEBUGLOG_RUNNING};
    // Adding threads among themselves.
    std::mutex addLock;
};
DebugLogState g_log;

void copy_text(std::array<char, DEBUGLOG_TEXT_MAX + 1>& dst, const char* sz, std::size_t nLen) {
    std::memcpy(dst.data(), sz, nLen);
    dst[nLen] = '\0';
}

}  // namespace

void debuglog_init() {
    for (DebugLogEntry& e : g_log.entries) {
        e = DebugLogEntry{};
    }
    g_log.nHead = 0;
    g_log.nPending = 0;
}

void debuglog_add(const char* szFileName, const char* szText) {
    if (szFileName == nullptr || szText == nullptr || szText[0] == '\0') {
        return;
    }
    const std::size_t nNameLen = std::strlen(szFileName);
    const std::size_t nTextLen = std::strlen(szText);
    // The name becomes a file under /mnt: no directories, nothing that leaves it.
    if (nNameLen == 0 || nNameLen > DEBUGLOG_TEXT_MAX || nTextLen > DEBUGLOG_TEXT_MAX ||
        std::strchr(szFileName, '/') != nullptr || std::strcmp(szFileName, "..") == 0) {
        return;
    }
    std::lock_guard g(g_log.addLock);
    if (g_log.nPending >= DEBUGLOG_ENTRIES) {
        return;
    }
    // Raised before the copy, so a flush that runs meanwhile takes entries only while more than
    // two are pending.
    ++g_log.nWriterBusy;
    // The free slot sits nPending places past the head, wrapping at 256; for example, head 250
    // with 10 pending gives slot 4.
    DebugLogEntry& e = g_log.entries[(g_log.nHead + g_log.nPending) % DEBUGLOG_ENTRIES];
    copy_text(e.szFileName, szFileName, nNameLen);
    copy_text(e.szText, szText, nTextLen);
    // The length and both strings are in place before nPending rises, because the count is what
    // lets the flusher read the slot.
    e.nLen = static_cast<std::uint8_t>(nTextLen);
    ++g_log.nPending;
    --g_log.nWriterBusy;
}

void debuglog_flush_one() {
    const int nStop = g_log.nStopState;
    if (nStop == DEBUGLOG_STOP_REQUESTED) {
        g_log.nStopState = DEBUGLOG_STOPPED;
        std::printf("\r\nClose File Log ; File Log Stop\r\n");
        std::fflush(stdout);
        return;
    }
    if (nStop == DEBUGLOG_STOPPED) {
        return;
    }
    while (g_log.nPending > 0 && (g_log.nPending > 2 || g_log.nWriterBusy == 0)) {
        // Copy and clear the entry before handing its place back to the writers.
        const std::uint8_t nHead = g_log.nHead;
        DebugLogEntry e = g_log.entries[nHead];
        g_log.entries[nHead] = DebugLogEntry{0, {}, {}};
        // nHead is 8-bit, so 255 + 1 wraps to 0, which matches the ring's 256 slots.
        g_log.nHead = static_cast<std::uint8_t>(nHead + 1);
        --g_log.nPending;
        // The slot has already been handed back, so an empty or never-written entry is dropped and
        // ends this pass.
        if (e.nLen == 0 || e.nLen == kNeverWritten) {
            break;
        }
        const std::string szPath = std::string("/mnt/") + e.szFileName.data() + ".log";
        std::printf("\r\nDebugLog[%s:%s]\r\n", szPath.c_str(), e.szText.data());
        std::fflush(stdout);
        std::FILE* f = std::fopen(plat_path(szPath).c_str(), "a");
        if (f == nullptr) {
            break;
        }
        std::fputs(e.szText.data(), f);
        std::fputs("\r\n", f);
        std::fflush(f);
        std::fclose(f);
    }
}

void debuglog_request_stop() {
    int nExpected = DEBUGLOG_RUNNING;
    g_log.nStopState.compare_exchange_strong(nExpected, DEBUGLOG_STOP_REQUESTED);
}

int debuglog_is_stopped() { return g_log.nStopState == DEBUGLOG_STOPPED ? 1 : 0; }

int debuglog_pending() { return g_log.nPending; }
