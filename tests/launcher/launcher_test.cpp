// brolt_launcher under qemu-i386: every failure text and status, and the
// success path with real loaded objects.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crafted_segments.h"
#include "launcher_run.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The loaded main's own lines ("argc=...", "argv[i]=<...>", ...), in order.
std::vector<std::string> program_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("argc=", 0) == 0 || line.rfind("argv[", 0) == 0 || line.rfind("terminated=", 0) == 0)
      lines.push_back(line);
  return lines;
}

// A fresh folder under the test's temporary folder, the working folder (and so the
// launcher's, whose default search path is ".") while it lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& prefix) : previous_(std::filesystem::current_path()) {
    std::string name = testing::TempDir() + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "no folder " << name;
    path_ = name;
    std::filesystem::current_path(path_);
  }
  ~WorkingFolder() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::string path_;
};

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

TEST(LauncherFailures, EachFailurePrintsItsTextAndEndsWithStatusMinusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // what the output ends with
  };
  std::vector<std::string> too_many(33, "x");
  too_many[1] = built_object("liblaunch_main.so");
  const Case cases[] = {
      {{}, "Error: Missing shared library argument\n"},
      {{"--"}, "Error: Missing shared library argument\n"},
      {too_many, "Error in preprocessing tarvel_sim passed arguments\n"},
      {{"--", built_object("liblaunch_nomain.so")}, "Could not get FN pointer to main function"},
      {{"--", built_object("liblaunch_no_heap.so")}, "Could not allocate memory"},
      {{"--", built_object("liblaunch_no_thread.so")}, "Couldn't launch convert thread"},
  };
  for (const Case& c : cases) {
    const ChildResult run = run_launcher(c.args);
    EXPECT_EQ(run.status, 255) << c.tail;
    EXPECT_TRUE(ends_with(run.out, c.tail)) << "expected the end\n" << c.tail << "\nin\n" << run.out;
  }
}

TEST(LauncherFailures, MissingObjectPrintsTheLoaderError) {
  const std::string missing = built_object("liblaunch_absent.so");
  const ChildResult run = run_launcher({"--", missing});
  EXPECT_EQ(run.status, 255);
  const size_t at = run.out.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string text = run.out.substr(at + 7);
  EXPECT_NE(text.find(missing), std::string::npos) << text;  // the mapper's text names the file
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;       // printed as given, nothing after it
}

TEST(LauncherFailures, SplitFailureLeavesTheLoaderUninitialised) {
  std::vector<std::string> too_many(33, "x");
  const ChildResult run = run_launcher(too_many);
  EXPECT_EQ(run.status, 255);
  // dlinit would have logged its default search path.
  EXPECT_EQ(run.out.find("added path"), std::string::npos) << run.out;
  const ChildResult missing = run_launcher({});
  EXPECT_NE(missing.out.find("added path"), std::string::npos) << missing.out;
}

TEST(LauncherFailures, ALineLongerThanTheBufferIsRefusedNotCut) {
  // The simulator's line is the image path and the arguments joined by blanks; the
  // buffer holds 2047 characters and the terminator.
  const std::string path = built_object("liblaunch_main.so");
  const size_t fixed = std::string(LAUNCHER_PATH).size() + std::string(" -- ").size() + path.size() + 1;
  ASSERT_LT(fixed + 16, 2047u);
  struct Case {
    size_t line_length;
    bool refused;
  } const cases[] = {{2047, false}, {2048, true}, {5000, true}};
  for (const Case& c : cases) {
    const std::string last(c.line_length - fixed, 'w');
    const ChildResult run = run_launcher({"--", path, last});
    if (c.refused) {
      EXPECT_EQ(run.status, 255) << c.line_length;
      EXPECT_TRUE(ends_with(run.out, "Error: Command line of " + std::to_string(c.line_length) +
                                         " characters is longer than the 2047 the launcher takes\n"))
          << run.out;
      EXPECT_EQ(run.out.find("added path"), std::string::npos) << run.out;  // nothing loaded
      EXPECT_TRUE(program_lines(run.out).empty()) << run.out;
    } else {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(program_lines(run.out), (std::vector<std::string>{"argc=2", "argv[0]=<" + path + ">",
                                                                  "argv[1]=<" + last + ">", "terminated=1"}))
          << c.line_length;
    }
  }
}

TEST(Launcher, StatusOfTheLoadedMainIsTheExitStatus) {
  struct Case {
    const char* arg;
    int status;
  };
  const Case cases[] = {{"status=7", 7}, {"status=0", 0}, {"status=-1", 255}};
  for (const Case& c : cases) {
    const ChildResult run = run_launcher({"--", built_object("liblaunch_main.so"), c.arg});
    EXPECT_EQ(run.status, c.status) << run.out;
    // It ends as exit ends it: finalised once, after its own lines, and nothing mapped out.
    EXPECT_EQ(count_of(run.out, "finalised\n"), 1u) << run.out;
    EXPECT_GT(run.out.find("finalised\n"), run.out.find("terminated=1\n")) << run.out;
    EXPECT_EQ(run.out.find("unloading"), std::string::npos) << run.out;
  }
}

