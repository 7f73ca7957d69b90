// The file-close worker: fileclose_thread takes the recordings the controller passes on
// MSGQ_FILECLOSE, closes each through the distributor's close (trailer and file close, which can
// take long on a card) and reports the file's path back to the controller (CTRL_CMD_FILE_CLOSED).
#pragma once

// Sets up the worker (state, context record, queues) and starts fileclose_thread: 0, -1 when
// its state cannot be set up, or the thread library's error.
int fileclose_create();
