// Library failures injected through VANTU_FAULT: the runner's message, the
// releases that follow in their order, and the exit code.
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

// One injected fault and what the run must show. fault is the VANTU_FAULT value, err is the
// runner's own stderr lines, and calls is the traced library calls after the version queries, each
// written as 'name status'. embeddingWritten says whether output.raw and embeddingInfo.json exist.
struct FaultCase {
  std::string fault;
  std::string err;
  int exitCode;
  std::vector<std::string> calls;  // after the version queries
  bool embeddingWritten;
};

// The setup calls in the order the runner makes them when both --profile and --log are given, each
// returning 0.
const std::vector<std::string> kSetup = {
    "VantuProfile_create 0", "VantuLog_create 0", "VantuEmbeddingConfig_createFromJson 0",
    "VantuEmbeddingConfig_bindProfiler 0", "VantuEmbeddingConfig_bindLogger 0", "VantuEmbedding_create 0"};

// Builds a trace in which the first setupCalls setup steps succeeded, followed by the given calls;
// setupCalls must be at most 6. For example, setupThen(2, ...) starts with VantuProfile_create 0
// and VantuLog_create 0.
std::vector<std::string> setupThen(size_t setupCalls, std::vector<std::string> rest) {
  std::vector<std::string> calls(kSetup.begin(), kSetup.begin() + setupCalls);
  calls.insert(calls.end(), rest.begin(), rest.end());
  return calls;
}

// Faulted calls return this status, so the trace line of a failed call ends in it.
const std::string kInjected = std::to_string(VANTU_ERROR_INJECTED);

