/* Objects whose initialiser makes a later step of the launcher fail:
 * EXHAUST_HEAP leaves too little heap for the application thread's stack,
 * FAIL_THREAD makes the next thread creation fail. */
#include <stdlib.h>

#include "velk_standin.h"

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return 0;
}

__attribute__((constructor)) static void arrange_failure(void) {
#ifdef EXHAUST_HEAP
  /* Fill the heap, then give back one block of 64 KB: enough for what runs
   * before the stack allocation, too little for the 256 KB stack. */
  void *spare = 0;
  size_t block = 1u << 20;
  while (block >= 4096) {
    void *p = malloc(block);
    if (p == 0)
      block /= 2;
    else if (block == 65536 && spare == 0)
      spare = p;
  }
  free(spare);
#endif
#ifdef FAIL_THREAD
  velk_standin_inject_failure(VELK_STANDIN_CALL_THREAD_CREATE, 1, 1);
#endif
}
