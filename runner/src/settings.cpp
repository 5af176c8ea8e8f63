#include "settings.h"

#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

std::string configJson;
std::string promptText;
std::string outputFilePath = "output.raw";
std::string dimensionFilePath = "embeddingInfo.json";
std::string profileFilePath;
std::string logLevelName;
std::unordered_map<std::string, bool> givenOptions;

namespace {

struct OptionSpec {
  std::string_view token;
  const char* longName;
  bool takesValue;
};

constexpr OptionSpec kOptions[] = {
    {"-h", "--help", false},          {"--help", "--help", false},
    {"-c", "--config", true},         {"--config", "--config", true},
    {"-p", "--prompt", true},         {"--prompt", "--prompt", true},
    {"--prompt_file", "--prompt_file", true},
    {"--output_file", "--output_file", true},
    {"--save_dim", "--save_dim", true},
    {"--profile", "--profile", true}, {"--log", "--log", true},
    {"--pid", "--pid", false},
};

const OptionSpec* findOption(std::string_view token) {
  for (const auto& option : kOptions)
    if (option.token == token) return &option;
  return nullptr;
}

// Replaces `target` with the file's bytes before its first zero byte; a file
// that does not open leaves `target` unchanged. Reading stops at that zero
// byte, so an endless source such as /dev/zero still gives its (empty) text.
// A file that opens but cannot be read whole (a read error, or no memory for
// its text) is never used cut short: the message names it and false is returned.
bool readTextFile(const std::string& option, const std::string& path, std::string& target) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string content;
  int error = 0;
  try {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = errno;
        break;
      }
      if (got == 0) break;
      const char* zero = static_cast<const char*>(std::memchr(buffer, 0, static_cast<size_t>(got)));
      content.append(buffer, zero ? static_cast<size_t>(zero - buffer) : static_cast<size_t>(got));
      if (zero) break;
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  close(fd);
  if (error) {
    std::string().swap(content);  // give the memory back before the message needs some
    std::cerr << "ERROR: Invalid " << option << " argument. File " << path
              << " could not be read: " << std::strerror(error) << "." << std::endl;
    return false;
  }
  target = std::move(content);
  return true;
}

// Where an output path leads, once symbolic links are followed: the file
// itself when it exists, else the folder it would be created in and its name
// there, else (no such folder) the absolute path written plainly.
struct OutputTarget {
  enum Kind { kExisting, kNew, kNoFolder } kind = kNoFolder;
  dev_t device = 0;  // of the file (kExisting) or of its folder (kNew)
  ino_t inode = 0;
  bool characterDevice = false;
  std::string name;  // kNew: the name in the folder; kNoFolder: the plain absolute path
};

OutputTarget outputTarget(const std::string& value) {
  namespace fs = std::filesystem;
  fs::path file = value;
  // A link whose target does not exist yet still decides where the file is created.
  for (int links = 0; links < 40; ++links) {
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    std::error_code error;
    const fs::path target = fs::read_symlink(file, error);
    if (error) break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  OutputTarget result;
  struct stat info {};
  if (stat(file.c_str(), &info) == 0) {
    result.kind = OutputTarget::kExisting;
    result.device = info.st_dev;
    result.inode = info.st_ino;
    result.characterDevice = S_ISCHR(info.st_mode);
    return result;
  }
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (stat(folder.c_str(), &info) == 0) {
    result.kind = OutputTarget::kNew;
    result.device = info.st_dev;
    result.inode = info.st_ino;
    result.name = file.filename().string();
    return result;
  }
  std::error_code error;
  result.name = fs::absolute(file, error).lexically_normal().string();
  return result;
}

// One file kept for two outputs would hold only the last one written. A
// character device (such as /dev/null) keeps nothing, so it may take several.
bool sameOutputFile(const OutputTarget& a, const OutputTarget& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case OutputTarget::kExisting:
      return a.device == b.device && a.inode == b.inode && !a.characterDevice;
    case OutputTarget::kNew:
      return a.device == b.device && a.inode == b.inode && a.name == b.name;
    case OutputTarget::kNoFolder:
      return a.name == b.name;
  }
  return false;
}

