// The wait family on a platform without child processes (no function starts one):
// every call answers ECHILD, after refusing the options the kernel refuses, as on a
// system where the caller has no children. None of them reaches the host.
// These definitions replace the C library's (weakened in the image's copy of it).
#include <errno.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "one_program.h"

using one_program::fail;

namespace one_program {

long no_children_wait4(pid_t pid, int options) {
  constexpr int kKnown = WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL;
  if ((options & ~kKnown) != 0) return fail(EINVAL);
  if (pid == INT_MIN) return fail(ESRCH);  // cannot be negated into a group
  return fail(ECHILD);
}

long no_children_waitid(int idtype, id_t id, int options) {
  constexpr int kKnown =
      WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL;
  if ((options & ~kKnown) != 0 || (options & (WEXITED | WSTOPPED | WCONTINUED)) == 0) return fail(EINVAL);
  switch (idtype) {
    case P_ALL:
    case P_PIDFD:
      break;
    case P_PID:
      if (static_cast<pid_t>(id) <= 0) return fail(EINVAL);
      break;
    case P_PGID:
      if (static_cast<pid_t>(id) < 0) return fail(EINVAL);
      break;
    default:
      return fail(EINVAL);
  }
  return fail(ECHILD);
}

}  // namespace one_program

extern "C" {

pid_t wait(int*) { return fail(ECHILD); }

pid_t waitpid(pid_t pid, int*, int options) {
  return static_cast<pid_t>(one_program::no_children_wait4(pid, options));
}

pid_t wait3(int*, int options, struct rusage*) {
  return static_cast<pid_t>(one_program::no_children_wait4(-1, options));
}

pid_t wait4(pid_t pid, int*, int options, struct rusage*) {
  return static_cast<pid_t>(one_program::no_children_wait4(pid, options));
}

// The 64-bit-time names (declared by the headers only with 64-bit time).
pid_t __wait3_time64(int*, int options, void*) {
  return static_cast<pid_t>(one_program::no_children_wait4(-1, options));
}

pid_t __wait4_time64(pid_t pid, int*, int options, void*) {
  return static_cast<pid_t>(one_program::no_children_wait4(pid, options));
}

int waitid(idtype_t idtype, id_t id, siginfo_t*, int options) {
  return static_cast<int>(one_program::no_children_waitid(idtype, id, options));
}

}  // extern "C"
