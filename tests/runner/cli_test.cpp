// Command line of vantu-t2e-run: help, option errors, values and input files.
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

// Shape [1, 16] gives 16 values, so the endless-input test expects output.raw to hold 64 zero
// bytes: 16 values of 4 bytes each.
const std::string kConfig = R"({"shape": [1, 16]})";

// The usage text, row by row: the right column starts at column 88.
std::string expectedUsage() {
  // Each pair is a left cell and a right cell. A right cell that already ends in \n leaves a blank
  // line after its row, because the loop adds one more newline. Rows with an empty left cell
  // continue the text of the row above at the same column.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  -h, --help", "Show this help message and exit.\n"},
      {"  -c CONFIG_FILE or --config CONFIG_FILE", "Embedding JSON configuration file.\n"},
      {"  -p PROMPT or --prompt PROMPT", "Prompt to query. Mutually exclusive with --prompt_file.\n"},
      {"  --prompt_file PATH", "Prompt to query provided as a file. Mutually exclusive with --prompt.\n"},
      {"  --output_file PATH", "Output file path to save embedding result. Default file is output.raw."},
      {"", "Output file saves the float buffer returned by VantuEmbedding_GenerateCallback_t Fn,"},
      {"", "User must consult the rank and dimensions, for the shape of the output.\n"},
      {"  --log logLevel", "Enables logging. LogLevel must be one of error, warn, info, or verbose.\n"},
      {"  --profile FILE_NAME",
       "Enables profiling. FILE_NAME is mandatory parameter and provides name of output file with profiling "
       "data.\n"},
      {" --pid", "Displays vantu-t2e-run process id."},
      {" --save_dim PATH", "Output file path to save embedding Dimension. Default file is embeddingInfo.json."},
  };
  std::string usage = "Usage:\n" + std::string(RUNNER_PATH) + " [options]\n\nOptions:\n";
  // Each left cell is padded with blanks to 88 characters, so every right cell starts at index 88.
  // For example, '  -h, --help' is 12 characters and gets 76 blanks. The count is unsigned, so
  // every left cell must stay shorter than 88.
  for (const auto& [left, right] : rows) usage += left + std::string(88 - left.size(), ' ') + right + "\n";
  return usage;
}

using CliTest = RunnerTest;

TEST_F(CliTest, HelpPrintsUsageAndExitsZeroWithoutTheLibrary) {
  // Help is taken with no arguments at all, or when -h or --help is reached before any error. The
  // -x after -h in the fifth case is never looked at, while an -x before -h in the option-error
  // table is reported instead. Options read before the help, such as -p text or --log info, leave
  // the output unchanged.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-h"}, {"--help"}, {"-p", "text", "--help"}, {"--pid", "-h", "-x"}, {"--log", "info", "-h"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, expectedUsage());
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(exists(kTraceFile)) << "the library was called";
  }
}

