// SD-card storage: card poll, mount and unmount, the free-space policy, pictures.
#include "ctrl_internal.h"
#include "ctrl_state.h"

#include "board.h"
#include "file_bits_uvc.h"
#include "membuf.h"
#include "sdcard.h"
#include "settings.h"
#include "sys.h"
#include "sysops.h"
#include "voice_prompt.h"
#include "wdt_msg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

CtrlState& S() { return ctrl_state(); }

void set_card_full(bool b) {
    if (CtrlCtx* c = ctrl_ctx()) c->bCardFull = b ? 1 : 0;
}
bool card_full() {
    CtrlCtx* c = ctrl_ctx();
    return c != nullptr && c->bCardFull != 0;
}

// The free space in MiB; the card's size is noted on the way for the space target.
bool free_mib(std::int64_t& nOut) {
    struct statfs sf{};
    if (plat_statfs("/mnt", &sf) != 0) return false;
    const auto nBlock = static_cast<std::uint64_t>(sf.f_bsize);
    nOut = static_cast<std::int64_t>((static_cast<std::uint64_t>(sf.f_bfree) * nBlock) >> 20);
    S().nCardMiB = static_cast<std::int64_t>((static_cast<std::uint64_t>(sf.f_blocks) * nBlock) >> 20);
    return true;
}

void nap_ms(long nMs) { ::usleep(static_cast<useconds_t>(nMs) * 1000); }

// Whether the oldest unlocked recording is also the list's last entry, the newest one made.
bool oldest_is_newest() {
    char oldest[CTRL_NAME_SIZE] = {};
    char last[CTRL_NAME_SIZE] = {};
    return control_list_oldest_unlocked(0, oldest) != 0 && control_list_last(0, last) != 0 &&
           std::strcmp(oldest, last) == 0;
}

}  // namespace

void ctrl_unmount_sequence() {
    CtrlState& st = S();
    st.bListReady = 0;
    st.bWriteError = 0;
    st.bLowWarned = 0;
    control_stop_recording();
    st.bPlaying = 0;
    if (plat_umount("/mnt") != 0) plat_umount2("/mnt", MNT_FORCE);
    st.bMounted = 0;
    st.nCardEventTime = ctrl_now();
}

void control_unmount() { ctrl_unmount_sequence(); }

int control_try_unmount() {
    if (plat_umount("/mnt") == 0) return 1;
    return plat_umount2("/mnt", MNT_FORCE) == 0 ? 1 : 0;
}

int control_mount_card() {
    CtrlState& st = S();
    struct stat sb{};
    if (plat_blk_lstat("/dev/mmcblk0p1", &sb) != 0) return 0;
    if (plat_mount("/dev/mmcblk0p1", "/mnt", "vfat", MS_NOEXEC | MS_NOATIME | MS_NODIRATIME, nullptr) != 0) return 0;
    control_space_policy();
    st.bFormatted = 0;
    st.bMounted = 1;
    st.bListReady = 1;
    return 1;
}

void control_card_poll() {
    CtrlState& st = S();
    const std::int64_t now = ctrl_now();
    const int nState = st.nCardState;
    if ((nState == CTRL_CARD_UNMOUNT || (nState == CTRL_CARD_NONE && st.bMounted)) && now > st.nRemovalTime) {
        ctrl_unmount_sequence();
        st.nRemovalTime = now;
    }
    if ((now < 0 ? -now : now) - (st.nSpaceCheckTime < 0 ? -st.nSpaceCheckTime : st.nSpaceCheckTime) > 4) {
        st.nSpaceCheckTime = now;
        control_check_space_while_closing();
        if (!st.bMounted) {
            set_card_full(false);
        } else {
            control_space_apply(st.nFreeMiB);
        }
    }
    if (!st.bMounted && st.nCardState == CTRL_CARD_MAY_MOUNT && now > st.nPresenceTime) {
        struct stat sb{};
        if (plat_blk_lstat("/dev/mmcblk0p1", &sb) == 0) {
            st.nPresenceTime = now;
            st.nCardEventTime = now;
            std::FILE* f = std::fopen(plat_path("/sys/block/mmcblk0/mmcblk0p1/size").c_str(), "r");
            if (f != nullptr) {
                std::fclose(f);
                if (st.nCardState == CTRL_CARD_MAY_MOUNT) {
                    if (plat_mount("/dev/mmcblk0p1", "/mnt", "vfat", MS_NOEXEC | MS_NOATIME | MS_NODIRATIME, nullptr) == 0) {
                        control_space_policy();
                        st.bFormatted = 0;
                        st.bMounted = 1;
                        st.bListReady = 1;
                        st.nPresenceTime = 0;
                        st.nRemovalTime = 0;
                        if (st.nListLoadMode == 1) {
                            control_list_load();
                            st.nListLoadState = 1;
                        } else {
                            control_list_rebuild();
                            st.nListLoadState = 0;
                        }
                    } else {
                        if (errno == EBUSY) {
                            control_space_policy();
                        } else {
                            st.bFormatted = 0;
                        }
                        ctrl_unmount_sequence();
                        st.nRemovalTime = now;
                        if (st.bMounted) {
                            st.nRemovalTime = 0;
                            st.nPresenceTime = 0;
                        }
                    }
                }
            }
        }
    }
    ::sleep(0);
}

