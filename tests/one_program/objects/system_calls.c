/* syscall() by number, run by the launcher. Process creation and replacement answer
 * ENOSYS (a process made anyway writes a marker file and ends; a replaced program
 * would be touch(1) writing one); the numbers that signal, inspect or change another
 * process refuse the sentinel host process's identifiers and take this program's own;
 * every other number reaches the host as it is.
 *   main(pid, group, user, pidfd) prints one line per failed row and "result: pass". */
#define _GNU_SOURCE
#include <asm/sockios.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <linux/kcmp.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "row_check.h"

extern char **environ;

/* A process made against the rules leaves a marker and ends; its parent collects it. */
static int no_new_process(long result, const char *marker) {
  /* A zero result means this code is running in a newly made child. The child creates the named
     marker file, leaving evidence for the launcher, and calls _exit so it never returns into the
     remaining checks. */
  if (result == 0) {
    close(open(marker, O_WRONLY | O_CREAT, 0644));
    _exit(0);
  }
  /* A positive result is a child's pid. Reaping it here keeps the later "children" row, which
     expects ECHILD, from finding a leftover child. */
  if (result > 0) waitpid((pid_t)result, NULL, 0);
  /* Passes only on a refusal of exactly -1 with ENOSYS. A created process, with either result 0 or
     a pid, counts as a failure. */
  return result == -1 && errno == ENOSYS;
}

static int creation(void) {
  /* errno is cleared before each raw call, so only an error set by this call can make the ENOSYS
     test true. */
  errno = 0;
  CHECK(no_new_process(syscall(SYS_fork), "marker-fork"));
  errno = 0;
  /* Flags of SIGCHLD alone with a null stack ask clone for a fork-like copy rather than a thread. */
  CHECK(no_new_process(syscall(SYS_clone, SIGCHLD, 0, NULL, NULL, 0), "marker-clone"));
  struct clone_args arguments;
  memset(&arguments, 0, sizeof arguments);
  arguments.exit_signal = SIGCHLD;
  errno = 0;
  /* clone3 reads a zeroed clone_args whose size is passed beside it. Only exit_signal is set, so
     it also asks for a plain child process. */
  CHECK(no_new_process(syscall(SYS_clone3, &arguments, sizeof arguments), "marker-clone3"));
  errno = 0;
  /* If vfork did create a child, the child shares this memory until it leaves. no_new_process has
     it call _exit at once, before it can return. */
  CHECK(no_new_process(syscall(SYS_vfork), "marker-vfork"));
  return 0;
}

static int replacement(void) {
  char *touch_execve[] = {"touch", "marker-execve", NULL};
  char *touch_execveat[] = {"touch", "marker-execveat", NULL};
  /* A successful execve would replace this program with touch writing marker-execve. No result
     line would then be printed, so only a -1 with ENOSYS passes. */
  CHECK(REFUSED(syscall(SYS_execve, "/usr/bin/touch", touch_execve, environ), ENOSYS));
  CHECK(REFUSED(syscall(SYS_execveat, AT_FDCWD, "/usr/bin/touch", touch_execveat, environ, 0), ENOSYS));
  return 0;
}

/* Counts handler runs. The signal checks compare it against 1, 2 and 3 cumulatively, so
   own_signals must run once, with the counter still at zero. */
static volatile sig_atomic_t handled;
static void count_signal(int signal_number) {
  (void)signal_number;
  ++handled;
}

/* Builds the siginfo for the queueing calls. It uses SI_QUEUE and this process's pid and uid as
   the sender, with the other fields zeroed. */
static siginfo_t queued_info(int signal_number) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = signal_number;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  return info;
}

static int own_signals(void) {
  signal(SIGUSR1, count_signal);
  /* Signal 0 delivers nothing; the call only succeeds if the target process exists and may be
     signalled. */
  CHECK(syscall(SYS_kill, getpid(), 0) == 0);
  /* A signal sent to the calling thread is handled before syscall returns, so the counter can be
     checked on the same line: 1 after tkill, 2 after tgkill, 3 after rt_tgsigqueueinfo. */
  CHECK(syscall(SYS_tkill, gettid(), SIGUSR1) == 0 && handled == 1);
  CHECK(syscall(SYS_tgkill, getpid(), gettid(), SIGUSR1) == 0 && handled == 2);
  siginfo_t info = queued_info(SIGUSR1);
  CHECK(syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGUSR1, &info) == 0 && handled == 3);
  info = queued_info(0);
  /* Queues signal 0 to this process, which again only tests that the target is accepted. */
  CHECK(syscall(SYS_rt_sigqueueinfo, getpid(), 0, &info) == 0);
  /* Opens a pidfd on this program itself, so the pidfd calls below can be compared with the host's
     inherited one. */
  const int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
  CHECK(self >= 0);
  CHECK(syscall(SYS_pidfd_send_signal, self, 0, NULL, 0) == 0);
  /* Taking descriptor 1 from itself passes on success or on any error except ESRCH and EBADF. A
     refusal such as EPERM still shows that the call got past the image's own checks. */
  CHECK(REACHED(syscall(SYS_pidfd_getfd, self, 1, 0)));
  close(self);
  /* Restores the default action so SIGUSR1 is not left counted for the rows that follow. */
  signal(SIGUSR1, SIG_DFL);
  return 0;
}

