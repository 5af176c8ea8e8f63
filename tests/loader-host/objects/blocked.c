/* A reference that the host's block list refuses. */
#include "probes.h"

int blocked_call(void) { return brisco_host_forbidden(); }
