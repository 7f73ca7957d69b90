// The discovery module's state block and its status word, shared by the thread and the pong's
// field getters.
#include "discover_internal.h"

DiscoverState& discover_state() {
    static DiscoverState s;
    return s;
}

void discover_set_status(int nStatus) { discover_state().nStatus = nStatus; }
int discover_get_status() { return discover_state().nStatus.load(); }
