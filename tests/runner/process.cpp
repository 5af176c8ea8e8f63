/*
 * Runs a program as a child process and captures its output, and gives each test a fresh temporary
 * directory. runProcess builds argv and a filtered environment, then forks. The child applies the
 * working directory, resource limits and output redirection, then execs. The parent drains both
 * pipes with poll until each reaches end of file or the deadline passes, then reaps the child to
 * record its exit code or signal. TempDirTest creates its directory in SetUp, deletes it in
 * TearDown, and reads and writes files by name inside it.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace {

// Copies the parent environment minus every entry starting with VANTU_, then appends
// options.environment, so a child sees only the VANTU_ variables a test passes explicitly.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "VANTU_", 6) != 0) result.emplace_back(*entry);
  for (const auto& [name, value] : options.environment) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; the copies dup2 makes onto
  // descriptors 1 and 2 do not carry the flag and survive exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> environment = childEnvironment(options);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  ProcessResult result;
  result.pid = fork();
  if (result.pid < 0) throw std::runtime_error("fork failed");
  if (result.pid == 0) {
    // Setup failures exit with 126 and a failed exec exits with 127, so the two are
    // distinguishable.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    if (options.memoryLimitBytes) {
      rlimit limit{options.memoryLimitBytes, options.memoryLimitBytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (options.fileSizeLimitBytes) {
      rlimit limit{options.fileSizeLimitBytes, options.fileSizeLimitBytes};
      // SIGXFSZ is ignored so that passing the size limit makes write fail with EFBIG instead of
      // killing the child.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(126);
    }
    if (options.closeStandardOutput) {
      close(STDOUT_FILENO);
    } else if (!options.standardOutputFile.empty()) {
      int fd = open(options.standardOutputFile.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    } else {
      dup2(outPipe[1], STDOUT_FILENO);
    }
    dup2(options.mergeStreams ? outPipe[1] : errPipe[1], STDERR_FILENO);
    execvpe(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must close its write ends, or read would never see end of file while they stay
  // open.
  close(outPipe[1]);
  close(errPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(result.pid, SIGKILL);
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so a closed pipe is read once more, which returns 0 and
      // closes that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  while (waitpid(result.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exitCode is set only on a normal exit and signal only on death by a signal, so a timeout kill
  // reports SIGKILL.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantu-run-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure dir_ is never assigned, so TearDown has
  // nothing to remove.
  if (!mkdtemp(pattern.data())) FAIL() << "mkdtemp failed";
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void TempDirTest::writeFile(const std::string& name, const std::string& content) const {
  std::ofstream file(path(name), std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(file.good()) << "cannot write " << name;
}

std::optional<std::string> TempDirTest::readFile(const std::string& name) const {
  // nullopt tells a missing file apart from an empty one.
  if (!exists(name)) return std::nullopt;
  return readWholeFile(path(name));
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}
