/*
 * Answers the HDMI status query from the device path's file through plat_path: a missing file
 * reports 1, text without a number returns -1.
 */
#include "plat_hdmi.h"

#include "board.h"

#include <cstdio>

int plat_hdmi_get_status(std::uint32_t* pStatus) {
    std::FILE* f = std::fopen(plat_path(PLAT_HDMI_DEVICE).c_str(), "r");
    if (f == nullptr) {
        *pStatus = 1;
        return 0;
    }
    unsigned long nWord = 0;
    const int nGot = std::fscanf(f, "%lu", &nWord);
    std::fclose(f);
    if (nGot != 1) {
        return -1;
    }
    *pStatus = static_cast<std::uint32_t>(nWord);
    return 0;
}
