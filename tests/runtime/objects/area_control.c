/* Assertions, non-local jumps, the locale and signals handled by the object's own code. */
#undef NDEBUG
#include <assert.h>
#include <locale.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "area_check.h"

static jmp_buf jump;
static sigjmp_buf signal_jump;

static void jump_back(int value) { longjmp(jump, value); }

static int jumps(void) {
  volatile int passes = 0;
  const int value = setjmp(jump);  /* _setjmp */
  ++passes;
  if (value == 0) jump_back(7);
  CHECK(value == 7 && passes == 2);

  /* The mask saved at sigsetjmp comes back with siglongjmp. */
  sigset_t mask;
  CHECK(sigemptyset(&mask) == 0 && sigaddset(&mask, SIGUSR2) == 0);
  CHECK(sigprocmask(SIG_UNBLOCK, &mask, NULL) == 0);
  if (sigsetjmp(signal_jump, 1) == 0) {
    CHECK(sigprocmask(SIG_BLOCK, &mask, NULL) == 0);
    siglongjmp(signal_jump, 1);
  }
  sigset_t now;
  CHECK(sigprocmask(SIG_BLOCK, NULL, &now) == 0);
  CHECK(sigismember(&now, SIGUSR2) == 0);
  return 0;
}

static int locale_answers(void) {
  const char *name = setlocale(LC_ALL, "C");
  CHECK(name != NULL && strcmp(name, "C") == 0);
  const struct lconv *conventions = localeconv();
  CHECK(conventions != NULL && strcmp(conventions->decimal_point, ".") == 0);
  CHECK(strcmp(conventions->thousands_sep, "") == 0);
  CHECK(setlocale(LC_NUMERIC, "no-such-locale") == NULL);  /* refused, nothing changed */
  CHECK(strcmp(setlocale(LC_NUMERIC, NULL), "C") == 0);
  return 0;
}

static volatile sig_atomic_t plain_count, info_count, info_signal, info_from_kill;

static void on_plain(int signal_number) {
  if (signal_number == SIGUSR1) ++plain_count;
}

static void on_info(int signal_number, siginfo_t *info, void *context) {
  (void)context;
  info_signal = info->si_signo == signal_number ? signal_number : -1;
  info_from_kill = info->si_code == SI_USER && info->si_pid == getpid();
  ++info_count;
}

static int signals(void) {
  CHECK(signal(SIGUSR1, on_plain) != SIG_ERR);
  CHECK(raise(SIGUSR1) == 0);
  CHECK(plain_count == 1);  /* a raise is handled before it returns */

  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_info;
  action.sa_flags = SA_SIGINFO;
  CHECK(sigemptyset(&action.sa_mask) == 0);
  CHECK(sigaction(SIGUSR1, &action, &previous) == 0);
  CHECK(previous.sa_handler == on_plain);
  /* The program's only thread does not block it: handled before kill returns. */
  CHECK(kill(getpid(), SIGUSR1) == 0);
  CHECK(info_count == 1 && info_signal == SIGUSR1 && plain_count == 1);
  CHECK(info_from_kill);  /* the handler learns who sent it, as from any kill */

  /* Blocked by the program's only thread, the signal waits for it: no other thread of
   * the process (the launcher's own) takes it and runs the handler behind its back. */
  sigset_t usr1, previous_mask;
  CHECK(sigemptyset(&usr1) == 0 && sigaddset(&usr1, SIGUSR1) == 0);
  CHECK(sigprocmask(SIG_BLOCK, &usr1, &previous_mask) == 0);
  CHECK(kill(getpid(), SIGUSR1) == 0);
  const struct timespec limit = {2, 0};
  siginfo_t taken;
  CHECK(sigtimedwait(&usr1, &taken, &limit) == SIGUSR1);
  CHECK(info_count == 1);
  CHECK(sigprocmask(SIG_SETMASK, &previous_mask, NULL) == 0);
  CHECK(signal(SIGUSR1, SIG_DFL) != SIG_ERR);
  return 0;
}

int run_area(void) {
  volatile int holds = 1;
  assert(holds == 1);  /* a value the compiler cannot see: __assert_fail stays referenced */
  RUN(jumps());
  RUN(locale_answers());
  RUN(signals());
  return 0;
}
