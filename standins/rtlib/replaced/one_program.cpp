// Which identifiers name this program (one_program.h).
#include "one_program.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace one_program {
namespace {

// Keeps errno as it was across a probe whose failure is an answer, not an error.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

 private:
  int saved_;
};

// The kernel refuses to signal a thread of another thread group, so a probe signal
// (0) to this process's group tells whether the task is one of its threads.
bool task_in_this_process(pid_t id) {
  ErrnoKept kept;
  return __host_syscall(SYS_tgkill, getpid(), id, 0) == 0;
}

// The process a pidfd refers to, from its descriptor information ("Pid:" line); -2
// when the descriptor is not a pidfd.
pid_t pidfd_process(int fd) {
  char path[48];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return -2;
  char text[1024];
  const ssize_t length = read(info, text, sizeof text - 1);
  close(info);
  if (length <= 0) return -2;
  text[length] = '\0';
  for (const char* line = text; line != nullptr; line = strchr(line, '\n')) {
    if (*line == '\n') ++line;
    if (strncmp(line, "Pid:", 4) == 0) return static_cast<pid_t>(strtol(line + 4, nullptr, 10));
  }
  return -2;
}

}  // namespace

int fail(int error) {
  errno = error;
  return -1;
}

bool is_this_process(pid_t pid) { return pid == 0 || pid == getpid(); }

bool is_own_task(pid_t id) { return is_this_process(id) || (id > 0 && task_in_this_process(id)); }

// The kernel's encoding: the complement of the identifier above three low bits, which
// hold the clock's kind (3: the clock of a descriptor, which names no process) and
// whether the identifier is a thread's.
bool is_foreign_cpu_clock(clockid_t clock) {
  constexpr clockid_t kKind = 3, kDescriptorClock = 3, kThread = 4;
  if (clock >= 0 || (clock & kKind) == kDescriptorClock) return false;
  const auto id = static_cast<pid_t>(~(clock >> 3));
  return (clock & kThread) != 0 ? !is_own_task(id) : !is_this_process(id);
}

bool is_own_group(pid_t group) { return group == 0 || group == getpgrp(); }

bool is_own_user(id_t user) { return user == 0 || user == getuid(); }

namespace {

enum class PidfdTarget { kThisProcess, kOtherProcess, kNoProcess };

PidfdTarget pidfd_target(int fd) {
  ErrnoKept kept;
  const pid_t process = pidfd_process(fd);
  if (process != -2) return process == getpid() ? PidfdTarget::kThisProcess : PidfdTarget::kOtherProcess;
  // The kernel also takes a process's directory in /proc as its pidfd.
  struct stat file, self;
  struct statfs system;
  if (fstat(fd, &file) != 0 || !S_ISDIR(file.st_mode) || fstatfs(fd, &system) != 0 ||
      system.f_type != PROC_SUPER_MAGIC) {
    return PidfdTarget::kNoProcess;
  }
  if (stat("/proc/self", &self) == 0 && self.st_dev == file.st_dev && self.st_ino == file.st_ino) {
    return PidfdTarget::kThisProcess;
  }
  return PidfdTarget::kOtherProcess;
}

}  // namespace

bool is_own_pidfd(int fd) {
  switch (pidfd_target(fd)) {
    case PidfdTarget::kThisProcess:
      return true;
    case PidfdTarget::kOtherProcess:
      errno = ESRCH;
      return false;
    case PidfdTarget::kNoProcess:
      break;
  }
  errno = EBADF;
  return false;
}

bool is_foreign_pidfd(int fd) { return pidfd_target(fd) == PidfdTarget::kOtherProcess; }

int for_each_own_task(long (*act)(pid_t task, void* context), void* context) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int first_error = 0;
  while (const dirent64* entry = readdir64(tasks)) {
    const pid_t task = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
    if (task > 0 && act(task, context) < 0 && first_error == 0) first_error = errno;
  }
  closedir(tasks);
  return first_error == 0 ? 0 : fail(first_error);
}

namespace {

struct PriorityChange {
  int priority;
};

long set_task_priority(pid_t task, void* context) {
  return __host_syscall(SYS_setpriority, PRIO_PROCESS, task, static_cast<PriorityChange*>(context)->priority);
}

// getpriority's system call answers 20 - nice: the highest value is the most urgent.
long raise_to_task_priority(pid_t task, void* context) {
  long& highest = *static_cast<long*>(context);
  const long priority = __host_syscall(SYS_getpriority, PRIO_PROCESS, task);
  if (priority > highest) highest = priority;
  return priority;
}

}  // namespace

long priority_call(bool set, int which, id_t who, int priority) {
  switch (which) {
    case PRIO_PROCESS:
      if (!is_own_task(static_cast<pid_t>(who))) return fail(ESRCH);
      return set ? __host_syscall(SYS_setpriority, which, who, priority)
                 : __host_syscall(SYS_getpriority, which, who);
    case PRIO_PGRP:
    case PRIO_USER: {
      const bool own = which == PRIO_PGRP ? is_own_group(static_cast<pid_t>(who)) : is_own_user(who);
      if (!own) return fail(ESRCH);
      if (set) {
        PriorityChange change{priority};
        return for_each_own_task(set_task_priority, &change);
      }
      long highest = -1;
      {
        ErrnoKept kept;  // a thread that ended meanwhile is not an error
        for_each_own_task(raise_to_task_priority, &highest);
      }
      return highest >= 0 ? highest : fail(ESRCH);
    }
    default:
      return fail(EINVAL);
  }
}

}  // namespace one_program
