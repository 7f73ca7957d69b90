// The shell runner: the one way the system starts an external program.
//
// On a PC nothing machine-changing runs. Every command is appended to the transcript
// <root>/var/log/commands.log; a few harmless shapes are emulated inside the board root
// (echo into a file, cp, rm -f, mknod, canned output for a redirected command) and the
// result is 0 unless the board configuration scripts a failure (see README.md). The one
// program that really starts is the HTTP server (httpd.h).
#pragma once

#include <string>
#include <string_view>

// Runs (on a PC: records and emulates) one command line. Returns what system() would:
// 0 on success, a non-zero wait status on failure.
int plat_system(const char* szCommand);
