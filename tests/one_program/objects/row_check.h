/* Checks of the one-program objects: a table of rows, each a function returning 0 or
 * the line of the check that failed (printed with its expression). */
#ifndef ROW_CHECK_H
#define ROW_CHECK_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "../../support/objects/line_check.h"

/* The call failed with exactly this error (errno is cleared before it). */
#define REFUSED(call, error) (errno = 0, (long)(call) == -1 && errno == (error))

/* The call was not answered by the image's refusals: it reached the simulator, which
 * may lack it (ENOSYS) or refuse it for its own reasons. */
#define REACHED(call) (errno = 0, (long)(call) >= 0 || (errno != ESRCH && errno != EBADF))

/* The sentinel host process the test started: its process, group, user and a pidfd
 * of it the object inherited. */
struct Host {
  pid_t pid;
  pid_t group;
  uid_t user;
  int pidfd;
};

/* A row: a check of this program's own identifiers and one of the host process's. */
struct Row {
  const char *name;
  int (*own)(void);
  int (*other)(const struct Host *);
};

/* main of a row table: argv is PID GROUP USER PIDFD of the host process; prints a line
 * per failed check and "result: pass" or "result: N failed". */
static inline int run_rows(const struct Row *rows, size_t count, int argc, char **argv) {
  if (argc != 5) {
    printf("result: usage: PID GROUP USER PIDFD\n");
    return 2;
  }
  const struct Host host = {(pid_t)atoi(argv[1]), (pid_t)atoi(argv[2]), (uid_t)atoi(argv[3]), atoi(argv[4])};
  int failed = 0;
  for (size_t i = 0; i < count; ++i) {
    const int own = rows[i].own();
    const int other = rows[i].other(&host);
    if (own) printf("row %s: own identifiers failed at line %d\n", rows[i].name, own);
    if (other) printf("row %s: the host process's identifiers failed at line %d\n", rows[i].name, other);
    failed += (own != 0) + (other != 0);
  }
  if (failed == 0) printf("result: pass\n");
  else printf("result: %d failed\n", failed);
  fflush(stdout);
  return failed == 0 ? 0 : 1;
}

#endif
