// The encoded-stream module as start-up sees it: one create function for its two threads.
#pragma once

// Starts the bits-in thread (which registers the encoded-stream callback with the kit) and the
// USB camera thread. Returns 0, or -1 when a thread could not be started.
int File_bitsWriteCreate();
