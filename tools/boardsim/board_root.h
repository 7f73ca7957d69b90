// The board root: the directory that stands for the board's file system, laid out for a new
// board (kept when it exists, so what the device saved survives).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Refuses (with one line on standard error) a root that is neither a new or empty directory nor
// a board, before anything is written there.
int init_root(const std::filesystem::path& root);

// A board root is a new or empty directory, or a board: a directory holding etc/board.conf and
// the LEDs' directory, as every root laid out by init has held them. Anything else that holds an
// entry is someone's own directory. Empty when the root may be used, else why not and what to do.
std::string root_refusal(const std::filesystem::path& root);

// The keys' GPIO lines (low while pressed).
inline constexpr int SIM_GPIO_KEY_WPS = 28;
inline constexpr int SIM_GPIO_KEY_RESET = 19;
// The lines to the microcontroller.
inline constexpr int SIM_GPIO_WDT = 52;
inline constexpr int SIM_GPIO_PWR_DOWN = 45;

std::filesystem::path gpio_value_path(const std::filesystem::path& root, int nGpio);
// Replaces a board file whole, so a reader never finds it empty half-way.
bool replace_file(const std::filesystem::path& p, std::string_view text);
