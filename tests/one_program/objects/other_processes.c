/* Every exported function that names a process, thread, group or pidfd, run by the
 * launcher: this program's own identifiers work as on any system; the identifiers of a
 * host process the test started (the sentinel: its pid, its own process group, its
 * user, a pidfd of it inherited as a descriptor) are refused as a system without that
 * process refuses them. The test checks afterwards that the sentinel is untouched.
 *   main(pid, group, user, pidfd) prints one line per failed row and "result: pass". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "row_check.h"

/* A thread of this program that waits until told to end; its task id is known. */
struct Worker {
  pthread_t thread;
  atomic_int tid;
  atomic_int stop;
  atomic_int signalled_on; /* the task id a signal was handled on */
};

static struct Worker *current_worker;

static void *worker_main(void *argument) {
  struct Worker *worker = argument;
  atomic_store(&worker->tid, gettid());
  while (!atomic_load(&worker->stop)) usleep(1000);
  return NULL;
}

static int start_worker(struct Worker *worker) {
  memset(worker, 0, sizeof *worker);
  if (pthread_create(&worker->thread, NULL, worker_main, worker) != 0) return -1;
  while (atomic_load(&worker->tid) == 0) usleep(1000);
  return 0;
}

static void stop_worker(struct Worker *worker) {
  atomic_store(&worker->stop, 1);
  pthread_join(worker->thread, NULL);
}

static void note_handling_task(int signal_number) {
  (void)signal_number;
  atomic_store(&current_worker->signalled_on, gettid());
}

/* ---- signals ---- */

static int own_signals(void) {
  const union sigval value = {.sival_int = 1};
  CHECK(kill(getpid(), 0) == 0 && kill(0, 0) == 0);
  CHECK(killpg(getpgrp(), 0) == 0);
  CHECK(sigqueue(getpid(), 0, value) == 0);
  CHECK(tgkill(getpid(), gettid(), 0) == 0);
  /* A signal to one of this program's threads by its task id lands on that thread. */
  struct Worker worker;
  CHECK(start_worker(&worker) == 0);
  current_worker = &worker;
  signal(SIGUSR1, note_handling_task);
  CHECK(tgkill(getpid(), atomic_load(&worker.tid), SIGUSR1) == 0);
  for (int wait = 0; wait < 5000 && atomic_load(&worker.signalled_on) == 0; ++wait) usleep(1000);
  stop_worker(&worker);
  signal(SIGUSR1, SIG_DFL);
  CHECK(atomic_load(&worker.signalled_on) == atomic_load(&worker.tid));
  return 0;
}

static int other_signals(const struct Host *host) {
  const union sigval value = {.sival_int = 1};
  CHECK(REFUSED(kill(host->pid, SIGTERM), ESRCH));
  CHECK(REFUSED(killpg(host->group, SIGTERM), ESRCH));
  CHECK(REFUSED(sigqueue(host->pid, SIGTERM, value), ESRCH));
  CHECK(REFUSED(tgkill(host->pid, host->pid, SIGTERM), ESRCH));
  CHECK(REFUSED(tgkill(getpid(), host->pid, SIGTERM), ESRCH)); /* not a thread of this program */
  CHECK(REFUSED(tgkill(0, gettid(), 0), EINVAL));
  return 0;
}

/* ---- priorities ---- */

/* A nice value `step` less urgent, as the kernel clamps it (tests may run niced). */
static int less_urgent(int nice, int step) { return nice + step < 19 ? nice + step : 19; }

struct Renice {
  int nice;
  int seen;
};

static void *renice_self(void *argument) {
  struct Renice *renice = argument;
  renice->seen = setpriority(PRIO_PROCESS, 0, renice->nice) == 0 ? getpriority(PRIO_PROCESS, gettid()) : 99;
  return NULL;
}

static int own_process_priority(void) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  CHECK(errno == 0 && getpriority(PRIO_PROCESS, getpid()) == nice);
  /* A thread makes itself less urgent (always allowed). */
  struct Renice renice = {.nice = less_urgent(nice, 1), .seen = 0};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, renice_self, &renice) == 0 && pthread_join(thread, NULL) == 0);
  CHECK(renice.seen == less_urgent(nice, 1));
  CHECK(getpriority(PRIO_PROCESS, 0) == nice);
  return 0;
}

