/* Prints its arguments and returns how many followed its own path. */
#include <stdio.h>

int main(int argc, char** argv) {
  printf("hello from %s\n", argv[0]);
  for (int i = 1; i < argc; ++i) {
    printf("  argument %d: %s\n", i, argv[i]);
  }
  return argc - 1;
}