// The ':oversize' case traces 'exception' in place of a status and gets its own memory message.
// ':after_alloc' fails the fetch like a plain fault. Both still write the embedding.
std::vector<FaultCase> faultCases() {
  // x is a blank plus the injected status, appended to a call name to form the trace line of a
  // failed call.
  const std::string x = " " + kInjected;
  const std::vector<std::string> endOfRun = {"VantuEmbedding_generate 0", "VantuEmbedding_free 0",
                                             "VantuProfile_getJsonData 0"};
  // A failed create releases every handle made before it, newest first. A ':null' case traces
  // status 0 yet is handled as the same failure. The config is freed right after
  // VantuEmbedding_create and before generation, so failing to free it still ends with exit 0.
  // Failed frees after a good generation print a message and keep exit 0, while a failed profile
  // fetch exits 1. On a failure path, a failed release prints its message before the failure's
  // own, except VantuLog_free, whose message comes after.
  return {
      {"VantuProfile_create", "Failed to create the profile handle.\n", 1, {"VantuProfile_create" + x}, false},
      {"VantuProfile_create:null", "Failed to create the profile handle.\n", 1, {"VantuProfile_create 0"}, false},
      {"VantuLog_create", "Failed to create the Log handle.\n", 1,
       setupThen(1, {"VantuLog_create" + x, "VantuProfile_free 0"}), false},
      {"VantuLog_create:null", "Failed to create the Log handle.\n", 1,
       setupThen(1, {"VantuLog_create 0", "VantuProfile_free 0"}), false},
      {"VantuEmbeddingConfig_createFromJson", "Failed to create the embedding config.\n", 1,
       setupThen(2, {"VantuEmbeddingConfig_createFromJson" + x, "VantuLog_free 0", "VantuProfile_free 0"}), false},
      {"VantuEmbeddingConfig_createFromJson:null", "Failed to create the embedding config.\n", 1,
       setupThen(2, {"VantuEmbeddingConfig_createFromJson 0", "VantuLog_free 0", "VantuProfile_free 0"}), false},
      {"VantuEmbeddingConfig_bindProfiler", "Failed to bind the profile handle with the embedding config.\n", 1,
       setupThen(3, {"VantuEmbeddingConfig_bindProfiler" + x, "VantuEmbeddingConfig_free 0", "VantuLog_free 0",
                     "VantuProfile_free 0"}),
       false},
      {"VantuEmbeddingConfig_bindLogger", "Failed to bind the log handle with the embedding config.\n", 1,
       setupThen(4, {"VantuEmbeddingConfig_bindLogger" + x, "VantuEmbeddingConfig_free 0", "VantuLog_free 0",
                     "VantuProfile_free 0"}),
       false},
      {"VantuEmbeddingConfig_bindLogger,VantuEmbeddingConfig_free",
       "Failed to free the embedding config.\nFailed to bind the log handle with the embedding config.\n", 1,
       setupThen(4, {"VantuEmbeddingConfig_bindLogger" + x, "VantuEmbeddingConfig_free" + x, "VantuLog_free 0",
                     "VantuProfile_free 0"}),
       false},
      {"VantuEmbedding_create", "Failed to create the embedding.\n", 1,
       setupThen(5, {"VantuEmbedding_create" + x, "VantuEmbeddingConfig_free 0", "VantuLog_free 0",
                     "VantuProfile_free 0"}),
       false},
      {"VantuEmbedding_create:null", "Failed to create the embedding.\n", 1,
       setupThen(5, {"VantuEmbedding_create 0", "VantuEmbeddingConfig_free 0", "VantuLog_free 0",
                     "VantuProfile_free 0"}),
       false},
      {"VantuEmbedding_create,VantuEmbeddingConfig_free",
       "Failed to free the embedding config.\nFailed to create the embedding.\n", 1,
       setupThen(5, {"VantuEmbedding_create" + x, "VantuEmbeddingConfig_free" + x, "VantuLog_free 0",
                     "VantuProfile_free 0"}),
       false},
      {"VantuEmbeddingConfig_free", "Failed to free the embedding config.\n", 0,
       setupThen(6, {"VantuEmbeddingConfig_free" + x, "VantuEmbedding_generate 0", "VantuEmbedding_free 0",
                     "VantuProfile_getJsonData 0", "VantuLog_free 0", "VantuProfile_free 0"}),
       true},
      {"VantuEmbedding_generate", "Failed to generate embedding.\n", 1,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate" + x, "VantuEmbedding_free 0",
                     "VantuLog_free 0", "VantuProfile_free 0"}),
       false},
      {"VantuEmbedding_generate,VantuEmbedding_free", "Failed to free the dialog.\nFailed to generate embedding.\n", 1,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate" + x, "VantuEmbedding_free" + x,
                     "VantuLog_free 0", "VantuProfile_free 0"}),
       false},
      {"VantuEmbedding_generate,VantuLog_free", "Failed to generate embedding.\nFailed to free the Log handle.\n", 1,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate" + x, "VantuEmbedding_free 0",
                     "VantuLog_free" + x, "VantuProfile_free 0"}),
       false},
      {"VantuEmbedding_free", "Failed to free the dialog.\n", 0,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0", "VantuEmbedding_free" + x,
                     "VantuProfile_getJsonData 0", "VantuLog_free 0", "VantuProfile_free 0"}),
       true},
      {"VantuProfile_getJsonData", "Failed to get the profile data\n", 1,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0", "VantuEmbedding_free 0",
                     "VantuProfile_getJsonData" + x, "VantuLog_free 0", "VantuProfile_free 0"}),
       true},
      {"VantuProfile_getJsonData:after_alloc", "Failed to get the profile data\n", 1,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0", "VantuEmbedding_free 0",
                     "VantuProfile_getJsonData" + x, "VantuLog_free 0", "VantuProfile_free 0"}),
       true},
      {"VantuProfile_getJsonData:oversize", "Cannot allocate memory for JSON data\n", 1,
       setupThen(6, {"VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0", "VantuEmbedding_free 0",
                     "VantuProfile_getJsonData exception", "VantuLog_free 0", "VantuProfile_free 0"}),
       true},
      {"VantuLog_free", "Failed to free the Log handle.\n", 0,
       setupThen(6, {"VantuEmbeddingConfig_free 0", endOfRun[0], endOfRun[1], endOfRun[2], "VantuLog_free" + x,
                     "VantuProfile_free 0"}),
       true},
      {"VantuProfile_free", "Failed to free the profile handle.\n", 0,
       setupThen(6, {"VantuEmbeddingConfig_free 0", endOfRun[0], endOfRun[1], endOfRun[2], "VantuLog_free 0",
                     "VantuProfile_free" + x}),
       true},
      {"VantuLog_free,VantuProfile_free", "Failed to free the Log handle.\nFailed to free the profile handle.\n", 0,
       setupThen(6, {"VantuEmbeddingConfig_free 0", endOfRun[0], endOfRun[1], endOfRun[2], "VantuLog_free" + x,
                     "VantuProfile_free" + x}),
       true},
  };
}

using FaultTest = RunnerTest;

TEST_F(FaultTest, InjectedFailuresReportReleaseAndExit) {
  writeFile("config.json", R"({"shape": [1, 4]})");
  for (const auto& c : faultCases()) {
    SCOPED_TRACE(c.fault);
    // Files from the previous case are removed so that each case's existence checks stand alone.
    for (const char* file : {kTraceFile, "output.raw", "embeddingInfo.json", "profile.json"})
      std::filesystem::remove(path(file));
    // The library's own log lines are set apart; the runner's lines must match exactly.
    ProcessResult result = run({"-c", "config.json", "-p", "two words", "--profile", "profile.json", "--log", "info"},
                               {{"VANTU_FAULT", c.fault}});
    EXPECT_EQ(result.exitCode, c.exitCode);
    std::string runnerErr;
    std::istringstream lines(result.err);
    // Lines starting with '[libVantu] ' are dropped; rfind from position 0 tests only that prefix.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[libVantu] ", 0) != 0) runnerErr += line + "\n";
    EXPECT_EQ(runnerErr, c.err);
    // Every run begins with the version queries, so the expected trace is those calls followed by
    // the case's own.
    std::vector<std::string> expected = versionCalls();
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(exists("output.raw"), c.embeddingWritten);
    EXPECT_EQ(exists("embeddingInfo.json"), c.embeddingWritten);
    // profile.json is written only on runs that exit 0, so a failed profile fetch leaves none even
    // though the embedding was written.
    EXPECT_EQ(exists("profile.json"), c.exitCode == 0);
  }
}