static int other_process_priority(const struct Host *host) {
  CHECK(REFUSED(setpriority(PRIO_PROCESS, host->pid, 7), ESRCH));
  CHECK(REFUSED(getpriority(PRIO_PROCESS, host->pid), ESRCH));
  CHECK(REFUSED(getpriority(99, 0), EINVAL));
  return 0;
}

/* The group holds this program alone: every one of its threads. */
static int own_group_priority(void) {
  const int nice = getpriority(PRIO_PROCESS, 0);
  struct Worker worker;
  CHECK(start_worker(&worker) == 0);
  const int set = setpriority(PRIO_PGRP, 0, nice + 2);
  const int worker_nice = getpriority(PRIO_PROCESS, atomic_load(&worker.tid));
  stop_worker(&worker);
  CHECK(set == 0);
  CHECK(getpriority(PRIO_PROCESS, 0) == less_urgent(nice, 2) && worker_nice == less_urgent(nice, 2));
  CHECK(getpriority(PRIO_PGRP, getpgrp()) == less_urgent(nice, 2));
  return 0;
}

static int other_group_priority(const struct Host *host) {
  CHECK(REFUSED(setpriority(PRIO_PGRP, host->group, 7), ESRCH));
  CHECK(REFUSED(getpriority(PRIO_PGRP, host->group), ESRCH));
  return 0;
}

/* The user's processes are this program alone: every one of its threads. The most
 * urgent of them is this program's own value before anything is set, which a system
 * with other processes of the user would not answer. */
static int own_user_priority(void) {
  const int nice = getpriority(PRIO_PROCESS, 0);
  errno = 0;
  CHECK(getpriority(PRIO_USER, 0) == nice && errno == 0);
  CHECK(getpriority(PRIO_USER, getuid()) == nice);
  struct Worker worker;
  CHECK(start_worker(&worker) == 0);
  const int set = setpriority(PRIO_USER, 0, nice + 1);
  const int worker_nice = getpriority(PRIO_PROCESS, atomic_load(&worker.tid));
  stop_worker(&worker);
  CHECK(set == 0);
  CHECK(getpriority(PRIO_PROCESS, 0) == less_urgent(nice, 1) && worker_nice == less_urgent(nice, 1));
  return 0;
}

static int other_user_priority(const struct Host *host) {
  const uid_t other = host->user != getuid() ? host->user : getuid() + 1;
  CHECK(REFUSED(getpriority(PRIO_USER, other), ESRCH));
  if (host->user != getuid()) CHECK(REFUSED(setpriority(PRIO_USER, host->user, 7), ESRCH));
  return 0;
}

/* ---- limits ---- */

static int own_limits(void) {
  struct rlimit limit;
  struct rlimit64 limit64;
  CHECK(prlimit(0, RLIMIT_NOFILE, NULL, &limit) == 0);
  CHECK(prlimit(getpid(), RLIMIT_NOFILE, &limit, NULL) == 0);
  CHECK(prlimit64(0, RLIMIT_NOFILE, NULL, &limit64) == 0 && limit64.rlim_cur == limit.rlim_cur);
  CHECK(prlimit64(getpid(), RLIMIT_NOFILE, &limit64, NULL) == 0);
  return 0;
}

static int other_limits(const struct Host *host) {
  struct rlimit limit = {.rlim_cur = 3, .rlim_max = 3};
  struct rlimit64 limit64 = {.rlim_cur = 3, .rlim_max = 3};
  CHECK(REFUSED(prlimit(host->pid, RLIMIT_NOFILE, &limit, NULL), ESRCH));
  CHECK(REFUSED(prlimit(host->pid, RLIMIT_NOFILE, NULL, &limit), ESRCH));
  CHECK(REFUSED(prlimit64(host->pid, RLIMIT_NOFILE, &limit64, NULL), ESRCH));
  return 0;
}

/* ---- scheduling ---- */

