/* Calls through the PLT: one to a name that nothing defines. */
#include "probes.h"

int lt_nowhere(void);

int lt_call_nowhere(void) { return lt_nowhere(); }
int lt_call_strong_too(void) { return brisco_probe_strong(); }
