/*
 * Judges each place with stat or lstat only, never opening it. what_stands reports what is there,
 * or sets szWhy for a failure other than absence, and kind_of and remove_it turn a mode into the
 * words of a refusal. A judge returns szWhy when nothing stands there, which is empty for plain
 * absence. It returns empty when the right kind stands there. Otherwise it names the place, says
 * what stands there and gives the rm command.
 */
#include "sim_places.h"

#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What stands at a place, through a link when bFollow; nullopt when nothing does, and then szWhy
// says so when the place could not be looked at.
std::optional<struct stat> what_stands(const fs::path& p, bool bFollow, std::string& szWhy) {
    struct stat st {};
    if ((bFollow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0) return st;
    // ENOENT is plain absence, so szWhy stays empty and the caller accepts the place.
    if (errno != ENOENT) szWhy = "cannot look at " + p.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

std::string kind_of(mode_t nMode) {
    if (S_ISDIR(nMode)) return "a folder";
    if (S_ISLNK(nMode)) return "a symbolic link";
    if (S_ISFIFO(nMode)) return "a named pipe";
    if (S_ISSOCK(nMode)) return "a socket";
    if (S_ISREG(nMode)) return "a file";
    // Anything not matched above, such as a character or block device, falls through to this.
    return "a device file";
}

std::string remove_it(const fs::path& p, mode_t nMode) {
    // Folders get rm -r; a folder at /r/x gives "remove it (rm -r /r/x)".
    return std::string("remove it (rm ") + (S_ISDIR(nMode) ? "-r " : "") + p.string() + ")";
}

}  // namespace

std::string run_dir_refusal(const fs::path& root) {
    const fs::path dir = root / "var/run";
    std::string szWhy;
    // Followed through links, so a link that leads to a folder passes as a folder.
    const auto st = what_stands(dir, true, szWhy);
    if (!st || S_ISDIR(st->st_mode)) return szWhy;
    return dir.string() + " is " + kind_of(st->st_mode) + ", not a folder: " + remove_it(dir, st->st_mode);
}

std::string lock_refusal(const fs::path& root) {
    const fs::path lock = plat_board_lock_path(root.string());
    std::string szWhy;
    // Not followed, so a link at the lock's place is refused even when it leads to a regular file.
    const auto st = what_stands(lock, false, szWhy);
    if (!st || S_ISREG(st->st_mode)) return szWhy;
    return lock.string() + ", the board's lock file, is " + kind_of(st->st_mode) + ": " + remove_it(lock, st->st_mode);
}

std::string socket_dir_refusal(const fs::path& root) {
    // Outside /tmp the socket folder is not judged at all.
    if (!plat_socket_dir_in_tmp(root.string())) return {};
    const fs::path dir = plat_socket_dir(root.string());
    std::string szWhy;
    const auto st = what_stands(dir, false, szWhy);
    if (!st) return szWhy;
    if (!S_ISDIR(st->st_mode))
        return dir.string() + ", the board's socket folder, is " + kind_of(st->st_mode) + ": " + remove_it(dir, st->st_mode);
    // Any group or other permission bit refuses it; mode 0755 prints as "0755" and asks for chmod
    // 700.
    if ((st->st_mode & 077) == 0) return {};
    char szMode[8];
    std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    return dir.string() + ", the board's socket folder, is open to other users (mode " + szMode +
           "): make it private (chmod 700 " + dir.string() + ") or remove it (rm -r " + dir.string() + ")";
}

std::string socket_place_refusal(const fs::path& p, std::string_view szWho) {
    std::string szWhy;
    const auto st = what_stands(p, false, szWhy);
    if (!st) return szWhy;
    const std::string szWhere = p.string() + ", where " + std::string(szWho) + " listens, is ";
    if (!S_ISSOCK(st->st_mode)) return szWhere + kind_of(st->st_mode) + ", not a socket: " + remove_it(p, st->st_mode);
    // A socket owned by another effective user is refused even though it is a socket.
    if (st->st_uid != ::geteuid()) return szWhere + "another user's socket: " + remove_it(p, st->st_mode);
    return {};
}
