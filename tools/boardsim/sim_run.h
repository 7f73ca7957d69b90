// "boardsim run": the simulated board's peripherals beside the running system, until a signal.
#pragma once

#include <filesystem>

struct RunOptions {
    bool bMcu = true;  // play the supervisor microcontroller on /dev/ttyO2
    bool bGps = true;  // play the GPS receiver on /dev/ttyO1
};

int run_board(const std::filesystem::path& root, const RunOptions& opts);
