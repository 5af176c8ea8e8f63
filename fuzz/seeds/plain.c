// The smallest useful object: data, a function and a call into the image.
#include <string.h>

int fuzz_value = 42;
const char fuzz_text[] = "plain";

int fuzz_main(void) { return fuzz_value + (int)strlen(fuzz_text); }
