// The shared child runner: status and output come back, the environment reaches the
// child, a child that outlives its limit is killed instead of hanging the test, and a
// child may lead a process group of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

// Whether the shell leads its process group (field 5 of its stat line is the group).
constexpr const char* kGroupScript =
    "set -- $(cut -d' ' -f5 /proc/$$/stat); if [ \"$1\" = $$ ]; then echo own; else echo shared; fi";

TEST(ChildProcess, ReturnsOutputAndStatusOrMinusOneWhenKilled) {
  struct Case {
    const char* name;
    std::string script;
    ChildOptions options;
    int status;
    std::string out;
    bool timed_out;
  } const cases[] = {
      {"exit status", "echo hello; exit 3", {}, 3, "hello\n", false},
      {"set and unset", "echo \"<$CHILD_SET><${CHILD_UNSET-none}>\"",
       {{{"CHILD_SET", "on"}, {"CHILD_UNSET", std::nullopt}}, 45}, 0, "<on><none>\n", false},
      {"killed by signal", "echo before; kill -9 $$", {}, -1, "before\n", false},
      {"over the limit", "echo started; exec sleep 600", {{}, 1}, -1, "started\n", true},
      {"the test's group", kGroupScript, {}, 0, "shared\n", false},
      {"a group of its own", kGroupScript, {{}, 45, true}, 0, "own\n", false},
  };
  setenv("CHILD_UNSET", "inherited", 1);
  for (const Case& c : cases) {
    const ChildResult run = run_child({"/bin/sh", "-c", c.script}, c.options);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.timed_out, c.timed_out) << c.name;
  }
}

TEST(ChildProcess, MissingProgramExitsWith127) {
  const ChildResult run = run_child({"/nonexistent/program"});
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.out, "");
}