static int own_scheduling(void) {
  struct sched_param parameters;
  CHECK(sched_getparam(0, &parameters) == 0 && sched_setparam(getpid(), &parameters) == 0);
  CHECK(sched_getscheduler(0) == SCHED_OTHER && sched_getscheduler(getpid()) == SCHED_OTHER);
  CHECK(sched_setscheduler(0, SCHED_OTHER, &parameters) == 0);
  cpu_set_t set;
  CHECK(sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0);
  CHECK(sched_setaffinity(getpid(), sizeof set, &set) == 0);
  struct timespec interval;
  CHECK(sched_rr_get_interval(0, &interval) == 0 && sched_rr_get_interval(gettid(), &interval) == 0);
  return 0;
}

static int other_scheduling(const struct Host *host) {
  struct sched_param parameters = {.sched_priority = 0};
  CHECK(REFUSED(sched_setparam(host->pid, &parameters), ESRCH));
  CHECK(REFUSED(sched_getparam(host->pid, &parameters), ESRCH));
  CHECK(REFUSED(sched_getparam(-1, &parameters), EINVAL));
  CHECK(REFUSED(sched_setscheduler(host->pid, SCHED_IDLE, &parameters), ESRCH));
  CHECK(REFUSED(sched_getscheduler(host->pid), ESRCH));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  CHECK(REFUSED(sched_setaffinity(host->pid, sizeof one, &one), ESRCH));
  CHECK(REFUSED(sched_getaffinity(host->pid, sizeof one, &one), ESRCH));
  struct timespec interval;
  CHECK(REFUSED(sched_rr_get_interval(host->pid, &interval), ESRCH));
  return 0;
}

/* ---- memory of another process (the simulator lacks these calls for itself) ---- */

static int own_memory(void) {
  char source[8] = "abc", target[8] = "";
  struct iovec local = {target, 4}, remote = {source, 4};
  CHECK(REACHED(process_vm_readv(getpid(), &local, 1, &remote, 1, 0)));
  CHECK(REACHED(process_vm_writev(getpid(), &remote, 1, &local, 1, 0)));
  const int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
  CHECK(self >= 0);
  CHECK(REACHED(process_madvise(self, &local, 1, MADV_COLD, 0)));
  CHECK(REACHED(process_mrelease(self, 0)));
  close(self);
  return 0;
}

static int other_memory(const struct Host *host) {
  char source[8] = "abc", target[8] = "";
  struct iovec local = {target, 4}, remote = {source, 4};
  CHECK(REFUSED(process_vm_readv(host->pid, &local, 1, &remote, 1, 0), ESRCH));
  CHECK(REFUSED(process_vm_writev(host->pid, &local, 1, &remote, 1, 0), ESRCH));
  CHECK(REFUSED(process_madvise(host->pidfd, &local, 1, MADV_COLD, 0), ESRCH));
  CHECK(REFUSED(process_mrelease(host->pidfd, 0), ESRCH));
  /* The kernel also takes a process's directory in /proc for its pidfd. */
  char path[32];
  snprintf(path, sizeof path, "/proc/%d", (int)host->pid);
  const int directory = open(path, O_RDONLY | O_DIRECTORY);
  CHECK(directory >= 0);
  CHECK(REFUSED(process_mrelease(directory, 0), ESRCH));
  close(directory);
  /* A descriptor that names no process. */
  const int file = open("/dev/null", O_RDONLY);
  CHECK(REFUSED(process_mrelease(file, 0), EBADF));
  close(file);
  return 0;
}

/* ---- groups and sessions ---- */

static int own_groups(void) {
  CHECK(getpgid(0) == getpgrp() && getpgid(getpid()) == getpgrp() && __getpgid(0) == getpgrp());
  /* 0 when the session's leader is outside this process's pid namespace (a container). */
  CHECK(getsid(0) >= 0 && getsid(getpid()) == getsid(0));
  /* No terminal: the host's answer. */
  const int file = open("/dev/null", O_RDONLY);
  CHECK(REACHED(tcsetpgrp(file, getpgrp())));
  close(file);
  return 0;
}

static int other_groups(const struct Host *host) {
  CHECK(REFUSED(getpgid(host->pid), ESRCH));
  CHECK(REFUSED(__getpgid(host->pid), ESRCH));
  CHECK(REFUSED(getsid(host->pid), ESRCH));
  CHECK(REFUSED(tcsetpgrp(0, host->group), ESRCH));
  return 0;
}

