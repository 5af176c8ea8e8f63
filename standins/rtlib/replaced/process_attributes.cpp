// Another process's attributes: priority, scheduling, resource limits, process group
// and session, CPU-time clock, memory. This program's own process and threads are
// answered by the C library as before; any other process does not exist (ESRCH).
// These definitions replace the C library's (weakened in the image's copy of it).
#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "one_program.h"

using one_program::fail;
using one_program::is_foreign_pidfd;
using one_program::is_own_task;

extern "C" {
// The C library's own entry points under their other names (or renamed in the image's
// copy of it).
int __sched_setparam(pid_t pid, const struct sched_param* parameters);
int __sched_getparam(pid_t pid, struct sched_param* parameters);
int __sched_setscheduler(pid_t pid, int policy, const struct sched_param* parameters);
int __sched_getscheduler(pid_t pid);
int __sched_setaffinity_new(pid_t pid, size_t size, const cpu_set_t* set);
int __sched_getaffinity_new(pid_t pid, size_t size, cpu_set_t* set);
int __sched_rr_get_interval(pid_t pid, struct timespec* interval);
int __host_sched_rr_get_interval64(pid_t pid, void* interval);
int __host_prlimit(pid_t pid, enum __rlimit_resource resource, const struct rlimit* limit,
                   struct rlimit* previous);
int __prlimit64(pid_t pid, enum __rlimit_resource resource, const struct rlimit64* limit,
                struct rlimit64* previous);
int __setpgid(pid_t pid, pid_t group);
int __tcsetpgrp(int fd, pid_t group);
int __clock_getcpuclockid(pid_t pid, clockid_t* clock);
// Declared by the C library's headers only for 64-bit time.
int __sched_rr_get_interval64(pid_t pid, void* interval);
}

namespace {

// The scheduling functions refuse a negative identifier before looking it up. True
// (errno set) when the call is answered here.
bool refuse_scheduling(pid_t pid) {
  if (pid >= 0 && is_own_task(pid)) return false;
  errno = pid < 0 ? EINVAL : ESRCH;
  return true;
}

}  // namespace

extern "C" {

int setpriority(__priority_which_t which, id_t who, int priority) {
  return static_cast<int>(one_program::priority_call(true, which, who, priority));
}

int getpriority(__priority_which_t which, id_t who) {
  const long priority = one_program::priority_call(false, which, who, 0);
  return priority >= 0 ? static_cast<int>(20 - priority) : -1;
}

int prlimit(pid_t pid, enum __rlimit_resource resource, const struct rlimit* limit, struct rlimit* previous) {
  if (!is_own_task(pid)) return fail(ESRCH);
  return __host_prlimit(pid, resource, limit, previous);
}

int prlimit64(pid_t pid, enum __rlimit_resource resource, const struct rlimit64* limit,
              struct rlimit64* previous) {
  if (!is_own_task(pid)) return fail(ESRCH);
  return __prlimit64(pid, resource, limit, previous);
}

int sched_setparam(pid_t pid, const struct sched_param* parameters) {
  return refuse_scheduling(pid) ? -1 : __sched_setparam(pid, parameters);
}

int sched_getparam(pid_t pid, struct sched_param* parameters) {
  return refuse_scheduling(pid) ? -1 : __sched_getparam(pid, parameters);
}

int sched_setscheduler(pid_t pid, int policy, const struct sched_param* parameters) {
  return refuse_scheduling(pid) ? -1 : __sched_setscheduler(pid, policy, parameters);
}

int sched_getscheduler(pid_t pid) { return refuse_scheduling(pid) ? -1 : __sched_getscheduler(pid); }

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
  return refuse_scheduling(pid) ? -1 : __sched_setaffinity_new(pid, size, set);
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  return refuse_scheduling(pid) ? -1 : __sched_getaffinity_new(pid, size, set);
}

int sched_rr_get_interval(pid_t pid, struct timespec* interval) {
  return refuse_scheduling(pid) ? -1 : __sched_rr_get_interval(pid, interval);
}

int __sched_rr_get_interval64(pid_t pid, void* interval) {
  return refuse_scheduling(pid) ? -1 : __host_sched_rr_get_interval64(pid, interval);
}

// A pid of 0 names no process here (the kernel answers ESRCH); passed as it is.
ssize_t process_vm_readv(pid_t pid, const struct iovec* local, unsigned long local_count,
                         const struct iovec* remote, unsigned long remote_count, unsigned long flags) {
  if (!is_own_task(pid)) return fail(ESRCH);
  return __host_syscall(SYS_process_vm_readv, pid, local, local_count, remote, remote_count, flags);
}

ssize_t process_vm_writev(pid_t pid, const struct iovec* local, unsigned long local_count,
                          const struct iovec* remote, unsigned long remote_count, unsigned long flags) {
  if (!is_own_task(pid)) return fail(ESRCH);
  return __host_syscall(SYS_process_vm_writev, pid, local, local_count, remote, remote_count, flags);
}

ssize_t process_madvise(int pidfd, const struct iovec* ranges, size_t count, int advice, unsigned int flags) {
  if (!one_program::is_own_pidfd(pidfd)) return -1;
  return __host_syscall(SYS_process_madvise, pidfd, ranges, count, advice, flags);
}

int process_mrelease(int pidfd, unsigned int flags) {
  if (!one_program::is_own_pidfd(pidfd)) return -1;
  return static_cast<int>(__host_syscall(SYS_process_mrelease, pidfd, flags));
}

pid_t getpgid(pid_t pid) {
  if (!is_own_task(pid)) return fail(ESRCH);
  return static_cast<pid_t>(__host_syscall(SYS_getpgid, pid));
}

pid_t __getpgid(pid_t pid) { return getpgid(pid); }

pid_t getsid(pid_t pid) {
  if (!is_own_task(pid)) return fail(ESRCH);
  return static_cast<pid_t>(__host_syscall(SYS_getsid, pid));
}

// The only group there is to join or make is this program's (or its own new one).
int setpgid(pid_t pid, pid_t group) {
  if (group < 0) return fail(EINVAL);
  if (!is_own_task(pid)) return fail(ESRCH);
  if (group != 0 && group != pid && group != getpid() && group != getpgrp()) return fail(EPERM);
  return __setpgid(pid, group);
}

int tcsetpgrp(int fd, pid_t group) {
  if (group < 0) return fail(EINVAL);
  if (group != getpgrp()) return fail(ESRCH);
  return __tcsetpgrp(fd, group);
}

// A pidfd of another process would join that process's namespaces; a descriptor of a
// namespace itself passes.
int setns(int fd, int nstype) {
  if (is_foreign_pidfd(fd)) return fail(ESRCH);
  return static_cast<int>(__host_syscall(SYS_setns, fd, nstype));
}

// Answers an error number, as the C library's does.
int clock_getcpuclockid(pid_t pid, clockid_t* clock) {
  if (!is_own_task(pid)) return ESRCH;
  return __clock_getcpuclockid(pid, clock);
}

}  // extern "C"
