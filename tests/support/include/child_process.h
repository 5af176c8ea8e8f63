// Runs a program as a child process with its standard output captured, for native
// tests that drive the launcher or an image under qemu. The child is killed when it
// outlives its time limit, so a hung run fails instead of hanging the test.
#pragma once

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
  std::string out;  // everything written to its descriptor 1
  bool timed_out = false;
};

struct ChildOptions {
  // Variables set in the child; one without a value (nullopt) is unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  int time_limit_seconds = 45;
  // The child leads a process group of its own, so a signal it sends to "its group"
  // reaches no process of the test's.
  bool own_process_group = false;
};

// Runs argv[0] (a path) with `argv` as its argument vector; stderr stays the test's.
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
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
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
  return result;
}
