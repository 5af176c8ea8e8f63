// Processes and signals on a platform that runs one program. There is no command
// processor and no other program: the functions that would start one answer as a C
// library without that facility does (a failure with errno set, system(NULL) 0), and
// a signal reaches only this program. None of them may reach the host: a simulated
// program must not start host processes or signal the processes around the simulator.
// These definitions replace the C library's (weakened in the image's copy of it).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wordexp.h>

#include "one_program.h"

extern "C" {
int __kill(pid_t pid, int signal_number);
int __sigqueue(pid_t pid, int signal_number, const union sigval value);
int __tgkill(pid_t process, pid_t thread, int signal_number);
// The C library's word expansion, renamed in the image's copy of its archive.
int __host_wordexp(const char* words, wordexp_t* result, int flags);
}

namespace {

// This program, or its process group, which holds it alone. "Every process but the
// caller" (-1) holds none.
bool names_this_program(pid_t pid) {
  const pid_t self = getpid();
  return pid == self || pid == 0 || pid == -self || pid == -getpgrp();
}

int no_processes() {
  errno = ENOSYS;
  return -1;
}

// A signal the program sends itself goes to the sending thread when that thread does
// not block it: the handler has run when the call returns, as in a single-threaded
// program, instead of on whichever thread the host picks, such as the launcher's main
// thread waiting for the program. One the sender blocks goes to the process.
bool sender_takes(int signal_number) {
  sigset_t blocked;
  return signal_number != 0 && pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 &&
         sigismember(&blocked, signal_number) == 0;
}

// The calling thread's signal, with what kill tells a handler: sent by a user, from
// this process.
int signal_sender(int signal_number) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = signal_number;
  info.si_code = SI_USER;
  info.si_pid = getpid();
  info.si_uid = getuid();
  return static_cast<int>(__host_syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), signal_number, &info));
}

}  // namespace

extern "C" {

int system(const char* command) {
  if (command == nullptr) return 0;  // no command processor
  return no_processes();
}

FILE* popen(const char*, const char*) {
  errno = ENOSYS;
  return nullptr;
}

// No stream comes from popen, so none has a child to wait for.
int pclose(FILE*) {
  errno = ECHILD;
  return -1;
}

pid_t fork(void) { return no_processes(); }
pid_t vfork(void) { return no_processes(); }
pid_t _Fork(void) { return no_processes(); }
int daemon(int, int) { return no_processes(); }
int clone(int (*)(void*), void*, int, void*, ...) { return no_processes(); }

int execve(const char*, char* const[], char* const[]) { return no_processes(); }
int execv(const char*, char* const[]) { return no_processes(); }
int execvp(const char*, char* const[]) { return no_processes(); }
int execvpe(const char*, char* const[], char* const[]) { return no_processes(); }
int fexecve(int, char* const[], char* const[]) { return no_processes(); }
int execveat(int, const char*, char* const[], char* const[], int) { return no_processes(); }
int execl(const char*, const char*, ...) { return no_processes(); }
int execle(const char*, const char*, ...) { return no_processes(); }
int execlp(const char*, const char*, ...) { return no_processes(); }

int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                const posix_spawnattr_t*, char* const[], char* const[]) {
  return ENOSYS;
}
int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*,
                 const posix_spawnattr_t*, char* const[], char* const[]) {
  return ENOSYS;
}

// Command substitution runs a shell: refused as if WRDE_NOCMD had been given.
int wordexp(const char* words, wordexp_t* result, int flags) {
  return __host_wordexp(words, result, flags | WRDE_NOCMD);
}

int kill(pid_t pid, int signal_number) {
  if (!names_this_program(pid)) {
    errno = ESRCH;
    return -1;
  }
  if (sender_takes(signal_number)) return signal_sender(signal_number);
  return __kill(getpid(), signal_number);
}

int killpg(pid_t group, int signal_number) {
  if (group < 0) {
    errno = EINVAL;
    return -1;
  }
  return kill(-group, signal_number);
}

int sigqueue(pid_t pid, int signal_number, const union sigval value) {
  if (pid != getpid()) {
    errno = ESRCH;
    return -1;
  }
  if (sender_takes(signal_number)) {
    const int failed = pthread_sigqueue(pthread_self(), signal_number, value);
    if (failed == 0) return 0;
    errno = failed;
    return -1;
  }
  return __sigqueue(pid, signal_number, value);
}

// A thread of this process (the kernel refuses one of another thread group).
int tgkill(pid_t process, pid_t thread, int signal_number) {
  if (process <= 0 || thread <= 0) return one_program::fail(EINVAL);
  if (process != getpid()) return one_program::fail(ESRCH);
  return __tgkill(process, thread, signal_number);
}

}  // extern "C"
