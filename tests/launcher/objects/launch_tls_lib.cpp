// A C++ object with a thread_local that has a destructor, built the ordinary
// way (the compiler registers it with this object's __dso_handle).
#include <stdio.h>

extern "C" int launch_tls_dep_value(void);

namespace {

struct Counter {
  int touches = 0;
  ~Counter() {
    printf("thread_local destroyed after %d touch(es), dep says %d\n", touches, launch_tls_dep_value());
    fflush(stdout);
  }
};

thread_local Counter counter;

}  // namespace

extern "C" int launch_tls_touch(void) { return ++counter.touches; }
