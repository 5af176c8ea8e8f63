/* A check inside a test object: one that fails prints its file, line and expression and
 * makes the enclosing function return that line, so the object's result names it. */
#ifndef LINE_CHECK_H
#define LINE_CHECK_H

#include <stdio.h>

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      printf("check failed: %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      fflush(stdout);                                                      \
      return __LINE__;                                                     \
    }                                                                      \
  } while (0)

#endif
