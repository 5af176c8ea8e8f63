// Clocks that count another process's processor time. A CPU-time clock identifier
// carries the process or thread whose time it counts; one of a process or thread that
// is not this program's is answered as a system without that process answers it
// (EINVAL), never read from the host. Every other clock passes through. The 64-bit-time
// entries of the C library are renamed in the image's copy of it; the 32-bit ones are
// its weak names, which these definitions take the place of.
#include <errno.h>
#include <signal.h>
#include <time.h>

#include "one_program.h"

using one_program::fail;
using one_program::is_foreign_cpu_clock;

extern "C" {
int __clock_gettime(clockid_t clock, struct timespec* now);
int __clock_getres(clockid_t clock, struct timespec* resolution);
int __clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining);
int ___timer_create(clockid_t clock, struct sigevent* event, timer_t* timer);
// The C library's 64-bit-time entries (their timespec has a 64-bit second count).
int __host_clock_gettime64(clockid_t clock, void* now);
int __host_clock_getres64(clockid_t clock, void* resolution);
int __host_clock_nanosleep_time64(clockid_t clock, int flags, const void* request, void* remaining);

int clock_gettime(clockid_t clock, struct timespec* now) {
  return is_foreign_cpu_clock(clock) ? fail(EINVAL) : __clock_gettime(clock, now);
}

int __clock_gettime64(clockid_t clock, void* now) {
  return is_foreign_cpu_clock(clock) ? fail(EINVAL) : __host_clock_gettime64(clock, now);
}

int clock_getres(clockid_t clock, struct timespec* resolution) {
  return is_foreign_cpu_clock(clock) ? fail(EINVAL) : __clock_getres(clock, resolution);
}

int __clock_getres64(clockid_t clock, void* resolution) {
  return is_foreign_cpu_clock(clock) ? fail(EINVAL) : __host_clock_getres64(clock, resolution);
}

// Answers an error number, as the C library's does.
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
  return is_foreign_cpu_clock(clock) ? EINVAL : __clock_nanosleep(clock, flags, request, remaining);
}

int __clock_nanosleep_time64(clockid_t clock, int flags, const void* request, void* remaining) {
  return is_foreign_cpu_clock(clock) ? EINVAL : __host_clock_nanosleep_time64(clock, flags, request, remaining);
}

int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer) {
  return is_foreign_cpu_clock(clock) ? fail(EINVAL) : ___timer_create(clock, event, timer);
}

}  // extern "C"