TEST_F(CliTest, UsageRowsAreLaidOutInAColumnOf88) {
  ProcessResult result = run({"--help"});
  std::vector<std::string> lines;
  std::istringstream text(result.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // There are four header lines plus 18 row lines. The 11 pairs give 18 lines because seven right
  // cells end in a newline and each adds a blank line.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "Usage:");
  EXPECT_EQ(lines[1], std::string(RUNNER_PATH) + " [options]");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Options:");
  // Hand-counted: 12 characters of option, 76 blanks.
  EXPECT_EQ(lines[4], "  -h, --help" + std::string(76, ' ') + "Show this help message and exit.");
  EXPECT_EQ(lines[5], "");
  // Rows 6 and 7 start with 88 blanks.
  EXPECT_EQ(lines[13].substr(0, 89), std::string(88, ' ') + "O");
  EXPECT_EQ(lines[14].substr(0, 89), std::string(88, ' ') + "U");
  // ' --pid' has a single leading blank and is 6 characters long, so 82 blanks bring it to 88.
  // Likewise --save_dim is 16 + 72.
  EXPECT_EQ(lines[20], " --pid" + std::string(82, ' ') + "Displays vantu-t2e-run process id.");
  EXPECT_EQ(lines[21], " --save_dim PATH" + std::string(72, ' ') +
                           "Output file path to save embedding Dimension. Default file is embeddingInfo.json.");
}

// One expected failure: the arguments, the exact stderr text, and whether stdout then holds the
// full usage or stays empty.
struct OptionError {
  std::vector<std::string> arguments;
  std::string message;
  bool usageFollows;
};

TEST_F(CliTest, OptionErrorsPrintTheirMessageAndExitOneWithoutTheLibrary) {
  writeFile("config.json", kConfig);
  writeFile("profile.json", "");
  const std::string noPrompt = "ERROR:: Please provide prompt using --prompt or --prompt_file.\n";
  const std::string bothPrompts = "ERROR:: Please provide only one of --prompt or --prompt_file.\n";
  auto badLevel = [](const std::string& value) {
    return "ERROR: Invalid --log argument. Argument " + value + " is not one of error, warn, info, or verbose.\n";
  };
  // Unknown options and missing values are followed by the usage; bad values, prompt errors and
  // profile errors are not. An empty token counts as an unknown option, and options match
  // case-sensitively. Joined forms such as --config=FILE or -cFILE are not split. --pid takes no
  // value, so the token after it is read as an option. Each --log value is checked as it is read,
  // so a bad second value fails even after a good first one.
  std::vector<OptionError> cases = {
      {{"-x", "-h"}, "Unknown option: -x\n", true},
      {{""}, "Unknown option: \n", true},
      {{"-p", "a", ""}, "Unknown option: \n", true},
      {{"-P", "a"}, "Unknown option: -P\n", true},
      {{"--Log", "info"}, "Unknown option: --Log\n", true},
      {{"--config=config.json", "-p", "a"}, "Unknown option: --config=config.json\n", true},
      {{"-cconfig.json", "-p", "a"}, "Unknown option: -cconfig.json\n", true},
      {{"-p", "a", "--pid", "5"}, "Unknown option: 5\n", true},
      {{"-p", "a", "--prompt-file", "x"}, "Unknown option: --prompt-file\n", true},
      {{"-p", "a", "--log", "ERROR"}, badLevel("ERROR"), false},
      {{"-p", "a", "--log", "Info"}, badLevel("Info"), false},
      {{"-p", "a", "--log", ""}, badLevel(""), false},
      {{"--log", "info", "--log", "warning", "-p", "a"}, badLevel("warning"), false},
      // The scan stops at the first error.
      {{"-x", "--log", "bad"}, "Unknown option: -x\n", true},
      {{"--log", "bad", "-x"}, badLevel("bad"), false},
      {{"--pid"}, noPrompt, false},
      {{"-c", "config.json", "--output_file", "o.raw"}, noPrompt, false},
      // Every --profile value is checked, and an error before -h wins over the help.
      {{"-p", "a", "--profile", "fresh.json", "--profile", "profile.json"},
       "ERROR: Invalid --profile argument. Output file profile.json already exists.\n", false},
      {{"--profile", "profile.json", "-h"},
       "ERROR: Invalid --profile argument. Output file profile.json already exists.\n", false},
      {{"-p", "a", "--prompt_file", "missing.txt"}, bothPrompts, false},
      {{"--prompt_file", "missing.txt", "--prompt", "a"}, bothPrompts, false},
  };
  // Every option that needs a value, given as the last token, reports the missing parameter and is
  // followed by the usage.
  for (const char* option : {"-c", "--config", "-p", "--prompt", "--prompt_file", "--output_file", "--save_dim",
                             "--profile", "--log"})
    cases.push_back({{"--pid", option}, std::string("ERROR: Invalid parameter for argument: ") + option + "\n", true});

  // Every error ends the run with exit code 1 before the library is called, as help does.
  for (const auto& [arguments, message, usageFollows] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, usageFollows ? expectedUsage() : "");
    EXPECT_FALSE(exists(kTraceFile)) << "the library was called";
  }
}

TEST_F(CliTest, MessageComesBeforeTheUsage) {
  // With merge set, the two streams arrive as one. This checks that the error message is written
  // before the usage, an order the separate-stream tests cannot see.
  ProcessResult result = run({"--bogus"}, {}, /*merge=*/true);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "Unknown option: --bogus\n" + expectedUsage());
}

