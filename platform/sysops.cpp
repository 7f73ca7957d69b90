#include "sysops.h"

#include "board.h"
#include "shell.h"

#include <cstdio>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int plat_mount(const char* szSource, const char* szTarget, const char* szType, unsigned long nFlags,
               const void* /*pData*/) {
    std::string line = "@mount -t ";
    line += szType ? szType : "none";
    if (nFlags & MS_NOATIME) line += " -o noatime";
    line += ' ';
    line += szSource ? szSource : "none";
    line += ' ';
    line += szTarget ? szTarget : "";
    plat_transcript_append(line);
    if (szTarget) plat_make_dirs(szTarget);
    return 0;
}

int plat_umount(const char* szTarget) {
    plat_transcript_append(std::string("@umount ") + (szTarget ? szTarget : ""));
    return 0;
}

int plat_sethostname(const char* szName, std::size_t nLen) {
    plat_transcript_append("@sethostname " + std::string(szName ? szName : "", szName ? nLen : 0));
    return 0;
}

int plat_mknod(const char* szPath, mode_t nMode, dev_t nDev) {
    const char kind = S_ISCHR(nMode) ? 'c' : S_ISBLK(nMode) ? 'b' : 'p';
    plat_transcript_append("@mknod " + std::string(szPath ? szPath : "") + ' ' + kind + ' ' +
                           std::to_string(major(nDev)) + ' ' + std::to_string(minor(nDev)));
    // The stand-in node is an empty file inside the board root.
    std::string existing;
    if (szPath && !plat_read_file(szPath, existing)) plat_write_file(szPath, "");
    return 0;
}

void plat_sync() { plat_transcript_append("@sync"); }

int plat_reboot() {
    plat_transcript_append("@reboot");
    return 0;
}

void plat_wait_for_reset(const char* szText, unsigned nPeriodSeconds) {
    for (;;) {
        std::fputs(szText, stdout);
        std::fflush(stdout);
        ::sleep(nPeriodSeconds);
    }
}

void plat_wait_for_reset_each(void (*pEach)(void*), void* pArg, unsigned nPeriodSeconds) {
    for (;;) {
        if (pEach != nullptr) pEach(pArg);
        ::sleep(nPeriodSeconds);
    }
}
