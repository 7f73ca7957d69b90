/*
 * Carries out the SD slot commands and seeds the device files that sit beside the slot in a new
 * root. The slot is the path dev/mmcblk0 under the root. Inserting a card makes that path a
 * symbolic link to an image file, which is either a per-size card under cards/ or a file the user
 * names. Removing a card deletes only the link, and resizing truncates the image file through the
 * link. card_command is the one entry from main: it routes the three card commands and returns
 * false for any other, so main tries its next handler.
 */
#include "sim_card.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kImage = "dev/mmcblk0";

// Creates the parent folders and leaves an existing file as it is, reporting success, so a board's
// saved state survives a second init. It returns false only when a new file cannot be written.
bool write_if_missing(const fs::path& p, const std::string& text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (fs::exists(p, ec)) return true;
    std::ofstream out(p, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// "64M", "32G", "7744512s", "1048576": bytes; 0 when not a size.
long long parse_size(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // Zero, negative, unparsed and out-of-range numbers all give 0, which callers read as "not a
    // size". A suffix multiplies: "64M" is 64 << 20 = 67108864 bytes and "7744512s" is 7744512 *
    // 512 bytes. Any other trailing text, such as "64MB", gives 0.
    if (errno != 0 || end == s.c_str() || n <= 0) return 0;
    const std::string unit(end);
    if (unit.empty()) return n;
    if (unit == "s") return n * 512;
    if (unit == "K" || unit == "k") return n << 10;
    if (unit == "M" || unit == "m") return n << 20;
    if (unit == "G" || unit == "g") return n << 30;
    return 0;
}

int card_insert(const fs::path& root, const std::string& what) {
    const fs::path image = root / kImage;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose image has gone still fills the slot
    // and must be removed first.
    if (fs::exists(fs::symlink_status(image, ec))) {
        std::fprintf(stderr, "boardsim: a card is already inserted (%s)\n", image.c_str());
        return 1;
    }
    fs::create_directories(image.parent_path(), ec);
    // Text that parses as a size counts as one only when no file of that name exists, so a file
    // called "64M" in the working directory is inserted as an image.
    if (const long long nBytes = parse_size(what); nBytes > 0 && !fs::exists(what, ec)) {
        // A card of a size is the board's own: <root>/cards/sd<size>.img, made blank the first
        // time and the same card when inserted again.
        const fs::path card = root / "cards" / ("sd" + what + ".img");
        fs::create_directories(card.parent_path(), ec);
        // The card's name is the size text as typed, so "64M" and "67108864" are two different
        // cards. Opening without O_TRUNC keeps an existing image. Only a zero-length file is grown
        // to the size, by ftruncate, which leaves it sparse, so a card inserted again keeps its
        // old size whatever size is given.
        const int fd = ::open(card.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        struct stat st{};
        const bool bNew = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == 0;
        if (fd < 0 || (bNew && ::ftruncate(fd, nBytes) != 0)) {
            std::fprintf(stderr, "boardsim: cannot make the card image %s: %s\n", card.c_str(), std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return 1;
        }
        ::close(fd);
        fs::create_symlink(card, image, ec);
        if (ec) {
            std::fprintf(stderr, "boardsim: cannot insert %s: %s\n", card.c_str(), ec.message().c_str());
            return 1;
        }
        std::printf("card inserted: %s (%s)\n", card.c_str(), bNew ? "blank" : "as it was left");
        return 0;
    }
    const fs::path src = fs::absolute(what);
    if (!fs::is_regular_file(src, ec)) {
        std::fprintf(stderr, "boardsim: %s is neither a size nor an image file\n", what.c_str());
        // Exit code 2 also makes card_command print the usage line.
        return 2;
    }
    // The image is linked by its absolute path, so the link resolves the same way whatever the
    // reader's working directory.
    fs::create_symlink(src, image, ec);
    if (ec) {
        std::fprintf(stderr, "boardsim: cannot insert %s: %s\n", src.c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("card inserted: %s -> %s\n", image.c_str(), src.c_str());
    return 0;
}

int card_remove(const fs::path& root) {
    std::error_code ec;
    // A regular file or folder at the slot is not a card and is left alone. A link, even a
    // dangling one, is removed, and the image it pointed to stays.
    if (!fs::is_symlink(root / kImage, ec) && fs::exists(root / kImage, ec)) {
        std::fprintf(stderr, "boardsim: %s is not a card in the slot\n", (root / kImage).c_str());
        return 1;
    }
    // fs::remove returns false when nothing exists at the path, which is what an empty slot looks
    // like.
    if (!fs::remove(root / kImage, ec)) {
        std::fprintf(stderr, "boardsim: no card inserted\n");
        return 1;
    }
    std::printf("card removed\n");
    return 0;
}

int card_resize(const fs::path& root, const std::string& size) {
    const long long nBytes = parse_size(size);
    if (nBytes <= 0) {
        std::fprintf(stderr, "boardsim: %s is not a size\n", size.c_str());
        return 2;
    }
    const fs::path image = root / kImage;
    // truncate follows the slot's link and resizes the image file itself. With an empty slot it
    // fails and prints the system's error.
    if (::truncate(image.c_str(), nBytes) != 0) {
        std::fprintf(stderr, "boardsim: cannot resize %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("card resized: %lld bytes\n", nBytes);
    return 0;
}

}  // namespace

bool card_init_board(const fs::path& root) {
    const fs::path accel = root / "sys/devices/platform/omap/omap_i2c.1/i2c-1/1-0019/input/input0";
    bool ok = write_if_missing(root / "dev/rtc0", "");
    // Each write comes before "&& ok", so one failure never skips the writes after it. The result
    // is false if any single write failed.
    ok = write_if_missing(root / "dev/input/event0", "") && ok;
    // At rest: gravity on the z axis, which the default offsets take out.
    ok = write_if_missing(accel / "value", "0 0 -32\n") && ok;
    ok = write_if_missing(accel / "value_cache", "0 0 0 0 0 0\n") && ok;
    ok = write_if_missing(accel / "mode", "") && ok;
    return ok;
}

bool card_command(const fs::path& root, const std::string& cmd, const std::vector<std::string>& args, int& rc) {
    // rc is set only for the three card commands. For any other command the function returns false
    // and leaves rc as the caller had it.
    if (cmd == "card-insert") {
        rc = args.size() == 1 ? card_insert(root, args[0]) : 2;
    } else if (cmd == "card-remove") {
        rc = args.empty() ? card_remove(root) : 2;
    } else if (cmd == "card-resize") {
        rc = args.size() == 1 ? card_resize(root, args[0]) : 2;
    } else {
        return false;
    }
    // Wrong argument counts and unusable sizes or files both carry code 2, which adds the usage
    // line after any message already printed.
    if (rc == 2) std::fprintf(stderr, "usage: boardsim card-insert <root> <size>|<image>; card-remove <root>; card-resize <root> <size>\n");
    return true;
}
