// Exit handlers of loaded objects, registered through atexit, on_exit, __cxa_atexit
// and at_quick_exit: one order across objects and registering functions, an object's
// close running its exit handlers and dropping its quick-exit handlers, and quick_exit
// running only what is still registered.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "launcher_run.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

struct Case {
  const char* way;
  std::vector<std::string> objects;
  int status;
  std::vector<std::string> lines;   // each once, in this order
  std::vector<std::string> absent;  // never
};

const Case kCases[] = {
    // The closed plug-in's quick-exit handler is gone; the program's run, newest first,
    // and the exit handlers do not.
    {"quick-closed",
     {"libexit_plugin_a.so"},
     4,
     {"closing a\n", "a destructor function\n", "closed a: 0\n", "program quick handler 2\n",
      "program quick handler 1\n"},
     {"a quick handler", "program atexit handler at quick_exit", "program destructor function"}},
    // A plug-in left open: its quick-exit handler runs between the program's.
    {"quick-open",
     {"libexit_plugin_a.so"},
     3,
     {"program quick handler 2\n", "a quick handler 1\n", "program quick handler 1\n"},
     {"program atexit handler at quick_exit", "destructor function"}},
    // At a close, after the destructor functions, on_exit among atexit, newest first,
    // with status 0.
    {"mixed-close",
     {"libexit_plugin_a.so"},
     0,
     {"closing a\n", "a destructor function\n", "a atexit handler 2\n", "a on_exit handler (its argument) status 0\n",
      "a atexit handler 1\n", "closed a: 0\n", "program destructor function\n"},
     {}},
    // At the end, on_exit among atexit with exit's status, before the destructor functions.
    {"mixed-exit",
     {},
     5,
     {"program atexit handler 2\n", "program on_exit handler (its argument) status 5\n", "program atexit handler 1\n",
      "program destructor function\n"},
     {}},
    // Three objects' handlers in turns: the close takes a's alone (and the one a's
    // handler registers as it runs); the end runs the rest newest first across objects.
    {"interleaved",
     {"libexit_plugin_a.so", "libexit_plugin_b.so"},
     0,
     {"closing a\n", "a destructor function\n", "a handler 2\n", "a handler 3\n", "a handler 1\n", "closed a: 0\n",
      "b handler 2\n", "program handler 2\n", "program handler 3\n", "b handler 1\n", "program handler 1\n",
      "program destructor function\n", "b destructor function\n"},
     {}},
    // Without the start-up support, registered through the image's functions alone.
    {"bare",
     {"libexit_bare.so"},
     6,
     {"closing bare\n", "bare atexit handler 2\n", "bare on_exit handler status 0\n", "bare atexit handler 1\n",
      "closed bare: 0\n"},
     {"bare quick handler"}},
};

TEST(ExitHandlers, EachRunsOnceInRegistrationOrderAndNeverAfterItsObjectIsClosed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.way);
    std::vector<std::string> args = {"--", built_object("libexit_program.so"), c.way};
    for (const std::string& object : c.objects) args.push_back(built_object(object));
    const ChildResult run = run_launcher(args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.status, c.status) << run.out;
    size_t from = 0;
    for (const std::string& line : c.lines) {
      EXPECT_EQ(count_of(run.out, line), 1u) << line << " in\n" << run.out;
      const size_t at = run.out.find(line, from);
      ASSERT_NE(at, std::string::npos) << "out of order: " << line << " in\n" << run.out;
      from = at + line.size();
    }
    for (const std::string& line : c.absent) EXPECT_EQ(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
  }
}

// A close takes its object's handlers off while other threads register the program's
// (each list changes under it): every handler runs once, the plug-in's at its close.
TEST(ExitHandlers, ACloseWhileOtherThreadsRegisterRunsEachHandlerOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const ChildResult run =
        run_launcher({"--", built_object("libexit_program.so"), "threads", built_object("libexit_plugin_a.so")});
    EXPECT_FALSE(run.timed_out);
    ASSERT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.status, 0) << run.out;
    long plugin_registered = -1, plugin_run = -2, program_registered = -1, program_run = -2;
    const size_t plugin_at = run.out.find("plugin handlers:");
    const size_t program_at = run.out.find("program handlers:");
    ASSERT_NE(plugin_at, std::string::npos) << run.out;
    ASSERT_NE(program_at, std::string::npos) << run.out;
    EXPECT_LT(plugin_at, program_at) << run.out;
    ASSERT_EQ(sscanf(run.out.c_str() + plugin_at, "plugin handlers: registered %ld, run at its close %ld", &plugin_registered,
                     &plugin_run),
              2);
    ASSERT_EQ(sscanf(run.out.c_str() + program_at, "program handlers: registered %ld, run %ld", &program_registered,
                     &program_run),
              2);
    EXPECT_EQ(plugin_run, plugin_registered);
    EXPECT_GT(program_registered, 0);
    EXPECT_EQ(program_run, program_registered);
  }
}

}  // namespace
