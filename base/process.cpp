#include "process_internal.h"

#include "msgq.h"
#include "oballoc_internal.h"
#include "plat_stats.h"
#include "sysops.h"
#include "thread_name.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <memory>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Async-signal-safe output: no stdio, no allocation.
void write_raw(const char* sz) {
    std::size_t n = 0;
    while (sz[n] != '\0') ++n;
    while (n > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, sz, n);
        if (w <= 0) return;
        sz += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_int(int v) {
    std::array<char, 16> buf{};
    std::size_t i = buf.size() - 1;
    unsigned u = v < 0 ? static_cast<unsigned>(-(v + 1)) + 1u : static_cast<unsigned>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && i > 1);
    if (v < 0) buf[--i] = '-';
    write_raw(&buf[i]);
}

// What a new module thread needs before it runs its function: the name it goes by.
struct ThreadStart {
    OSA_ThrEntryFunc pEntry;
    void* pArg;
    std::array<char, PLAT_THREAD_NAME_MAX + 1> szName;
};

void* named_thread_entry(void* pStart) {
    std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(pStart));
    plat_thread_set_name(s->szName.data());
    const OSA_ThrEntryFunc pEntry = s->pEntry;
    void* pArg = s->pArg;
    s.reset();
    return pEntry(pArg);
}

std::atomic<void (*)()> g_pFatalDump{nullptr};
std::atomic<void (*)()> g_pMediaSetup{nullptr};

} // namespace

void sys_set_fatal_dump(void (*pDump)()) { g_pFatalDump = pDump; }
void sys_set_media_setup(void (*pSetup)()) { g_pMediaSetup = pSetup; }

void sys_print_assert(const char* szModule, const char* szFunction, int nLine) {
    std::fprintf(stderr, " ASSERT (%s|%s|%d)\r\n", szModule, szFunction, nLine);
}

void sys_assert_create_failed(const char* szModule, const char* szFunction, int nLine) {
    sys_print_assert(szModule, szFunction, nLine);
    for (int ch = std::getchar(); ch != 'q' && ch != EOF; ch = std::getchar()) {
    }
}

int sys_thread_create(OSA_ThrHndl* pThr, OSA_ThrEntryFunc pEntry, int nPri, void* pArg, const char* szModule,
                      const char* szFunction, int nLine, const char* szThreadName) {
    int rc = OSA_EFAIL;
    if (pEntry != nullptr) {
        auto start = std::make_unique<ThreadStart>(ThreadStart{pEntry, pArg, {}});
        const char* szName = szThreadName != nullptr ? szThreadName : (szModule != nullptr ? szModule : "");
        std::strncpy(start->szName.data(), szName, PLAT_THREAD_NAME_MAX);
        rc = OSA_thrCreate(pThr, named_thread_entry, static_cast<std::uint32_t>(nPri), 0, start.get());
        if (rc == OSA_SOK) start.release();  // the thread owns it now
    }
    if (rc != OSA_SOK) sys_assert_create_failed(szModule, szFunction, nLine);
    return rc;
}

void sys_av_log_null(void*, int, const char*, va_list) {}

void* sys_post_init_hook(void* pArg) { return pArg; }
void* sys_post_init_hook2(void* pArg) { return pArg; }

void sys_init_process() {
    if (oballoc_init(nullptr, OBALLOC_PROCESS_ARENA, 0) != 0) plat_wait_for_reset("No memory\n\r", 1);
    // Observed by a soak run on a PC: a leak shows as bytes in use that keep growing.
    plat_stats_register("alloc_in_use", [] { return static_cast<long>(oballoc_bytes_in_use()); });
    plat_stats_register("alloc_remaining", [] { return static_cast<long>(oballoc_bytes_remaining()); });
    // GLib has ignored g_mem_set_vtable since 2.46 (its allocations always go to the C
    // library), so there is no memory table left to install.
    av_log_set_callback(sys_av_log_null);
    if (void (*pSetup)() = g_pMediaSetup.load(); pSetup != nullptr) pSetup();
    // FFmpeg 5.1 registers every codec and format itself; the old registration calls are gone.
    sys_alloc_module_ctxs();
}

void sys_on_fatal_signal(int nSignal) {
    write_raw("\r\n\r\nsig[");
    write_int(nSignal);
    write_raw("]\r\n\r\n");
    if (void (*pDump)() = g_pFatalDump.load(); pDump != nullptr) pDump();
    std::array<void*, 512> frames{};
    const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    backtrace_symbols_fd(frames.data(), n, STDOUT_FILENO);
    // A crash is reported as one: the shell sees 128 + the signal number, as for a killed process.
    _exit(128 + nSignal);
}

void sys_install_signal_handlers() {
    // The first backtrace() loads the unwinder, which allocates: do it now, not in the handler.
    std::array<void*, 4> warm{};
    backtrace(warm.data(), static_cast<int>(warm.size()));
    struct sigaction sa {};
    sa.sa_handler = sys_on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (const int sig : {SIGBUS, SIGSEGV, SIGILL, SIGTRAP, SIGABRT}) sigaction(sig, &sa, nullptr);
}
