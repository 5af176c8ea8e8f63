// An object with a needed library, a run-time search path and lazy calls into both
// the library and the image.
#include <stdio.h>

int fuzz_dep_add(int n);

int fuzz_value = 1;

int fuzz_main(void) {
  char text[32];
  snprintf(text, sizeof text, "%d", fuzz_dep_add(fuzz_value));
  return text[0];
}
