/* The loaded program of the launcher tests: prints what it received, where its
 * stack lies, and returns the status that its last argument names ("status=N"); its
 * destructor function says when it is finalised. */
#include <stdio.h>
#include <string.h>

#include "velk.h"

static int parse_status(const char *text) {
  int sign = 1, value = 0;
  if (*text == '-') {
    sign = -1;
    ++text;
  }
  while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
  return sign * value;
}

__attribute__((destructor)) static void finalised(void) { printf("finalised\n"); }

int main(int argc, char **argv) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("argv[%d]=<%s>\n", i, argv[i]);
  printf("terminated=%d\n", argv[argc] == 0);

  velk_thread_attr_t attr;
  int local = 0;
  if (velk_thread_attr_get(velk_thread_get_id(), &attr) == 0)
    printf("stack addr=%lu size=%lu local=%lu name=%s priority=%d\n",
           (unsigned long)attr.stack_addr, (unsigned long)attr.stack_size, (unsigned long)&local,
           attr.name, (int)attr.priority);

  int status = 0;
  if (argc > 1 && strncmp(argv[argc - 1], "status=", 7) == 0) status = parse_status(argv[argc - 1] + 7);
  fflush(stdout);
  return status;
}
