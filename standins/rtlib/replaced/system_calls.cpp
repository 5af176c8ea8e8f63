// syscall() on a platform that runs one program. Numbers that make or replace a
// process answer -1 with ENOSYS, as fork and the exec family do here; numbers that
// signal, inspect or change another process, thread or group answer as the functions
// for them do (this program's own identifiers pass, any other is ESRCH; the wait family
// ECHILD); every other number reaches the host unchanged. A system call an object
// issues itself (an int $0x80 of its own) is not seen here.
// This definition replaces the C library's (renamed __host_syscall in the image's copy).
#include <asm/sockios.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "one_program.h"

using one_program::fail;
using one_program::is_own_task;

namespace {

using Arguments = long[6];

long pass(long number, const Arguments& a) { return __host_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]); }

// A call whose argument `index` is a task (0 for the caller where the kernel says so).
long on_own_task(long number, const Arguments& a, int index) {
  if (!is_own_task(static_cast<pid_t>(a[index]))) return fail(ESRCH);
  return pass(number, a);
}

// The scheduling calls refuse a negative identifier before looking it up.
long on_own_scheduling_task(long number, const Arguments& a) {
  if (a[0] < 0) return fail(EINVAL);
  return on_own_task(number, a, 0);
}

// A signal to a process (thread group) by identifier: this process only.
long on_this_thread_group(long number, const Arguments& a) {
  if (a[0] <= 0) return fail(EINVAL);
  if (a[0] != getpid()) return fail(ESRCH);
  return pass(number, a);
}

long on_own_pidfd(long number, const Arguments& a) {
  if (!one_program::is_own_pidfd(static_cast<int>(a[0]))) return -1;
  return pass(number, a);
}

struct IoPriority {
  long value;
};

long set_task_io_priority(pid_t task, void* context) {
  return __host_syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, task, static_cast<IoPriority*>(context)->value);
}

// As setpriority: a group or user that is this program's names all of its threads; a
// query of them answers this process's.
long io_priority_call(long number, const Arguments& a) {
  switch (a[0]) {
    case IOPRIO_WHO_PROCESS:
      return on_own_task(number, a, 1);
    case IOPRIO_WHO_PGRP:
    case IOPRIO_WHO_USER: {
      const bool own = a[0] == IOPRIO_WHO_PGRP ? one_program::is_own_group(static_cast<pid_t>(a[1]))
                                              : one_program::is_own_user(static_cast<id_t>(a[1]));
      if (!own) return fail(ESRCH);
      if (number == SYS_ioprio_get) return __host_syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, getpid());
      IoPriority priority{a[2]};
      return one_program::for_each_own_task(set_task_io_priority, &priority);
    }
    default:
      return fail(EINVAL);
  }
}

// The capability calls name their process in the header they are given.
long capability_call(long number, const Arguments& a) {
  const auto* header = reinterpret_cast<const __user_cap_header_struct*>(a[0]);
  if (header != nullptr && !is_own_task(header->pid)) return fail(ESRCH);
  return pass(number, a);
}

long ptrace_call(long number, const Arguments& a) {
  if (a[0] == PTRACE_TRACEME) return fail(EPERM);  // no parent traces this program
  return on_own_task(number, a, 1);
}

long perf_event_call(long number, const Arguments& a) {
  // -1 watches every process on a processor; a cgroup holds other processes.
  if ((a[4] & PERF_FLAG_PID_CGROUP) != 0 || a[1] == -1) return fail(ESRCH);
  return on_own_task(number, a, 1);
}

// fcntl's owner commands, as the fcntl function answers them.
long fcntl_call(long number, const Arguments& a) {
  Arguments rewritten = {a[0], a[1], a[2], a[3], a[4], a[5]};
  pid_t owner;
  struct f_owner_ex owner_ex;
  switch (a[1]) {
    case F_SETOWN:
      owner = static_cast<pid_t>(a[2]);
      if (!one_program::own_signal_owner(&owner)) return -1;
      rewritten[2] = owner;
      return pass(number, rewritten);
    case F_SETOWN_EX:
      if (a[2] == 0) break;  // the kernel's EFAULT
      owner_ex = *reinterpret_cast<const struct f_owner_ex*>(a[2]);
      if (!one_program::own_signal_owner(&owner_ex)) return -1;
      rewritten[2] = reinterpret_cast<long>(&owner_ex);
      return pass(number, rewritten);
    default:
      break;
  }
  return pass(number, a);
}

