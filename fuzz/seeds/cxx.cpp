// C++ with a static object and a thread-local object, both with destructors: the
// first runs at close, the second at the exit of every thread that touched it.
#include <stdio.h>

struct Counter {
  int value;
  explicit Counter(int v) : value(v) {}
  ~Counter() { value = -1; }
};

static Counter fuzz_static(11);
thread_local Counter fuzz_thread_counter(3);

extern "C" int fuzz_value = 9;

extern "C" int fuzz_main(void) {
  fuzz_thread_counter.value += fuzz_static.value;
  return fuzz_thread_counter.value + fuzz_value;
}
