// Which identifiers name this program. The simulated platform runs one program: its
// process, its threads, its process group (which holds it alone) and its user's
// processes (it alone) exist, and nothing else does. The functions that act on a
// process accept this program's identifiers and answer any other as a system without
// that process does, without reaching the host.
#pragma once

#include <sys/types.h>

struct f_owner_ex;

// The C library's syscall, renamed in the image's copy of it: reaches the host
// unfiltered.
extern "C" long __host_syscall(long number, ...);

namespace one_program {

// 0 or this process's identifier.
bool is_this_process(pid_t pid);
// 0, this process, or one of its threads (task identifiers, as the kernel takes them).
bool is_own_task(pid_t id);
// 0 or this process's group.
bool is_own_group(pid_t group);
// 0 (the caller's) or the caller's real user.
bool is_own_user(id_t user);

// Whether a descriptor passed as a pidfd (a pidfd, or a process's directory in /proc)
// names this process; false with errno ESRCH for another process, EBADF for none.
bool is_own_pidfd(int fd);

// A CPU-time clock (a negative clock identifier, as clock_getcpuclockid and
// pthread_getcpuclockid make them or a program spells one) of a process or thread
// that is not this program's.
bool is_foreign_cpu_clock(clockid_t clock);

// Whether a descriptor is a pidfd (or a process's directory in /proc) of another
// process; errno is left alone.
bool is_foreign_pidfd(int fd);

// Sets errno and answers -1.
int fail(int error);

// Calls act(task, context) for every task of this process, all of them even after a
// failure; -1 with the first failure's errno, else 0.
int for_each_own_task(long (*act)(pid_t task, void* context), void* context);

// setpriority and getpriority as the system calls take and answer them (getpriority:
// 20 - nice). A group or user that is this program's names every one of its threads.
long priority_call(bool set, int which, id_t who, int priority);

// An owner for an open file's signals (F_SETOWN: a process, or a group negated; and
// F_SETOWN_EX), rewritten so that this program's group names its process. False with
// errno set for another process or group.
bool own_signal_owner(pid_t* owner);
bool own_signal_owner(struct f_owner_ex* owner);

// The answers of the wait family: there are no children. Options the kernel refuses
// give EINVAL first.
long no_children_wait4(pid_t pid, int options);
long no_children_waitid(int idtype, id_t id, int options);

}  // namespace one_program
