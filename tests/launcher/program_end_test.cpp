// The end of a program run by the launcher: whichever way it ends, every object still
// loaded is finalised once (its exit handlers, static destructors and destructor
// functions), nothing is mapped out while anything may still call into it, and a throw
// out of code the loader runs ends the program through std::terminate.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher_run.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Each line once, in this order.
void expect_once_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t from = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(count_of(out, line), 1u) << line << " in\n" << out;
    const size_t at = out.find(line, from);
    ASSERT_NE(at, std::string::npos) << "out of order: " << line << " in\n" << out;
    from = at + line.size();
  }
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every exit handler and static destructor first, newest first whichever object
// registered it (the program's late handler, registered after the plug-in was opened,
// still finds the plug-in's stream open); then the destructor functions, the program
// first, in the order the objects were loaded.
const std::vector<std::string> kEnd = {
    "program's late handler uses the plugin\n", "plugin exit handler\n", "plugin static destructor\n",
    "program exit handler\n", "program static destructor\n", "program destructor function\n",
    "plugin destructor function\n"};
const char kPluginFile[] = "plugin file line\nplugin note from the program\n";
// The program's exit handler closes the plug-in: the close gives back its handle and
// nothing more, since the program is ending; the plug-in's handlers and its destructor
// function keep their turns.
const std::vector<std::string> kEndWithClose = {
    "program's late handler uses the plugin\n", "program closed the plugin: 0\n", "plugin exit handler\n",
    "plugin static destructor\n", "program exit handler\n", "program static destructor\n",
    "program destructor function\n", "plugin destructor function\n"};

struct EndRun {
  ChildResult run;
  std::string program_file;
  std::string plugin_file;
  void remove_files() const {
    unlink(program_file.c_str());
    unlink(plugin_file.c_str());
  }
};

EndRun run_program(const std::string& way) {
  EndRun end;
  // Each test runs in a process of its own, at the same time as the others: files of
  // their own.
  const std::string tag = way + "_" + std::to_string(getpid());
  end.program_file = testing::TempDir() + "end_program_" + tag + ".txt";
  end.plugin_file = testing::TempDir() + "end_plugin_" + tag + ".txt";
  unlink(end.program_file.c_str());
  unlink(end.plugin_file.c_str());
  end.run = run_launcher({"--", built_object("libend_program.so"), way, end.program_file, end.plugin_file,
                          built_object("libend_plugin.so")});
  return end;
}

}  // namespace

TEST(ProgramEnd, EveryObjectIsFinalisedOnceWhicheverWayTheProgramEnds) {
  struct Case {
    const char* way;
    int status;
    std::vector<std::string> before_the_end;
    const std::vector<std::string>& end;
  } const cases[] = {
      {"return", 5, {"main runs\n"}, kEnd},
      {"exit", 4, {"main runs\n"}, kEnd},
      {"thread-exit", 4, {"main runs\n", "second thread calls exit\n"}, kEnd},
      {"handler-closes", 5, {"main runs\n"}, kEndWithClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    const EndRun end = run_program(c.way);
    EXPECT_FALSE(end.run.timed_out);
    EXPECT_EQ(end.run.signal, 0) << end.run.out;
    EXPECT_EQ(end.run.status, c.status) << end.run.out;
    std::vector<std::string> lines = c.before_the_end;
    lines.insert(lines.end(), c.end.begin(), c.end.end());
    expect_once_in_order(end.run.out, lines);
    EXPECT_EQ(file_text(end.program_file), "program file line\n");
    EXPECT_EQ(file_text(end.plugin_file), kPluginFile);
    // Nothing is mapped out at the end, whoever closes what.
    EXPECT_EQ(end.run.out.find("unloading"), std::string::npos) << end.run.out;
    end.remove_files();
  }
}

// A detached thread still runs in the program's code when main returns: the program
// ends with main's status, its objects finalised and nothing mapped out under the thread.
TEST(ProgramEnd, ReturnWhileAThreadRunsTheProgramsCodeEndsWithItsStatus) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const EndRun end = run_program("spin");
    EXPECT_FALSE(end.run.timed_out);
    ASSERT_EQ(end.run.signal, 0) << end.run.out;
    ASSERT_EQ(end.run.status, 7) << end.run.out;
    expect_once_in_order(end.run.out, kEnd);
    EXPECT_EQ(end.run.out.find("unloading"), std::string::npos) << end.run.out;
    end.remove_files();
  }
}

// main ends its own thread: the program ends with 0 once its last thread has ended, and
// what that thread wrote arrives before the end.
TEST(ProgramEnd, PthreadExitInMainEndsTheProgramWithItsLastThread) {
  const EndRun end = run_program("pthread-exit");
  EXPECT_FALSE(end.run.timed_out);
  EXPECT_EQ(end.run.signal, 0) << end.run.out;
  EXPECT_EQ(end.run.status, 0) << end.run.out;
  std::vector<std::string> lines = {"main runs\n", "late thread line\n"};
  lines.insert(lines.end(), kEnd.begin(), kEnd.end());
  expect_once_in_order(end.run.out, lines);
  EXPECT_EQ(file_text(end.plugin_file), kPluginFile);
  end.remove_files();
}

