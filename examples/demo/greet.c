/* A library the demo needs: found through the demo's run-time search path. */
#include <stdio.h>

static __thread int calls_on_this_thread;
__thread int greet_seed = 40;

int greet(const char* who) {
  ++calls_on_this_thread;
  printf("greet: hello, %s (call %d on this thread)\n", who, calls_on_this_thread);
  return greet_seed + calls_on_this_thread;
}
