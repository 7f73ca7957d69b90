// The process set-up's own pieces: the fatal-signal handler and the media library's log sink.
#pragma once

#include "process.h"

#include <cstdarg>

void sys_on_fatal_signal(int nSignal);
void sys_av_log_null(void* pAvcl, int nLevel, const char* szFormat, va_list args);
