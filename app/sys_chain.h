// Start-up of the system context and the co-processor's video chain (main thread): the context
// record, its contiguous memory, queues and pool, module group 1; the video drivers; the twelve
// links with module group 2, and the run state turned live.
#pragma once

void sys_init_context();
// The co-processor's kernel drivers and the display driver in the boot resolution's mode.
void sys_load_video_drivers();
void sys_start_chain();
void sys_build_chain();
int sys_alloc_cmem_small();
int sys_alloc_cmem_large();
