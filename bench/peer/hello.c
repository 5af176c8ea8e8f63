/* Start-up: a program (or loadable object) that prints one line. */
#include <stdio.h>

int main(void) {
  puts("hello from one line");
  return 0;
}
