/* A loaded program that reaches the cache-lock services through the image's exports
 * and prints what each call answered, one "name=value" line per step. */
#include <stdint.h>
#include <stdio.h>

#include "cachelock.h"

static unsigned char code[256] __attribute__((aligned(64)));

int main(void) {
  unsigned long long pa = 0;
  unsigned char *range = PYX_cache_lock(100, &pa);
  printf("lock=%d\n", range != 0);
  printf("aligned=%d\n", (int)((uintptr_t)range % 0x10000 == 0));
  printf("pa_known=%d\n", pa != 0);
  printf("total=%d\n", PYX_query_total_cachelock());
  printf("avail=%d\n", PYX_query_avail_cachelock());
  printf("unlock_inside=%d\n", PYX_cache_unlock(range + 64));
  printf("unlock=%d\n", PYX_cache_unlock(range));
  printf("total_after=%d\n", PYX_query_total_cachelock());
  printf("lock_null=%d\n", PYX_cache_lock_addr(0, 64));
  printf("lock_addr=%d\n", PYX_cache_lock_addr(code, sizeof code));
  fflush(stdout);
  printf("lock_addr_again=%d\n", PYX_cache_lock_addr(code, sizeof code));
  printf("unlock_addr=%d\n", PYX_cache_unlock_addr(code));
  fflush(stdout);
  return 0;
}
