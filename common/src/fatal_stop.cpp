// The image's fatal stop (fatal_stop.h): flush everything written, say why, abort.
#include "fatal_stop.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" void brolt_flush_before_stop(void) {
  // A reader that has gone away must not turn the stop into SIGPIPE: the status
  // stays SIGABRT's, and what no reader takes is dropped.
  signal(SIGPIPE, SIG_IGN);
  // Every stream, as exit would flush them; abort no longer does.
  fflush(nullptr);
}

extern "C" void brolt_fatal_stop(const char* format, ...) {
  brolt_flush_before_stop();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
  abort();
}
