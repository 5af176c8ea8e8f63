// Logging of the KESM and compute-resource client: every line goes to the sink's
// printf-style entry when the build has it, else to the client's own fallback, which
// prints the same line for messages under 256 characters. Include only from the
// client's source files.
#ifndef RAVLO_KESM_MGR_CLIENT_LOG_H
#define RAVLO_KESM_MGR_CLIENT_LOG_H

#include <stdarg.h>
#include <stdio.h>

#include "pyx_log.h"
#include "ravlo_kesm_mgr_client_internal.h"

// Bound weakly, so a build without it still links and logs through the fallback.
extern "C" void PYX_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak));

// Formats into a 256-byte buffer (longer text is cut) and prints under the client's
// own file name, whatever file the caller names.
__attribute__((format(printf, 4, 5))) static void _PYX_debug_v2(int level, const char*, int line,
                                                                const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  if (vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
  va_end(args);
  PYX_debug(buffer, level, RAVLO_KESM_CLIENT_LOG_FILE, line);
}

#define KESM_CLIENT_LOG(level, ...)                                                             \
  (PYX_debug_v2 != nullptr ? PYX_debug_v2 : _PYX_debug_v2)((level), RAVLO_KESM_CLIENT_LOG_FILE, \
                                                           __LINE__, __VA_ARGS__)

#endif