TEST_F(FaultTest, ConsoleStopsWhereTheRunFails) {
  writeFile("config.json", R"({"shape": [2]})");
  struct Case {
    std::string fault;
    std::string out;
  };
  // Stdout shows how far a run got. A failed create leaves only the version lines, a failed
  // generation has already printed the prompt, and a failed config free still gets the whole
  // report, where shape [2] gives rank 1 and 2 values.
  const std::vector<Case> cases = {
      {"VantuEmbedding_create", versionLines()},
      {"VantuEmbedding_generate", versionLines() + "[PROMPT]: word\n\n"},
      {"VantuEmbeddingConfig_free",
       versionLines() + "[PROMPT]: word\n\n" + resultReport("1", "2 ]", "2") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ProcessResult result = run({"-c", "config.json", "-p", "word"}, {{"VANTU_FAULT", c.fault}});
    EXPECT_EQ(result.out, c.out);
  }
}

TEST_F(FaultTest, ReleaseMessageComesBeforeTheGenerationFailure) {
  writeFile("config.json", R"({"shape": [2]})");
  ProcessResult result = run({"-c", "config.json", "-p", "word"},
                             {{"VANTU_FAULT", "VantuEmbedding_generate,VantuEmbedding_free"}}, /*merge=*/true);
  EXPECT_EQ(result.exitCode, 1);
  // The merged streams show the free message between the prompt and the generation error.
  EXPECT_EQ(result.out, versionLines() + "[PROMPT]: word\n\nFailed to free the dialog.\nFailed to generate embedding.\n");
}

TEST_F(FaultTest, WithoutProfileOrLogNoBindIsCalled) {
  writeFile("config.json", R"({"shape": [2]})");
  ProcessResult result = run({"-c", "config.json", "-p", "word"}, {{"VANTU_FAULT", "VantuEmbedding_create"}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "Failed to create the embedding.\n");
  // Without --profile and --log, the trace has no profile or log calls and no bind calls.
  std::vector<std::string> expected = versionCalls();
  for (const char* call : {"VantuEmbeddingConfig_createFromJson 0", "VantuEmbedding_create 6",
                           "VantuEmbeddingConfig_free 0"})
    expected.push_back(call);
  EXPECT_EQ(trace(), expected);
}

TEST_F(FaultTest, EmptyProfileTextGivesAnEmptyProfileFile) {
  writeFile("config.json", R"({"shape": [2]})");
  // ':empty' makes the fetched profile text empty; the run succeeds and writes a zero-length
  // profile.json.
  ProcessResult result = run({"-c", "config.json", "-p", "word", "--profile", "profile.json"},
                             {{"VANTU_FAULT", "VantuProfile_getJsonData:empty"}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile("profile.json"), "");
}

// The same runner built with the leak checker: no path leaves memory behind,
// in particular not a profile text whose fetch failed after allocating it.
TEST_F(FaultTest, NoPathLeaksMemory) {
  writeFile("config.json", R"({"shape": [1, 4]})");
  struct Case {
    std::string fault;
    std::vector<std::string> extra;
    int exitCode;
  };
  // The cases cover a clean run, both failed profile fetches, an output directory that does not
  // exist, a failed generation and a failed bind.
  const std::vector<Case> cases = {
      {"", {}, 0},
      {"VantuProfile_getJsonData:after_alloc", {}, 1},
      {"VantuProfile_getJsonData:oversize", {}, 1},
      {"", {"--output_file", "missing/out.raw"}, 1},
      {"VantuEmbedding_generate", {}, 1},
      {"VantuEmbeddingConfig_bindLogger", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::filesystem::remove(path("profile.json"));
    std::vector<std::string> arguments = {"-c", "config.json", "-p", "two words", "--profile", "profile.json",
                                          "--log", "error"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    // allocator_may_return_null=1 makes the sanitizer allocator return null on a failed allocation
    // instead of aborting. An oversized request can then reach the runner's own error path and its
    // cleanup.
    ProcessResult result = run(arguments, {{"VANTU_FAULT", c.fault}, {"LSAN_OPTIONS", "allocator_may_return_null=1"}}, false,
                                 LEAKCHECK_RUNNER_PATH);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // A leak report contains 'detected memory leaks', so its absence from stderr is the pass
    // condition.
    EXPECT_EQ(result.err.find("detected memory leaks"), std::string::npos) << result.err;
  }
}

}  // namespace
