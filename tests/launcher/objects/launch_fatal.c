/* Writes a line to standard output (and, when argv[2] names one, a line to a file of
 * its own, left open), then makes the image end the process on its own account.
 * argv[1] names the way:
 *   unbound   calls a function that no loaded object defines (lazy binding)
 *   mutex     locks a mutex word that names no pool mutex
 *   velk      asks for a thread-local block without a module description
 * Built with IN_INITIALISER, the initialiser makes the undefined call instead, under
 * the loader lock of the launcher's dlopen. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "velk.h"

void launch_fatal_nowhere_defined(void);
void sys_Mtxlock(uint32_t *word);

#ifdef IN_INITIALISER
__attribute__((constructor)) static void stop_in_initialiser(void) {
  printf("before the stop: initialiser\n");
  launch_fatal_nowhere_defined();
}
#endif

int main(int argc, char **argv) {
  const char *how = argc > 1 ? argv[1] : "";
  if (argc > 2) {
    FILE *own = fopen(argv[2], "w");
    if (own == NULL) return 2;
    fputs("kept in a file of its own\n", own);
  }
  printf("before the stop: %s\n", how);
  if (strcmp(how, "unbound") == 0) {
    launch_fatal_nowhere_defined();
  } else if (strcmp(how, "mutex") == 0) {
    uint32_t word = 0;
    sys_Mtxlock(&word);
  } else if (strcmp(how, "velk") == 0) {
    velk_thread_get_tls_base(NULL);
  }
  printf("not stopped\n");
  return 1;
}
