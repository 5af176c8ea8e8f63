// Runs a program as a child process with its standard output captured, for native
// tests that drive the launcher or an image under qemu. The child is killed when it
// outlives its time limit, so a hung run fails instead of hanging the test. Its
// standard output is a pipe, or a file when asked, since a program may buffer
// differently for each.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, or 0
  std::string out;  // everything written to its descriptor 1 (and 2 with stderr_too)
  bool timed_out = false;
};

struct ChildOptions {
  // Variables set in the child; one without a value (nullopt) is unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  int time_limit_seconds = 45;
  // When set, descriptor 1 is this file (created or emptied) instead of a pipe.
  std::string stdout_file;
  // Descriptor 2 goes where descriptor 1 goes, so the two streams' order shows.
  bool stderr_too = false;
  // The child leads a process group of its own, so a signal it sends to "its group"
  // reaches no process of the test's.
  bool own_process_group = false;
};

// Runs argv[0] (a path) with `argv` as its argument vector; stderr stays the test's
// unless options.stderr_too.
inline ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  ChildResult result;
  if (argv.empty()) return result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return result;
  }
  if (pid == 0) {
    if (options.own_process_group) setpgid(0, 0);
    if (options.stdout_file.empty()) {
      dup2(pipe_fds[1], 1);
      close(pipe_fds[1]);
    } else {
      // The pipe stays open in the child, unused: its end still tells the parent
      // that the child has ended, so the time limit holds for a file as well.
      const int file = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file < 0) _exit(126);
      dup2(file, 1);
      close(file);
    }
    if (options.stderr_too) dup2(1, 2);
    close(pipe_fds[0]);
    for (const auto& [name, value] : options.environment) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.time_limit_seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got > 0) result.out.append(buffer, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  close(pipe_fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (!result.timed_out && WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  if (!options.stdout_file.empty()) {
    const int file = open(options.stdout_file.c_str(), O_RDONLY);
    char buffer[4096];
    for (ssize_t got; file >= 0 && (got = read(file, buffer, sizeof buffer)) > 0;)
      result.out.append(buffer, static_cast<size_t>(got));
    if (file >= 0) close(file);
  }
  return result;
}