// An exception that leaves an initialiser, a static destructor or an exit handler run
// by the loader never reaches the program's handler around the open or the close: it
// ends the program through std::terminate, after what was written before.
TEST(ProgramEnd, AThrowOutOfCodeTheLoaderRunsEndsThroughTerminate) {
  struct Case {
    const char* way;
    const char* object;
    std::string written_before;
    std::string what;
  } const cases[] = {
      {"open-throw", "libend_throw_constructor.so", "before the open\n", "thrown by a static constructor"},
      {"close-throw", "libend_throw_destructor.so", "before the close\n", "thrown by a static destructor"},
      {"close-throw", "libend_throw_handler.so", "before the close\n", "thrown by an exit handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    ChildOptions options;
    options.stderr_too = true;
    const ChildResult run = run_launcher({"--", built_object("libend_program.so"), c.way, built_object(c.object)}, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, SIGABRT) << run.out;  // status 134 in a shell
    expect_once_in_order(run.out, {c.written_before,
                                   "terminate called after throwing an instance of 'std::runtime_error'\n",
                                   std::string("  what():  ") + c.what + "\n"});
    EXPECT_EQ(run.out.find("caught by the program"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("after the"), std::string::npos) << run.out;
  }
}

// An exit from a static constructor at the open, from a static destructor or an exit
// handler at the close, or from an exit handler at the program's end: the program
// ends with that status, without a hang, and nothing runs twice.
TEST(ProgramEnd, AnExitFromCodeTheLoaderRunsEndsTheProgramOnce) {
  struct Case {
    const char* way;
    const char* object;
    std::string written;
  } const cases[] = {
      {"open-exit", "libend_exit_constructor.so", "object constructor calls exit\n"},
      {"close-exit", "libend_exit_destructor.so", "object static destructor calls exit\n"},
      {"close-exit", "libend_exit_handler.so", "object exit handler calls exit\n"},
      {"end-exit", "libend_exit_handler.so", "object exit handler calls exit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.way) + " " + c.object);
    const ChildResult run = run_launcher({"--", built_object("libend_program.so"), c.way, built_object(c.object)});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.status, 6) << run.out;
    expect_once_in_order(run.out, {c.written, "program static destructor\n", "program destructor function\n"});
    EXPECT_LE(count_of(run.out, "object destructor function\n"), 1u) << run.out;
    EXPECT_EQ(run.out.find("after the"), std::string::npos) << run.out;
  }
}

// An object without a finaliser (built without the start-up support) that registered
// an exit handler with the image: the handler runs at its close, once, and never after
// the object is mapped out.
TEST(ProgramEnd, AnExitHandlerNeverOutlivesItsObject) {
  const ChildResult run =
      run_launcher({"--", built_object("libend_program.so"), "bare-close", built_object("libend_bare_handler.so")});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0) << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  expect_once_in_order(run.out, {"before the close\n", "bare object handler\n", "after the close\n"});
}

// A library whose destructor function joins its worker thread, whose thread_local
// destructor reports to the loader as the worker ends: neither the end of the program
// (the library left open) nor the program's close of it may wait for that report.
TEST(ProgramEnd, ADestructorFunctionThatJoinsAThreadHangsNeitherTheEndNorTheClose) {
  struct Case {
    const char* way;
    std::vector<std::string> lines;
  } const cases[] = {
      {"end-exit", {"worker thread_local destroyed\n", "worker joined\n"}},
      {"close-join",
       {"before the close\n", "worker thread_local destroyed\n", "worker joined\n",
        "unloading " + built_object("libend_worker.so"), "after the close-join\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    const ChildResult run = run_launcher({"--", built_object("libend_program.so"), c.way, built_object("libend_worker.so")});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.status, 0) << run.out;
    expect_once_in_order(run.out, c.lines);
  }
}

namespace {

// Printed by the exit handler that each end_survivors program registers first.
const char kOnMainsThread[] = "exit handler: on main's thread 1, thread-local value 42\n";

struct Way {
  const char* name;
  int status;
};
const Way kWays[] = {{"return", 3}, {"exit", 4}};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// What the C library, a thread or a signal still calls in the program's object after
// main returned or called exit finds it mapped: an on_exit handler in its turn among
// atexit ones, a stream's buffer or write function that the final flush uses, a thread
// an exit handler started, an armed timer's signal handler. The exit handlers run on
// main's thread, every line comes once and in order, and the status is main's.
TEST(ProgramEnd, WhatTheEndStillCallsFindsTheProgramMapped) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // after "main runs"; STATUS stands for the status
    std::string file;                // what the file given by setvbuf holds at the end
  } const cases[] = {
      {"on-exit",
       {"handler b\n", "on_exit handler: status STATUS, argument given\n", "handler a\n", kOnMainsThread,
        "program destructor function\n"},
       ""},
      {"setvbuf", {kOnMainsThread, "program destructor function\n"}, "text in the object's buffer\n"},
      {"cookie",
       {kOnMainsThread, "program destructor function\n", "the object's cookie stream writes: text left in its buffer\n"},
       ""},
      {"thread",
       {"a thread started by an exit handler goes on\n", kOnMainsThread,
        "the thread in the destructor function goes on\n", "program destructor function\n"},
       ""},
      {"timer",
       {"the timer in an exit handler goes on\n", kOnMainsThread, "the timer in the destructor function goes on\n",
        "program destructor function\n"},
       ""},
  };
  for (const Way& way : kWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + " " + c.what);
      const std::string file = testing::TempDir() + "end_survivors_" + std::to_string(getpid()) + ".txt";
      unlink(file.c_str());
      const ChildResult run = run_launcher({"--", built_object("libend_survivors.so"), way.name, c.what, file});
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.signal, 0) << run.out;
      EXPECT_EQ(run.status, way.status) << run.out;
      std::vector<std::string> lines = {"main runs\n"};
      for (const std::string& line : c.lines) lines.push_back(replaced(line, "STATUS", std::to_string(way.status)));
      expect_once_in_order(run.out, lines);
      EXPECT_EQ(file_text(file), c.file);
      unlink(file.c_str());
    }
  }
}