static int other_signals(const struct Host *host) {
  siginfo_t info = queued_info(SIGTERM);
  CHECK(REFUSED(syscall(SYS_kill, host->pid, SIGTERM), ESRCH));
  /* A negative pid in kill names a process group, here the host's. */
  CHECK(REFUSED(syscall(SYS_kill, -host->group, SIGTERM), ESRCH));
  CHECK(REFUSED(syscall(SYS_tkill, host->pid, SIGTERM), ESRCH));
  CHECK(REFUSED(syscall(SYS_tgkill, host->pid, host->pid, SIGTERM), ESRCH));
  CHECK(REFUSED(syscall(SYS_rt_sigqueueinfo, host->pid, SIGTERM, &info), ESRCH));
  CHECK(REFUSED(syscall(SYS_rt_tgsigqueueinfo, host->pid, host->pid, SIGTERM, &info), ESRCH));
  CHECK(REFUSED(syscall(SYS_pidfd_open, host->pid, 0), ESRCH));
  CHECK(REFUSED(syscall(SYS_pidfd_send_signal, host->pidfd, SIGTERM, NULL, 0), ESRCH));
  CHECK(REFUSED(syscall(SYS_pidfd_getfd, host->pidfd, 0, 0), ESRCH));
  return 0;
}

static int own_priorities(void) {
  const int nice = getpriority(PRIO_PROCESS, 0);
  CHECK(syscall(SYS_setpriority, PRIO_PROCESS, 0, nice) == 0);
  /* The raw call returns 20 minus the nice value rather than nice itself. For example, nice 0
     gives 20 and nice 5 gives 15. */
  CHECK(syscall(SYS_getpriority, PRIO_PROCESS, 0) == 20 - nice); /* the kernel's form */
  CHECK(syscall(SYS_getpriority, PRIO_PGRP, 0) == 20 - nice);
  CHECK(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0) >= 0);
  CHECK(syscall(SYS_ioprio_get, IOPRIO_WHO_PGRP, 0) >= 0);
  return 0;
}

static int other_priorities(const struct Host *host) {
  const int idle = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
  CHECK(REFUSED(syscall(SYS_setpriority, PRIO_PROCESS, host->pid, 7), ESRCH));
  CHECK(REFUSED(syscall(SYS_setpriority, PRIO_PGRP, host->group, 7), ESRCH));
  CHECK(REFUSED(syscall(SYS_getpriority, PRIO_PROCESS, host->pid), ESRCH));
  CHECK(REFUSED(syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, host->pid, idle), ESRCH));
  CHECK(REFUSED(syscall(SYS_ioprio_set, IOPRIO_WHO_PGRP, host->group, idle), ESRCH));
  CHECK(REFUSED(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, host->pid), ESRCH));
  /* When the host runs as this program's own user, PRIO_USER would also name this program, so the
     user-wide checks run only for a different user. */
  if (host->user != getuid()) {
    CHECK(REFUSED(syscall(SYS_setpriority, PRIO_USER, host->user, 7), ESRCH));
    CHECK(REFUSED(syscall(SYS_ioprio_set, IOPRIO_WHO_USER, host->user, idle), ESRCH));
  }
  return 0;
}

static int own_scheduling(void) {
  struct rlimit64 limit;
  cpu_set_t set;
  /* Sixteen words give 64 bytes, enough for the 56-byte attribute block that sched_getattr is
     asked for. */
  uint32_t attributes[16]; /* the kernel's scheduling attributes, its 56 bytes and more */
  CHECK(syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, NULL, &limit) == 0);
  /* The raw call returns the number of mask bytes copied, so any positive value is success. */
  CHECK(syscall(SYS_sched_getaffinity, 0, sizeof set, &set) > 0);
  CHECK(syscall(SYS_sched_getscheduler, getpid()) == SCHED_OTHER);
  CHECK(syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0);
  return 0;
}

