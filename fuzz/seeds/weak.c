// Weak references: one to a function nobody defines (bound to zero), one to a
// function of the image, and a weak definition of its own.
#include <string.h>

extern int fuzz_missing(int) __attribute__((weak));
extern size_t strlen(const char*) __attribute__((weak));
__attribute__((weak)) int fuzz_weak(void) { return 4; }
int fuzz_value = 2;

int fuzz_main(void) {
  int n = fuzz_weak();
  if (fuzz_missing) n += fuzz_missing(1);
  if (strlen) n += (int)strlen("weak");
  return n + fuzz_value;
}
