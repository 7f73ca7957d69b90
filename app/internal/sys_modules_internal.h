// The two module groups, created by start-up in their order; the app's own.
#pragma once

#include "sys_modules.h"

void sys_create_module_group1();
void sys_create_module_group2();