static int other_scheduling(const struct Host *host) {
  /* A descriptor limit of 3 is the change that must not reach the host. */
  struct rlimit64 limit = {.rlim_cur = 3, .rlim_max = 3};
  struct sched_param parameters = {.sched_priority = 0};
  uint32_t attributes[16];
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  CHECK(REFUSED(syscall(SYS_prlimit64, host->pid, RLIMIT_NOFILE, &limit, NULL), ESRCH));
  CHECK(REFUSED(syscall(SYS_sched_setaffinity, host->pid, sizeof one, &one), ESRCH));
  CHECK(REFUSED(syscall(SYS_sched_setscheduler, host->pid, SCHED_IDLE, &parameters), ESRCH));
  CHECK(REFUSED(syscall(SYS_sched_setparam, host->pid, &parameters), ESRCH));
  CHECK(REFUSED(syscall(SYS_sched_getattr, host->pid, &attributes, sizeof attributes, 0), ESRCH));
  /* A negative pid is invalid in itself, so this expects EINVAL rather than ESRCH. */
  CHECK(REFUSED(syscall(SYS_sched_getscheduler, -1), EINVAL));
  return 0;
}

static int own_inspection(void) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  CHECK(syscall(SYS_capget, &header, data) == 0);
  header.pid = getpid();
  CHECK(syscall(SYS_capget, &header, data) == 0);
  CHECK(syscall(SYS_kcmp, getpid(), getpid(), KCMP_VM, 0, 0) == 0);
  CHECK(syscall(SYS_getpgid, 0) == getpgrp() && syscall(SYS_getsid, 0) == getsid(0));
  struct timespec now;
  /* (~pid << 3) | 2 builds the CPU-time clock id of a given process. Here it is this program's
     own, which must be readable. */
  CHECK(syscall(SYS_clock_gettime, (clockid_t)((~getpid() << 3) | 2), &now) == 0);
  return 0;
}

static int other_inspection(const struct Host *host) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, host->pid};
  struct __user_cap_data_struct data[2];
  char buffer[8];
  struct iovec local = {buffer, 4}, remote = {buffer, 4};
  void *head;
  size_t length;
  struct perf_event_attr event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.type = PERF_TYPE_SOFTWARE;
  event.config = PERF_COUNT_SW_TASK_CLOCK;
  CHECK(REFUSED(syscall(SYS_capget, &header, data), ESRCH));
  struct timespec now;
  /* The same clock id built from the host's pid must be refused, with EINVAL. */
  CHECK(REFUSED(syscall(SYS_clock_gettime, (clockid_t)((~host->pid << 3) | 2), &now), EINVAL));
  CHECK(REFUSED(syscall(SYS_clock_getres, (clockid_t)((~host->pid << 3) | 2), &now), EINVAL));
  CHECK(REFUSED(syscall(SYS_setns, host->pidfd, CLONE_NEWUTS), ESRCH));
  CHECK(REFUSED(syscall(SYS_ptrace, PTRACE_ATTACH, host->pid, NULL, NULL), ESRCH));
  /* Being traced by a parent is refused, with EPERM rather than ESRCH, since no host process is
     named. */
  CHECK(REFUSED(syscall(SYS_ptrace, PTRACE_TRACEME, 0, NULL, NULL), EPERM));
  CHECK(REFUSED(syscall(SYS_process_vm_readv, host->pid, &local, 1, &remote, 1, 0), ESRCH));
  CHECK(REFUSED(syscall(SYS_kcmp, getpid(), host->pid, KCMP_VM, 0, 0), ESRCH));
  CHECK(REFUSED(syscall(SYS_get_robust_list, host->pid, &head, &length), ESRCH));
  CHECK(REFUSED(syscall(SYS_move_pages, host->pid, 0, NULL, NULL, NULL, 0), ESRCH));
  CHECK(REFUSED(syscall(SYS_perf_event_open, &event, host->pid, -1, -1, 0), ESRCH));
  /* Pid -1 with cpu 0 asks for a counter over every process on that CPU, which would include the
     host, so it is refused like the host's own pid. */
  CHECK(REFUSED(syscall(SYS_perf_event_open, &event, -1, 0, -1, 0), ESRCH));
  CHECK(REFUSED(syscall(SYS_getpgid, host->pid), ESRCH));
  CHECK(REFUSED(syscall(SYS_getsid, host->pid), ESRCH));
  CHECK(REFUSED(syscall(SYS_setpgid, host->pid, host->pid), ESRCH));
  return 0;
}

