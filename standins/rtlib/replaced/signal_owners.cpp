// The process an open file's signals go to (SIGIO, SIGURG): fcntl's F_SETOWN and
// F_SETOWN_EX may name this program only. Its group, which holds it alone, is answered
// as its process, so the signals never reach another member of the host's group; any
// other process or group does not exist (ESRCH). Every other command passes as it is.
// These definitions replace the C library's (weak in its archive).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <unistd.h>

#include "one_program.h"

extern "C" {
// The C library's own entry points under their other names.
int __libc_fcntl(int fd, int command, ...);
int __libc_fcntl64(int fd, int command, ...);
}

namespace one_program {

bool own_signal_owner(pid_t* owner) {
  if (*owner > 0 ? is_own_task(*owner) : *owner == 0) return true;  // 0: no owner
  if (*owner < 0 && *owner != INT32_MIN && -*owner == getpgrp()) {
    *owner = getpid();
    return true;
  }
  errno = ESRCH;
  return false;
}

bool own_signal_owner(struct f_owner_ex* owner) {
  switch (owner->type) {
    case F_OWNER_TID:
    case F_OWNER_PID:
      if (owner->pid == 0 || is_own_task(owner->pid)) return true;
      break;
    case F_OWNER_PGRP:
      if (owner->pid == 0) return true;
      if (owner->pid == getpgrp()) {
        *owner = {F_OWNER_PID, getpid()};
        return true;
      }
      break;
    default:
      return true;  // the kernel refuses it (EINVAL)
  }
  errno = ESRCH;
  return false;
}

}  // namespace one_program

namespace {

using FcntlFunction = int (*)(int, int, ...);

int owned_fcntl(FcntlFunction host_fcntl, int fd, int command, void* argument) {
  switch (command) {
    case F_SETOWN: {
      pid_t owner = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
      if (!one_program::own_signal_owner(&owner)) return -1;
      return host_fcntl(fd, command, owner);
    }
    case F_SETOWN_EX: {
      if (argument == nullptr) break;  // the kernel's EFAULT
      struct f_owner_ex owner = *static_cast<const struct f_owner_ex*>(argument);
      if (!one_program::own_signal_owner(&owner)) return -1;
      return host_fcntl(fd, command, &owner);
    }
    default:
      break;
  }
  return host_fcntl(fd, command, argument);
}

// The third argument, when the command takes one, is one word.
void* third_argument(va_list list) { return va_arg(list, void*); }

}  // namespace

extern "C" {

int fcntl(int fd, int command, ...) {
  va_list list;
  va_start(list, command);
  void* argument = third_argument(list);
  va_end(list);
  return owned_fcntl(__libc_fcntl, fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list list;
  va_start(list, command);
  void* argument = third_argument(list);
  va_end(list);
  return owned_fcntl(__libc_fcntl64, fd, command, argument);
}

// The 64-bit-time name (declared by the headers only with 64-bit time).
int __fcntl_time64(int fd, int command, ...) __attribute__((alias("fcntl64")));

}  // extern "C"
