// One program on the platform, through the real launcher under qemu: the functions and
// system-call numbers that would reach another process answer for this program only,
// and a host process of the test's own (the sentinel) is left as it was; a thread that
// handles a signal keeps its identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_run.h"
#include "private_directory.h"

namespace {

// The system-call object leaves marker files in the working folder if a process is
// made or replaced.
[[maybe_unused]] ::testing::Environment* const private_directory =
    ::testing::AddGlobalTestEnvironment(new PrivateDirectory("one-program"));

// Where the sentinel's pidfd sits in the launcher (inherited).
constexpr int kInheritedPidfd = 100;

// What the program could have changed of a host process.
struct Attributes {
  bool alive = false;
  bool stopped = false;
  int nice = 0;
  int policy = -1;
  int io_priority = -1;
  pid_t group = 0;
  rlim_t open_files = 0;
  std::vector<int> processors;

  bool operator==(const Attributes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Attributes& a) {
  out << "alive=" << a.alive << " stopped=" << a.stopped << " nice=" << a.nice << " policy=" << a.policy
      << " io=" << a.io_priority << " group=" << a.group << " files=" << a.open_files << " cpus=";
  for (int cpu : a.processors) out << cpu << ',';
  return out;
}

// A host process the program must not reach: sleep(1) in a process group of its own,
// under the test's user, with a pidfd of it handed to the launcher as an inherited
// descriptor.
class Sentinel {
 public:
  Sentinel() {
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(started[1]);
    char byte;
    while (read(started[0], &byte, 1) > 0) {
    }
    close(started[0]);  // the exec closed the other end
    setpgid(pid_, pid_);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      inherited_ = fcntl(pidfd, F_DUPFD, kInheritedPidfd);  // without close-on-exec
      close(pidfd);
    }
  }
  ~Sentinel() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (inherited_ >= 0) close(inherited_);
  }
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  bool ready() const { return pid_ > 0 && inherited_ == kInheritedPidfd; }

  // The program's arguments: pid, group, user, pidfd.
  std::vector<std::string> arguments() const {
    return {std::to_string(pid_), std::to_string(pid_), std::to_string(getuid()), std::to_string(inherited_)};
  }

  Attributes attributes() const {
    Attributes a;
    a.alive = kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end_of_name = text.rfind(')');
    if (end_of_name != std::string::npos && end_of_name + 2 < text.size()) {
      a.stopped = text[end_of_name + 2] == 'T' || text[end_of_name + 2] == 't';
    }
    errno = 0;
    a.nice = getpriority(PRIO_PROCESS, pid_);
    a.policy = sched_getscheduler(pid_);
    a.io_priority = static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid_));
    a.group = getpgid(pid_);
    rlimit files{};
    if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &files) == 0) a.open_files = files.rlim_cur;
    cpu_set_t set;
    if (sched_getaffinity(pid_, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) a.processors.push_back(cpu);
    }
    return a;
  }

 private:
  pid_t pid_ = -1;
  int inherited_ = -1;
};

// The object's result line, without "result: ".
std::string result_of(const std::string& out) {
  const size_t at = out.rfind("result: ");
  if (at == std::string::npos) return "(no result line)";
  return out.substr(at + 8, out.find('\n', at) - at - 8);
}

// The launcher running `object` with `arguments`, leading a process group of its own
// (the program's group holds it alone).
ChildResult run_object(const std::string& object, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"--", built_object(object)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ChildOptions options;
  options.own_process_group = true;
  options.stderr_too = true;
  options.time_limit_seconds = 100;
  return run_launcher(command, options);
}

std::vector<std::string> markers() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename();
    if (name.rfind("marker-", 0) == 0) found.push_back(name);
  }
  return found;
}

class ProcessFunctions : public ::testing::TestWithParam<std::string> {};

// Every row: this program's identifiers work, the sentinel's are refused, and the
// sentinel is as it was (alive, not stopped, same nice value, policy, processors,
// limit, group).
TEST_P(ProcessFunctions, AnswerForThisProgramOnly) {
  Sentinel sentinel;
  ASSERT_TRUE(sentinel.ready());
  const Attributes before = sentinel.attributes();
  ASSERT_TRUE(before.alive);
  const ChildResult run = run_object(GetParam(), sentinel.arguments());
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(sentinel.attributes(), before) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Builds, ProcessFunctions,
                         ::testing::Values("libother_processes.so", "libother_processes_time64.so"),
                         [](const auto& info) {
                           return info.param.find("time64") != std::string::npos ? std::string("Time64")
                                                                                 : std::string("Plain");
                         });

// Creation and replacement answer ENOSYS (no marker from a new process or from touch
// replacing the program, and the program goes on to its result); the other numbers
// refuse the sentinel and leave it as it was.
TEST(SystemCalls, ByNumberAnswerForThisProgramOnly) {
  Sentinel sentinel;
  ASSERT_TRUE(sentinel.ready());
  const Attributes before = sentinel.attributes();
  const ChildResult run = run_object("libsystem_calls.so", sentinel.arguments());
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(markers(), std::vector<std::string>{}) << run.out;
  EXPECT_EQ(sentinel.attributes(), before) << run.out;
}

class SignalIdentity : public ::testing::TestWithParam<std::string> {};

// oldest: a signal from each source, 200 times, on the oldest of five threads;
// together: handlers returning on eight threads of three kinds at once, 300 rounds;
// handlers: queries answer what was installed; table: threads up to the descriptor
// table's size, the next one refused. No round may see another identity, and
// the program ends normally.
TEST_P(SignalIdentity, KeptAfterEveryHandler) {
  const ChildResult run = run_object("libsignal_identity.so", {GetParam()});
  EXPECT_EQ(result_of(run.out), "pass") << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.signal, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SignalIdentity, ::testing::Values("oldest", "together", "handlers", "table"),
                         [](const auto& info) { return info.param; });

}  // namespace
