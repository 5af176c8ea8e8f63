// The shared child runner: status, ending signal and output (from a pipe or a file)
// come back, the environment reaches the child, a child that outlives its limit is
// killed instead of hanging the test, and a child may lead a process group of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"

// Whether the shell leads its process group (field 5 of its stat line is the group).
constexpr const char* kGroupScript =
    "set -- $(cut -d' ' -f5 /proc/$$/stat); if [ \"$1\" = $$ ]; then echo own; else echo shared; fi";

TEST(ChildProcess, ReturnsOutputAndStatusOrMinusOneWhenKilled) {
  const std::string file = testing::TempDir() + "child_process_out.txt";
  struct Case {
    const char* name;
    std::string script;
    ChildOptions options;
    int status;
    int signal;
    std::string out;
    bool timed_out;
  } const cases[] = {
      {"exit status", "echo hello; exit 3", {}, 3, 0, "hello\n", false},
      {"set and unset", "echo \"<$CHILD_SET><${CHILD_UNSET-none}>\"",
       {.environment = {{"CHILD_SET", "on"}, {"CHILD_UNSET", std::nullopt}}}, 0, 0, "<on><none>\n", false},
      {"killed by signal", "echo before; kill -9 $$", {}, -1, SIGKILL, "before\n", false},
      {"over the limit", "echo started; exec sleep 600", {.time_limit_seconds = 1}, -1, 0, "started\n", true},
      {"both streams into a file", "echo out; echo err >&2; kill -ABRT $$", {.stdout_file = file, .stderr_too = true}, -1, SIGABRT,
       "out\nerr\n", false},
      {"a file still has the time limit", "echo started; exec sleep 600", {.time_limit_seconds = 1, .stdout_file = file}, -1, 0, "started\n",
       true},
      {"the test's group", kGroupScript, {}, 0, 0, "shared\n", false},
      {"a group of its own", kGroupScript, {.own_process_group = true}, 0, 0, "own\n", false},
  };
  setenv("CHILD_UNSET", "inherited", 1);
  for (const Case& c : cases) {
    const ChildResult run = run_child({"/bin/sh", "-c", c.script}, c.options);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.signal, c.signal) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.timed_out, c.timed_out) << c.name;
  }
  unlink(file.c_str());
}

TEST(ChildProcess, MissingProgramExitsWith127) {
  const ChildResult run = run_child({"/nonexistent/program"});
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.out, "");
}
