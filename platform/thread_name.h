// Thread names, as top -H, ps -L and a debugger show them.
#pragma once

#include <vector>

// The kernel keeps 15 characters of a thread's name; a longer name is cut there.
inline constexpr unsigned PLAT_THREAD_NAME_MAX = 15;

// Names the calling thread.
void plat_thread_set_name(const char* szName);

// The ids of this process's threads now.
std::vector<int> plat_thread_ids();

// Names the threads that the calling thread has started since `before` was taken: those not in
// it that still carry the caller's name. A library's own workers start under their creator's
// name; this tells them apart right after the call that made them.
void plat_thread_name_new(const std::vector<int>& before, const char* szName);
