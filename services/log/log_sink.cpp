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

// The suffix fields, appended by hand: a formatting call per line costs more than
// the rest of the line under the simulator.
char* put_hex(char* out, unsigned value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 15u];
    value >>= 4;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_decimal(char* out, int value) {
  unsigned magnitude = static_cast<unsigned>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Longest suffix besides the file name: ":" level ":0x" 8 digits ":" 11 digits ":" "\n".
constexpr size_t kSuffixFixed = 1 + 6 + 3 + 8 + 1 + 11 + 1 + 1;
constexpr size_t kLineBuffer = 512;

// Copies `text` into [out, end), newlines shown as blanks when asked; the end of
// the copy, or null when the text does not fit. One test a character: under the
// simulator each branch ends a block of emulated code, and the C library's length,
// copy and search routines each cost more than this loop for a line's text.
char* copy_text(char* out, const char* end, const char* text, bool newlines_as_blanks) {
  for (;;) {
    const char c = *text++;
    unsigned stop = static_cast<unsigned>(c == '\0') | static_cast<unsigned>(out == end);
    __asm__("" : "+r"(stop));
    if (stop != 0) return c == '\0' ? out : nullptr;
    *out++ = newlines_as_blanks && c == '\n' ? ' ' : c;
  }
}

// One line under the stream's lock, so no other output lands inside it. Newlines of
// the message print as blanks without touching the caller's text. A line that fits
// the stack buffer is assembled there and written with one call.
void write_line(const char* msg, int level, const char* file, int line) {
  if (msg == nullptr) msg = "(null)";  // as printf's %s shows it
  if (file == nullptr) file = "(null)";
  unsigned id = thread_id();
  char buffer[kLineBuffer];
  char* out = copy_text(buffer, buffer + kLineBuffer - kSuffixFixed, msg, true);
  if (out != nullptr) {
    *out++ = ':';
    memcpy(out, level_text(level), 6);  // every level text is six characters
    out += 6;
    *out++ = ':';
    *out++ = '0';
    *out++ = 'x';
    out = put_hex(out, id);
    *out++ = ':';
    out = put_decimal(out, line);
    *out++ = ':';
    out = copy_text(out, buffer + kLineBuffer - 1, file, false);  // room for the newline
  }
  if (out != nullptr) {
    *out++ = '\n';
    fwrite(buffer, 1, static_cast<size_t>(out - buffer), stdout);
    return;
  }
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
  // Most lines fit a stack buffer: one formatting pass and no allocation.
  char short_buffer[kLineBuffer];
  va_list attempt;
  va_copy(attempt, args);
  int length = vsnprintf(short_buffer, sizeof short_buffer, format, attempt);
  va_end(attempt);
  if (length >= 0 && static_cast<size_t>(length) < sizeof short_buffer) {
    write_line(short_buffer, level, file, line);
    va_end(args);
    return;
  }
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
