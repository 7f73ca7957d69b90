// The board simulator's SD card slot and the board files of the controller's devices (RTC,
// accelerometer, hardware-monitor pins).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The board files a new root gets for the card slot's neighbours: the RTC device node, the
// accelerometer's attributes (a board at rest), the input device node.
bool card_init_board(const std::filesystem::path& root);

// boardsim card-insert <root> <size>|<image file>: the board's card of that size (bytes, or with
//     a K, M, G suffix, or sectors with an s suffix), <root>/cards/sd<size>.img, a blank sparse
//     image the first time; or an existing image file. Either is linked as <root>/dev/mmcblk0;
// boardsim card-remove <root>: the card leaves its slot (its image file stays where it was);
// boardsim card-resize <root> <size>: the inserted image grows or shrinks.
// True when the command is one of these (its exit code in rc).
bool card_command(const std::filesystem::path& root, const std::string& cmd, const std::vector<std::string>& args,
                  int& rc);
