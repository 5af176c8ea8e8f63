// Runs the real vantu-t2e-run against the stand-in library in a fresh directory.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "Vantu.h"
#include "process.h"

class RunnerTest : public TempDirTest {
 protected:
  static constexpr const char* kTraceFile = "library.trace";

  ProcessResult run(const std::vector<std::string>& arguments,
                    std::vector<std::pair<std::string, std::string>> environment = {}, bool merge = false,
                    const std::string& program = RUNNER_PATH) {
    environment.emplace_back("VANTU_TRACE", path(kTraceFile).string());
    ProcessOptions options;
    options.workingDirectory = dir_;
    options.environment = std::move(environment);
    options.mergeStreams = merge;
    return runProcess(program, arguments, options);
  }

  // The runner with limits or another standard output; the directory and trace are filled in.
  ProcessResult runWith(const std::vector<std::string>& arguments, ProcessOptions options) {
    options.workingDirectory = dir_;
    options.environment.emplace_back("VANTU_TRACE", path(kTraceFile).string());
    return runProcess(RUNNER_PATH, arguments, options);
  }

  // The runner with a bounded address space: reading without end fails instead of eating the host.
  ProcessResult runWithMemoryLimit(const std::vector<std::string>& arguments, size_t limitBytes) {
    ProcessOptions options;
    options.memoryLimitBytes = limitBytes;
    return runWith(arguments, options);
  }

  // Library calls of the last runs, one "<function> <result>" per call.
  std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(kTraceFile).value_or(""));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Lines the runner writes before the run proper.
  static std::string versionLines() {
    return "Using libVantu.so version " + std::to_string(VANTU_API_VERSION_MAJOR) + "." +
           std::to_string(VANTU_API_VERSION_MINOR) + "." + std::to_string(VANTU_API_VERSION_PATCH) + "\n\n";
  }
  static std::vector<std::string> versionCalls() {
    return {"Vantu_getApiMajorVersion " + std::to_string(VANTU_API_VERSION_MAJOR),
            "Vantu_getApiMinorVersion " + std::to_string(VANTU_API_VERSION_MINOR),
            "Vantu_getApiPatchVersion " + std::to_string(VANTU_API_VERSION_PATCH)};
  }
};

// The console report of one result, as the callback prints it.
inline std::string resultReport(const std::string& rank, const std::string& dimensions, const std::string& size,
                                const std::string& rawPath = "output.raw",
                                const std::string& dimensionPath = "embeddingInfo.json") {
  return "RANK of DIMENSIONS : " + rank + "\n\n" + "EMBEDDING DIMENSIONS : [ " + dimensions + "\n\n" +
         "GENERATED EMBEDDING SIZE : " + size + "\n" + "Embedding vectors saved in " + rawPath + "\n" +
         "Embedding Dimension saved in " + dimensionPath + "\n";
}

inline std::string dimensionFile(const std::string& rank, const std::string& list, const std::string& size) {
  return "{\n \"Rank\" : " + rank + ",\n \"Dimensions\" : [" + list + "],\n \"Size\" : " + size + "\n}";
}
