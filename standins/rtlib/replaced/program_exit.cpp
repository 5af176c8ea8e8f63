// exit: the one end of the program, whichever way it comes (return from the loaded
// main, exit or std::exit on any thread). First the calling thread's thread-exit
// destructors, then the loaded objects' end (their exit handlers and static
// destructors, newest first, then their finalisers), then the C library's exit: the
// image's own exit handlers, every stream flushed, the process ended with the status.
// Replaces the C library's exit, whose definition is renamed in the image's copy.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

extern "C" {
[[noreturn]] void __host_exit(int status);
// The calling thread's thread-exit destructors (the runtime layer's).
void __call_tls_dtors(void);
// The loader's part.
void rtld_finalise_loaded_objects(void);
int rtld_loader_held_by_caller(void);
// For the loaded objects' on_exit handlers (exit_handlers.cpp).
void sys_note_exit_status(int status);
}

namespace {

// The thread that ends the program, 0 before any does.
std::atomic<pthread_t> ending_thread{0};

// Another thread is ending the program: ending it here as well would cut that thread's
// finalisers short, so this one waits for the process to end. A thread that holds the
// loader lock goes on instead, since the other waits for it; and an exit from a
// finaliser or an exit handler on the ending thread itself goes on from where the end
// stands (what has run already is not run again).
__attribute__((noinline, cold)) void wait_unless_ending(pthread_t ending) {
  if (pthread_equal(ending, pthread_self()) || rtld_loader_held_by_caller() != 0) return;
  for (;;) pause();
}

}  // namespace

extern "C" void exit(int status) {
  pthread_t ending = 0;
  if (!ending_thread.compare_exchange_strong(ending, pthread_self())) wait_unless_ending(ending);
  sys_note_exit_status(status);
  __call_tls_dtors();
  rtld_finalise_loaded_objects();
  __host_exit(status);
}