// ioctl's requests that name an owner for a file's signals, or a terminal's
// foreground group (as tcsetpgrp).
long ioctl_call(long number, const Arguments& a) {
  if (a[2] == 0) return pass(number, a);  // the kernel's EFAULT, or no argument
  switch (static_cast<unsigned long>(a[1])) {
    case FIOSETOWN:
    case SIOCSPGRP: {
      pid_t owner = *reinterpret_cast<const int*>(a[2]);
      if (!one_program::own_signal_owner(&owner)) return -1;
      Arguments rewritten = {a[0], a[1], reinterpret_cast<long>(&owner), a[3], a[4], a[5]};
      return pass(number, rewritten);
    }
    case TIOCSPGRP:
      if (*reinterpret_cast<const pid_t*>(a[2]) != getpgrp()) return fail(ESRCH);
      break;
    default:
      break;
  }
  return pass(number, a);
}

long system_call(long number, const Arguments& a) {
  switch (number) {
    // Process creation and replacement: there are no other processes.
    case SYS_fork:
    case SYS_vfork:
    case SYS_clone:
    case SYS_clone3:
    case SYS_execve:
    case SYS_execveat:
      return fail(ENOSYS);

    // Signals.
    case SYS_kill:
      return kill(static_cast<pid_t>(a[0]), static_cast<int>(a[1]));
    case SYS_tkill:
      if (a[0] <= 0) return fail(EINVAL);
      return on_own_task(number, a, 0);
    case SYS_tgkill:
    case SYS_rt_sigqueueinfo:
    case SYS_rt_tgsigqueueinfo:
      return on_this_thread_group(number, a);
    case SYS_pidfd_open:
      if (a[0] <= 0) return fail(EINVAL);
      return on_own_task(number, a, 0);
    case SYS_pidfd_send_signal:
    case SYS_pidfd_getfd:
    case SYS_process_madvise:
    case SYS_process_mrelease:
      return on_own_pidfd(number, a);

    // Priorities, scheduling, limits.
    case SYS_setpriority:
      return one_program::priority_call(true, static_cast<int>(a[0]), static_cast<id_t>(a[1]),
                                        static_cast<int>(a[2]));
    case SYS_getpriority:
      return one_program::priority_call(false, static_cast<int>(a[0]), static_cast<id_t>(a[1]), 0);
    case SYS_ioprio_set:
    case SYS_ioprio_get:
      return io_priority_call(number, a);
    case SYS_sched_setparam:
    case SYS_sched_getparam:
    case SYS_sched_setscheduler:
    case SYS_sched_getscheduler:
    case SYS_sched_rr_get_interval:
    case SYS_sched_rr_get_interval_time64:
    case SYS_sched_setaffinity:
    case SYS_sched_getaffinity:
    case SYS_sched_setattr:
    case SYS_sched_getattr:
      return on_own_scheduling_task(number, a);
    case SYS_prlimit64:
      return on_own_task(number, a, 0);

    // Inspection and memory of another process.
    case SYS_ptrace:
      return ptrace_call(number, a);
    case SYS_process_vm_readv:
    case SYS_process_vm_writev:
    case SYS_get_robust_list:
    case SYS_migrate_pages:
    case SYS_move_pages:
      return on_own_task(number, a, 0);
    case SYS_kcmp:
      if (!is_own_task(static_cast<pid_t>(a[1]))) return fail(ESRCH);
      return on_own_task(number, a, 0);
    case SYS_capget:
    case SYS_capset:
      return capability_call(number, a);
    case SYS_perf_event_open:
      return perf_event_call(number, a);

    // Another process's namespaces.
    case SYS_setns:
      return setns(static_cast<int>(a[0]), static_cast<int>(a[1]));

    // Clocks of another process's processor time.
    case SYS_clock_gettime:
    case SYS_clock_gettime64:
    case SYS_clock_getres:
    case SYS_clock_getres_time64:
    case SYS_clock_nanosleep:
    case SYS_clock_nanosleep_time64:
    case SYS_timer_create:
      if (one_program::is_foreign_cpu_clock(static_cast<clockid_t>(a[0]))) return fail(EINVAL);
      return pass(number, a);

    // Groups and sessions.
    case SYS_getpgid:
    case SYS_getsid:
      return on_own_task(number, a, 0);
    case SYS_setpgid:
      return setpgid(static_cast<pid_t>(a[0]), static_cast<pid_t>(a[1]));

    // The process an open file's signals go to.
    case SYS_fcntl:
    case SYS_fcntl64:
      return fcntl_call(number, a);
    case SYS_ioctl:
      return ioctl_call(number, a);

    // Children: there are none.
    case SYS_waitpid:
    case SYS_wait4:
      return one_program::no_children_wait4(static_cast<pid_t>(a[0]), static_cast<int>(a[2]));
    case SYS_waitid:
      return one_program::no_children_waitid(static_cast<int>(a[0]), static_cast<id_t>(a[1]),
                                             static_cast<int>(a[3]));

    default:
      return pass(number, a);
  }
}

}  // namespace

// Reads six argument words whatever the number takes, as the C library's does.
extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  Arguments arguments;
  for (long& argument : arguments) argument = va_arg(list, long);
  va_end(list);
  return system_call(number, arguments);
}
