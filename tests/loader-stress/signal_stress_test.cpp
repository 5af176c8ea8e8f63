// Signal handlers that read thread-local variables and make first lazy calls while
// their threads open and close objects: every run ends on its own with status 0
// (a handler that waits for a lock its own thread holds hangs the run or aborts it).
#include <gtest/gtest.h>

#include <string>

#include "launcher_run.h"

namespace {

constexpr int kRuns = 3;
constexpr const char* kSecondsPerRun = "3";

TEST(SignalStress, HandlersReachThreadLocalsAndFirstCallsWhateverTheirThreadsDoInTheLoader) {
  for (int run = 0; run < kRuns; ++run) {
    ChildOptions options;
    options.stderr_too = true;
    options.time_limit_seconds = 60;
    const ChildResult result =
        run_launcher({"--", built_object("libsignal_stress.so"), OBJECT_DIR, kSecondsPerRun}, options);
    SCOPED_TRACE("run " + std::to_string(run) + ":\n" + result.out);
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.signal, 0);
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("result: pass\n"), std::string::npos);
  }
}

}  // namespace
