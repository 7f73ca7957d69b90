#include "plat_gpio.h"

#include "board.h"

#include <cstdio>
#include <string>

int plat_gpio_export(int nGpio) {
    std::FILE* f = std::fopen(plat_path("/sys/class/gpio/export").c_str(), "w");
    if (f == nullptr) {
        return -1;
    }
    std::fprintf(f, "%d", nGpio);
    std::fclose(f);
    // The kernel's side of the export: the line's directory appears.
    plat_make_dirs("/sys/class/gpio/gpio" + std::to_string(nGpio));
    return 0;
}
