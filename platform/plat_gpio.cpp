#include "plat_gpio.h"

#include "board.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string class_dir() { return plat_path("/sys/class/gpio"); }

// The file's text becomes szText. The text is written over the old one and the file cut to its
// length: truncating it to nothing first would have the host's file system flush it at close.
int write_attribute(const std::string& szPath, std::string_view szText) {
    const int fd = ::open(szPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = ::pwrite(fd, szText.data(), szText.size(), 0);
    (void)n;
    const int r = ::ftruncate(fd, static_cast<off_t>(szText.size()));
    (void)r;
    ::close(fd);
    return 0;
}

}  // namespace

int plat_gpio_export(int nGpio) {
    const std::string szClass = class_dir();
    const std::string szNumber = std::to_string(nGpio);
    if (write_attribute(szClass + "/export", szNumber) != 0) {
        return -1;
    }
    // The kernel's side of the export: the line's directory appears (its parent is there).
    const std::string szLine = szClass + "/gpio" + szNumber;
    if (::mkdir(szLine.c_str(), 0755) != 0 && errno != EEXIST) {
        plat_make_dirs("/sys/class/gpio/gpio" + szNumber);
    }
    return 0;
}

int plat_gpio_set_direction(int nGpio, const char* szDirection) {
    return write_attribute(class_dir() + "/gpio" + std::to_string(nGpio) + "/direction",
                           szDirection != nullptr ? szDirection : "");
}
