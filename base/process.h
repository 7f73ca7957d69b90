// Process set-up before any setting is read or any module exists, and the fatal-signal handler.
#pragma once

#include "osa.h"

// The process allocator (OBALLOC_PROCESS_ARENA), the media library's quiet log and set-up step,
// the module context slots. Without memory for the arena it prints "No memory" every second
// until the board resets.
void sys_init_process();
// Routes SIGBUS, SIGSEGV, SIGILL, SIGTRAP and SIGABRT to the fatal-signal handler: the signal
// number, the registered dump and a backtrace on standard output, then exit 128 + the signal.
void sys_install_signal_handlers();
// Empty steps kept for their caller: each returns its argument.
void* sys_post_init_hook(void* pArg);
void* sys_post_init_hook2(void* pArg);
// The assertion line " ASSERT (module|function|line)\r\n" on standard error.
void sys_print_assert(const char* szModule, const char* szFunction, int nLine);
// A module thread that could not be created: prints the assertion line, then reads standard
// input until a 'q' arrives or the input ends.
void sys_assert_create_failed(const char* szModule, const char* szFunction, int nLine);
// A module thread's start: OSA_thrCreate, and when the thread cannot be made, the create-failure
// message and wait above. Returns what OSA_thrCreate returned. The thread carries szThreadName
// (its thread function's name, cut to the kernel's 15 characters), or the module's name without one.
int sys_thread_create(OSA_ThrHndl* pThr, OSA_ThrEntryFunc pEntry, int nPri, void* pArg, const char* szModule,
                      const char* szFunction, int nLine, const char* szThreadName = nullptr);
// What the fatal-signal handler prints before the backtrace (the modules' statistics); it is
// registered by the program's composition, which knows the modules.
void sys_set_fatal_dump(void (*pDump)());
// The media library's set-up inside sys_init_process, right after its log callback: the
// write-behind file output with its I/O thread and the library's allocation hooks. The program's
// composition registers it before sys_init_process runs; without it the step is left out.
void sys_set_media_setup(void (*pSetup)());