TEST(Launcher, RunsOfSpacesSeparateLikeOneAndTheObjectPathIsArgumentZero) {
  const std::string path = built_object("liblaunch_main.so");
  const ChildResult run = run_launcher({"--   " + path + "     last"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(program_lines(run.out),
            (std::vector<std::string>{"argc=2", "argv[0]=<" + path + ">", "argv[1]=<last>", "terminated=1"}))
      << run.out;
}

TEST(Launcher, ThirtyTwoTokensAreAcceptedAndTheListIsNullTerminated) {
  std::vector<std::string> args = {"--", built_object("liblaunch_main.so")};
  for (int i = 2; i < 32; ++i) args.push_back("t" + std::to_string(i));
  const ChildResult run = run_launcher(args);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = program_lines(run.out);
  ASSERT_EQ(lines.size(), 33u) << run.out;
  EXPECT_EQ(lines.front(), "argc=31");
  EXPECT_EQ(lines[31], "argv[30]=<t31>");
  EXPECT_EQ(lines.back(), "terminated=1");
}

TEST(Launcher, ApplicationThreadRunsOnAnAlignedStackInsideItsBlock) {
  const ChildResult run = run_launcher({"--", built_object("liblaunch_main.so")});
  EXPECT_EQ(run.status, 0) << run.out;
  const size_t at = run.out.find("stack addr=");
  ASSERT_NE(at, std::string::npos) << run.out;
  unsigned long addr = 0, size = 0, local = 0;
  char name[32] = {};
  int priority = 0;
  ASSERT_EQ(sscanf(run.out.c_str() + at, "stack addr=%lu size=%lu local=%lu name=%31s priority=%d", &addr,
                   &size, &local, name, &priority),
            5);
  EXPECT_EQ(addr % 8, 0u);
  EXPECT_EQ(size, 0x40000u);
  EXPECT_GT(local, addr);
  EXPECT_LT(local, addr + size);
  EXPECT_STREQ(name, "brolt_launcher");
  EXPECT_EQ(priority, 48);
}

// The value printed after `key` on its line of `out`, or -1.
static long long printed_value(const std::string& out, const std::string& key) {
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + key.size()));
}

TEST(LauncherOperatingSystem, AHelperThreadsStackAnswerIsAboutTheStackItRunsOn) {
  const ChildResult run = run_launcher({"--", built_object("liblaunch_pressure.so"), "stack"});
  ASSERT_EQ(run.status, 0) << run.out;
  // The 4096-byte block is replaced by a 256 KiB stack, nearly all of it left.
  const long long helper = printed_value(run.out, "helper available=");
  EXPECT_GT(helper, 200 * 1024) << run.out;
  EXPECT_LE(helper, 256 * 1024) << run.out;
  // The application thread runs on the launcher's 256 KiB block.
  const long long main_thread = printed_value(run.out, "main available=");
  EXPECT_GT(main_thread, 128 * 1024) << run.out;
  EXPECT_LE(main_thread, 256 * 1024) << run.out;
}