/* Last: on a system that let it, the program would now be in the sentinel's group. */
static int own_group_membership(void) {
  const pid_t group = getpgrp();
  CHECK(setpgid(0, 0) == 0 && setpgid(0, group) == 0 && getpgrp() == group);
  return 0;
}

static int other_group_membership(const struct Host *host) {
  const pid_t group = getpgrp();
  CHECK(REFUSED(setpgid(host->pid, host->pid), ESRCH));
  CHECK(REFUSED(setpgid(0, host->group), EPERM));
  CHECK(getpgrp() == group);
  return 0;
}

/* ---- CPU-time clocks ---- */

/* A CPU-time clock spelled as the kernel encodes it: the complement of the process
 * (or, with the thread bit, thread) identifier above the clock's kind (2: scheduler
 * time). */
static clockid_t cpu_clock(pid_t id, int thread) { return (clockid_t)((~id << 3) | (thread ? 4 : 0) | 2); }

static int own_clock(void) {
  clockid_t clock;
  struct timespec now, resolution;
  timer_t timer;
  CHECK(clock_getcpuclockid(0, &clock) == 0 && clock_gettime(clock, &now) == 0);
  CHECK(clock_getcpuclockid(getpid(), &clock) == 0 && clock_gettime(clock, &now) == 0);
  CHECK(pthread_getcpuclockid(pthread_self(), &clock) == 0 && clock_gettime(clock, &now) == 0);
  CHECK(clock_gettime(cpu_clock(getpid(), 0), &now) == 0 && clock_getres(cpu_clock(getpid(), 0), &resolution) == 0);
  CHECK(clock_gettime(cpu_clock(gettid(), 1), &now) == 0);
  CHECK(timer_create(cpu_clock(getpid(), 0), NULL, &timer) == 0 && timer_delete(timer) == 0);
  return 0;
}

static int other_clock(const struct Host *host) {
  clockid_t clock;
  struct timespec now, resolution, nap = {0, 1000};
  timer_t timer;
  CHECK(clock_getcpuclockid(host->pid, &clock) == ESRCH); /* answered as an error number */
  CHECK(REFUSED(setns(host->pidfd, CLONE_NEWUTS), ESRCH));
  CHECK(REFUSED(clock_gettime(cpu_clock(host->pid, 0), &now), EINVAL));
  CHECK(REFUSED(clock_gettime(cpu_clock(host->pid, 1), &now), EINVAL));
  CHECK(REFUSED(clock_getres(cpu_clock(host->pid, 0), &resolution), EINVAL));
  CHECK(clock_nanosleep(cpu_clock(host->pid, 0), 0, &nap, NULL) == EINVAL);
  CHECK(REFUSED(timer_create(cpu_clock(host->pid, 0), NULL, &timer), EINVAL));
  return 0;
}

/* ---- the process an open file's signals go to ---- */

static atomic_int io_signals;
static void count_io_signal(int signal_number) {
  (void)signal_number;
  atomic_fetch_add(&io_signals, 1);
}

static int own_signal_owners(void) {
  int ends[2];
  CHECK(pipe(ends) == 0);
  CHECK(fcntl(ends[0], F_SETOWN, getpid()) == 0 && fcntl(ends[0], F_GETOWN) == getpid());
  CHECK(fcntl64(ends[0], F_SETOWN, gettid()) == 0);
  /* The group holds this program alone: its signals go to this process. */
  CHECK(fcntl(ends[0], F_SETOWN, -getpgrp()) == 0 && fcntl(ends[0], F_GETOWN) == getpid());
  struct f_owner_ex owner = {F_OWNER_PGRP, getpgrp()};
  CHECK(fcntl(ends[0], F_SETOWN_EX, &owner) == 0 && fcntl(ends[0], F_GETOWN_EX, &owner) == 0);
  CHECK(owner.type == F_OWNER_PID && owner.pid == getpid());
  owner = (struct f_owner_ex){F_OWNER_TID, gettid()};
  CHECK(fcntl(ends[0], F_SETOWN_EX, &owner) == 0 && fcntl(ends[0], F_GETOWN_EX, &owner) == 0);
  CHECK(owner.type == F_OWNER_TID && owner.pid == gettid());
  /* Input on the pipe signals this thread. */
  signal(SIGIO, count_io_signal);
  CHECK(fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0);
  CHECK(write(ends[1], "x", 1) == 1);
  for (int wait = 0; wait < 5000 && atomic_load(&io_signals) == 0; ++wait) usleep(1000);
  signal(SIGIO, SIG_IGN);
  close(ends[0]);
  close(ends[1]);
  CHECK(atomic_load(&io_signals) > 0);
  return 0;
}

