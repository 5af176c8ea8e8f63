/* Checks of the one-program objects: a table of rows, each a function returning 0 or
 * the line of the check that failed (printed with its expression). */
#ifndef ROW_CHECK_H
#define ROW_CHECK_H

#include <errno.h>
#include <stdio.h>

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      printf("check failed: %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      fflush(stdout);                                                      \
      return __LINE__;                                                     \
    }                                                                      \
  } while (0)

/* The call failed with exactly this error (errno is cleared before it). */
#define REFUSED(call, error) (errno = 0, (long)(call) == -1 && errno == (error))

/* The call was not answered by the image's refusals: it reached the simulator, which
 * may lack it (ENOSYS) or refuse it for its own reasons. */
#define REACHED(call) (errno = 0, (long)(call) >= 0 || (errno != ESRCH && errno != EBADF))

#endif
