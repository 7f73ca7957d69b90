/*
 * Carries out machine-changing system calls by recording each as an "@..." line in the transcript
 * and mirroring its effect in board files rather than on the host. Mounts and unmounts go to the
 * SD card layer first. Only the ones it accepts are logged plain, added to an in-process table and
 * published as mtab, which each such call rewrites whole under one mutex. A refused call logs the
 * error text and returns the card layer's code with errno preserved. The reset waits never return;
 * they print or call back once per period until the process is ended.
 */
#include "sysops_internal.h"

#include "board_internal.h"
#include "sdcard_internal.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// One mtab row; an empty szOptions means no recognised flag was set and is written out as "rw".
struct MountEntry {
    std::string szSource;
    std::string szTarget;
    std::string szType;
    std::string szOptions;
};

// The mounts made by this process, published as <root>/etc/mtab (a board reset forgets them,
// and so does a new process).
std::mutex g_mountLock;
// Kept in mount order; an unmount removes only the newest entry with its target, so a target
// mounted twice comes off one layer at a time.
std::vector<MountEntry> g_mounts;

// Caller must hold g_mountLock. Rebuilds the whole file from g_mounts, one "source target type
// options 0 0" line per entry, so an empty table writes an empty file.
void write_mtab_locked() {
    std::string text;
    for (const MountEntry& m : g_mounts)
        text += m.szSource + ' ' + m.szTarget + ' ' + m.szType + ' ' + (m.szOptions.empty() ? "rw" : m.szOptions) + " 0 0\n";
    plat_write_file("/etc/mtab", text);
}

// Only these four flags become words, comma-joined in this order; any other bit is dropped.
// Example: MS_RDONLY|MS_NOATIME gives "ro,noatime", and 0 gives "".
std::string mount_options(unsigned long nFlags) {
    std::string opts;
    auto add = [&](unsigned long bit, const char* name) {
        if ((nFlags & bit) == 0) return;
        if (!opts.empty()) opts += ',';
        opts += name;
    };
    add(MS_RDONLY, "ro");
    add(MS_NOEXEC, "noexec");
    add(MS_NOATIME, "noatime");
    add(MS_NODIRATIME, "nodiratime");
    return opts;
}

} // namespace

// pData is ignored. A null source or type shows as "none" and a null target as empty, both in the
// log line and in the table.
int plat_mount(const char* szSource, const char* szTarget, const char* szType, unsigned long nFlags,
               const void* /*pData*/) {
    const std::string opts = mount_options(nFlags);
    std::string line = "@mount -t ";
    line += szType ? szType : "none";
    if (!opts.empty()) line += " -o " + opts;
    line += ' ';
    line += szSource ? szSource : "none";
    line += ' ';
    line += szTarget ? szTarget : "";
    int rc = 0;
    // Failure needs both a nonzero return and a nonzero rc from the card layer; either one alone
    // is treated as success.
    if (plat_sd_mount(szSource, szTarget, szType, &rc) != 0 && rc != 0) {
        // errno is saved first because building and appending the log line may overwrite it before
        // the caller reads it.
        const int nErr = errno;
        plat_transcript_append(line + " -> " + std::strerror(nErr));
        errno = nErr;
        return rc;
    }
    plat_transcript_append(line);
    // Runs only after the card layer accepted the mount, so a refused mount creates no directories
    // here.
    if (szTarget) plat_make_dirs(szTarget);
    std::lock_guard g(g_mountLock);
    g_mounts.push_back({szSource ? szSource : "none", szTarget ? szTarget : "", szType ? szType : "none", opts});
    write_mtab_locked();
    return 0;
}

namespace {

// Shared by both unmount forms, which differ only in the log line; same failure rule and errno
// handling as plat_mount.
int umount_common(const char* szTarget, const std::string& line) {
    int rc = 0;
    if (plat_sd_umount(szTarget, &rc) != 0 && rc != 0) {
        const int nErr = errno;
        plat_transcript_append(line + " -> " + std::strerror(nErr));
        errno = nErr;
        return rc;
    }
    plat_transcript_append(line);
    std::lock_guard g(g_mountLock);
    const std::string target = szTarget ? szTarget : "";
    // With no matching target nothing is erased, mtab is not rewritten, and 0 is still returned.
    for (auto it = g_mounts.rbegin(); it != g_mounts.rend(); ++it) {
        if (it->szTarget == target) {
            // std::next(it).base() is the forward iterator to the element it points at, which
            // erase requires.
            g_mounts.erase(std::next(it).base());
            write_mtab_locked();
            break;
        }
    }
    return 0;
}

} // namespace

