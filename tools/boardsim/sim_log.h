// The board simulator's report lines: "boardsim: <text>" on standard output, one writer at a time.
#pragma once

#include <string>

void sim_log(const std::string& szLine);
