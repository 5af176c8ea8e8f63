/* References that the host's override hook may redirect: a PLT call and data
 * read through the GOT, plus one reference that it leaves alone. */
#include "probes.h"

int sym_call_target(void) { return brisco_host_target(); }
int sym_call_kept(void) { return brisco_host_kept(); }
int *sym_data_address(void) { return &brisco_host_data; }
