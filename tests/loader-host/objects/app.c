/* A signed application object: a read-only table of several stream chunks, code
 * that calls into the image, and initialised data. */
#include "probes.h"

#define TABLE_SIZE 40000
/* All bytes 0x5a, then two marked ones. */
#pragma clang diagnostic ignored "-Winitializer-overrides"
static const unsigned char table[TABLE_SIZE] = {[0 ... TABLE_SIZE - 1] = 0x5a, [1] = 1, [TABLE_SIZE - 1] = 2};

int app_data = 5;

/* Sum of the table: shows that every byte of the streamed segment arrived. */
unsigned app_table_sum(void) {
  unsigned sum = 0;
  for (int i = 0; i < TABLE_SIZE; ++i) sum += table[i];
  return sum;
}

int app_call(void) { return brisco_host_value() + 1; }

int main(int argc, char **argv) {
  (void)argv;
  return argc + app_data;
}
