// An image (linked with the image recipe) whose command line is what the test gives
// it: calls zinmark_get_cmdline with the size in ZINMARK_OUT_SIZE (default 100) and
// prints what landed in the buffer and whether anything past the size changed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pyx_platform.h"

#ifdef PROBE_HEAP_SIZE
// The launcher's heap-size word, smaller than the launcher's so that it shows.
extern "C" {
extern uint32_t heapSize;
}
uint32_t heapSize = PROBE_HEAP_SIZE;
#endif

int main() {
  const char* size_text = getenv("ZINMARK_OUT_SIZE");
  int size = size_text != nullptr ? atoi(size_text) : 100;
  static char out[1200];
  memset(out, 'X', sizeof out);
  int status = zinmark_get_cmdline(out, size);
  size_t limit = size > 0 ? (size < 1100 ? static_cast<size_t>(size) : 1100) : 0;
  size_t length = strnlen(out, limit);
  bool intact = true;
  for (size_t i = limit; i < sizeof out; ++i) intact = intact && out[i] == 'X';
  printf("status=%d out=<%.*s> terminated=%d past=%s\n", status, static_cast<int>(length), out,
         length < limit, intact ? "intact" : "changed");
  return 0;
}