TEST(LauncherOperatingSystem, AFullHeapLeavesIdentitiesMailboxesAndTimersWorking) {
  const ChildResult run = run_launcher({"--", built_object("liblaunch_pressure.so"), "heap-full"});
  ASSERT_EQ(run.status, 0) << run.out;
  // The new thread's first log line carries an identity of its own (not 0x0).
  const size_t line = run.out.find("first line of a new thread:  HIGH:0x");
  ASSERT_NE(line, std::string::npos) << run.out;
  EXPECT_NE(run.out.compare(line + 36, 2, "0:"), 0) << run.out;
  for (const char* when : {"full", "later"}) {
    const std::string w(when);
    EXPECT_NE(run.out.find(w + " mailbox made send=0 receive=0 word=42\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(w + " timer fired\n"), std::string::npos) << run.out;
  }
}

// A loaded program closes a C++ object whose thread_local a thread of its own
// still holds: the object stays loaded until that thread ends, and the
// destructor's first call into the object's needed library still binds.
TEST(Launcher, ThreadLocalDestructorOfAClosedObjectRunsWhenItsThreadEnds) {
  const ChildResult run =
      run_launcher({"--", built_object("liblaunch_tls_main.so"), built_object("liblaunch_tls_lib.so")});
  EXPECT_EQ(run.status, 0) << run.out;
  // The object is unloaded by the ending thread, before the join returns.
  const std::string in_order[] = {"touched 1\n", "closed 0\n",
                                  "thread_local destroyed after 1 touch(es), dep says 42\n",
                                  "unloading " + built_object("liblaunch_tls_lib.so"), "joined\n"};
  size_t from = 0;
  for (const std::string& line : in_order) {
    const size_t at = run.out.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << run.out;
    from = at;
  }
}

// C++ exceptions thrown in loaded code reach the matching handler (past one for
// another type) wherever the throw starts: in the same object, in the library
// it needs, in a callback the image calls, or in an initialiser while the
// loader runs it.
TEST(LauncherExceptions, ThrowsReachTheirHandler) {
  struct Case {
    const char* where;
    const char* line;
  } const cases[] = {
      {"same", "caught: thrown in the same object\n"},
      {"needed", "caught: thrown in a needed library\n"},
      {"callback", "caught: thrown by a comparator under qsort\n"},
      {"initialiser", "initialiser: thrown in an initialiser\nnothing thrown\n"},
  };
  for (const Case& c : cases) {
    const ChildResult run = run_launcher({"--", built_object("liblaunch_throw_main.so"), c.where});
    EXPECT_EQ(run.status, 0) << c.where << "\n" << run.out;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.where << "\n" << run.out;
    EXPECT_EQ(run.out.find("wrong handler"), std::string::npos) << run.out;
  }
}

// An exception nobody catches ends the program through std::terminate, after an
// earlier one was caught: its message names the uncaught one, and what the program
// wrote before it (left in the buffer of a pipe) comes first.
TEST(LauncherExceptions, AnUncaughtThrowEndsTheProgramThroughTerminate) {
  ChildOptions options;
  options.stderr_too = true;
  const ChildResult run =
      run_launcher({"--", built_object("liblaunch_throw_main.so"), "same", "uncaught"}, options);
  EXPECT_EQ(run.signal, SIGABRT) << run.out;  // status 134 in a shell
  const std::string in_order[] = {"caught: thrown in the same object\n",
                                  "about to throw past every handler\n",
                                  "terminate called after throwing an instance of 'std::runtime_error'\n",
                                  "  what():  nobody catches this\n"};
  size_t from = 0;
  for (const std::string& line : in_order) {
    const size_t at = run.out.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << run.out;
    from = at;
  }
  EXPECT_EQ(run.out.find("unloading"), std::string::npos) << run.out;  // no orderly end
}

// The image ends the process on its own account: whatever the standard output is (a
// pipe or a file, both fully buffered), everything written before the stop reaches
// its stream first (the loader's log lines, the object's own line, the fatal log line,
// and a file the object left open), then the reason on the error stream; SIGABRT
// still ends the process.
TEST(LauncherFatalStop, EverythingWrittenBeforeReachesItsStreamFirst) {
  const std::string object = built_object("liblaunch_fatal.so");
  const std::string in_initialiser = built_object("liblaunch_fatal_init.so");
  const std::string own_file = testing::TempDir() + "launcher_fatal_own.txt";
  const std::string out_file = testing::TempDir() + "launcher_fatal_out.txt";
  const std::string entered = "Entering main() ...\n";
  const std::string opened = "dlopen " + object + " return obj";
  // The fatal log line on standard output, then the reason alone on the error stream.
  const auto unbound = [](const std::string& path) {
    const std::string in = "launch_fatal_nowhere_defined in " + path;
    return std::vector<std::string>{in + ": FATAL:0x", "lazy binding of PLT entry ", in + "\n"};
  };
  const auto lines = [](std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> in_order;
  } const cases[] = {
      {"lazy binding", {"--", object, "unbound", own_file},
       lines({entered, opened, "before the stop: unbound\n"}, unbound(object))},
      {"mutex word", {"--", object, "mutex", own_file},
       {entered, opened, "before the stop: mutex\n", "sys_Mtxlock: invalid mutex handle (handle 0x0)\n"}},
      {"operating system", {"--", object, "velk", own_file},
       {entered, opened, "before the stop: velk\n",
        "velk: thread-local block asked for without a module description\n"}},
      {"lazy binding in an initialiser, under the loader lock", {"--", in_initialiser},
       lines({entered, "before the stop: initialiser\n"}, unbound(in_initialiser))},
  };

  for (const Case& c : cases) {
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(c.what + (to_file ? ", output to a file" : ", output to a pipe"));
      unlink(own_file.c_str());
      ChildOptions options;
      options.stderr_too = true;
      if (to_file) options.stdout_file = out_file;
      const ChildResult run = run_launcher(c.args, options);
      EXPECT_FALSE(run.timed_out);
      EXPECT_EQ(run.signal, SIGABRT) << run.out;
      EXPECT_EQ(run.out.find("not stopped"), std::string::npos) << run.out;
      size_t from = 0;
      for (const std::string& text : c.in_order) {
        const size_t at = run.out.find(text, from);
        if (at == std::string::npos) {
          ADD_FAILURE() << "expected, in order:\n" << text << "\nin\n" << run.out;
          break;
        }
        from = at + text.size();
      }
      if (c.args.size() > 3) {
        std::ifstream own(own_file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "kept in a file of its own\n");
      }
    }
  }
  unlink(own_file.c_str());
  unlink(out_file.c_str());
}

// A host and a plug-in that needs it by name: the name, found through the search
// path, reaches the file the launcher opened, however that was spelled. The
// plug-in's bump() is the host's own, and only the host and the plug-in are mapped:
// no second copy of the host. The plug-in is unloaded at its close; nothing at the end.
TEST(LauncherObjects, AHostStartedUnderAnySpellingIsTheLibraryItsPlugInNeeds) {
  WorkingFolder folder("launcher_host");
  for (const char* file : {"liblaunch_host_counter.so", "liblaunch_plugin_counter.so"})
    std::filesystem::copy_file(built_object(file), file);
  std::filesystem::create_symlink("liblaunch_host_counter.so", "host_alias.so");
  std::filesystem::create_directory("links");
  std::filesystem::create_symlink("../liblaunch_host_counter.so", "links/host.so");
  const std::string spellings[] = {folder.path() + "/liblaunch_host_counter.so", "./liblaunch_host_counter.so",
                                   "./host_alias.so", "./links/host.so", folder.path() + "/links/host.so"};
  for (const std::string& host : spellings) {
    SCOPED_TRACE(host);
    const ChildResult run = run_launcher({"--", host});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("counter=1\n"), std::string::npos) << run.out;
    EXPECT_EQ(count_of(run.out, "mapped  ["), 2u) << run.out;
    EXPECT_EQ(count_of(run.out, "sigverify skipped for " + host + ","), 1u) << run.out;
    EXPECT_EQ(count_of(run.out, "sigverify skipped for ./liblaunch_plugin_counter.so,"), 1u) << run.out;
    EXPECT_EQ(count_of(run.out, "unloading "), 1u) << run.out;
    EXPECT_EQ(count_of(run.out, "unloading ./liblaunch_plugin_counter.so:"), 1u) << run.out;
  }
}

