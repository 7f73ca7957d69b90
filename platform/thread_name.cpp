/*
 * Names threads either directly through pthread_setname_np or, for threads started by other code,
 * by listing the process's task ids and writing the name into each new thread's comm file. Names
 * are cut to PLAT_THREAD_NAME_MAX characters first. The caller takes plat_thread_ids before
 * starting threads and passes that list afterwards, so only ids absent from it are considered.
 */
#include "thread_name.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

// The array is zeroed and strncpy copies at most 15 characters, so the last byte stays NUL even
// for a longer name.
std::array<char, PLAT_THREAD_NAME_MAX + 1> cut(const char* szName) {
    std::array<char, PLAT_THREAD_NAME_MAX + 1> sz{};
    std::strncpy(sz.data(), szName, PLAT_THREAD_NAME_MAX);
    return sz;
}

} // namespace

void plat_thread_set_name(const char* szName) {
    if (szName == nullptr) return;
    pthread_setname_np(pthread_self(), cut(szName).data());
}

std::vector<int> plat_thread_ids() {
    std::vector<int> ids;
    std::error_code ec;
    // The error_code overload makes an unreadable task directory yield an empty list instead of
    // throwing; entries that do not parse as a positive number are skipped.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const int tid = std::atoi(e.path().filename().c_str());
        if (tid > 0) ids.push_back(tid);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void plat_thread_name_new(const std::vector<int>& before, const char* szName) {
    if (szName == nullptr) return;
    const auto sz = cut(szName);
    std::array<char, PLAT_THREAD_NAME_MAX + 1> szMine{};
    // If the caller's own name cannot be read, no thread is renamed.
    if (pthread_getname_np(pthread_self(), szMine.data(), szMine.size()) != 0) return;
    for (const int tid : plat_thread_ids()) {
        if (std::find(before.begin(), before.end(), tid) != before.end()) continue;
        // The process's own task files: naming a thread this way is what pthread_setname_np does.
        const std::string szPath = "/proc/self/task/" + std::to_string(tid) + "/comm";
        // Threads other threads started meanwhile carry other names.
        std::array<char, PLAT_THREAD_NAME_MAX + 2> szNow{};
        const int rfd = ::open(szPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) continue;
        // Reads at most 16 bytes, room for 15 characters plus the newline that is cut off before
        // comparing.
        const ssize_t nRead = ::read(rfd, szNow.data(), szNow.size() - 1);
        ::close(rfd);
        if (nRead <= 0) continue;
        szNow[static_cast<std::size_t>(nRead)] = '\0';
        if (char* pEnd = std::strchr(szNow.data(), '\n'); pEnd != nullptr) *pEnd = '\0';
        if (std::strcmp(szNow.data(), szMine.data()) != 0) continue;
        const int fd = ::open(szPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // A failed write leaves that thread's name unchanged and is not reported.
        [[maybe_unused]] const ssize_t n = ::write(fd, sz.data(), std::strlen(sz.data()));
        ::close(fd);
    }
}
