// Signal handlers that return on their thread's own thread pointer.
//
// Every handler installed in the image (by a loaded object, by the image, and the C
// library's own for cancellation and set-id broadcasts) goes through the C library's
// one installer, linked wrapped: the kernel is given run_handler instead, which calls
// the installed handler with the same arguments and then points the context's saved
// thread-pointer selector at the thread's own descriptor (thread_descriptors.cpp), so
// the return from the handler reloads this thread's pointer. A query answers the
// handler and flags that were installed.
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>

#include "signal_context.h"
#include "thread_descriptors.h"

extern "C" int __real___libc_sigaction(int signal_number, const struct sigaction* action,
                                       struct sigaction* previous);

namespace {

using Handler = void (*)(int, siginfo_t*, void*);

// The handler installed for each signal, as its installer gave it. Written by the
// installer before the kernel gets run_handler, read by run_handler and queries.
struct InstalledHandler {
  std::atomic<Handler> handler{nullptr};
  std::atomic<bool> takes_info{false};  // installed with SA_SIGINFO
};
InstalledHandler g_installed[_NSIG];

void return_on_own_thread_pointer(void* context) {
  auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  thread_identity::note_shared_selector(static_cast<uint16_t>(registers[REG_GS]));
  if (const uint16_t own = thread_identity::own_selector()) registers[REG_GS] = own;
}

// What the kernel calls for every handled signal. A handler that leaves by a jump or an
// exception unwinds through here, so this frame must not be noexcept.
void run_handler(int signal_number, siginfo_t* info, void* context) {
  const Handler handler = g_installed[signal_number].handler.load(std::memory_order_acquire);
  // A handler without SA_SIGINFO ignores the extra arguments.
  if (handler != nullptr) {
    brolt::SignalHandlerScope counted;  // what the handler reaches knows it runs in one
    handler(signal_number, info, context);
  }
  return_on_own_thread_pointer(context);
}

bool is_handler(const struct sigaction& action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

}  // namespace

extern "C" int __wrap___libc_sigaction(int signal_number, const struct sigaction* action,
                                       struct sigaction* previous) {
  if (signal_number <= 0 || signal_number >= _NSIG) {
    return __real___libc_sigaction(signal_number, action, previous);
  }
  InstalledHandler& installed = g_installed[signal_number];
  Handler earlier_handler = installed.handler.load(std::memory_order_relaxed);
  bool earlier_takes_info = installed.takes_info.load(std::memory_order_relaxed);
  struct sigaction given;
  const bool wraps = action != nullptr && is_handler(*action);
  if (wraps) {
    given = *action;
    given.sa_sigaction = run_handler;
    given.sa_flags |= SA_SIGINFO;
    installed.takes_info.store((action->sa_flags & SA_SIGINFO) != 0, std::memory_order_relaxed);
    earlier_handler = installed.handler.exchange(action->sa_sigaction, std::memory_order_acq_rel);
  }
  const int result = __real___libc_sigaction(signal_number, wraps ? &given : action, previous);
  if (result != 0 && wraps) {
    installed.handler.store(earlier_handler, std::memory_order_release);
    installed.takes_info.store(earlier_takes_info, std::memory_order_relaxed);
  }
  if (result == 0 && previous != nullptr && previous->sa_sigaction == run_handler) {
    previous->sa_sigaction = earlier_handler;
    if (!earlier_takes_info) previous->sa_flags &= ~SA_SIGINFO;
  }
  return result;
}
