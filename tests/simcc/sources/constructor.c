/* A C constructor: lands in .init_array. */
#include <stdio.h>

__attribute__((constructor)) static void announce(void) { puts("constructor"); }
