// The log sink: the one place where the image's diagnostic lines are produced.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pyx_log.h"
#include "sys_layer.h"
#include "velk.h"

// The operating system may be absent from an image; the identifier is then 0.
extern "C" velk_thread_t velk_thread_get_id(void) __attribute__((weak));

namespace {

constexpr const char* kLevelTexts[] = {"   LOW", "MEDIUM", "  HIGH", " ERROR", " FATAL"};
constexpr unsigned kNoThread = VELK_NO_THREAD_ID;
constexpr size_t kShortMessage = 256;

const char* level_text(int level) {
  unsigned index = static_cast<unsigned>(level);  // negative levels are out of range too
  return index < sizeof kLevelTexts / sizeof kLevelTexts[0] ? kLevelTexts[index] : "UNDEF ";
}

unsigned thread_id() {
  if (velk_thread_get_id == nullptr) return 0;
  unsigned id = velk_thread_get_id();
  return id == kNoThread ? 0 : id;
}

// One line under the stream's lock, so no other output lands inside it. Newlines of
// the message print as blanks without touching the caller's text.
void write_line(const char* msg, int level, const char* file, int line) {
  if (msg == nullptr) msg = "(null)";  // as printf's %s shows it
  unsigned id = thread_id();
  flockfile(stdout);
  for (const char* rest = msg;;) {
    const char* newline = strchr(rest, '\n');
    size_t length = newline != nullptr ? static_cast<size_t>(newline - rest) : strlen(rest);
    fwrite_unlocked(rest, 1, length, stdout);
    if (newline == nullptr) break;
    putc_unlocked(' ', stdout);
    rest = newline + 1;
  }
  fprintf(stdout, ":%s:0x%X:%d:%s\n", level_text(level), id, line, file);
  funlockfile(stdout);
}

}  // namespace

extern "C" void PYX_debug(const char* msg, int level, const char* filename, int line) {
  write_line(msg, level, filename, line);
}

extern "C" void rtld_msg(const char* msg, int level, const char* filename, int line) {
  write_line(msg, level, filename, line);
}

extern "C" void PYX_debug_v2(int level, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  char* buffer = nullptr;
  // A format the C library cannot render, or no memory for the text: drop the line.
  if (length >= 0) buffer = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
  if (buffer != nullptr) {
    vsnprintf(buffer, static_cast<size_t>(length) + 1, format, args);
    write_line(buffer, level, file, line);
    free(buffer);
  }
  va_end(args);
}

extern "C" void __android_log_print(int level, const char* tag, const char* fmt, ...) {
  char buffer[kShortMessage];
  va_list args;
  va_start(args, fmt);
  if (vsnprintf(buffer, sizeof buffer, fmt, args) < 0) buffer[0] = '\0';
  va_end(args);
  write_line(buffer, level, tag, -1);
}

extern "C" void PYX_debug_runtime(int, const char*, int, const char*, ...) {}