/* Input on the pipe afterwards would send SIGIO (which ends sleep) to the owner. */
static int other_signal_owners(const struct Host *host) {
  int ends[2];
  CHECK(pipe(ends) == 0);
  CHECK(fcntl(ends[0], F_SETOWN, getpid()) == 0);
  CHECK(REFUSED(fcntl(ends[0], F_SETOWN, host->pid), ESRCH));
  CHECK(REFUSED(fcntl64(ends[0], F_SETOWN, -host->group), ESRCH));
  struct f_owner_ex owner = {F_OWNER_PID, host->pid};
  CHECK(REFUSED(fcntl(ends[0], F_SETOWN_EX, &owner), ESRCH));
  owner = (struct f_owner_ex){F_OWNER_PGRP, host->group};
  CHECK(REFUSED(fcntl(ends[0], F_SETOWN_EX, &owner), ESRCH));
  owner = (struct f_owner_ex){F_OWNER_TID, host->pid};
  CHECK(REFUSED(fcntl(ends[0], F_SETOWN_EX, &owner), ESRCH));
  CHECK(fcntl(ends[0], F_GETOWN) == getpid());
  CHECK(fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0 && write(ends[1], "x", 1) == 1);
  close(ends[0]);
  close(ends[1]);
  return 0;
}

/* ---- children: there are none ---- */

static int no_children(void) {
  siginfo_t info;
  CHECK(REFUSED(wait(NULL), ECHILD));
  CHECK(REFUSED(waitpid(-1, NULL, WNOHANG), ECHILD));
  CHECK(REFUSED(waitpid(-1, NULL, 0), ECHILD));
  CHECK(REFUSED(wait3(NULL, WNOHANG, NULL), ECHILD));
  CHECK(REFUSED(wait4(-1, NULL, 0, NULL), ECHILD));
  CHECK(REFUSED(waitid(P_ALL, 0, &info, WEXITED | WNOHANG), ECHILD));
  /* Options and identifiers the kernel refuses before looking for children. */
  CHECK(REFUSED(waitpid(-1, NULL, 0x4000), EINVAL));
  CHECK(REFUSED(waitid(P_ALL, 0, &info, WNOHANG), EINVAL));
  CHECK(REFUSED(waitid(P_PID, 0, &info, WEXITED), EINVAL));
  CHECK(REFUSED(waitid((idtype_t)42, 0, &info, WEXITED), EINVAL));
  return 0;
}

static int not_my_children(const struct Host *host) {
  siginfo_t info;
  struct rusage usage;
  CHECK(REFUSED(waitpid(host->pid, NULL, WNOHANG), ECHILD));
  CHECK(REFUSED(waitpid(-host->group, NULL, WNOHANG), ECHILD));
  CHECK(REFUSED(wait4(host->pid, NULL, WNOHANG, &usage), ECHILD));
  CHECK(REFUSED(waitid(P_PID, (id_t)host->pid, &info, WEXITED | WNOHANG), ECHILD));
  CHECK(REFUSED(waitid(P_PIDFD, (id_t)host->pidfd, &info, WEXITED | WNOHANG), ECHILD));
  return 0;
}

static const struct Row kRows[] = {
    {"signals", own_signals, other_signals},
    {"process priority", own_process_priority, other_process_priority},
    {"group priority", own_group_priority, other_group_priority},
    {"user priority", own_user_priority, other_user_priority},
    {"limits", own_limits, other_limits},
    {"scheduling", own_scheduling, other_scheduling},
    {"memory", own_memory, other_memory},
    {"groups", own_groups, other_groups},
    {"clock", own_clock, other_clock},
    {"signal owners", own_signal_owners, other_signal_owners},
    {"children", no_children, not_my_children},
    {"group membership", own_group_membership, other_group_membership},
};

int main(int argc, char **argv) { return run_rows(kRows, sizeof kRows / sizeof kRows[0], argc, argv); }
