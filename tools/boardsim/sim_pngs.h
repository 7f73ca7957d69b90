// The on-screen display's images on a simulated board: every file the GUI's image tables name,
// drawn here (the icons as the display toolkit draws them, the screens' pictures and
// backgrounds as plain labelled stand-ins), since the board's own images are not part of the
// system.
#pragma once

#include <filesystem>

// Lays each missing image under <root>/usr/local/bin/data/pngs/ (the pictures of the language
// folders in all three of them). False when a file cannot be written.
bool pngs_init_board(const std::filesystem::path& root);
