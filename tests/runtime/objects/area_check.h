/* Checks of the runtime area objects. A check that fails names its file, line and
 * expression and makes run_area return that line, so the driver's result names it. */
#ifndef AREA_CHECK_H
#define AREA_CHECK_H

#include <stdio.h>

#include "../../support/objects/line_check.h"

/* Runs a group of checks (a function returning 0 or the failed line). */
#define RUN(group)                      \
  do {                                  \
    int failed_line = (group);          \
    if (failed_line) return failed_line; \
  } while (0)

#endif