void control_unmount_card() {
    CtrlState& st = S();
    while (st.bMounted) {
        ctrl_heartbeat_if_tick();
        if (wdt_get_tick() != st.nCardEventTime) ctrl_unmount_sequence();
        nap_ms(40);
    }
}

std::int64_t control_space_threshold(int nReserve, std::int64_t nCardMiB) {
    const std::int64_t nT = ((static_cast<std::int64_t>(nReserve) * 30000000) >> 20) + CTRL_CARD_LOW_MIB;
    // A target the card cannot reach keeps it full for ever, and loop recording would delete every
    // recording on it: a small card keeps half of itself free instead.
    return nCardMiB > 0 ? std::min(nT, nCardMiB / 2) : nT;
}

void control_space_apply(std::int64_t nFree) {
    CtrlState& st = S();
    st.bCardLow = nFree <= CTRL_CARD_LOW_MIB ? 1 : 0;
    const std::int64_t nT = control_space_threshold(settings_get_reserve_space(), st.nCardMiB);
    if (nFree > nT) {
        set_card_full(false);
    } else if (!card_full()) {
        set_card_full(true);
        st.bCardFullNoticed = 1;
    }
    if (settings_get_loop_record() == 1) {
        if (nFree <= 100 && !st.bLowWarned) {
            st.bLowWarned = 1;
            if (!st.bGuiMode) voice_prompt_push(15);
        }
        if (nFree <= nT) {
            // The newest recording stays: where the target cannot be met (a file of the user's
            // fills the card) the checks would otherwise delete the one just made as well.
            if (!oldest_is_newest()) control_list_delete_oldest();
            control_refresh_free_space();
        } else {
            st.bLowWarned = 0;
        }
    }
}

void control_space_policy() {
    CtrlState& st = S();
    std::int64_t nFree = 0;
    while (!free_mib(nFree)) nap_ms(200);
    st.nFreeMiB = nFree;
    st.bCardLow = nFree <= CTRL_CARD_LOW_MIB ? 1 : 0;
    if (!st.bMounted) {
        set_card_full(false);
        plat_sync();
        return;
    }
    control_space_apply(nFree);
    plat_sync();
}

void control_refresh_free_space() {
    CtrlState& st = S();
    if (!st.bMounted || st.nPendingCloses != 0) return;
    std::int64_t nFree = 0;
    if (free_mib(nFree)) st.nFreeMiB = nFree;
}

void control_check_space_while_closing() {
    CtrlState& st = S();
    if (!st.bMounted || st.nPendingCloses == 0) return;
    std::int64_t nFree = 0;
    if (free_mib(nFree)) st.nFreeMiB = nFree;
    if (!st.bRecording) return;
    if (st.bListReady && st.bMounted && st.nFreeMiB > CTRL_CARD_LOW_MIB) {
        st.bCardLow = 0;
    } else {
        st.nTriggers &= ~0xF;
        ctrl_gui_set_rec_indicator(0);
        st.bCardLow = 1;
    }
}

void control_free_all(void (*pCb)(int)) {
    char name[CTRL_NAME_SIZE] = {};
    while (control_list_oldest_unlocked(0, name) != 0) {
        if (pCb != nullptr) pCb(0);
        if (control_list_delete_oldest() == 0) break;
    }
    control_space_policy();
}

