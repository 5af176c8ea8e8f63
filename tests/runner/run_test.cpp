// The embedding run: console output, raw and dimension files, profile file,
// the order of library calls and the library's log levels.
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "reference_embedding.h"
#include "runner_fixture.h"

namespace {

using RunTest = RunnerTest;

// "The" and "the" both lower to "the", so the same word unigram is hashed twice for this prompt.
const std::string kPrompt = "The quick brown fox jumps over the lazy dog";

// A [1, 16] shape means rank 2 and size 16. The console report, the dimension JSON text and the
// 64-byte raw file must all match exactly.
TEST_F(RunTest, ConsoleAndFilesOfAPlainRun) {
  writeFile("config.json", R"({"shape": [1, 16]})");
  ProcessResult result = run({"-c", "config.json", "-p", kPrompt});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The console joins dimensions with ", " and closes them with " ]", while the dimension file
  // lists them with no spaces.
  EXPECT_EQ(result.out, versionLines() + "[PROMPT]: " + kPrompt + "\n\n" + resultReport("2", "1, 16 ]", "16") + "\n");
  EXPECT_EQ(readFile("embeddingInfo.json"), "{\n \"Rank\" : 2,\n \"Dimensions\" : [1,16],\n \"Size\" : 16\n}");
  ReferenceSettings settings;
  settings.shape = {1, 16};
  // The default settings differ only in shape, so equal bytes pin down the tokenizer, the n-gram
  // sizes, charWeight 0.5 and lowercasing all at once.
  EXPECT_EQ(readFile("output.raw"), rawBytes(referenceEmbedding(settings, kPrompt)));
}

// With --pid, a line carrying the child's own process id, which runProcess reports in result.pid,
// must come before the version lines.
TEST_F(RunTest, ProcessIdentifierComesFirst) {
  writeFile("config.json", R"({"shape": [2]})");
  ProcessResult result = run({"-c", "config.json", "-p", "x", "--pid"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "vantu-t2t-run pid: " + std::to_string(result.pid) + "\n" + versionLines() +
                            "[PROMPT]: x\n\n" + resultReport("1", "2 ]", "2") + "\n");
}

// One shape and what it must produce: rank and size as text, the dimensions as the console and the
// file show them, and the raw file length at four bytes per element.
struct ShapeCase {
  std::string shapeJson;
  std::vector<uint32_t> shape;
  std::string rank, consoleDimensions, fileList, size;
  size_t rawBytes;
};

TEST_F(RunTest, ShapesReachConsoleAndFiles) {
  // [2, 3, 4] gives size 24 and 96 bytes. An empty shape gives rank 0 and an empty list, yet size
  // 1 and 4 bytes, as the element product starts at 1.
  const std::vector<ShapeCase> cases = {
      {"[1, 1024]", {1, 1024}, "2", "1, 1024 ]", "1,1024", "1024", 4096},
      {"[768]", {768}, "1", "768 ]", "768", "768", 3072},
      {"[2, 3, 4]", {2, 3, 4}, "3", "2, 3, 4 ]", "2,3,4", "24", 96},
      {"[]", {}, "0", "]", "", "1", 4},
  };
  for (const auto& c : cases) {
    // Labels failures with the shape, since every case reuses the same directory and file names.
    SCOPED_TRACE(c.shapeJson);
    writeFile("config.json", R"({"shape": )" + c.shapeJson + "}");
    ProcessResult result = run({"-c", "config.json", "-p", kPrompt});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              versionLines() + "[PROMPT]: " + kPrompt + "\n\n" + resultReport(c.rank, c.consoleDimensions, c.size) + "\n");
    EXPECT_EQ(readFile("embeddingInfo.json"), dimensionFile(c.rank, c.fileList, c.size));
    // value_or turns a missing file into an empty string, which then fails the size check instead
    // of throwing.
    std::string raw = readFile("output.raw").value_or("");
    EXPECT_EQ(raw.size(), c.rawBytes);
    ReferenceSettings settings;
    settings.shape = c.shape;
    EXPECT_EQ(raw, rawBytes(referenceEmbedding(settings, kPrompt)));
    // The vector read back must have unit length; 1e-5 absorbs float rounding of the normalised
    // values.
    EXPECT_NEAR(dot(floatsFromBytes(raw), floatsFromBytes(raw)), 1.0, 1e-5);
  }
}

// Apart from "a" for "the", the near prompt tokenizes like the base, because lowercasing and the
// dropped period give the same tokens. The far prompt shares no token, so only hash collisions in
// 256 buckets give it any overlap.
TEST_F(RunTest, SimilarPromptsGiveCloseVectors) {
  writeFile("config.json", R"({"shape": [256]})");
  // Every call rewrites output.raw in the same directory, so the bytes are read right after each
  // run.
  auto embed = [&](const std::string& prompt) {
    ProcessResult result = run({"-c", "config.json", "-p", prompt});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return floatsFromBytes(readFile("output.raw").value_or(""));
  };
  auto base = embed("the cat sat on the mat");
  auto near = embed("The cat sat on a mat.");
  auto far = embed("quarterly revenue forecasts exceeded expectations");
  EXPECT_GT(dot(base, near), 0.6);
  EXPECT_LT(std::fabs(dot(base, far)), 0.3);
  // The 0.3 gap checks the ordering of the two scores, not only each bound on its own.
  EXPECT_GT(dot(base, near), dot(base, far) + 0.3);
}

// --output_file and --save_dim redirect both files and both saved-in lines, and the default names
// must then not be created. The out directory is made first because a directory that does not
// exist makes opening fail, as the next tests show.
TEST_F(RunTest, OutputPathsAreTakenFromTheOptions) {
  writeFile("config.json", R"({"shape": [8]})");
  std::filesystem::create_directory(path("out"));
  ProcessResult result = run({"-c", "config.json", "-p", "a b", "--output_file", "out/vector.bin", "--save_dim",
                              "out/shape.json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, versionLines() + "[PROMPT]: a b\n\n" +
                            resultReport("1", "8 ]", "8", "out/vector.bin", "out/shape.json") + "\n");
  EXPECT_EQ(readFile("out/shape.json"), dimensionFile("1", "8", "8"));
  ReferenceSettings settings;
  settings.shape = {8};
  EXPECT_EQ(readFile("out/vector.bin"), rawBytes(referenceEmbedding(settings, "a b")));
  EXPECT_FALSE(exists("output.raw"));
  EXPECT_FALSE(exists("embeddingInfo.json"));
}

// Leftover 1000-byte files must be truncated, not written over in place: shape [4] leaves the raw
// file at exactly 16 bytes.
TEST_F(RunTest, ExistingOutputFilesAreRewritten) {
  writeFile("config.json", R"({"shape": [4]})");
  writeFile("output.raw", std::string(1000, 'x'));
  writeFile("embeddingInfo.json", std::string(1000, 'y'));
  ProcessResult result = run({"-c", "config.json", "-p", "word"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile("output.raw")->size(), 16u);
  EXPECT_EQ(readFile("embeddingInfo.json"), dimensionFile("1", "4", "4"));
}

// Every result file is written whole or the run fails: an error line naming
// it, no saved-in line for it, exit 1; the files written whole stay. A raw
// file that fails takes both saved-in lines with it.
TEST_F(RunTest, ResultFilesNotWrittenWholeFailTheRun) {
  writeFile("narrow.json", R"({"shape": [4]})");  // 16 raw bytes, 55 dimension bytes
  writeFile("wide.json", R"({"shape": [64]})");   // 256 raw bytes, 56 dimension bytes
  struct Case {
    std::vector<std::string> arguments;
    size_t fileSizeLimit;
    std::string err;
    bool rawWhole, dimensionWhole;
  };
  // Text of the ENOSPC error, which every write to /dev/full fails with.
  const std::string noSpace = "No space left on device";
  // With a limit of 100, wide's 256-byte raw file is cut short with EFBIG. Narrow's 16 raw and 55
  // dimension bytes fit under 100, but its profile text does not. A limit of 32 lets the 16 raw
  // bytes through but stops the 55-byte dimension file. The raw and dimension files give different
  // open-failure messages.
  const std::vector<Case> cases = {
      {{"-c", "narrow.json", "--output_file", "missing/out.raw"}, 0, "Error in opening file for writing!\n", false,
       true},
      {{"-c", "narrow.json", "--output_file", "/dev/full"}, 0, "Error in writing file /dev/full: " + noSpace + "\n",
       false, true},
      {{"-c", "wide.json"}, 100, "Error in writing file output.raw: File too large\n", false, true},
      {{"-c", "narrow.json", "--save_dim", "missing/dim.json"}, 0,
       "Error in opening file for writing: missing/dim.json: No such file or directory\n", true, false},
      {{"-c", "narrow.json", "--save_dim", "/dev/full"}, 0, "Error in writing file /dev/full: " + noSpace + "\n",
       true, false},
      {{"-c", "narrow.json"}, 32, "Error in writing file embeddingInfo.json: File too large\n", true, false},
      // The embedding files fit, the profile text does not.
      {{"-c", "narrow.json", "--profile", "profile.json"}, 100,
       "Cannot write profile output file with name:profile.json: File too large\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // The cases share one directory, so earlier results are removed and a file left by one case
    // cannot pass for the next.
    for (const char* file : {"output.raw", "embeddingInfo.json", "profile.json"}) std::filesystem::remove(path(file));
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-p", "word"});
    ProcessOptions options;
    options.fileSizeLimitBytes = c.fileSizeLimit;
    // runWith is used because only it accepts the file-size limit.
    ProcessResult result = runWith(arguments, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.err);

    // The configuration name is always the second argument, so it tells which shape the case used.
    const std::string size = c.arguments[1] == "wide.json" ? "64" : "4";
    std::string saved;
    if (c.rawWhole) saved += "Embedding vectors saved in output.raw\n";
    if (c.rawWhole && c.dimensionWhole) saved += "Embedding Dimension saved in embeddingInfo.json\n";
    // The report is built by hand up to the size line, unlike resultReport, so the saved-in lines
    // can be left out case by case.
    EXPECT_EQ(result.out, versionLines() + "[PROMPT]: word\n\nRANK of DIMENSIONS : 1\n\nEMBEDDING DIMENSIONS : [ " +
                              size + " ]\n\nGENERATED EMBEDDING SIZE : " + size + "\n" + saved + "\n");
    ReferenceSettings settings;
    settings.shape = {static_cast<uint32_t>(std::stoul(size))};
    // A file reported whole must hold exactly the reference bytes, so a partial write cannot pass.
    if (c.rawWhole) EXPECT_EQ(readFile("output.raw"), rawBytes(referenceEmbedding(settings, "word")));
    if (c.dimensionWhole) EXPECT_EQ(readFile("embeddingInfo.json"), dimensionFile("1", size, size));
  }
}

// Standard output that loses text fails the run: closed or full from the
// start (nothing is created), or filling up on the way (the files are still
// written). Help that cannot be shown fails too.
TEST_F(RunTest, StandardOutputThatCannotBeWrittenFailsTheRun) {
  writeFile("config.json", R"({"shape": [4]})");
  // Starts console.txt empty, so afterwards it holds only what the size limit let through.
  writeFile("console.txt", "");
  // The full console text of a good run. The "fills up" case expects just its first 60 bytes.
  const std::string console = versionLines() + "[PROMPT]: word\n\n" + resultReport("1", "4 ]", "4") + "\n";
  const std::vector<std::string> runArguments = {"-c", "config.json", "-p", "word"};
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool closed;
    std::string file;
    size_t fileSizeLimit;
    bool filesWritten;
  };
  // 60 bytes take the version and prompt lines, then the output is full; the
  // raw (16 bytes) and dimension (55 bytes) files fit.
  const std::vector<Case> cases = {
      {"closed", runArguments, true, "", 0, false},
      {"full", runArguments, false, "/dev/full", 0, false},
      {"fills up", runArguments, false, path("console.txt").string(), 60, true},
      {"help, closed", {"-h"}, true, "", 0, false},
      {"help, full", {"--help"}, false, "/dev/full", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace is cleared too, because the last two branches judge the run by whether the trace
    // exists and by what it holds.
    for (const char* file : {kTraceFile, "output.raw", "embeddingInfo.json"}) std::filesystem::remove(path(file));
    ProcessOptions options;
    options.closeStandardOutput = c.closed;
    options.standardOutputFile = c.file;
    options.fileSizeLimitBytes = c.fileSizeLimit;
    ProcessResult result = runWith(c.arguments, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "ERROR: Cannot write to standard output.\n");
    EXPECT_EQ(exists("output.raw"), c.filesWritten);
    EXPECT_EQ(exists("embeddingInfo.json"), c.filesWritten);
    if (c.filesWritten) {
      ReferenceSettings settings;
      settings.shape = {4};
      EXPECT_EQ(readFile("output.raw"), rawBytes(referenceEmbedding(settings, "word")));
      EXPECT_EQ(readFile("embeddingInfo.json"), dimensionFile("1", "4", "4"));
      // With the 60-byte limit, the redirected output must hold exactly the prefix that fitted, no
      // more and no less.
      EXPECT_EQ(readFile("console.txt"), console.substr(0, c.fileSizeLimit));
    } else if (c.arguments == runArguments && !c.closed) {
      // Full output loses the version line itself, so the run must stop right after the three
      // version queries.
      EXPECT_EQ(trace(), versionCalls()) << "the run went on after the version line was lost";
    } else {
      // A closed output and both help cases must fail before any library call. Any trace file is
      // taken as proof that the library was called.
      EXPECT_FALSE(exists(kTraceFile)) << "the library was called";
    }
  }
}

// With split_lines, the two lines of text each give a result: the report appears twice, and both
// files keep the last one. The prompt is echoed verbatim, \r and blank line included.
TEST_F(RunTest, EveryResultOfTheLibraryIsReportedAndTheLastOneKept) {
  writeFile("config.json", R"({"shape": [1, 8], "split_lines": true})");
  writeFile("prompt.txt", "first line of text\r\n\nsecond line\n");
  ProcessResult result = run({"-c", "config.json", "--prompt_file", "prompt.txt"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, versionLines() + "[PROMPT]: first line of text\r\n\nsecond line\n\n\n" +
                            resultReport("2", "1, 8 ]", "8") + resultReport("2", "1, 8 ]", "8") + "\n");
  ReferenceSettings settings;
  settings.shape = {1, 8};
  EXPECT_EQ(readFile("output.raw"), rawBytes(referenceEmbedding(settings, "second line")));
  // Checks that the two lines really embed differently; otherwise the equality above would not
  // show that the last result was kept.
  EXPECT_NE(readFile("output.raw"), rawBytes(referenceEmbedding(settings, "first line of text")));
  EXPECT_EQ(readFile("embeddingInfo.json"), dimensionFile("2", "1,8", "8"));
}

// An empty prompt has no tokens, so the reference norm is 0: three zero floats make 12 zero bytes.
TEST_F(RunTest, EmptyPromptGivesAZeroVector) {
  writeFile("config.json", R"({"shape": [3]})");
  ProcessResult result = run({"-c", "config.json", "-p", ""});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile("output.raw"), std::string(12, '\0'));
}

// Each option adds its own create, bind and free calls. The profile and log objects are created
// before the config and freed after the embedding, the log before the profile, and getJsonData
// follows VantuEmbedding_free. The number after each name is the call's result as traced.
TEST_F(RunTest, LibraryCallsComeInTheirOrder) {
  writeFile("config.json", R"({"shape": [4]})");
  std::vector<std::string> common = versionCalls();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{},
       {"VantuEmbeddingConfig_createFromJson 0", "VantuEmbedding_create 0", "VantuEmbeddingConfig_free 0",
        "VantuEmbedding_generate 0", "VantuEmbedding_free 0"}},
      {{"--profile", "profile.json", "--log", "error"},
       {"VantuProfile_create 0", "VantuLog_create 0", "VantuEmbeddingConfig_createFromJson 0",
        "VantuEmbeddingConfig_bindProfiler 0", "VantuEmbeddingConfig_bindLogger 0", "VantuEmbedding_create 0",
        "VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0", "VantuEmbedding_free 0",
        "VantuProfile_getJsonData 0", "VantuLog_free 0", "VantuProfile_free 0"}},
      {{"--log", "warn"},
       {"VantuLog_create 0", "VantuEmbeddingConfig_createFromJson 0", "VantuEmbeddingConfig_bindLogger 0",
        "VantuEmbedding_create 0", "VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0",
        "VantuEmbedding_free 0", "VantuLog_free 0"}},
      {{"--profile", "profile.json"},
       {"VantuProfile_create 0", "VantuEmbeddingConfig_createFromJson 0", "VantuEmbeddingConfig_bindProfiler 0",
        "VantuEmbedding_create 0", "VantuEmbeddingConfig_free 0", "VantuEmbedding_generate 0",
        "VantuEmbedding_free 0", "VantuProfile_getJsonData 0", "VantuProfile_free 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // The trace gathers the calls of every run until it is removed, so each case starts without
    // one.
    std::filesystem::remove(path(kTraceFile));
    std::filesystem::remove(path("profile.json"));
    std::vector<std::string> arguments = {"-c", "config.json", "-p", "some words"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(trace(), expected);
  }
}

// Profiling must leave the console and the error stream unchanged. Each profiled call must appear
// once, with a positive maximum and a total at least that large.
TEST_F(RunTest, ProfileFileHoldsTheLibrarysFigures) {
  writeFile("config.json", R"({"shape": [4]})");
  ProcessResult profiled = run({"-c", "config.json", "-p", "alpha beta gamma", "--profile", "profile.json"});
  ASSERT_EQ(profiled.exitCode, 0) << profiled.err;
  EXPECT_EQ(profiled.out, versionLines() + "[PROMPT]: alpha beta gamma\n\n" + resultReport("1", "4 ]", "4") + "\n")
      << "profiling adds no console output";
  EXPECT_EQ(profiled.err, "");

  std::string text = readFile("profile.json").value_or("");
  // Parsing with a null callback and exceptions off yields a discarded value on bad text, so the
  // assertion can print the text instead of the test throwing.
  nlohmann::json profile = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(profile.is_discarded()) << text;
  std::vector<std::string> names;
  for (const auto& call : profile["calls"]) {
    names.push_back(call["name"]);
    EXPECT_EQ(call["count"], 1) << call;
    EXPECT_GE(call["total_ns"].get<uint64_t>(), call["max_ns"].get<uint64_t>());
    EXPECT_GT(call["max_ns"].get<uint64_t>(), 0u);
  }
  // Only calls from the bind onward are profiled, so createFromJson, made before binding, is
  // absent.
  EXPECT_EQ(names, (std::vector<std::string>{"VantuEmbeddingConfig_bindProfiler", "VantuEmbedding_create",
                                             "VantuEmbeddingConfig_free", "VantuEmbedding_generate",
                                             "VantuEmbedding_free"}));
  EXPECT_EQ(profile["generation"]["texts"], 1);
  // Three tokens. The feature count below is 3 unigrams and 2 bigrams, plus len-2, len-3 and len-4
  // n-grams of sizes 3, 4 and 5 for padded lengths 7, 6 and 7.
  EXPECT_EQ(profile["generation"]["tokens"], 3);
  // Word unigrams and bigrams, then 3-, 4- and 5-grams of "<alpha>", "<beta>", "<gamma>".
  EXPECT_EQ(profile["generation"]["features"], 3 + 2 + (5 + 4 + 3) + (4 + 3 + 2) + (5 + 4 + 3));
}

// A profile path in a directory that does not exist fails only at the end. Both embedding files
// are already written, and getJsonData, the log free and the profile free still come last.
TEST_F(RunTest, ProfileFileThatCannotBeCreatedFailsAfterTheEmbeddingFiles) {
  writeFile("config.json", R"({"shape": [4]})");
  ProcessResult result =
      run({"-c", "config.json", "-p", "word", "--profile", "missing/profile.json", "--log", "error"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "Cannot create profile output file with name:missing/profile.json\n");
  EXPECT_TRUE(exists("output.raw"));
  EXPECT_TRUE(exists("embeddingInfo.json"));
  auto calls = trace();
  // Keeps the three-line slice below from reaching before the start of the trace.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"VantuProfile_getJsonData 0", "VantuLog_free 0", "VantuProfile_free 0"}));
}

// No -c, a file that does not exist and shape [0] all fail at config creation with one message,
// after the version lines and before the prompt echo.
TEST_F(RunTest, MissingOrBrokenConfigurationFailsAtCreation) {
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "word"}, {"-c", "missing.json", "-p", "word"}, {"-c", "bad.json", "-p", "word"}};
  // bad.json is well-formed JSON whose only dimension is zero.
  writeFile("bad.json", R"({"shape": [0]})");
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Failed to create the embedding config.\n");
    EXPECT_EQ(result.out, versionLines());
  }
}

// Severities of the library's own lines on the error stream.
std::set<std::string> librarySeverities(const std::string& err) {
  std::set<std::string> seen;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("[libVantu] ", 0) == 0) seen.insert(line.substr(11, line.find(':') - 11));
  return seen;
}

// Each level admits its own severity and those above it. The run succeeds, so level error shows
// none of the library's lines here.
TEST_F(RunTest, LogLevelNamesSelectTheLibrarysMessages) {
  writeFile("config.json", R"({"shape": [4]})");
  struct Case {
    std::string level;
    std::set<std::string> severities;
  };
  // An empty prompt draws a warning; a successful run logs information and verbose lines.
  const std::vector<Case> cases = {
      {"error", {}},
      {"warn", {"WARNING"}},
      {"info", {"WARNING", "INFO"}},
      {"verbose", {"WARNING", "INFO", "VERBOSE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ProcessResult result = run({"-c", "config.json", "-p", "", "--log", c.level});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(librarySeverities(result.err), c.severities) << result.err;
  }
  ProcessResult verbose = run({"-c", "config.json", "-p", "x", "--log", "verbose"});
  // The verbose level reaches the library as level 4, as its own bound-logger line reports.
  EXPECT_NE(verbose.err.find("logger bound to the configuration at level 4\n"), std::string::npos);
  ProcessResult failing =
      run({"-c", "config.json", "-p", "x", "--log", "error"}, {{"VANTU_FAULT", "VantuEmbedding_generate"}});
  EXPECT_EQ(failing.err, "[libVantu] ERROR: VantuEmbedding_generate: injected failure\n"
                         "Failed to generate embedding.\n");
}

// The example configuration and prompt must run. The raw size is checked against the shape read
// from that same config, at four bytes per element, so the test holds whatever shape the example
// uses.
TEST_F(RunTest, ExampleConfigurationRuns) {
  ProcessResult result = run({"-c", std::string(EXAMPLES_DIR) + "/config.json", "--prompt_file",
                              std::string(EXAMPLES_DIR) + "/prompt.txt"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  nlohmann::json example = nlohmann::json::parse(readWholeFile(std::string(EXAMPLES_DIR) + "/config.json"));
  uint64_t elements = 1;
  for (uint32_t d : example["shape"]) elements *= d;
  EXPECT_EQ(readFile("output.raw")->size(), elements * 4);
  // A search rather than whole-output equality, since the example prompt's text is not fixed here.
  EXPECT_NE(result.out.find("GENERATED EMBEDDING SIZE : " + std::to_string(elements) + "\n"), std::string::npos);
}

}  // namespace
