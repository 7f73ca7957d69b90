// The chain's own steps, shared by start-up and the app's tests.
#pragma once

#include "sys_chain.h"

// The co-processor's kernel drivers and the display driver in the boot resolution's mode.
void sys_load_video_drivers();
void sys_build_chain();
int sys_alloc_cmem_small();
int sys_alloc_cmem_large();
