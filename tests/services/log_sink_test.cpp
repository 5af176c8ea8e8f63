// The console line format of the log sink, byte for byte, from this process's own
// standard output. No operating system is linked here, so the thread field reads 0.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pyx_log.h"
#include "stdout_capture.h"
#include "heap_limit.h"
#include "sys_layer.h"

namespace {

// A line reads message, a six-character level, the thread in hex, the line number and the file,
// separated by colons. Levels 0 to 4 have names, and any other value, including negative ones and
// INT_MIN, prints as UNDEF.
TEST(LogSinkFormat, LevelTextsIncludingOutOfRange) {
  struct Case {
    int level;
    const char* text;
  } const cases[] = {{0, "   LOW"},  {1, "MEDIUM"},  {2, "  HIGH"},    {3, " ERROR"},
                     {4, " FATAL"},  {5, "UNDEF "},  {-1, "UNDEF "},   {1000, "UNDEF "},
                     {INT_MIN, "UNDEF "}};
  for (const Case& c : cases) {
    StdoutCapture capture;
    PYX_debug("hello", c.level, "ravlo_kesm_mgr_srv", 42);
    EXPECT_EQ(capture.text(), std::string("hello:") + c.text + ":0x0:42:ravlo_kesm_mgr_srv\n")
        << "level " << c.level;
  }
}

// All four entry points produce the same layout. __android_log_print takes no line number, so its
// line field reads -1.
TEST(LogSinkFormat, EveryEntryPointWritesTheSameLine) {
  struct Case {
    const char* name;
    void (*log)();
    const char* line;
  } const cases[] = {
      {"PYX_debug", [] { PYX_debug("done", 2, "map_object", 845); }, "done:  HIGH:0x0:845:map_object\n"},
      {"rtld_msg", [] { rtld_msg("done", 2, "map_object", 845); }, "done:  HIGH:0x0:845:map_object\n"},
      {"PYX_debug_v2", [] { PYX_debug_v2(2, "map_object", 845, "%s", "done"); },
       "done:  HIGH:0x0:845:map_object\n"},
      {"__android_log_print", [] { __android_log_print(2, "map_object", "%s", "done"); },
       "done:  HIGH:0x0:-1:map_object\n"},
      {"negative line", [] { PYX_debug("x", 0, "f", -7); }, "x:   LOW:0x0:-7:f\n"},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    c.log();
    EXPECT_EQ(capture.text(), c.line) << c.name;
  }
}

// PYX_debug_v2 formats like printf, so %p prints 0x1234 and %llX prints upper-case hex.
TEST(LogSinkFormat, V2FormatsWithTheCLibraryRules) {
  StdoutCapture capture;
  PYX_debug_v2(3, "rtld", 206, "invalid shared object handle %p", reinterpret_cast<void*>(0x1234));
  PYX_debug_v2(2, "map_object", 815, "zero    [%p - %p] (0x%llX B)", reinterpret_cast<void*>(0x10),
               reinterpret_cast<void*>(0x1f), 0x10ULL);
  EXPECT_EQ(capture.text(),
            "invalid shared object handle 0x1234: ERROR:0x0:206:rtld\n"
            "zero    [0x10 - 0x1f] (0x10 B):  HIGH:0x0:815:map_object\n");
}

// PYX_debug treats its message as plain text, so conversion specifiers, including %n, are printed
// as they stand.
TEST(LogSinkFormat, PercentInAMessageIsPrintedAsItStands) {
  StdoutCapture capture;
  PYX_debug("100% %s %d %n", 1, "f", 3);
  EXPECT_EQ(capture.text(), "100% %s %d %n:MEDIUM:0x0:3:f\n");
}

TEST(LogSinkNewlines, BecomeBlanksWithoutChangingTheCallersText) {
  // A writable array rather than a literal, so the check below would catch the sink editing the
  // caller's text in place.
  char message[] = "a\nb\n";
  StdoutCapture capture;
  PYX_debug(message, 1, "f", 7);
  rtld_msg(message, 1, "f", 7);
  EXPECT_EQ(capture.text(), "a b :MEDIUM:0x0:7:f\na b :MEDIUM:0x0:7:f\n");
  EXPECT_STREQ(message, "a\nb\n");
}

TEST(LogSinkNewlines, FormattedEntriesReplaceThemToo) {
  StdoutCapture capture;
  // Each newline becomes a blank: "x\n5\n\n" prints as "x 5  ".
  PYX_debug_v2(0, "f", 1, "%s\n%d\n\n", "x", 5);
  __android_log_print(0, "tag", "\n%s", "y");
  EXPECT_EQ(capture.text(), "x 5  :   LOW:0x0:1:f\n y:   LOW:0x0:-1:tag\n");
}

TEST(LogSinkLength, V2PrintsLongMessagesWholeAndAndroidCutsAt255) {
  const std::string text(1000, 'm');
  StdoutCapture capture;
  PYX_debug_v2(1, "file", 9, "%s", text.c_str());
  __android_log_print(1, "tag", "%s", text.c_str());
  // PYX_debug_v2 prints all 1000 characters, while __android_log_print keeps only the first 255.
  EXPECT_EQ(capture.text(), text + ":MEDIUM:0x0:9:file\n" + text.substr(0, 255) +
                                ":MEDIUM:0x0:-1:tag\n");
}

TEST(LogSinkRuntime, PrintsAndEvaluatesNothing) {
  StdoutCapture capture;
  // Formatting these would dereference invalid pointers.
  PYX_debug_runtime(2, "f", 1, "%s %s", reinterpret_cast<char*>(1), reinterpret_cast<char*>(2));
  PYX_debug_runtime(9, nullptr, 0, nullptr);
  EXPECT_EQ(capture.text(), "");
}

TEST(LogSinkFailure, V2DropsTheLineWhenItsBufferCannotBeAllocated) {
  const std::string text(64 * 1024, 'z');
  StdoutCapture capture;
  {
    // Leave the heap too little room for the message's buffer.
    HeapLimitGuard heap_cap(4096);
    // The 64 KiB message cannot get its buffer under the 4096-byte cap, so the line is dropped
    // without output.
    PYX_debug_v2(3, "f", 1, "%s", text.c_str());
    PYX_debug_v2(3, "f", 2, "%s", "short");  // the caller goes on; small lines still fit
  }
  // Once the cap is lifted, %.3s keeps only "zzz".
  PYX_debug_v2(3, "f", 3, "%.3s", text.c_str());
  EXPECT_EQ(capture.text(), "short: ERROR:0x0:2:f\nzzz: ERROR:0x0:3:f\n");
}

// Lines logged from several threads at once each come out whole.
TEST(LogSinkConcurrency, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  StdoutCapture capture;
  pthread_t threads[kThreads];
  for (intptr_t t = 0; t < kThreads; ++t) {
    pthread_create(&threads[t], nullptr, [](void* arg) -> void* {
      intptr_t self = reinterpret_cast<intptr_t>(arg);
      // The newline in the message becomes a blank, so each line parses as "thread N line M".
      for (int i = 0; i < kLines; ++i) PYX_debug_v2(i % 5, "worker", i, "thread %d\nline %d", static_cast<int>(self), i);
      return nullptr;
    }, reinterpret_cast<void*>(t));
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  std::istringstream lines(capture.text());
  std::set<std::string> seen;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int thread = -1, number = -1, field_line = -1;
    char level[8] = {};
    char file[16] = {};
    // %6c consumes exactly the six level characters, and %15s leaves room for the terminator in
    // the 16-byte file buffer.
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d:%6c:0x0:%d:%15s", &thread, &number, level,
                     &field_line, file),
              5)
        << line;
    EXPECT_EQ(number, field_line) << line;
    EXPECT_STREQ(file, "worker");
    seen.insert(line);
  }
  // 1200 lines, all distinct and all parseable: none was lost, split or merged with another.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
