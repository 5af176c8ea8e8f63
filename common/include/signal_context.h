// Whether the calling thread runs a signal handler. The image installs every handler
// through one wrapper (standins/rtlib/thread_identity), which counts the handlers that
// run on each thread; code that a handler may reach and that must not take the
// memory allocator or wait for a lock its interrupted thread could hold asks here.
#pragma once

namespace brolt {

// Handlers running on this thread now (nested ones count each). A handler that
// leaves by a long jump leaves the count raised: its thread then takes the careful
// paths until it ends.
extern __thread unsigned signal_handler_depth;

inline bool in_signal_handler() { return signal_handler_depth != 0; }

// Counts one handler for the scope, also when the handler leaves by an exception.
class SignalHandlerScope {
 public:
  SignalHandlerScope() { ++signal_handler_depth; }
  ~SignalHandlerScope() { --signal_handler_depth; }
  SignalHandlerScope(const SignalHandlerScope&) = delete;
  SignalHandlerScope& operator=(const SignalHandlerScope&) = delete;
};

}  // namespace brolt
