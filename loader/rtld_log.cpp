// The loader's reporting (rtld_log.h): log-only and recorded messages, and the
// allocation and checked release through the hook table.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <cstdint>

#include "code_layout.h"
#include "rtld.h"
#include "rtld_log.h"

// The log sink of the platform services; absent in images built without them.
extern "C" void PYX_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak));
// Its entry for a finished text: the same line, without formatting it again.
extern "C" void rtld_msg(const char* msg, int level, const char* filename, int line)
    __attribute__((weak));

namespace {

constexpr size_t kInlineText = 512;

// Formats into an inline buffer, or a heap block of the exact size for long texts,
// and hands the text to `sink`.
template <typename Sink>
void with_text(const char* fmt, va_list ap, Sink sink) {
  char inline_buf[kInlineText];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(inline_buf, sizeof inline_buf, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof inline_buf) {
    sink(inline_buf);
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    sink(inline_buf);  // cut, but still reported
    return;
  }
  va_copy(copy, ap);
  vsnprintf(big, static_cast<size_t>(n) + 1, fmt, copy);
  va_end(copy);
  sink(big);
  free(big);
}

// Appends to [out, end); false when it does not fit.
bool put(char*& out, char* end, const char* text, size_t length) {
  if (static_cast<size_t>(end - out) < length) return false;
  memcpy(out, text, length);
  out += length;
  return true;
}

// Writes the digits straight into [out, end): they are counted first, then
// written from the last one back. False when they do not fit.
bool put_unsigned(char*& out, char* end, unsigned long long value, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (value <= 0xFFFFFFFFull) {
    // Nearly every value fits a word: shifts for hexadecimal and a division by a
    // constant for decimal, instead of a 64-bit division call per digit.
    uint32_t word = static_cast<uint32_t>(value);
    if (base == 16) {
      const size_t count = (32u - static_cast<unsigned>(__builtin_clz(word | 1u)) + 3u) / 4u;
      if (static_cast<size_t>(end - out) < count) return false;
      char* p = out + count;
      do {
        *--p = digits[word & 15u];
        word >>= 4;
      } while (word != 0);
      out += count;
      return true;
    }
    size_t count = 1;
    for (uint32_t rest = word / 10u; rest != 0; rest /= 10u) ++count;
    if (static_cast<size_t>(end - out) < count) return false;
    char* p = out + count;
    do {
      *--p = digits[word % 10u];
      word /= 10u;
    } while (word != 0);
    out += count;
    return true;
  }
  char text[24];
  char* p = text + sizeof text;
  do {
    *--p = digits[value % base];
    value /= base;
  } while (value != 0);
  return put(out, end, p, static_cast<size_t>(text + sizeof text - p));
}

// Bytes that end a run of literal text: the conversion mark and the terminator.
constexpr auto kEndsLiteral = [] {
  std::array<uint8_t, 256> ends{};
  ends['%'] = 1;
  ends['\0'] = 1;
  return ends;
}();

// The conversions of the loader's own messages (%s %p %c %d %u %x %X, with l, ll or z
// before the integer ones), written as the C library writes them, without its
// stream machinery: one formatting call per line costs more than the rest of an
// open under the simulator. False (nothing usable written) for anything else or a
// text that does not fit: the caller then formats with vsnprintf. Inlined into each
// caller, so that the progress lines' copy stays on rtld_log_only's page.
__attribute__((always_inline)) inline bool format_simple(char* buffer, size_t size, const char* fmt,
                                                         va_list ap) {
  char* out = buffer;
  char* const end = buffer + size - 1;  // room for the terminator
  for (const char* f = fmt;;) {
    // The text up to the next conversion, copied as it is read: the pieces are a
    // few characters, shorter than what a search and a copy call cost to set up.
    unsigned char c;
    for (;;) {
      c = static_cast<unsigned char>(*f);
      unsigned stop = kEndsLiteral[c] | static_cast<unsigned>(out == end);
      __asm__("" : "+r"(stop));  // one branch a character under the simulator
      if (stop != 0) break;
      *out++ = static_cast<char>(c);
      ++f;
    }
    if (c == '\0') break;
    if (c != '%') return false;  // no room left for the text
    ++f;
    int longs = 0;
    if (*f == 'z') {
      ++f;
      longs = 1;
    } else {
      while (*f == 'l' && longs < 2) {
        ++f;
        ++longs;
      }
    }
    const char conversion = *f++;
    bool ok = true;
    switch (conversion) {
      case '%':
        ok = longs == 0 && put(out, end, "%", 1);
        break;
      case 's': {
        if (longs != 0) return false;
        const char* text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        ok = put(out, end, text, strlen(text));
        break;
      }
      case 'p': {
        if (longs != 0) return false;
        const void* pointer = va_arg(ap, const void*);
        ok = pointer == nullptr ? put(out, end, "(nil)", 5)
                                : put(out, end, "0x", 2) &&
                                      put_unsigned(out, end, reinterpret_cast<uintptr_t>(pointer), 16, false);
        break;
      }
      case 'c': {
        if (longs != 0) return false;
        const char c = static_cast<char>(va_arg(ap, int));
        ok = put(out, end, &c, 1);
        break;
      }
      case 'd': {
        const long long value = longs == 2 ? va_arg(ap, long long) : longs == 1 ? va_arg(ap, long) : va_arg(ap, int);
        unsigned long long magnitude = static_cast<unsigned long long>(value);
        if (value < 0) {
          ok = put(out, end, "-", 1);
          magnitude = 0ull - magnitude;
        }
        ok = ok && put_unsigned(out, end, magnitude, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const unsigned long long value = longs == 2   ? va_arg(ap, unsigned long long)
                                         : longs == 1 ? va_arg(ap, unsigned long)
                                                      : va_arg(ap, unsigned);
        ok = put_unsigned(out, end, value, conversion == 'u' ? 10 : 16, conversion == 'X');
        break;
      }
      default:
        return false;  // flags, widths and other conversions
    }
    if (!ok) return false;
  }
  *out = '\0';
  return true;
}

}  // namespace

extern "C" void _rtld_verror(const char* fmt, va_list ap);

extern "C" void rtld_format_text(char* buffer, size_t size, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const bool done = format_simple(buffer, size, fmt, copy);
  va_end(copy);
  if (done) return;
  va_copy(copy, ap);
  vsnprintf(buffer, size, fmt, copy);
  va_end(copy);
}

// Formats every progress line (the formatter is inlined): a page of its own start.
extern "C" BROLT_HOT_ALIGNED(4096) void rtld_log_only(int level, const char* file, int line,
                                                      const char* fmt, ...) {
  dl_msg_fn msg = _rtld_vtbl.msg;
  if (PYX_debug_v2 == nullptr && msg == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  if (PYX_debug_v2 != nullptr && rtld_msg != nullptr) {
    char text[kInlineText];
    va_list copy;
    va_copy(copy, ap);
    const bool done = format_simple(text, sizeof text, fmt, copy);
    va_end(copy);
    if (done) {
      rtld_msg(text, level, file, line);
      va_end(ap);
      return;
    }
  }
  with_text(fmt, ap, [&](const char* text) {
    if (PYX_debug_v2 != nullptr && rtld_msg != nullptr)
      rtld_msg(text, level, file, line);
    else if (PYX_debug_v2 != nullptr)
      PYX_debug_v2(level, file, line, "%s", text);
    else
      msg(level, file, line, "%s", text);
  });
  va_end(ap);
}

extern "C" void rtld_log_record(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (dl_msg_fn msg = _rtld_vtbl.msg) {
    with_text(fmt, ap, [&](const char* text) { msg(RTLD_LEVEL_ERROR, file, line, "%s", text); });
  }
  _rtld_verror(fmt, ap);
  va_end(ap);
}

extern "C" void* rtld_malloc(size_t size) {
  dl_malloc_fn fn = _rtld_vtbl.malloc;
  return fn != nullptr ? fn(size) : nullptr;
}

extern "C" void rtld_free_checked(void* memory, const char* file, int line) {
  dl_free_fn fn = _rtld_vtbl.free;
  if (fn == nullptr) {
    RTLD_LOG(RTLD_LEVEL_FATAL, file, line, "FREE, free corrupted, ignore");
    return;
  }
  fn(memory);
}