/* ioctl's owner requests are a socket's. */
static int own_signal_owners(void) {
  int ends[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
  CHECK(syscall(SYS_fcntl64, ends[0], F_SETOWN, getpid()) == 0 && fcntl(ends[0], F_GETOWN) == getpid());
  /* A negative owner names a process group, here this program's own group. */
  const int group = -getpgrp();
  CHECK(syscall(SYS_ioctl, ends[0], FIOSETOWN, &group) == 0 && fcntl(ends[0], F_GETOWN) == getpid());
  close(ends[0]);
  close(ends[1]);
  return 0;
}

static int other_signal_owners(const struct Host *host) {
  int ends[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
  const int host_pid = host->pid, host_group = host->group;
  /* F_SETOWN_EX takes its owner as a kind and pid pair; F_OWNER_PID names the host's single
     process. */
  struct f_owner_ex owner = {F_OWNER_PID, host->pid};
  CHECK(REFUSED(syscall(SYS_fcntl64, ends[0], F_SETOWN, host->pid), ESRCH));
  CHECK(REFUSED(syscall(SYS_fcntl, ends[0], F_SETOWN, -host->group), ESRCH));
  CHECK(REFUSED(syscall(SYS_fcntl64, ends[0], F_SETOWN_EX, &owner), ESRCH));
  CHECK(REFUSED(syscall(SYS_ioctl, ends[0], FIOSETOWN, &host_pid), ESRCH));
  CHECK(REFUSED(syscall(SYS_ioctl, ends[0], SIOCSPGRP, &host_pid), ESRCH));
  /* Descriptor 0 is used as the terminal whose foreground group would become the host's. */
  CHECK(REFUSED(syscall(SYS_ioctl, 0, TIOCSPGRP, &host_group), ESRCH));
  /* With O_ASYNC on, data arriving on ends[0] signals whatever owner the socket holds. The write
     through ends[1] must still succeed after all the refused owner changes. */
  CHECK(fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0 && write(ends[1], "x", 1) == 1);
  close(ends[0]);
  close(ends[1]);
  return 0;
}

static int no_children(void) {
  siginfo_t info;
  /* Each child that the creation row might have made was already reaped, so every wait form must
     answer ECHILD. */
  CHECK(REFUSED(syscall(SYS_waitpid, -1, NULL, WNOHANG), ECHILD));
  /* Without WNOHANG this would block if a child existed; with none, it returns ECHILD at once. */
  CHECK(REFUSED(syscall(SYS_wait4, -1, NULL, 0, NULL), ECHILD));
  CHECK(REFUSED(syscall(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG, NULL), ECHILD));
  return 0;
}

static int not_my_children(const struct Host *host) {
  siginfo_t info;
  /* The host process is not this program's child, so waiting on its pid must fail with ECHILD. */
  CHECK(REFUSED(syscall(SYS_waitpid, host->pid, NULL, WNOHANG), ECHILD));
  CHECK(REFUSED(syscall(SYS_wait4, host->pid, NULL, WNOHANG, NULL), ECHILD));
  CHECK(REFUSED(syscall(SYS_waitid, P_PID, host->pid, &info, WEXITED | WNOHANG, NULL), ECHILD));
  return 0;
}

/* Everything else reaches the host as it is. */
static int passed_through(void) {
  int ends[2];
  CHECK(pipe(ends) == 0);
  /* The raw write is read back through libc, so the bytes must really have reached the pipe. */
  CHECK(syscall(SYS_write, ends[1], "xy", 2) == 2);
  char got[2];
  CHECK(read(ends[0], got, 2) == 2 && memcmp(got, "xy", 2) == 0);
  close(ends[0]);
  close(ends[1]);
  CHECK(syscall(SYS_getppid) == getppid() && syscall(SYS_gettid) == gettid());
  /* An invalid descriptor is answered by the host's own EBADF, showing that close passes through
     unchanged. */
  CHECK(REFUSED(syscall(SYS_close, -1), EBADF));
  return 0;
}

/* Used by the rows that have no host-facing variant, and always passes. */
static int no_other(const struct Host *host) {
  (void)host;
  return 0;
}

/* Row order matters: creation runs before children, which relies on its reaping, and signals reads
   the handler counter from zero. */
static const struct Row kRows[] = {
    {"creation", creation, no_other},
    {"replacement", replacement, no_other},
    {"signals", own_signals, other_signals},
    {"priorities", own_priorities, other_priorities},
    {"scheduling", own_scheduling, other_scheduling},
    {"inspection", own_inspection, other_inspection},
    {"signal owners", own_signal_owners, other_signal_owners},
    {"children", no_children, not_my_children},
    {"other numbers", passed_through, no_other},
};

/* run_rows parses the host's pid, group, user and pidfd from argv and returns 0, 1, or 2 for bad
   usage. */
int main(int argc, char **argv) { return run_rows(kRows, sizeof kRows / sizeof kRows[0], argc, argv); }