TEST_F(CliTest, ExistingProfileFileIsRefusedAndLeftAlone) {
  writeFile("config.json", kConfig);
  writeFile("profile.json", "keep me");
  // The profile file already holds text, so the refusal must leave it as it was and must stop the
  // run before any output file is made.
  ProcessResult result = run({"-c", "config.json", "-p", "a", "--profile", "profile.json"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "ERROR: Invalid --profile argument. Output file profile.json already exists.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(readFile("profile.json"), "keep me");
  EXPECT_FALSE(exists("output.raw"));
  EXPECT_FALSE(exists(kTraceFile));
}

// Two outputs that lead to one file, by whatever path, are refused before the
// library is called; an existing file reached so is left alone.
TEST_F(CliTest, OutputsOnOneFileAreRefused) {
  writeFile("config.json", kConfig);
  writeFile("existing.raw", "keep");
  // The setup gives several ways to reach one file: a directory symlink, a hard link, a file
  // symlink, and a dangling symlink whose target, target.raw, would appear only when written
  // through it.
  std::filesystem::create_directory(path("dir"));
  std::filesystem::create_directory_symlink("dir", path("dirlink"));
  std::filesystem::create_hard_link(path("existing.raw"), path("hard.raw"));
  std::filesystem::create_symlink("existing.raw", path("link.raw"));
  std::filesystem::create_symlink("target.raw", path("dangling.json"));  // the file comes only with the run
  const std::string absolute = path("a.raw").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string first, second;  // the two outputs the message names
  };
  // Outputs are matched as files, not as text: './', 'dir/..', an absolute path, a hard link or a
  // symlink all reach the same file. The default names output.raw and embeddingInfo.json take part
  // even when their option is not given. The last case shows that a path through a directory that
  // does not exist is still matched when the two spellings differ only by '/./'.
  const std::vector<Case> cases = {
      {{"--output_file", "a.raw", "--save_dim", "a.raw"}, "--output_file a.raw", "--save_dim a.raw"},
      {{"--output_file", "./a.raw", "--save_dim", "a.raw"}, "--output_file ./a.raw", "--save_dim a.raw"},
      {{"--output_file", "dir/../a.raw", "--save_dim", "a.raw"}, "--output_file dir/../a.raw", "--save_dim a.raw"},
      {{"--output_file", absolute, "--save_dim", "a.raw"}, "--output_file " + absolute, "--save_dim a.raw"},
      // The defaults count as outputs too.
      {{"--save_dim", "output.raw"}, "--output_file output.raw", "--save_dim output.raw"},
      {{"--output_file", "embeddingInfo.json"}, "--output_file embeddingInfo.json",
       "--save_dim embeddingInfo.json"},
      {{"--profile", "output.raw"}, "--output_file output.raw", "--profile output.raw"},
      {{"--save_dim", "p.json", "--profile", "./p.json"}, "--save_dim p.json", "--profile ./p.json"},
      {{"--output_file", "existing.raw", "--save_dim", "hard.raw"}, "--output_file existing.raw",
       "--save_dim hard.raw"},
      {{"--output_file", "existing.raw", "--save_dim", "link.raw"}, "--output_file existing.raw",
       "--save_dim link.raw"},
      {{"--output_file", "target.raw", "--save_dim", "dangling.json"}, "--output_file target.raw",
       "--save_dim dangling.json"},
      {{"--output_file", "dir/v.raw", "--save_dim", "dirlink/v.raw"}, "--output_file dir/v.raw",
       "--save_dim dirlink/v.raw"},
      {{"--output_file", "missing/v.raw", "--save_dim", "missing/./v.raw"}, "--output_file missing/v.raw",
       "--save_dim missing/./v.raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = {"-c", "config.json", "-p", "a"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 1);
    // The order in the message is fixed by option, not by the command line: --output_file, then
    // --save_dim, then --profile. So in the '--save_dim output.raw' case the default --output_file
    // is named first.
    EXPECT_EQ(result.err, "ERROR: " + c.first + " and " + c.second + " name the same file.\n");
    EXPECT_EQ(result.out, expectedUsage());
    EXPECT_FALSE(exists(kTraceFile)) << "the library was called";
    // Checked after every case, since existing.raw is also reached through the hard-link and
    // symlink cases.
    EXPECT_EQ(readFile("existing.raw"), "keep");
  }
  // No refused run creates a file, not even target.raw behind the dangling link.
  EXPECT_FALSE(exists("a.raw"));
  EXPECT_FALSE(exists("output.raw"));
  EXPECT_FALSE(exists("target.raw"));

  // Different files, and a device that keeps nothing, are taken.
  const std::vector<std::vector<std::string>> taken = {
      {"--output_file", "dir/a.raw", "--save_dim", "a.raw"},
      {"--output_file", "A.raw", "--save_dim", "a.raw", "--profile", "dir/profile.json"},
      {"--output_file", "/dev/null", "--save_dim", "/dev/null"},
  };
  // These runs must succeed: 'A.raw' and 'a.raw' are taken as two files, and /dev/null is accepted
  // for two outputs at once.
  for (const auto& options : taken) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> arguments = {"-c", "config.json", "-p", "a"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }
}

// The dimensions line tells which configuration the run used.
std::string dimensionsShown(const ProcessResult& result) {
  auto start = result.out.find("EMBEDDING DIMENSIONS : [ ");
  if (start == std::string::npos) return "<none>";
  auto end = result.out.find('\n', start);
  return result.out.substr(start, end - start);
}

TEST_F(CliTest, ValuesAreTakenWhateverTheyHold) {
  writeFile("config.json", kConfig);
  // -p takes the next token even when it looks like an option, so the prompt here is the text
  // '--config'.
  ProcessResult result = run({"-c", "config.json", "-p", "--config"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("[PROMPT]: --config\n\n"), std::string::npos) << result.out;

  // -c takes the next token as the name of the configuration file.
  writeFile("-p", R"({"shape": [3]})");
  // The first -p is the value of -c, naming the file '-p' written above with shape [3]. The second
  // -p is the prompt option, with value hello.
  result = run({"-c", "-p", "-p", "hello"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(dimensionsShown(result), "EMBEDDING DIMENSIONS : [ 3 ]");
  EXPECT_NE(result.out.find("[PROMPT]: hello\n\n"), std::string::npos);
}

TEST_F(CliTest, RepeatedOptionsKeepTheLastReadableValue) {
  writeFile("first.json", R"({"shape": [2]})");
  writeFile("second.json", R"({"shape": [5]})");
  writeFile("first.txt", "from the first file");
  writeFile("empty.txt", "");
  struct Case {
    std::vector<std::string> arguments;
    std::string dimensions;
    std::string promptLine;
  };
  // A value that cannot be opened, such as missing.json or missing.txt, is passed over and the
  // earlier one stays. One that can be read replaces it, so the later config gives [ 5 ] and the
  // later prompt gives b. A file that opens but then fails to read ends the run instead.
  const std::vector<Case> cases = {
      {{"-c", "first.json", "-c", "missing.json", "-p", "a"}, "EMBEDDING DIMENSIONS : [ 2 ]", "[PROMPT]: a\n"},
      {{"-c", "first.json", "--config", "second.json", "-p", "a"}, "EMBEDDING DIMENSIONS : [ 5 ]", "[PROMPT]: a\n"},
      {{"-c", "first.json", "-p", "a", "--prompt", "b"}, "EMBEDDING DIMENSIONS : [ 2 ]", "[PROMPT]: b\n"},
      {{"-c", "first.json", "--prompt_file", "first.txt", "--prompt_file", "missing.txt"},
       "EMBEDDING DIMENSIONS : [ 2 ]", "[PROMPT]: from the first file\n"},
      // An empty file is read: it replaces the earlier text with an empty one.
      {{"-c", "first.json", "--prompt_file", "first.txt", "--prompt_file", "empty.txt"},
       "EMBEDDING DIMENSIONS : [ 2 ]", "[PROMPT]: \n"},
  };
  for (const auto& [arguments, dimensions, promptLine] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(dimensionsShown(result), dimensions);
    EXPECT_NE(result.out.find(promptLine), std::string::npos);
  }
}

TEST_F(CliTest, InputFilesEndAtTheirFirstZeroByte) {
  // Only the text before the zero byte reaches the parser, so the broken JSON after it never
  // counts. The prompt likewise stops at 'hello there'.
  writeFile("config.json", std::string(R"({"shape": [4]})") + '\0' + "{not json at all");
  writeFile("prompt.txt", std::string("hello there") + '\0' + "ignored words");
  ProcessResult result = run({"-c", "config.json", "--prompt_file", "prompt.txt"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(dimensionsShown(result), "EMBEDDING DIMENSIONS : [ 4 ]");
  EXPECT_NE(result.out.find("[PROMPT]: hello there\n\n"), std::string::npos) << result.out;
}

// A source without end is read only up to its first zero byte.
TEST_F(CliTest, EndlessInputFilesAreReadOnlyToTheirFirstZeroByte) {
  writeFile("config.json", kConfig);
  // 512 MiB bounds the runner's memory, so a run that kept reading /dev/zero would fail rather
  // than go on.
  constexpr size_t kLimit = size_t{512} << 20;

  ProcessResult prompt = runWithMemoryLimit({"-c", "config.json", "--prompt_file", "/dev/zero"}, kLimit);
  EXPECT_EQ(prompt.exitCode, 0) << prompt.err;
  EXPECT_EQ(prompt.err, "");
  // /dev/zero starts with a zero byte, so the prompt is empty. Shape [1, 16] still gives rank 2
  // and 16 values, and output.raw holds 64 zero bytes.
  EXPECT_EQ(prompt.out, versionLines() + "[PROMPT]: \n\n" + resultReport("2", "1, 16 ]", "16") + "\n");
  EXPECT_EQ(readFile("output.raw"), std::string(64, '\0'));

  ProcessResult config = runWithMemoryLimit({"-c", "/dev/zero", "-p", "a"}, kLimit);
  EXPECT_EQ(config.exitCode, 1);
  // As config text, /dev/zero is empty and is refused at config creation. The version lines are
  // already printed, so this run got as far as the library.
  EXPECT_EQ(config.err, "Failed to create the embedding config.\n");
  EXPECT_EQ(config.out, versionLines());
}

// A file that opens but cannot be read whole is never used cut short: a read
// error (a folder) or a text too large for the memory the runner may take.
// The spaces keep the cut-short texts valid, so a partial read would run.
TEST_F(CliTest, InputFilesThatCannotBeReadWholeEndTheRun) {
  writeFile("config.json", kConfig);
  std::filesystem::create_directory(path("folder"));
  // Each large file is valid text followed by 16 MiB of blanks, more than the 12 MiB limit. A read
  // that stopped early would therefore still give a usable config or prompt.
  writeFile("large.json", kConfig + std::string(size_t{16} << 20, ' '));
  writeFile("large.txt", "word" + std::string(size_t{16} << 20, ' '));
  constexpr size_t kLimit = size_t{12} << 20;
  struct Case {
    std::vector<std::string> arguments;
    size_t memoryLimit;
    std::string err;
  };
  auto message = [](const std::string& option, const std::string& file, const std::string& reason) {
    return "ERROR: Invalid " + option + " argument. File " + file + " could not be read: " + reason + ".\n";
  };
  // The reasons are the system texts for reading a directory (EISDIR) and a failed allocation
  // (ENOMEM). The third case shows that an unreadable later --config is an error, unlike a missing
  // one, which is passed over.
  const std::vector<Case> cases = {
      {{"-c", "config.json", "--prompt_file", "folder"}, 0, message("--prompt_file", "folder", "Is a directory")},
      {{"-c", "folder", "-p", "a"}, 0, message("--config", "folder", "Is a directory")},
      // A later file that fails is not passed over for the earlier one.
      {{"-c", "config.json", "--config", "folder", "-p", "a"}, 0, message("--config", "folder", "Is a directory")},
      {{"-c", "config.json", "--prompt_file", "large.txt"}, kLimit,
       message("--prompt_file", "large.txt", "Cannot allocate memory")},
      {{"-c", "large.json", "-p", "a"}, kLimit, message("--config", "large.json", "Cannot allocate memory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Removed before each run so that every case shows on its own that the library was not
    // reached.
    std::filesystem::remove(path(kTraceFile));
    ProcessResult result = c.memoryLimit ? runWithMemoryLimit(c.arguments, c.memoryLimit) : run(c.arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, c.err);
    // Stdout stays empty, so these checks end the run before the version lines, unlike the
    // /dev/zero config that failed in the library.
    EXPECT_TRUE(result.out.empty()) << result.out.substr(0, 200);
    EXPECT_FALSE(exists(kTraceFile)) << "the library was called";
  }
  // The same limit leaves room for a run with small files.
  ProcessResult small = runWithMemoryLimit({"-c", "config.json", "-p", "word"}, kLimit);
  // The same 12 MiB is enough when the files are small, so the failures above come from the file
  // sizes.
  EXPECT_EQ(small.exitCode, 0) << small.err;
}

TEST_F(CliTest, UnreadablePromptFileLeavesThePromptEmpty) {
  writeFile("config.json", kConfig);
  // A prompt file that cannot be opened leaves an empty prompt and the run still succeeds, unlike
  // a directory given as --prompt_file.
  ProcessResult result = run({"-c", "config.json", "--prompt_file", "missing.txt"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("[PROMPT]: \n\n"), std::string::npos) << result.out;
}

}  // namespace
