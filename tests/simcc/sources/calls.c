/* Calls, data references and pointers of every kind an object relocates. */
#include <stdio.h>

extern int ext_value;          /* defined by the image or another object: GOT */
int shared_counter = 1;        /* preemptible, so pointers to it need its symbol */
int *counter_ref = &shared_counter;
static int private_value = 2;  /* local: pointers to it are relative */
int *private_ref = &private_value;

long long divide(long long a, long long b) { return a / b; }  /* a libgcc helper */

int main(int argc, char **argv) {
  printf("%s: %d\n", argv[0], ext_value + *counter_ref + *private_ref);
  puts("done");
  return argc;
}
