// Requests a person makes of the simulated board from outside, where the real device has a
// button or a menu: creating <root>/tmp/<name>.req asks once (the file is removed when taken).
// The program's composition names the function a request stands for; the board never calls
// anything it was not given.
#pragma once

// Watches <root>/tmp/<name>.req (every 200 ms, on a thread of the platform layer started by the
// first registration) and calls pFn on that thread for each request.
void plat_on_board_request(const char* szName, void (*pFn)());