// Pages of a real program given fewer rights than what lies in them needs, behind
// an empty loadable segment that carries the old rights (crafted_segments.h): the
// loader refuses the object with its reason, or its unwinder finds no tables for
// it, so its throw ends in std::terminate. No run ends by a fault.
TEST(LauncherObjects, PagesWithoutTheRightsTheirTablesNeedAreRefusedOrHaveNoTables) {
  WorkingFolder folder("launcher_rights");
  const std::vector<uint8_t> built = file_bytes(built_object("liblaunch_rights.so"));
  ASSERT_FALSE(built.empty());
  write_bytes("rights.so", built);
  const ChildResult untouched = run_launcher({"--", "./rights.so"});
  EXPECT_EQ(untouched.status, 0) << untouched.out;
  EXPECT_NE(untouched.out.find("caught: thrown in the object\n"), std::string::npos) << untouched.out;

  struct Case {
    const char* file;
    uint32_t va;     // the page from which on the segment's rights are withdrawn
    uint32_t flags;  // what it keeps
    std::string error;  // the refusal, or empty: the program runs and its throw finds no handler
  } const cases[] = {
      {"rights_tables.so", crafted::dynamic_value(built, DT_HASH), 0,
       "hash table of ./rights_tables.so lies in a segment without read rights"},
      {"rights_got.so", crafted::dynamic_value(built, DT_PLTGOT), PF_R,
       "GOT of ./rights_got.so lies in a segment without write rights"},
      {"rights_eh_frame.so", crafted::segment_address(built, PT_GNU_EH_FRAME), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NE(c.va, 0u);
    std::vector<uint8_t> bytes = built;
    ASSERT_TRUE(crafted::withdraw_rights(bytes, c.va, c.flags));
    write_bytes(c.file, bytes);
    ChildOptions options;
    options.stderr_too = true;
    const ChildResult run = run_launcher({"--", std::string("./") + c.file}, options);
    EXPECT_NE(run.signal, SIGSEGV) << run.out;
    if (!c.error.empty()) {
      EXPECT_EQ(run.status, 255) << run.out;
      EXPECT_NE(run.out.find("Error: " + c.error), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.signal, SIGABRT) << run.out;  // status 134 in a shell
      EXPECT_NE(run.out.find("terminate called after throwing an instance of 'std::runtime_error'"),
                std::string::npos)
          << run.out;
    }
  }
}