int plat_umount(const char* szTarget) { return umount_common(szTarget, std::string("@umount ") + (szTarget ? szTarget : "")); }

// Only MNT_FORCE and MNT_DETACH reach the log, as " -f" and " -l"; with both set the line reads
// "@umount -f -l /mnt".
int plat_umount2(const char* szTarget, int nFlags) {
    std::string line = "@umount";
    if (nFlags & MNT_FORCE) line += " -f";
    if (nFlags & MNT_DETACH) line += " -l";
    return umount_common(szTarget, line + ' ' + (szTarget ? szTarget : ""));
}

int plat_sethostname(const char* szName, std::size_t nLen) {
    // The string takes exactly nLen bytes, so a name without a terminating NUL is logged
    // correctly; a null name logs as empty.
    plat_transcript_append("@sethostname " + std::string(szName ? szName : "", szName ? nLen : 0));
    return 0;
}

int plat_mknod(const char* szPath, mode_t nMode, dev_t nDev) {
    // Any mode that is neither a character nor a block device is logged as 'p'. Example: a
    // character node with major 1 and minor 3 logs "c 1 3".
    const char kind = S_ISCHR(nMode) ? 'c' : S_ISBLK(nMode) ? 'b' : 'p';
    plat_transcript_append("@mknod " + std::string(szPath ? szPath : "") + ' ' + kind + ' ' +
                           std::to_string(major(nDev)) + ' ' + std::to_string(minor(nDev)));
    // The stand-in node is an empty file inside the board root.
    std::string existing;
    // Only a missing file is created; an existing one keeps its contents.
    if (szPath && !plat_read_file(szPath, existing)) plat_write_file(szPath, "");
    return 0;
}

void plat_sync() { plat_transcript_append("@sync"); }

void plat_drop_caches(const char* szValue) {
    const std::string v = szValue ? szValue : "";
    plat_transcript_append("@drop_caches " + v);
    plat_write_file("/proc/sys/vm/drop_caches", v + "\n");
}

int plat_rtc_set_time(const char* szDevice, const struct tm& t) {
    struct stat st{};
    // Existence is checked on the path plat_path gives; a null name or missing device fails with
    // ENOENT before anything is logged or written.
    if (szDevice == nullptr || ::stat(plat_path(szDevice).c_str(), &st) != 0) {
        errno = ENOENT;
        return -1;
    }
    char date[32];
    char time[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; fields are printed as given,
    // with no range check.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    plat_transcript_append(std::string("@rtc_set_time ") + szDevice + ' ' + date + ' ' + time);
    // timegm takes a non-const pointer and may normalise the struct, so it works on a copy; the
    // fields are read as UTC.
    struct tm u = t;
    const long long nEpoch = static_cast<long long>(::timegm(&u));
    plat_write_file("/sys/class/rtc/rtc0/date", std::string(date) + "\n");
    plat_write_file("/sys/class/rtc/rtc0/time", std::string(time) + "\n");
    plat_write_file("/sys/class/rtc/rtc0/since_epoch", std::to_string(nEpoch) + "\n");
    return 0;
}

bool plat_read_proc(const char* szBoardPath, std::string& out) {
    if (szBoardPath == nullptr) return false;
    if (plat_read_file(szBoardPath, out)) return true;
    const std::string p(szBoardPath);
    // The host fallback covers just these two files, opened at their absolute path rather than
    // through the board; any other missing file returns false.
    if (p != "/proc/meminfo" && p != "/proc/stat") return false;
    std::ifstream in(p);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

void plat_wait_for_reset(const char* szText, unsigned nPeriodSeconds) {
    for (;;) {
        std::fputs(szText, stdout);
        // Flushed each time so the text appears at once even when stdout is a pipe or file.
        std::fflush(stdout);
        ::sleep(nPeriodSeconds);
    }
}

void plat_wait_for_reset_each(void (*pEach)(void*), void* pArg, unsigned nPeriodSeconds) {
    for (;;) {
        // A null pEach leaves a plain sleep loop.
        if (pEach != nullptr) pEach(pArg);
        ::sleep(nPeriodSeconds);
    }
}
