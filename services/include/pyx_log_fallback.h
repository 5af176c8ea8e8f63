/* Logging of a service file: every line goes to the sink's printf-style entry when
 * the build has it, else to the file's own fallback, which prints the same line for
 * messages under 256 characters. Include only from service source files. */
#ifndef PYX_LOG_FALLBACK_H
#define PYX_LOG_FALLBACK_H

#include <stdarg.h>
#include <stdio.h>

#include "pyx_log.h"

/* Bound weakly, so a build without the entry still links and logs through the fallback. */
extern "C" void PYX_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak));

/* Formats into a 256-byte buffer (longer text is cut) and prints under own_file. */
inline void pyx_log_fallback_v(const char* own_file, int level, int line, const char* format,
                               va_list args) {
  char buffer[256];
  if (vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
  PYX_debug(buffer, level, own_file, line);
}

/* Defines the file's private fallback, printing under FILE_NAME whatever file the
 * caller names. */
#define PYX_DEFINE_LOG_FALLBACK(FILE_NAME)                                                 \
  [[maybe_unused]] __attribute__((format(printf, 4, 5))) static void _PYX_debug_v2(       \
      int level, const char*, int line, const char* format, ...) {                        \
    va_list args;                                                                          \
    va_start(args, format);                                                                \
    pyx_log_fallback_v((FILE_NAME), level, line, format, args);                            \
    va_end(args);                                                                          \
  }

/* One logging call, with PYX_debug_v2's arguments: the sink's entry when linked, else
 * this file's fallback. */
#define PYX_LOG_V2(...) (::PYX_debug_v2 != nullptr ? ::PYX_debug_v2 : _PYX_debug_v2)(__VA_ARGS__)

#endif
