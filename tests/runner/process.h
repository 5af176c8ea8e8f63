// Runs a program as a child process and a fresh working directory per test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct ProcessResult {
  pid_t pid = -1;
  int exitCode = -1;   // -1 when the process did not exit normally
  int signal = 0;      // terminating signal, if any
  bool timedOut = false;
  std::string out;     // standard output (both streams when merged)
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path workingDirectory;
  // Added to the environment; VANTU_* variables of the test itself are never inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  bool mergeStreams = false;
  int timeoutSeconds = 60;  // a hang fails the test instead of stalling the suite
  // Address-space limit of the child (0: none), so a runaway allocation fails fast.
  size_t memoryLimitBytes = 0;
  // File-size limit of the child (0: none); SIGXFSZ is ignored, so a write past it fails with EFBIG.
  size_t fileSizeLimitBytes = 0;
  // Standard output of the child: captured when empty, else this file opened for writing
  // (such as /dev/full); closed altogether with closeStandardOutput.
  std::string standardOutputFile;
  bool closeStandardOutput = false;
};

// `program` is searched on PATH when it holds no slash; argv[0] is `program`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options);

// A fresh temporary directory, removed again after the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  void writeFile(const std::string& name, const std::string& content) const;
  std::optional<std::string> readFile(const std::string& name) const;
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  std::filesystem::path dir_;
};

std::string readWholeFile(const std::filesystem::path& file);