// Another thread closes a plug-in while the plug-in's slow exit handler runs at the end
// of the program: the close gives back its handle and maps nothing out under the
// handler, and the plug-in is finalised once, at the end.
TEST(ProgramEnd, ACloseDuringAnExitHandlerOfTheEndLeavesThePlugInMapped) {
  ChildOptions options;
  options.time_limit_seconds = 30;
  for (const Way& way : kWays) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(way.name) + " round " + std::to_string(round));
      const ChildResult run = run_launcher({"--", built_object("libend_survivors.so"), way.name,
                                            "close-during-handler", built_object("libend_slow_handler.so")},
                                           options);
      EXPECT_FALSE(run.timed_out);
      ASSERT_EQ(run.signal, 0) << run.out;
      EXPECT_EQ(run.status, way.status) << run.out;
      expect_once_in_order(run.out, {"main runs\n", "plug-in exit handler starts\n",
                                     "another thread closes the plug-in: 0\n",
                                     "plug-in exit handler ends after the close\n", kOnMainsThread,
                                     "program destructor function\n", "plug-in destructor function\n"});
      EXPECT_EQ(run.out.find("unloading"), std::string::npos) << run.out;
    }
  }
}

// An object opened while the program ends, by an exit handler or by a destructor
// function, is initialised, and before the process ends its exit handler runs and it
// is finalised, once each.
TEST(ProgramEnd, AnObjectOpenedWhileTheProgramEndsIsFinalised) {
  struct Case {
    const char* what;
    const char* opener;
  } const cases[] = {
      {"open-in-handler", "an exit handler opens the late object\n"},
      {"open-in-destructor", "the destructor function opens the late object\n"},
  };
  for (const Way& way : kWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + " " + c.what);
      const ChildResult run =
          run_launcher({"--", built_object("libend_survivors.so"), way.name, c.what, built_object("libend_late.so")});
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.signal, 0) << run.out;
      EXPECT_EQ(run.status, way.status) << run.out;
      expect_once_in_order(run.out, {"main runs\n", c.opener, "late object initialised\n",
                                     "late object exit handler\n", "late object finalised\n"});
    }
  }
}

// An open that fails while the program ends leaves nothing a later open could find:
// the second attempt fails for the same reason as the first, though nothing is mapped
// out at the end.
TEST(ProgramEnd, AnOpenThatFailsWhileTheProgramEndsLeavesNothingBehind) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const ChildResult run = run_launcher({"--", built_object("libend_survivors.so"), way.name,
                                          "open-fails-in-handler", built_object("libend_unresolved.so")});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.status, way.status) << run.out;
    std::string reasons[2];
    for (int i = 0; i < 2; ++i) {
      const std::string head = "open " + std::to_string(i + 1) + " while ending: ";
      const size_t at = run.out.find(head);
      ASSERT_NE(at, std::string::npos) << run.out;
      reasons[i] = run.out.substr(at + head.size(), run.out.find('\n', at) - at - head.size());
    }
    EXPECT_NE(reasons[0].find("end_defined_nowhere"), std::string::npos) << run.out;
    EXPECT_EQ(reasons[1], reasons[0]) << run.out;
  }
}