// False after a message and the usage when two outputs of the run are one file.
bool outputsAreDistinct(const char* programPath) {
  struct Output {
    const char* option;
    const std::string& path;
  };
  std::vector<Output> outputs = {{"--output_file", outputFilePath}, {"--save_dim", dimensionFilePath}};
  if (isOptionGiven("--profile")) outputs.push_back({"--profile", profileFilePath});
  std::vector<OutputTarget> targets;
  for (const auto& output : outputs) targets.push_back(outputTarget(output.path));
  for (size_t i = 0; i < outputs.size(); ++i)
    for (size_t j = i + 1; j < outputs.size(); ++j)
      if (sameOutputFile(targets[i], targets[j])) {
        std::cerr << "ERROR: " << outputs[i].option << " " << outputs[i].path << " and " << outputs[j].option << " "
                  << outputs[j].path << " name the same file." << std::endl;
        printUsage(programPath);
        return false;
      }
  return true;
}

bool isLogLevelName(std::string_view name) {
  return name == "error" || name == "warn" || name == "info" || name == "verbose";
}

[[noreturn]] void showHelpAndExit(const char* programPath) {
  printUsage(programPath);
  std::exit(standardOutputIntact() ? 0 : 1);
}

}  // namespace

bool isOptionGiven(const std::string& longName) {
  auto found = givenOptions.find(longName);
  return found != givenOptions.end() && found->second;
}

void printUsage(const char* programPath) {
  struct Row {
    const char* left;
    const char* right;
  };
  static constexpr Row kRows[] = {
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
  std::cout << "Usage:\n" << programPath << " [options]\n" << std::endl;
  std::cout << "Options:" << std::endl;
  std::cout << std::left;
  for (const auto& row : kRows) std::cout << std::setw(88) << row.left << row.right << std::endl;
}

bool parseCommandLine(int argc, char** argv) {
  if (argc == 1) showHelpAndExit(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string token = argv[i];
    const OptionSpec* option = findOption(token);
    if (!option) {
      std::cerr << "Unknown option: " << token << std::endl;
      printUsage(argv[0]);
      return false;
    }
    const std::string longName = option->longName;
    if (longName == "--help") showHelpAndExit(argv[0]);
    if (!option->takesValue) {
      givenOptions[longName] = true;
      continue;
    }
    if (i + 1 == argc) {
      std::cerr << "ERROR: Invalid parameter for argument: " << token << std::endl;
      printUsage(argv[0]);
      return false;
    }
    const std::string value = argv[++i];
    if (longName == "--config") {
      if (!readTextFile(longName, value, configJson)) return false;
    } else if (longName == "--prompt") {
      promptText = value;
    } else if (longName == "--prompt_file") {
      if (!readTextFile(longName, value, promptText)) return false;
    } else if (longName == "--output_file") {
      outputFilePath = value;
    } else if (longName == "--save_dim") {
      dimensionFilePath = value;
    } else if (longName == "--log") {
      if (!isLogLevelName(value)) {
        std::cerr << "ERROR: Invalid --log argument. Argument " << value
                  << " is not one of error, warn, info, or verbose.\n";
        return false;
      }
      logLevelName = value;
    } else if (longName == "--profile") {
      if (std::ifstream(value).is_open()) {
        std::cerr << "ERROR: Invalid --profile argument. Output file " << value << " already exists.\n";
        return false;
      }
      profileFilePath = value;
    }
    givenOptions[longName] = true;
  }
  const bool prompt = isOptionGiven("--prompt");
  const bool promptFile = isOptionGiven("--prompt_file");
  if (!prompt && !promptFile) {
    std::cerr << "ERROR:: Please provide prompt using --prompt or --prompt_file." << std::endl;
    return false;
  }
  if (prompt && promptFile) {
    std::cerr << "ERROR:: Please provide only one of --prompt or --prompt_file." << std::endl;
    return false;
  }
  return outputsAreDistinct(argv[0]);
}