namespace {

// Past a day of seconds taken the card holds something other than recordings, or cannot be
// read: naming gives up rather than search on.
constexpr int kNameSearchSeconds = 24 * 60 * 60;

// Only a name the card says is not there counts as free; a card that cannot be asked has none.
bool absent(const std::string& path) { return ::access(plat_path(path).c_str(), F_OK) != 0 && errno == ENOENT; }

// A second ("/mnt/YYYYMMDDhhmmss") is free when no recording or picture holds it, locked or not:
// locking renames a file to the "@" name of its second, which must not replace another one, and
// the list and the GUI order their entries by the name.
bool second_free(const std::string& stem, const char* szExt) {
    const std::string locked = "/mnt/@" + stem.substr(5);
    for (const char* szKind : {".MOV", ".JPG", szExt})
        if (!absent(stem + szKind) || !absent(locked + szKind)) return false;
    return true;
}

}  // namespace

int control_recording_name(const char* szExt, char* szOut) {
    const std::time_t t0 = static_cast<std::time_t>(ctrl_now() + control_get_time_offset());
    for (int k = 0; k < kNameSearchSeconds; ++k) {
        const std::time_t t = t0 + k;
        std::tm lt{};
        ::localtime_r(&t, &lt);
        char stem[CTRL_NAME_SIZE];
        std::snprintf(stem, sizeof stem, "/mnt/%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                      lt.tm_hour, lt.tm_min, lt.tm_sec);
        if (second_free(stem, szExt)) {
            std::snprintf(szOut, CTRL_NAME_SIZE, "%s%s", stem, szExt);
            return 0;
        }
    }
    szOut[0] = '\0';
    return -1;
}

void control_take_snapshot() {
    CtrlState& st = S();
    st.bPlaying = 0;
    if (!st.bMounted || !st.bListReady || st.nFreeMiB <= CTRL_CARD_LOW_MIB) return;
    st.bCardLow = 0;
    char name[CTRL_NAME_SIZE];
    if (control_recording_name(".JPG", name) != 0) {
        std::fputs("snapshot: no free name on the card\r\n", stdout);
        return;
    }
    membuf_request_snapshot();
    control_save_picture(name, membuf_get_snapshot_buffer(), membuf_get_snapshot_result());
}

int control_save_picture(const char* szName, const void* pData, int nLen) {
    ::mkdir(plat_path("/mnt/picture").c_str(), 0777);
    // The dated folder is the picture's own date: the name's YYYYMMDD.
    char dir[CTRL_NAME_SIZE];
    std::snprintf(dir, sizeof dir, "/mnt/%7s/%.8s", "picture", szName + 5);
    ::mkdir(plat_path(dir).c_str(), 0777);
    if (nLen <= 0 || pData == nullptr) return 0;
    // A new file only ("x"): a name that was taken meanwhile keeps what it holds.
    std::FILE* f = std::fopen(plat_path(szName).c_str(), "wbx");
    if (f == nullptr) {
        std::printf("snapshot: %s: %s\r\n", szName, std::strerror(errno));
        return -1;
    }
    std::fwrite(pData, 1, static_cast<std::size_t>(nLen), f);
    std::fflush(f);
    std::fclose(f);
    CtrlState& st = S();
    ctrl_list_lock();
    control_list_append_file(szName);
    if (st.bListReady) plat_sync();
    ctrl_list_unlock();
    return 0;
}

void control_show_picture(const char* szPath) {
    void* pBuf = membuf_get_picture_buffer();
    // Without a picture buffer there is nothing to read into.
    if (szPath == nullptr || pBuf == nullptr) return;
    std::FILE* f = std::fopen(plat_path(szPath).c_str(), "rb");
    if (f == nullptr) return;
    const std::size_t n = std::fread(pBuf, 1, 4147200, f);
    std::fclose(f);
    file_bits_send_command(6, static_cast<int>(n));
    file_bits_wait_ack(6);
}

void control_show_thumbnail(const char* szPath) {
    if (szPath == nullptr) return;
    sys_set_view_mode(reinterpret_cast<void*>(static_cast<std::intptr_t>(6)));
    const std::size_t n = std::strlen(szPath);
    if (n >= 3 && std::strcmp(szPath + n - 3, "MOV") == 0) {
        std::string thm(szPath);
        thm.replace(n - 3, 3, "THM");
        control_show_picture(thm.c_str());
    } else if (std::strstr(szPath, ".JPG") != nullptr) {
        control_show_picture(szPath);
    }
}
