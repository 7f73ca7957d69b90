// What only the queues themselves (and their tests) use.
#pragma once

#include "msgq.h"

// The write end of a queue; -1 for a NULL queue.
int msgq_get_write_fd(const MsgQ* q);
