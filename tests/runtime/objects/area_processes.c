/* Processes on a platform that runs one program: nothing starts a host process and a
 * signal reaches only this program. Each call is made so that the host's own answer
 * would differ from the image's (a path that does not exist gives ENOENT from the
 * host, ENOSYS here) and would be harmless had it reached the host: other processes
 * are only probed with signal 0, and a child that was started anyway ends at once. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include "area_check.h"

extern char **environ;

static const char kNoProgram[] = "/nonexistent/runtime-area-program";

/* A process made by mistake leaves at once; its parent collects it. */
static int no_child(pid_t pid) {
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid(pid, NULL, 0);
  return pid == -1 && errno == ENOSYS;
}

/* The answer of a call that would start a program; errno is cleared before it. */
#define no_program(call) (errno = 0, (call) == -1 && errno == ENOSYS)

static int child_start(void *unused) {
  (void)unused;
  return 0;
}

static int command_processor(void) {
  CHECK(system(NULL) == 0);  /* none */
  errno = 0;
  CHECK(system("exit 3") == -1 && errno == ENOSYS);
  errno = 0;
  CHECK(popen("exit 0", "r") == NULL && errno == ENOSYS);
  /* A stream that popen did not make has no child: refused, and left open. */
  FILE *stream = tmpfile();
  CHECK(stream != NULL);
  errno = 0;
  CHECK(pclose(stream) == -1 && errno == ECHILD);
  CHECK(fputc('x', stream) == 'x' && fclose(stream) == 0);
  return 0;
}

static int new_processes(void) {
  CHECK(no_child(fork()));
  CHECK(no_child(vfork()));
  CHECK(no_child(_Fork()));
  static char stack[16384];
  CHECK(no_child(clone(child_start, stack + sizeof stack, SIGCHLD, NULL)));
  errno = 0;
  CHECK(daemon(1, 1) == -1 && errno == ENOSYS);

  char *args[] = {(char *)kNoProgram, NULL};
  CHECK(no_program(execv(kNoProgram, args)));
  CHECK(no_program(execve(kNoProgram, args, environ)));
  CHECK(no_program(execvp("runtime-area-no-such-program", args)));
  CHECK(no_program(execvpe("runtime-area-no-such-program", args, environ)));
  CHECK(no_program(execl(kNoProgram, kNoProgram, (char *)NULL)));
  CHECK(no_program(execle(kNoProgram, kNoProgram, (char *)NULL, environ)));
  CHECK(no_program(execlp("runtime-area-no-such-program", "x", (char *)NULL)));
  CHECK(no_program(fexecve(-1, args, environ)));  /* the host: EBADF */

  pid_t pid = 0;
  CHECK(posix_spawn(&pid, kNoProgram, NULL, NULL, args, environ) == ENOSYS);
  CHECK(posix_spawnp(&pid, "runtime-area-no-such-program", NULL, NULL, args, environ) == ENOSYS);
  return 0;
}

static int word_expansion(void) {
  CHECK(setenv("RUNTIME_AREA_WORD", "value", 1) == 0);
  wordexp_t words;
  CHECK(wordexp("plain $RUNTIME_AREA_WORD 'two words'", &words, 0) == 0);
  CHECK(words.we_wordc == 3);
  CHECK(strcmp(words.we_wordv[0], "plain") == 0 && strcmp(words.we_wordv[1], "value") == 0 &&
        strcmp(words.we_wordv[2], "two words") == 0);
  wordfree(&words);
  CHECK(wordexp("$(echo x)", &words, 0) == WRDE_CMDSUB);
  CHECK(wordexp("`echo x`", &words, 0) == WRDE_CMDSUB);
  return 0;
}

static volatile sig_atomic_t usr1_count;
static volatile int queued_value;

static void on_usr1(int signal_number, siginfo_t *info, void *context) {
  (void)signal_number;
  (void)context;
  if (info->si_code == SI_QUEUE) queued_value = info->si_value.sival_int;
  ++usr1_count;
}

static int signals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_usr1;
  action.sa_flags = SA_SIGINFO;
  CHECK(sigemptyset(&action.sa_mask) == 0);
  CHECK(sigaction(SIGUSR1, &action, NULL) == 0);

  /* This program, by its pid, as "every process of my group" and by its group. */
  CHECK(kill(getpid(), SIGUSR1) == 0 && usr1_count == 1);
  CHECK(kill(0, SIGUSR1) == 0 && usr1_count == 2);
  CHECK(killpg(0, SIGUSR1) == 0 && usr1_count == 3);
  const union sigval value = {.sival_int = 77};
  CHECK(sigqueue(getpid(), SIGUSR1, value) == 0 && usr1_count == 4 && queued_value == 77);
  CHECK(kill(getpid(), 0) == 0);

  /* Any other process does not exist for the program; the host would answer 0 or EPERM. */
  struct {
    pid_t pid;
    int line;
  } const others[] = {{1, __LINE__}, {-1, __LINE__}, {getppid(), __LINE__}};
  for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
    errno = 0;
    if (kill(others[i].pid, 0) != -1 || errno != ESRCH) return others[i].line;
  }
  errno = 0;
  CHECK(sigqueue(1, 0, value) == -1 && errno == ESRCH);
  errno = 0;
  CHECK(killpg(1, 0) == -1 && errno == ESRCH);
  errno = 0;
  CHECK(killpg(-1, 0) == -1 && errno == EINVAL);
  CHECK(usr1_count == 4);

  action.sa_handler = SIG_DFL;
  action.sa_flags = 0;
  CHECK(sigaction(SIGUSR1, &action, NULL) == 0);
  return 0;
}

int run_area(void) {
  RUN(command_processor());
  RUN(new_processes());
  RUN(word_expansion());
  RUN(signals());
  return 0;
}
