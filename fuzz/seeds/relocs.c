// Many relocations: tables of data and function addresses, strings, and calls to
// many functions of the image through the PLT.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each F(n) expands to a static function that returns x * n + 1; for example, f3(5) gives 16.
#define F(n) static int f##n(int x) { return x * n + 1; }
F(1) F(2) F(3) F(4) F(5) F(6) F(7) F(8) F(9) F(10) F(11) F(12) F(13) F(14) F(15) F(16)

static int (*const fuzz_functions[])(int) = {f1, f2, f3, f4, f5, f6, f7, f8,
                                             f9, f10, f11, f12, f13, f14, f15, f16};
static const char* const fuzz_words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                         "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};
int fuzz_value = 5;
// All four entries hold the address of fuzz_value, so each one needs its own relocation to the
// same symbol.
int* const fuzz_value_refs[] = {&fuzz_value, &fuzz_value, &fuzz_value, &fuzz_value};

// qsort passes pointers to the array's elements, so each one is dereferenced once to reach the
// string that strcmp compares.
static int by_text(const void* a, const void* b) { return strcmp(*(const char* const*)a, *(const char* const*)b); }

int fuzz_main(void) {
  const char* sorted[16];
  memcpy(sorted, fuzz_words, sizeof sorted);
  qsort(sorted, 16, sizeof sorted[0], by_text);
  char text[64];
  snprintf(text, sizeof text, "%s-%s", sorted[0], sorted[15]);
  // Since "alpha" sorts first and "zeta" last, text is "alpha-zeta" (10 characters), and sum
  // starts at 10 + 4 + 3 = 17.
  int sum = (int)strlen(text) + (int)sqrt(16.0) + abs(-3);
  // The index i % 4 cycles through the four references, and every call returns fuzz_value * (i +
  // 1) + 1.
  for (int i = 0; i < 16; ++i) sum += fuzz_functions[i](*fuzz_value_refs[i % 4]);
  char* copy = strdup(text);
  sum += (int)strlen(copy);
  free(copy);
  return sum;
}
