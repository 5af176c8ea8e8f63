// The loader formats its progress lines itself (the C library's formatter costs more
// than the rest of an open under the simulator): every line must read exactly as the
// sink's printf-style entry prints the same format and arguments.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "pyx_log.h"
#include "rtld_log.h"
#include "stdout_capture.h"

namespace {

struct FormatCase {
  const char* name;
  std::function<void()> through_loader;
  std::function<void()> through_library;
};

// One case: the same level, source, line, format and arguments through both paths.
#define SAME_LINE(name, ...)                                                       \
  FormatCase {                                                                     \
    name, [] { rtld_log_only(RTLD_LEVEL_PROGRESS, "fmt", 7, __VA_ARGS__); },       \
        [] { PYX_debug_v2(RTLD_LEVEL_PROGRESS, "fmt", 7, __VA_ARGS__); }           \
  }

const std::string kLong(600, 'p');  // longer than the loader's line buffer
const std::string kEdge(505, 'e');  // fills that buffer to its last byte with "a %s b"

TEST(ProgressFormat, LoaderLinesMatchTheCLibrary) {
  const FormatCase cases[] = {
      SAME_LINE("literal only", "mapped nothing"),
      SAME_LINE("empty", "%s", ""),
      SAME_LINE("strings", "try %s from %s", "libx.so", "/opt/lib"),
      SAME_LINE("null string", "name %s", static_cast<const char*>(nullptr)),
      SAME_LINE("pointers", "%p %p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x10),
                reinterpret_cast<void*>(UINTPTR_MAX)),
      SAME_LINE("character", "[%c]", 'q'),
      SAME_LINE("signed", "%d %d %d %d", 0, -1, INT_MIN, INT_MAX),
      SAME_LINE("long", "%ld %ld", LONG_MIN, LONG_MAX),
      SAME_LINE("long long", "%lld %lld %lld", LLONG_MIN, LLONG_MAX, -5LL),
      SAME_LINE("unsigned", "%u %lu %llu", UINT_MAX, 0UL, ULLONG_MAX),
      SAME_LINE("hexadecimal", "%x %x %X %X", 0u, 0xdeadbeefu, 0xABCu, 0x10u),
      SAME_LINE("wide hexadecimal", "%llx %llX", 0x123456789abcdef0ULL, 0x100000000ULL),
      SAME_LINE("sizes", "%zu %zx", SIZE_MAX, static_cast<size_t>(4096)),
      SAME_LINE("percent", "100%% done %d%%", 5),
      SAME_LINE("ends in a conversion", "load 0x%X -> %p (0x%X B)", 0x1000u,
                reinterpret_cast<void*>(0x3fffb000), 0x210u),
      // Forms the loader's own formatter leaves to the C library.
      SAME_LINE("width and flags", "[%5d] [%-4s] [%08x]", 42, "ab", 0x1fu),
      SAME_LINE("precision", "%.3s", "abcdef"),
      SAME_LINE("long text", "a %s b", kLong.c_str()),
      SAME_LINE("text at the buffer's end", "a %s b", kEdge.c_str()),
  };
  for (const FormatCase& c : cases) {
    std::string loader_line, library_line;
    {
      StdoutCapture capture;
      c.through_loader();
      loader_line = capture.text();
    }
    {
      StdoutCapture capture;
      c.through_library();
      library_line = capture.text();
    }
    EXPECT_FALSE(library_line.empty()) << c.name;
    EXPECT_EQ(loader_line, library_line) << c.name;
  }
}

}  // namespace
