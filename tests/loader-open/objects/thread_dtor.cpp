// A C++ object with a thread_local that has a destructor, built the ordinary
// way: the compiler registers the destructor with the linker's __dso_handle.
// CALLS_DEP makes the destructor call a function of a needed library that
// nothing has called before, so its PLT slot is still lazily bound.
extern "C" {
#include "open_probes.h"
}

#include <stdio.h>

#ifdef CALLS_DEP
extern "C" int op_b_value(void);
#endif

namespace {

struct Tracked {
  int value = 7;
  ~Tracked() {
#ifdef CALLS_DEP
    char text[64];
    snprintf(text, sizeof text, "thread_local destroyed, op_b_value %d", op_b_value());
    brisco_open_event(text);
#else
    brisco_open_event("thread_local destroyed");
#endif
  }
};

thread_local Tracked tracked;

}  // namespace

extern "C" int cxx_touch(void) { return tracked.value; }
