// Start-up of the system context and the co-processor's video chain (main thread): the context
// record, its contiguous memory, queues and pool, module group 1; the video drivers; the twelve
// links with module group 2, and the run state turned live.
#pragma once

// A new system context with its defaults, contiguous memory, queues (created once a process),
// pool and module group 1, then the settings and callbacks. Returns only with the memory: without
// it start-up waits for the board's reset.
void sys_init_context();
// Starts the co-processor's system link, opens the DMA channels (one that fails is marked
// unused) and builds the chain; never fails.
void sys_start_chain();
