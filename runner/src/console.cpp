/*
 * Checks whether standard output can still take the run's text; each check writes one error-stream
 * message and returns false when it cannot.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

void reportLostOutput() { std::cerr << "ERROR: Cannot write to standard output." << std::endl; }

}  // namespace

bool standardOutputOpen() {
  // F_GETFD fails on a descriptor that is not open.
  if (fcntl(STDOUT_FILENO, F_GETFD) != -1) return true;
  reportLostOutput();
  return false;
}

bool standardOutputIntact() {
  std::cout.flush();
  const bool intact = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!intact) reportLostOutput();
  return intact;
}
