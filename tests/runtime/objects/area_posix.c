/* POSIX odds and ends: option parsing, the process identity, system values, the clock
 * and sleeping. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "area_check.h"

static int options(void) {
  char *args[] = {"prog", "-v", "-o", "out.txt", "-nfirst", "-x", "rest", NULL};
  const int count = 7;
  int verbose = 0, unknown = 0;
  const char *output = NULL, *name = NULL;
  /* Resetting optind to 1 restarts the scan at args[1], so an earlier getopt scan in the process
     cannot leave it partway through. */
  optind = 1;
  opterr = 0;  /* no message for -x */
  /* count is 7, the words before the NULL; in "vo:n:" the colon gives o and n an argument, taken
     from the next word (out.txt) or from the rest of the same word (-nfirst gives first). */
  for (int option; (option = getopt(count, args, "vo:n:")) != -1;) {
    switch (option) {
      case 'v': ++verbose; break;
      case 'o': output = optarg; break;
      case 'n': name = optarg; break;
      /* A letter not in the option string makes getopt return '?' and store that letter in optopt. */
      case '?': unknown = optopt; break;
      default: return __LINE__;
    }
  }
  CHECK(verbose == 1 && output && strcmp(output, "out.txt") == 0);
  CHECK(name && strcmp(name, "first") == 0 && unknown == 'x');
  /* Scanning stops at the first word that is not an option; words 1 to 5 are options or their
     arguments, so optind ends at 6 and points at rest. */
  CHECK(optind == 6 && strcmp(args[optind], "rest") == 0);
  return 0;
}

static int identity(void) {
  const pid_t pid = getpid();
  CHECK(pid > 1);
  /* The host names the process the same way. */
  char link[32] = {0};
  /* readlink writes no terminator; reading at most sizeof link - 1 bytes into the zeroed buffer
     keeps the last byte zero, so strtol gets a terminated string. */
  CHECK(readlink("/proc/self", link, sizeof link - 1) > 0);
  CHECK(strtol(link, NULL, 10) == pid);
  return 0;
}

static int system_values(void) {
  CHECK(sysconf(_SC_PAGESIZE) == 4096 && getpagesize() == 4096);
  CHECK(sysconf(_SC_CLK_TCK) > 0);
  CHECK(sysconf(_SC_NPROCESSORS_ONLN) >= 1);
  CHECK(sysconf(_SC_OPEN_MAX) >= 20);
  errno = 0;
  /* errno is cleared first because sysconf also returns -1 without an error for a limit that has
     no value; only an unknown name sets EINVAL. */
  CHECK(sysconf(-12345) == -1 && errno == EINVAL);
  return 0;
}

static long long microseconds(const struct timespec *t) {
  /* Seconds are scaled in long long and the nanoseconds truncated: {2, 1500} gives 2000000 + 1 =
     2000001. */
  return (long long)t->tv_sec * 1000000 + t->tv_nsec / 1000;
}

static int clock_and_sleep(void) {
  struct timeval now;
  CHECK(gettimeofday(&now, NULL) == 0);
  CHECK(now.tv_usec >= 0 && now.tv_usec < 1000000);
  CHECK(now.tv_sec > 1000000000);  /* after 2001 */
  struct timespec fine;
  CHECK(clock_gettime(CLOCK_REALTIME, &fine) == 0);
  /* The realtime reading is taken after gettimeofday, so once both are in microseconds it cannot
     be the smaller. */
  CHECK(microseconds(&fine) >= (long long)now.tv_sec * 1000000 + now.tv_usec);  /* one clock */

  /* A sleep lasts at least as long as asked. */
  struct timespec start, end;
  CHECK(clock_gettime(CLOCK_MONOTONIC, &start) == 0);
  const struct timespec pause = {0, 20 * 1000 * 1000};
  struct timespec left = {-1, -1};
  CHECK(nanosleep(&pause, &left) == 0);
  CHECK(clock_gettime(CLOCK_MONOTONIC, &end) == 0);
  /* 20 ms is 20000 microseconds; the monotonic clock is used so a change to the wall clock cannot
     shorten the measured span. */
  CHECK(microseconds(&end) - microseconds(&start) >= 20000);
  const struct timespec invalid = {0, 1000000000};
  /* A nanosecond field of one billion lies outside 0 to 999999999, so the request is refused. */
  CHECK(nanosleep(&invalid, NULL) == -1 && errno == EINVAL);
  return 0;
}

int run_area(void) {
  RUN(options());
  RUN(identity());
  RUN(system_values());
  RUN(clock_and_sleep());
  return 0;
}
